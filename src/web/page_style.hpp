#pragma once
// The colours and base rules the board's two pages share, so the live page
// and a batch's view look like one site. Inserted at the top of each page's
// <style>.
inline const char* const kPageStyle =
    "  :root { --bg: #12161c; --panel: #1c232c; --text: #e8edf2; --dim: #8b97a5; --accent: #3ecf6e; --warn: #f0b43c; --bad: #ef5a5a; --line: #2a333e; }\n"
    "  * { box-sizing: border-box; }\n"
    "  body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.4 \"DejaVu Sans\", system-ui, sans-serif; }\n"
    "  header { display: flex; align-items: baseline; gap: 16px; padding: 12px 20px; background: var(--panel); border-bottom: 1px solid var(--line); }\n"
    "  header h1 { margin: 0; font-size: 20px; }\n";

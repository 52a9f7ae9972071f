/*
 * Holds the plant page as one string: styles, sections for lines, summary and batches, and the
 * script that fills them. The script requests the three matching endpoints together, draws only
 * when all have answered, and repeats every 5 seconds; if one fails, the old figures stay and the
 * header says "not updated". A date in the page's own address is passed on with each request, and
 * picking another day reloads the page with a new query. The field names used in the script must
 * match the JSON built in plant_page.cpp, so a change on one side needs the other.
 */
#include "collector/plant_page.hpp"

// Plain HTML, CSS and script with no outside files: the page works on a plant
// network without internet. Text from the database goes in through
// textContent only, never as markup.
const std::string& plant_page_html() {
    // Built once, on the first call; C++ makes that initialisation safe when several threads
    // arrive together. The html delimiter lets the text hold quotes and brackets freely, but a
    // closing bracket followed by html and a quote would end the string early. A line's state
    // doubles as a CSS class: "running" gives the card the classes "line running" and so the green
    // edge, while a state without a rule of its own keeps the red edge of .line. A batch's outcome
    // becomes its row's class in the same way, which greys discarded and kept rows.
    static const std::string html = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallygate plant</title>
<style>
  :root { --bg:#10151c; --panel:#1a222c; --line:#2a3542; --text:#e6edf3; --muted:#8b98a5;
          --run:#2ea043; --recon:#d29922; --off:#da3633; --accent:#58a6ff; }
  * { box-sizing: border-box; }
  body { margin:0; background:var(--bg); color:var(--text);
         font:15px/1.4 "DejaVu Sans", system-ui, sans-serif; }
  header { display:flex; align-items:center; gap:16px; padding:14px 22px;
           border-bottom:1px solid var(--line); background:var(--panel); }
  header h1 { font-size:20px; margin:0; font-weight:600; }
  header .day { margin-left:auto; display:flex; gap:8px; align-items:center; color:var(--muted); }
  header input { background:var(--bg); color:var(--text); border:1px solid var(--line);
                 border-radius:6px; padding:4px 8px; font:inherit; }
  #broker { font-size:13px; padding:3px 10px; border-radius:12px; background:var(--line); }
  #broker.down { background:var(--off); }
  main { padding:18px 22px; display:grid; gap:22px; }
  h2 { font-size:15px; text-transform:uppercase; letter-spacing:.06em; color:var(--muted);
       margin:0 0 10px; font-weight:600; }
  #lines { display:grid; grid-template-columns:repeat(auto-fill, minmax(230px, 1fr)); gap:12px; }
  .line { background:var(--panel); border:1px solid var(--line); border-radius:10px;
          padding:12px 14px; border-left:6px solid var(--off); }
  .line.running { border-left-color:var(--run); }
  .line.reconnecting { border-left-color:var(--recon); }
  .line .name { font-weight:600; font-size:17px; }
  .line .state { font-size:12px; text-transform:uppercase; letter-spacing:.05em; }
  .line.running .state { color:var(--run); }
  .line.reconnecting .state { color:var(--recon); }
  .line.offline .state { color:var(--off); }
  .line .total { font-size:34px; font-weight:700; margin-top:6px; }
  .line .sub { color:var(--muted); font-size:13px; }
  table { border-collapse:collapse; width:100%; background:var(--panel);
          border:1px solid var(--line); border-radius:10px; overflow:hidden; }
  th, td { padding:6px 10px; text-align:left; border-bottom:1px solid var(--line); }
  th { color:var(--muted); font-weight:600; font-size:13px; }
  td.num, th.num { text-align:right; font-variant-numeric:tabular-nums; }
  tr.discarded td, tr.kept td { color:var(--muted); }
  tfoot td { font-weight:700; }
  .empty { color:var(--muted); padding:10px 0; }
  #error { color:var(--off); }
</style>
</head>
<body>
<header>
  <h1>Tallygate &mdash; plant</h1>
  <span id="broker">broker</span>
  <span id="error"></span>
  <label class="day">Counting day <input type="date" id="date"></label>
</header>
<main>
  <section><h2>Lines</h2><div id="lines"></div></section>
  <section><h2 id="summary-title">Day's summary</h2>
    <table id="summary"><thead><tr><th>Line</th><th class="num">Batches</th>
      <th class="num">Discarded</th><th class="num">Chickens</th></tr></thead>
      <tbody></tbody><tfoot><tr><td>Plant</td><td class="num" id="sum-batches"></td><td></td>
      <td class="num" id="sum-total"></td></tr></tfoot></table>
  </section>
  <section><h2>Batches</h2><table id="batches"><thead><tr><th>Line</th><th class="num">Batch</th>
    <th>Start</th><th>End</th><th class="num">Count</th><th>Outcome</th><th>Closed by</th>
    <th>Video</th></tr></thead><tbody></tbody></table></section>
</main>
<script>
"use strict";
const params = new URLSearchParams(location.search);
const asked = params.get("date");
const dateInput = document.getElementById("date");
dateInput.addEventListener("change", () => {
  location.search = dateInput.value ? "?date=" + dateInput.value : "";
});
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function row(cells, cls) {
  const tr = el("tr", cls);
  for (const [text, c] of cells) tr.appendChild(el("td", c || "", text));
  return tr;
}
const time = s => (s || "").replace(/^.*T/, "");
async function get(path) {
  const q = asked ? "?date=" + encodeURIComponent(asked) : "";
  const r = await fetch(path + q, {cache: "no-store"});
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}
function showLines(data) {
  dateInput.value = data.date;
  const broker = document.getElementById("broker");
  broker.textContent = data.broker_connected ? "broker connected" : "broker unreachable";
  broker.className = data.broker_connected ? "" : "down";
  const box = document.getElementById("lines");
  box.replaceChildren();
  if (!data.lines.length) box.appendChild(el("div", "empty", "No line has reported yet."));
  for (const l of data.lines) {
    const card = el("div", "line " + l.state);
    card.dataset.camera = l.camera;
    card.appendChild(el("div", "name", l.camera));
    card.appendChild(el("div", "state", l.state));
    card.appendChild(el("div", "total", l.total));
    card.appendChild(el("div", "sub",
        l.batches + (l.batches === 1 ? " batch" : " batches") + " on " + data.date));
    const ob = l.open_batch;
    card.appendChild(el("div", "sub open",
        ob ? "open batch #" + ob.batch + ": " + ob.count + (ob.start ? " since " + time(ob.start) : "")
           : "no open batch"));
    box.appendChild(card);
  }
}
function showSummary(s) {
  document.getElementById("summary-title").textContent = "Day's summary " + s.date;
  const body = document.querySelector("#summary tbody");
  body.replaceChildren();
  for (const l of s.lines)
    body.appendChild(row([[l.camera], [l.batches, "num"], [l.discarded, "num"], [l.total, "num"]]));
  document.getElementById("sum-batches").textContent = s.batches;
  document.getElementById("sum-total").textContent = s.total;
}
function showBatches(b) {
  const body = document.querySelector("#batches tbody");
  body.replaceChildren();
  if (!b.batches.length) {
    const tr = el("tr"); const td = el("td", "empty", "No batches on " + b.date + ".");
    td.colSpan = 8; tr.appendChild(td); body.appendChild(tr);
  }
  for (const x of b.batches) {
    let video = "";
    if (x.has_health) {
      const parts = [];
      if (x.stream_drops) parts.push(x.stream_drops + " drops");
      if (x.seconds_without_video) parts.push(x.seconds_without_video.toFixed(1) + " s no video");
      if (x.seconds_behind) parts.push(x.seconds_behind.toFixed(1) + " s behind");
      video = parts.length ? parts.join(", ") : "ok";
    }
    body.appendChild(row([[x.camera], [x.batch_number, "num"], [time(x.start)], [time(x.end)],
                          [x.count, "num"], [x.outcome], [x.reason], [video]], x.outcome));
  }
}
async function refresh() {
  try {
    const [lines, summary, batches] =
        await Promise.all([get("/api/lines"), get("/api/summary"), get("/api/batches")]);
    showLines(lines); showSummary(summary); showBatches(batches);
    document.getElementById("error").textContent = "";
    document.body.dataset.loaded = "1";
  } catch (e) {
    document.getElementById("error").textContent = "not updated: " + e.message;
  }
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)html";
    // The reference stays valid until the program ends, so callers need no copy. In the script,
    // time() cuts everything up to the T, so "2024-03-05T06:07:08" shows as 06:07:08, and a null
    // time, as an open batch may have for its end, shows as blank. The Video column is blank
    // without health figures, "ok" when drops and both durations are zero, and otherwise lists
    // only the parts that are not zero: 2 drops and 1.5 seconds give "2 drops, 1.5 s no video".
    // Setting the date field from the answer fires no change event, so it does not reload the
    // page.
    return html;
}

#include <string>

#include "web/web_server.hpp"

// One document with its style and script, so the page needs nothing but
// this server: plants often have no internet on the line's network. The
// image is polled (each arrival asks for the next), which works through any
// proxy; /live.mjpeg is there for players that want a stream.
const std::string& live_page_html() {
    static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallygate</title>
<style>
  :root { --bg: #12161c; --panel: #1c232c; --text: #e8edf2; --dim: #8b97a5; --accent: #3ecf6e; --warn: #f0b43c; --bad: #ef5a5a; }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.4 "DejaVu Sans", system-ui, sans-serif; }
  header { display: flex; align-items: baseline; gap: 16px; padding: 12px 20px; background: var(--panel); border-bottom: 1px solid #2a333e; }
  header h1 { margin: 0; font-size: 20px; }
  #state { padding: 2px 10px; border-radius: 10px; background: #2a333e; font-size: 13px; }
  #state.running { background: #1f4d31; color: var(--accent); }
  #state.reconnecting, #state.starting, #state.stalled { background: #4d3f1f; color: var(--warn); }
  #state.stopped { background: #4d1f1f; color: var(--bad); }
  #clock { margin-left: auto; color: var(--dim); font-size: 13px; }
  main { display: grid; grid-template-columns: minmax(0, 3fr) minmax(300px, 2fr); gap: 16px; padding: 16px 20px; }
  .panel { background: var(--panel); border-radius: 8px; padding: 14px; }
  #live { width: 100%; display: block; border-radius: 6px; background: #000; aspect-ratio: 16 / 9; object-fit: contain; }
  .figures { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; margin-bottom: 14px; }
  .figure .label { color: var(--dim); font-size: 13px; }
  .figure .value { font-size: 44px; font-weight: bold; line-height: 1.1; }
  .figure .value.small { font-size: 22px; }
  table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
  th, td { text-align: right; padding: 5px 6px; border-bottom: 1px solid #2a333e; }
  th:first-child, td:first-child { text-align: left; }
  th { color: var(--dim); font-weight: normal; font-size: 13px; }
  tr.open td { color: var(--accent); }
  #empty { color: var(--dim); padding: 8px 0; }
  @media (max-width: 900px) { main { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<header>
  <h1>Tallygate <span id="camera"></span></h1>
  <span id="state">starting</span>
  <span id="clock"></span>
</header>
<main>
  <section class="panel">
    <img id="live" alt="live view of the line">
  </section>
  <section class="panel">
    <div class="figures">
      <div class="figure"><div class="label">Open batch <span id="batch-no"></span></div><div class="value" id="batch-count">&ndash;</div></div>
      <div class="figure"><div class="label">Today (<span id="day"></span>)</div><div class="value" id="day-total">&ndash;</div></div>
      <div class="figure"><div class="label">Batches stored today</div><div class="value small" id="stored">&ndash;</div></div>
      <div class="figure"><div class="label">Frames per second</div><div class="value small" id="fps">&ndash;</div></div>
    </div>
    <table id="batches">
      <thead><tr><th>Batch</th><th>Start</th><th>End</th><th>Duration</th><th>Count</th></tr></thead>
      <tbody></tbody>
    </table>
    <div id="empty">No batch stored today yet.</div>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const clock = (t) => (t || "").slice(11, 19);
const duration = (s) => {
  if (s < 0) return "";
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(r).padStart(2, "0");
};
let status = null;

function cell(row, text) { const td = document.createElement("td"); td.textContent = text; row.appendChild(td); }

async function refreshStatus() {
  try {
    const r = await fetch("/api/status", { cache: "no-store" });
    status = await r.json();
    $("camera").textContent = status.camera_name;
    $("state").textContent = status.state;
    $("state").className = status.state;
    $("day").textContent = status.counting_date;
    $("day-total").textContent = status.day_total;
    $("stored").textContent = status.batches_stored_today;
    $("fps").textContent = status.fps.toFixed(1);
    $("batch-no").textContent = status.batch_number ? "#" + status.batch_number : "";
    $("batch-count").textContent = status.batch_number ? status.batch_count : "none";
    $("clock").textContent = status.server_time.replace("T", " ");
  } catch (e) {
    $("state").textContent = "no connection";
    $("state").className = "stopped";
  }
}

async function refreshBatches() {
  try {
    const day = status ? "?date=" + encodeURIComponent(status.counting_date) : "";
    const r = await fetch("/api/batches" + day, { cache: "no-store" });
    const data = await r.json();
    const body = $("batches").tBodies[0];
    body.replaceChildren();
    for (const b of data.batches) {
      const row = document.createElement("tr");
      cell(row, "#" + b.batch_number); cell(row, clock(b.start_time)); cell(row, clock(b.end_time));
      cell(row, duration(b.duration_seconds)); cell(row, b.count);
      body.appendChild(row);
    }
    if (status && status.batch_number) {
      const row = document.createElement("tr");
      row.className = "open";
      cell(row, "#" + status.batch_number); cell(row, "open"); cell(row, ""); cell(row, ""); cell(row, status.batch_count);
      body.appendChild(row);
    }
    $("empty").style.display = data.batches.length ? "none" : "block";
  } catch (e) { /* the next round tries again */ }
}

// Each image is asked for when the previous one has arrived: a slow link
// shows fewer frames instead of a growing queue.
let shown = null;
async function nextImage() {
  try {
    const r = await fetch("/live.jpg", { cache: "no-store" });
    if (r.ok) {
      const url = URL.createObjectURL(await r.blob());
      $("live").src = url;
      if (shown) URL.revokeObjectURL(shown);
      shown = url;
      setTimeout(nextImage, 200);
      return;
    }
  } catch (e) { /* tried again below */ }
  setTimeout(nextImage, 1000);
}

refreshStatus().then(refreshBatches);
setInterval(refreshStatus, 1000);
setInterval(refreshBatches, 3000);
nextImage();
</script>
</body>
</html>
)HTML";
    return page;
}

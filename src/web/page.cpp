/*
 * Builds the live page, markup, style and script, as one constant string. In the browser,
 * refreshStatus() polls /api/status once a second and keeps the answer in status; shownDay() and
 * live() work out the view from that and from chosen, the day in the address. A change of day goes
 * through show(), which clears the panels and calls refreshBatches() to fill the table from
 * /api/batches. On an unchanged live day refreshStatus() calls refreshBatches() itself when its
 * key of day, stored count and open batch differs. nextImage() runs its own loop beside all this.
 */
#include <string>

#include "web/page_style.hpp"
#include "web/web_server.hpp"

// One document with its style and script, so the page needs nothing but
// this server: plants often have no internet on the line's network. The
// image is polled (each arrival asks for the next), which works through any
// proxy; /live.mjpeg is there for players that want a stream.
//
// The day shown lives in the address (?date=YYYY-MM-DD), so a link to a day
// opens that day; without one the page follows the service's counting day,
// and so moves on by itself at the daily cutoff. Only the current day is
// refreshed: a past day's batches are final once stored, and asking for them
// again every few seconds would only load the database. Earlier and Later
// step to the nearest day with stored batches, since a plant does not work
// every day and stepping through idle days one at a time hides the ones
// that count; the date field reaches any day, an idle one included. Each
// stored batch links to its own view (/batch), where its count can be checked
// bird by bird.
const std::string& live_page_html() {
    static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallygate</title>
<style>
)HTML") + kPageStyle + R"HTML(  #state { padding: 2px 10px; border-radius: 10px; background: var(--line); font-size: 13px; }
  #state.running { background: #1f4d31; color: var(--accent); }
  #state.reconnecting, #state.starting, #state.stalled { background: #4d3f1f; color: var(--warn); }
  #state.stopped { background: #4d1f1f; color: var(--bad); }
  #clock { margin-left: auto; color: var(--dim); font-size: 13px; }
  main { display: grid; grid-template-columns: minmax(0, 3fr) minmax(300px, 2fr); gap: 16px; padding: 16px 20px; }
  .panel { background: var(--panel); border-radius: 8px; padding: 14px; }
  #live { width: 100%; display: block; border-radius: 6px; background: #000; aspect-ratio: 16 / 9; object-fit: contain; }
  .daynav { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; margin-bottom: 14px; }
  .daynav > * { white-space: nowrap; }
  .daynav button, .daynav input { background: var(--line); color: var(--text); border: 1px solid #3a4552; border-radius: 6px; padding: 3px 8px; font: inherit; font-size: 13px; }
  .daynav button:not(:disabled) { cursor: pointer; }
  .daynav button:disabled { opacity: 0.4; }
  .daynav input { color-scheme: dark; }
  #past { margin-left: auto; padding: 2px 8px; border-radius: 10px; background: #1f3550; color: #8cc4ff; font-size: 13px; }
  #note { color: var(--warn); font-size: 13px; margin: -6px 0 10px; }
  .fit-note { color: var(--warn); font-size: 13px; margin: -6px 0 10px; }
  .figures { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; margin-bottom: 14px; }
  .figure .label { color: var(--dim); font-size: 13px; }
  .figure .value { font-size: 44px; font-weight: bold; line-height: 1.1; }
  .figure .value.small { font-size: 22px; }
  #day-notes { color: var(--dim); font-size: 13px; margin: -4px 0 12px; }
  #day-notes .warn { color: var(--warn); }
  table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
  th, td { text-align: right; padding: 5px 6px; border-bottom: 1px solid var(--line); }
  th:first-child, td:first-child { text-align: left; }
  th { color: var(--dim); font-weight: normal; font-size: 13px; }
  tr.open td { color: var(--accent); }
  tr.stored { cursor: pointer; }
  tr.stored:hover td, tr.stored:focus td { background: #232c37; }
  tr.stored td:first-child { color: #8cc4ff; }
  #empty { color: var(--dim); padding: 8px 0; }
  [hidden] { display: none !important; }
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
    <div class="daynav">
      <button id="earlier" title="the nearest earlier day with stored batches">&#9664; Earlier</button>
      <input id="date" type="date" aria-label="counting day">
      <button id="later" title="the nearest later day with stored batches, or the current counting day">Later &#9654;</button>
      <button id="today" title="the service's current counting day">Current day</button>
      <span id="past" hidden>past counting day</span>
    </div>
    <div id="note" hidden></div>
    <div id="fit-note" class="fit-note" hidden></div>
    <div id="lag-note" class="fit-note" hidden></div>
    <div class="figures" id="live-figures">
      <div class="figure"><div class="label">Open batch <span id="batch-no"></span></div><div class="value" id="batch-count">&ndash;</div></div>
      <div class="figure"><div class="label">Counting day <span id="day"></span></div><div class="value" id="day-total">&ndash;</div></div>
      <div class="figure"><div class="label">Batches stored</div><div class="value small" id="stored">&ndash;</div></div>
      <div class="figure"><div class="label">Frames per second</div><div class="value small" id="fps">&ndash;</div></div>
      <div class="figure"><div class="label">Behind the camera</div><div class="value small" id="camera-lag">&ndash;</div></div>
    </div>
    <div id="day-summary" hidden>
      <div class="figures">
        <div class="figure"><div class="label">Chickens on <span id="sum-day"></span></div><div class="value" id="sum-total">&ndash;</div></div>
        <div class="figure"><div class="label">Batches stored</div><div class="value" id="sum-batches">&ndash;</div></div>
        <div class="figure"><div class="label">First batch started</div><div class="value small" id="sum-first">&ndash;</div></div>
        <div class="figure"><div class="label">Last batch ended</div><div class="value small" id="sum-last">&ndash;</div></div>
      </div>
      <div id="day-notes"></div>
    </div>
    <table id="batches">
      <thead><tr><th>Batch</th><th>Start</th><th>End</th><th>Duration</th><th>Count</th></tr></thead>
      <tbody></tbody>
    </table>
    <div id="empty">No batch stored on this counting day yet.</div>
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

// Calendar days as YYYY-MM-DD, counted in UTC so that no clock change makes
// a day 23 or 25 hours long.
const DAY_MS = 86400000;
function dayValue(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || "");
  if (!m) return null;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3]);
  const d = new Date(t);
  return d.getUTCFullYear() === +m[1] && d.getUTCMonth() === +m[2] - 1 && d.getUTCDate() === +m[3] ? t : null;
}
const addDays = (day, n) => new Date(dayValue(day) + n * DAY_MS).toISOString().slice(0, 10);
const earliest = (a, b) => (a < b ? a : b);

let status = null;
const today = () => (status ? status.counting_date : null);
// The day asked for in the address; null follows the service's day.
const chosenInUrl = () => {
  const d = new URLSearchParams(location.search).get("date");
  return dayValue(d) === null ? null : d;
};
let chosen = chosenInUrl();
const shownDay = () => chosen || today();
const live = () => chosen === null || chosen === today();

// A stored batch's row opens the batch's own view, as a link would: a click
// or Enter goes there, a middle or Ctrl click opens it beside this page.
function linkTo(row, href) {
  row.className = "stored";
  row.dataset.href = href;
  row.tabIndex = 0;
  row.title = "the counted birds and the recording of this batch";
  row.setAttribute("role", "link");
  const open = (e) => {
    if (e.button === 1 || e.ctrlKey || e.metaKey) window.open(href, "_blank");
    else location.href = href;
  };
  row.addEventListener("click", open);
  row.addEventListener("auxclick", (e) => { if (e.button === 1) open(e); });
  row.addEventListener("keydown", (e) => { if (e.key === "Enter") open(e); });
}
function cell(row, text) { const td = document.createElement("td"); td.textContent = text; row.appendChild(td); }
function note(text) { $("note").textContent = text || ""; $("note").hidden = !text; }

async function getJson(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}

let liveKey = "";  // the open batch and stored count the table last showed
async function refreshStatus() {
  try {
    const before = today();
    status = await getJson("/api/status");
    $("camera").textContent = status.camera_name;
    $("state").textContent = status.state;
    $("state").className = status.state;
    $("day").textContent = status.counting_date;
    $("day-total").textContent = status.day_total;
    $("stored").textContent = status.batches_stored_today;
    $("fps").textContent = status.fps.toFixed(1);
    $("camera-lag").textContent = status.camera_lag_seconds.toFixed(1) + " s" +
        (status.behind_camera ? " \u00b7 falling behind" : "") +
        (status.frames_never_read ? " \u00b7 " + status.frames_never_read + " frames never read" : "");
    $("batch-no").textContent = status.batch_number ? "#" + status.batch_number : "";
    $("batch-count").textContent = status.batch_number ? status.batch_count : "none";
    // After an evening cutoff the counting day is the next calendar date: the
    // clock keeps the calendar and says which day the work counts on.
    $("clock").textContent = status.server_time.replace("T", " ") +
      (status.server_time.slice(0, 10) === status.counting_date ? "" : " \u00b7 counting day " + status.counting_date);
    showModelFit(status);
    $("lag-note").hidden = !status.behind_camera;
    $("lag-note").textContent = status.behind_camera ?
      "The stream falls behind its camera: it is reopened at the present and what the camera sent " +
      "in between is not counted. A lighter load or a lower camera resolution or rate fixes it." : "";
    const key = [status.counting_date, status.batches_stored_today, status.batch_number, status.batch_count].join();
    if (today() !== before) {
      liveKey = key;
      show();
    } else if (live() && key !== liveKey) {
      liveKey = key;
      refreshBatches();
    }
  } catch (e) {
    $("state").textContent = "no connection";
    $("state").className = "stopped";
  }
}

// The model-fit signals raised now: counts may be wrong while they last.
function showModelFit(s) {
  const n = $("fit-note");
  const names = s.model_fit ? s.model_fit.warnings : [];
  n.hidden = !names.length;
  if (names.length)
    n.textContent = "The model may not fit this line (" + names.join(", ") +
      "): counts may be wrong. Harvest this line's frames, label, train and evaluate a model for it.";
}

// Answers that come back after another day was chosen are dropped.
let asked = 0;
async function refreshBatches() {
  const day = shownDay();
  if (!day) return;
  const mine = ++asked;
  try {
    const data = await getJson("/api/batches?date=" + encodeURIComponent(day));
    if (mine !== asked) return;
    const body = $("batches").tBodies[0];
    body.replaceChildren();
    for (const b of data.batches) {
      const row = document.createElement("tr");
      linkTo(row, "/batch?date=" + encodeURIComponent(day) + "&number=" + b.batch_number);
      cell(row, "#" + b.batch_number); cell(row, when(b.start_time, day)); cell(row, when(b.end_time, day));
      cell(row, duration(b.duration_seconds)); cell(row, b.count);
      body.appendChild(row);
    }
    const isLive = live();
    if (isLive && status && status.batch_number) {
      const row = document.createElement("tr");
      row.className = "open";
      cell(row, "#" + status.batch_number); cell(row, "open"); cell(row, ""); cell(row, ""); cell(row, status.batch_count);
      body.appendChild(row);
    }
    if (!isLive) summarise(data);
    $("empty").textContent = isLive ? "No batch stored on this counting day yet." : "No batch stored on " + day + ".";
    $("empty").style.display = data.batches.length ? "none" : "block";
  } catch (e) {
    if (mine === asked && !live()) note("The service does not answer: " + day + " cannot be shown.");
  }
}

// A stored time, with its date when that is not the counting day's own (a
// day that starts at an evening cutoff begins on the date before).
function when(t, day) { return t.slice(0, 10) === day ? clock(t) : t.replace("T", " "); }

function summarise(data) {
  const day = data.counting_date, batches = data.batches;
  $("sum-day").textContent = day;
  $("sum-total").textContent = data.total_count;
  $("sum-batches").textContent = data.total_batches;
  let first = "", last = "", counted = 0, seconds = 0, drops = 0, skipped = 0, gap = 0, behind = 0;
  for (const b of batches) {
    if (!first || b.start_time < first) first = b.start_time;
    if (b.end_time > last) last = b.end_time;
    counted += b.count;
    if (b.duration_seconds > 0) seconds += b.duration_seconds;
    if (b.health) {
      drops += b.health.stream_drops; skipped += b.health.frames_skipped;
      gap += b.health.seconds_without_video; behind += b.health.seconds_behind;
    }
  }
  $("sum-first").textContent = first ? when(first, day) : "\u2013";
  $("sum-last").textContent = last ? when(last, day) : "\u2013";
  const notes = $("day-notes");
  notes.replaceChildren();
  const line = (text, cls) => {
    const div = document.createElement("div");
    div.textContent = text;
    if (cls) div.className = cls;
    notes.appendChild(div);
  };
  if (batches.length)
    line((counted / batches.length).toFixed(1) + " per batch on average \u00b7 " + duration(seconds) + " of counting");
  if (drops || skipped || gap || behind)
    line("Stream drops " + drops + " \u00b7 without video " + gap.toFixed(1) + " s \u00b7 frames skipped " +
         skipped + " \u00b7 behind the belt " + behind.toFixed(1) + " s", "warn");
  // The plant is paid on the daily summary; batches that do not add up to it
  // must be looked into, not hidden.
  const unfit = batches.filter((b) => b.health && b.health.fit_warnings);
  if (unfit.length)
    line("The model may not fit this line on " + unfit.length + " batch(es): " +
         unfit.map((b) => "#" + b.batch_number + " " + b.health.fit_warnings).join(", "), "warn");
  if (counted !== data.total_count || batches.length !== data.total_batches)
    line("Stored batches: " + counted + " in " + batches.length + "; the day's summary: " +
         data.total_count + " in " + data.total_batches + ".", "warn");
}

// Puts the page in the chosen day's view and fills it.
function show() {
  const isLive = live(), day = shownDay();
  $("live-figures").hidden = !isLive;
  $("day-summary").hidden = isLive;
  $("past").hidden = isLive;
  $("date").value = day || "";
  $("date").max = today() || "";
  $("later").disabled = isLive;
  $("today").disabled = chosen === null;
  document.title = isLive ? "Tallygate" : "Tallygate " + day;
  $("past").textContent = day && today() && day > today() ? "not counted yet" : "past counting day";
  note("");
  // Nothing of the day shown before stays up while this one is asked for.
  $("batches").tBodies[0].replaceChildren();
  $("empty").style.display = "none";
  if (!isLive) {
    for (const id of ["sum-total", "sum-batches", "sum-first", "sum-last"]) $(id).textContent = "\u2013";
    $("day-notes").replaceChildren();
  }
  refreshBatches();
}

function go(day) {
  chosen = day;
  history.pushState(null, "", day ? "?date=" + day : location.pathname);
  show();
}
window.addEventListener("popstate", () => { chosen = chosenInUrl(); show(); });

// The stored days from `from` to `to`, oldest first; the server takes at
// most a year at once.
async function storedDays(from, to) {
  const data = await getJson("/api/summary?from=" + from + "&to=" + to);
  return data.days.map((d) => d.counting_date);
}

const SEARCH_YEARS = 10;
async function earlier() {
  const from = shownDay();
  if (!from) return;
  try {
    let to = addDays(from, -1);
    for (let i = 0; i < SEARCH_YEARS; ++i) {
      const start = addDays(to, -365);
      const days = await storedDays(start, to);
      if (days.length) return go(days[days.length - 1]);
      to = addDays(start, -1);
    }
    note("No stored batches in the " + SEARCH_YEARS + " years before " + from + ".");
  } catch (e) {
    note("The service does not answer.");
  }
}

async function later() {
  const day = shownDay(), last = today();
  if (!day || !last) return;
  try {
    let from = addDays(day, 1);
    while (from < last) {
      const to = earliest(addDays(from, 365), addDays(last, -1));
      const days = await storedDays(from, to);
      if (days.length) return go(days[0]);
      from = addDays(to, 1);
    }
    go(null);
  } catch (e) {
    note("The service does not answer.");
  }
}

$("earlier").addEventListener("click", earlier);
$("later").addEventListener("click", later);
$("today").addEventListener("click", () => go(null));
$("date").addEventListener("change", () => {
  const d = $("date").value;
  if (dayValue(d) !== null) go(d === today() ? null : d);
});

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

// The first status shows the day; without one (the service is going away)
// the day in the address is still asked for.
refreshStatus().then(() => { if (!status) show(); });
// The current day's table also follows changes the status does not show.
setInterval(refreshStatus, 1000);
setInterval(() => { if (live()) refreshBatches(); }, 3000);
nextImage();
</script>
</body>
</html>
)HTML";
    // The reference stays valid until the program's static objects are destroyed, so callers need
    // no copy. The string is const and never changes after it is built, so threads can read it at
    // the same time without a lock.
    return page;
}

/*
 * Builds one fixed HTML document, the same for every batch, and leaves the batch itself to the
 * script inside it. In the browser, load() takes date and number from the address, points the back
 * link at that day and sends two requests. The one to /api/status only fills in the camera name,
 * and its failure is ignored; the one to /api/batch decides what is seen. A good answer goes to
 * show(), which fills the figures, notes, recording and crops and unhides the view as its last
 * step, so a half-filled page never appears. An error answer or a failed request goes to
 * message(), which hides the view and shows a text instead.
 */
#include <string>

#include "web/page_style.hpp"
#include "web/web_server.hpp"

// One stored batch, as a farmer's count is checked: its figures, every bird
// it counted as the crop taken when the bird crossed the line (in counting
// order, with the moment and the detector's score), and the batch's recording
// to watch. The batch is in the address (?date=YYYY-MM-DD&number=N), so a
// link to it can be sent to whoever pays on it. A stored batch does not
// change: the page asks for it once. Crops are loaded as they scroll into
// view, since a batch may hold hundreds; the recording is fetched in ranges
// as it plays.
const std::string& batch_page_html() {
    static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallygate batch</title>
<style>
)HTML") + kPageStyle + R"HTML(  header a { color: #8cc4ff; text-decoration: none; font-size: 14px; }
  header a:hover { text-decoration: underline; }
  #camera { color: var(--dim); font-weight: normal; }
  main { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 2fr); gap: 16px; padding: 16px 20px; align-items: start; }
  .panel { background: var(--panel); border-radius: 8px; padding: 14px; }
  h2 { margin: 0 0 10px; font-size: 16px; font-weight: normal; color: var(--dim); }
  .figures { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; margin-bottom: 12px; }
  .figure .label { color: var(--dim); font-size: 13px; }
  .figure .value { font-size: 22px; font-weight: bold; line-height: 1.2; font-variant-numeric: tabular-nums; }
  .figure .value.big { font-size: 44px; line-height: 1.1; }
  .notes div { font-size: 13px; color: var(--dim); margin-top: 4px; }
  .notes .warn { color: var(--warn); }
  #recording { width: 100%; display: block; border-radius: 6px; background: #000; aspect-ratio: 16 / 9; margin-top: 14px; }
  #no-recording { color: var(--dim); margin-top: 14px; font-size: 13px; }
  #crops { display: grid; grid-template-columns: repeat(auto-fill, minmax(144px, 1fr)); gap: 10px; }
  .crop { background: #10151b; border: 1px solid var(--line); border-radius: 6px; overflow: hidden; }
  .crop img, .crop .missing { display: block; width: 100%; aspect-ratio: 1; object-fit: contain; background: #0b0e12; }
  .crop .missing { display: flex; align-items: center; justify-content: center; color: var(--dim); font-size: 12px; }
  .crop .caption { display: flex; justify-content: space-between; gap: 6px; padding: 4px 7px 5px; font-size: 12px; font-variant-numeric: tabular-nums; }
  .crop .seq { font-weight: bold; }
  .crop .time { color: var(--dim); }
  .crop .score { color: var(--accent); }
  #crops-note { color: var(--dim); font-size: 13px; padding: 4px 0 10px; }
  #message { padding: 40px 20px; color: var(--warn); }
  [hidden] { display: none !important; }
  @media (max-width: 900px) { main { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<header>
  <h1>Batch <span id="title"></span> <span id="camera"></span></h1>
  <a id="back" href="/">&#9664; the day's batches</a>
</header>
<div id="message" hidden></div>
<main id="view" hidden>
  <section class="panel">
    <div class="figures">
      <div class="figure"><div class="label">Chickens counted</div><div class="value big" id="count">&ndash;</div></div>
      <div class="figure"><div class="label">Outcome</div><div class="value" id="outcome">&ndash;</div></div>
      <div class="figure"><div class="label">Started</div><div class="value" id="start">&ndash;</div></div>
      <div class="figure"><div class="label">Ended</div><div class="value" id="end">&ndash;</div></div>
      <div class="figure"><div class="label">Duration</div><div class="value" id="duration">&ndash;</div></div>
      <div class="figure"><div class="label">Counting day</div><div class="value" id="day">&ndash;</div></div>
    </div>
    <div class="notes" id="notes"></div>
    <video id="recording" controls preload="metadata" hidden></video>
    <div id="no-recording" hidden>No recording of this batch is kept.</div>
  </section>
  <section class="panel">
    <h2>Counted birds, in crossing order</h2>
    <div id="crops-note" hidden></div>
    <div id="crops"></div>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const day = params.get("date") || "";
const number = params.get("number") || "";

const duration = (s) => {
  if (s < 0) return "";
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  return h + ":" + String(m).padStart(2, "0") + ":" + String(r).padStart(2, "0");
};
// A stored time, with its date when that is not the counting day's own.
const when = (t, d) => (t.slice(0, 10) === d ? t.slice(11) : t.replace("T", " "));
// "YYYY-MM-DD HH:MM:SS.mmm" as its time of day to the tenth of a second.
const crossingTime = (t) => (t || "").slice(11, 21);

function message(text) {
  $("message").textContent = text;
  $("message").hidden = false;
  $("view").hidden = true;
}

function note(text, warn) {
  const div = document.createElement("div");
  div.textContent = text;
  if (warn) div.className = "warn";
  $("notes").appendChild(div);
}

function crop(c) {
  const card = document.createElement("figure");
  card.className = "crop";
  card.style.margin = "0";
  card.dataset.seq = c.seq;
  if (c.crop_url) {
    const img = document.createElement("img");
    img.loading = "lazy";
    img.decoding = "async";
    img.src = c.crop_url;
    img.alt = "bird " + c.seq + ", track " + c.track_id;
    card.appendChild(img);
  } else {
    const none = document.createElement("div");
    none.className = "missing";
    none.textContent = "no image kept";
    card.appendChild(none);
  }
  const caption = document.createElement("figcaption");
  caption.className = "caption";
  caption.title = "track " + c.track_id + ", crossed " + c.crossed_at;
  for (const [cls, text] of [["seq", "#" + c.seq], ["time", crossingTime(c.crossed_at)],
                             ["score", c.score.toFixed(2)]]) {
    const span = document.createElement("span");
    span.className = cls;
    span.textContent = text;
    caption.appendChild(span);
  }
  card.appendChild(caption);
  return card;
}

function show(b) {
  document.title = "Tallygate batch " + b.batch_number + ", " + b.counting_date;
  $("title").textContent = "#" + b.batch_number + " of " + b.counting_date;
  $("count").textContent = b.count;
  $("outcome").textContent = b.outcome;
  $("start").textContent = when(b.start_time, b.counting_date);
  $("end").textContent = when(b.end_time, b.counting_date);
  $("duration").textContent = duration(b.duration_seconds);
  $("day").textContent = b.counting_date;
  const h = b.health;
  if (h && (h.stream_drops || h.frames_skipped || h.seconds_without_video || h.seconds_behind))
    note("Stream drops " + h.stream_drops + " \u00b7 without video " + h.seconds_without_video.toFixed(1) +
         " s \u00b7 frames skipped " + h.frames_skipped + " \u00b7 behind the belt " +
         h.seconds_behind.toFixed(1) + " s", true);
  else if (h)
    note("The stream ran without a break.");
  if (h && h.fit_warnings)
    note("The model may not fit this line: " + h.fit_warnings.split(",").join(", ") +
         " \u00b7 boxes unlike a chicken " + h.odd_boxes + " \u00b7 mean score " +
         h.score_mean.toFixed(2) + " \u00b7 chicken tracks " + h.chicken_tracks +
         " (harvest, label, train and evaluate a model for this line)", true);
  // The count is what is paid; crossings that do not add up to it must be
  // looked into.
  if (b.crossings_recorded && b.crossings.length !== b.count)
    note(b.crossings.length + " crossings recorded for a count of " + b.count + ".", true);
  if (b.recording_url) {
    // From a tenth of a second in, so that a frame shows before it plays.
    $("recording").src = b.recording_url + "#t=0.1";
    $("recording").hidden = false;
  } else {
    $("no-recording").hidden = false;
  }
  const crops = $("crops");
  crops.replaceChildren(...b.crossings.map(crop));
  const kept = b.crossings.filter((c) => c.crop_url).length;
  let text = "";
  if (!b.crossings_recorded) text = "This batch was stored before the crossings were kept: there are no crops.";
  else if (!b.crossings.length) text = "No crossing of this batch was recorded.";
  else if (kept < b.crossings.length) text = kept + " of " + b.crossings.length + " crops are kept.";
  $("crops-note").textContent = text;
  $("crops-note").hidden = !text;
  $("view").hidden = false;
}

async function load() {
  $("back").href = day ? "/?date=" + encodeURIComponent(day) : "/";
  fetch("/api/status", { cache: "no-store" }).then((r) => r.json())
    .then((s) => { $("camera").textContent = s.camera_name; }).catch(() => {});
  try {
    const r = await fetch("/api/batch?date=" + encodeURIComponent(day) + "&number=" +
                          encodeURIComponent(number), { cache: "no-store" });
    const body = await r.json();
    if (!r.ok) return message(body.error || "The batch cannot be shown.");
    show(body);
  } catch (e) {
    message("The service does not answer: the batch cannot be shown.");
  }
}
load();
</script>
</body>
</html>
)HTML";
    // The reference stays valid until the program's static objects are destroyed, so a caller may
    // send the page without copying it. Every call hands out this same string, which is why
    // nothing about a particular batch or request may be written into it: such values have to come
    // through the script's requests. A change to the fields /api/batch answers with must be
    // matched in show() and crop(), since they read them by name; score, for instance, has to be a
    // number because toFixed(2) is called on it.
    return page;
}

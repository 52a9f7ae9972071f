#!/usr/bin/python3
"""Shift report of a Tallygate batch database: the batches of each counting
day per camera, the day's totals, and optionally charts.

The database is opened read-only, so the report can run beside the counting
service at any time: it never creates a file, never writes, and waits a few
seconds when the service holds a lock. Daily totals are taken from the daily
summaries, which is what the plants are paid on; when they disagree with the
stored batches the report says so on stderr rather than quietly choosing one.

With --contact-sheet, every batch whose crossings were kept also gets a sheet
of the crops of its counted birds in crossing order, read from the service's
OUTPUT_DIR: the proof behind a count, on paper.
"""

import argparse
import csv
import datetime
import json
import os
import pathlib
import re
import sqlite3
import sys
import time

# How long to wait for a lock the service holds while it stores a batch.
BUSY_TIMEOUT_SECONDS = 5.0

# Columns the report reads; a database without them is not one of ours.
REQUIRED_COLUMNS = {
    "batches": {"id", "counting_date", "batch_number", "camera_name", "object_label", "count",
                "start_time", "end_time"},
    "daily_summaries": {"counting_date", "camera_name", "object_label", "total_count",
                        "total_batches"},
}
# Databases of earlier versions have no stream figures; their batches simply
# show none.
HEALTH_COLUMNS = {"batch_id", "frames_skipped", "stream_drops", "seconds_without_video"}
# Each counted crossing of a stored batch, with its proof crop; databases of
# earlier versions have none and their batches get no contact sheet.
CROSSING_COLUMNS = {"batch_id", "seq", "track_id", "crossed_at", "score", "crop_file"}
# The only crop paths ever read, relative to OUTPUT_DIR, as the service writes
# them; a crop_file of any other shape is not opened.
CROP_FILE = re.compile(r"\d{4}-\d{2}-\d{2}/crops/batch_[1-9]\d*/track_(?:0|[1-9]\d*)\.jpg")

CSV_HEADER = ["counting_date", "camera_name", "object_label", "batch_number", "count",
              "start_time", "end_time", "duration_seconds", "stream_drops", "frames_skipped",
              "seconds_without_video"]

# The service's default DAILY_CUTOFF_TIME: work from this minute on belongs
# to the next calendar date's counting day.
DEFAULT_CUTOFF = "20:00"

CHART_SIZE_INCHES = (12, 9)
CHART_DPI = 100

# Contact sheets: crops scaled into square tiles, a caption under each, at
# most this many tiles in a row.
SHEET_TILE = 160
SHEET_CAPTION = 40
SHEET_DATE_LINE = 16
SHEET_GAP = 10
SHEET_COLUMNS = 8
SHEET_HEADER = 64
SHEET_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
SHEET_BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


class ReportError(Exception):
    """A failure the user can act on: printed as one line, exit status 1."""


# ---------------------------------------------------------------------------
# Command line


def parse_day(text):
    # fromisoformat alone would also take forms such as 20260302 or 2026-W10-1.
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        raise argparse.ArgumentTypeError(f"invalid date {text!r} (expected YYYY-MM-DD)")
    try:
        return datetime.date.fromisoformat(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"invalid date {text!r} ({e})") from None


def parse_cutoff(text):
    m = re.fullmatch(r"(\d{1,2}):(\d{2})", text.strip())
    if not m or int(m.group(1)) > 23 or int(m.group(2)) > 59:
        raise argparse.ArgumentTypeError(f"invalid cutoff {text!r} (expected HH:MM, 00:00 to 23:59)")
    return int(m.group(1)), int(m.group(2))


def counting_day(now, cutoff):
    """The counting day of the local time `now`: its own date before the
    cutoff minute, the next date from the cutoff on (as the service files it)."""
    if (now.hour, now.minute) >= cutoff:
        return now.date() + datetime.timedelta(days=1)
    return now.date()


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tallygate-report",
        description="Shift report of a Tallygate batch database: batches per counting day "
                    "and camera, with the day's totals. Reads the database without changing it.")
    parser.add_argument("--db", required=True, metavar="PATH", help="the batch database")
    parser.add_argument("--date", type=parse_day, metavar="YYYY-MM-DD",
                        help="one counting day (default: the current counting day)")
    parser.add_argument("--from", dest="first", type=parse_day, metavar="YYYY-MM-DD",
                        help="first counting day of a range")
    parser.add_argument("--to", dest="last", type=parse_day, metavar="YYYY-MM-DD",
                        help="last counting day of a range, inclusive (default: the current "
                             "counting day)")
    parser.add_argument("--cutoff", type=parse_cutoff, metavar="HH:MM",
                        help="the service's DAILY_CUTOFF_TIME, which decides the current "
                             "counting day (default: DAILY_CUTOFF_TIME from the environment, "
                             f"else {DEFAULT_CUTOFF})")
    parser.add_argument("--camera", metavar="NAME", help="only this camera")
    parser.add_argument("--format", choices=["table", "csv", "json"], default="table",
                        help="output format (default: table)")
    parser.add_argument("--charts", metavar="DIR",
                        help="also write one PNG per day and camera with batches into DIR")
    parser.add_argument("--contact-sheet", metavar="DIR",
                        help="also write one PNG per batch into DIR: the crops of its counted "
                             "birds in crossing order (needs --output-dir)")
    parser.add_argument("--output-dir", metavar="OUTPUT_DIR",
                        help="the service's OUTPUT_DIR, where the crops are")
    parser.add_argument("--backup", metavar="FILE",
                        help="instead of a report, copy the database to FILE with SQLite's "
                             "online backup: safe while the service runs and writes to it")
    return parser


def backup_database(path, target):
    """A consistent copy of a database in use, through SQLite's online backup.

    The copy is written beside its place and renamed into it once complete, so
    FILE is never a half copy; an existing FILE is only replaced by a whole one.
    """
    conn, _ = open_database(path)
    partial = target + ".part"
    try:
        try:
            copy = sqlite3.connect(partial)
        except sqlite3.Error as e:
            raise ReportError(f"cannot write {target} ({e})") from None
        try:
            # One step under one read lock. A copy in small steps starts over
            # whenever the service writes between two steps, so beside a busy
            # writer it may never end; one step holds the service's next write
            # back only for the copy's own length (milliseconds for a counting
            # database), well inside the service's busy wait.
            conn.backup(copy, pages=-1)
            check = copy.execute("PRAGMA quick_check").fetchone()[0]
            if check != "ok":
                raise ReportError(f"the copy of {path} failed its check ({check})")
        except sqlite3.Error as e:
            raise read_failure(path, e) if is_busy(e) else ReportError(
                f"cannot copy {path} to {target} ({e})") from None
        finally:
            copy.close()
        os.replace(partial, target)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    finally:
        conn.close()


def resolve_range(parser, args, today):
    if args.date is not None and (args.first is not None or args.last is not None):
        parser.error("--date cannot be combined with --from/--to")
    if args.last is not None and args.first is None:
        parser.error("--to needs --from")
    if args.date is not None:
        return args.date, args.date
    if args.first is None:
        return today, today
    last = args.last if args.last is not None else today
    if last < args.first:
        if args.last is None:
            parser.error(f"--from {args.first} is after the current counting day ({today})")
        parser.error(f"--to {last} is before --from {args.first}")
    return args.first, last


# ---------------------------------------------------------------------------
# Database


def open_database(path):
    if not os.path.lexists(path):
        raise ReportError(f"no database at {path}")
    if os.path.isdir(path):
        raise ReportError(f"{path} is not a Tallygate database (it is a directory)")
    # mode=ro: a mistyped path can never leave an empty database behind, and
    # the service's file is never written.
    uri = pathlib.Path(os.path.abspath(path)).as_uri() + "?mode=ro"
    try:
        conn = sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT_SECONDS)
    except sqlite3.Error as e:
        raise ReportError(f"cannot open {path} ({e})") from None
    try:
        has_health = check_schema(conn, path)
    except BaseException:
        conn.close()
        raise
    return conn, has_health


def is_busy(error):
    text = str(error).lower()
    return isinstance(error, sqlite3.OperationalError) and ("locked" in text or "busy" in text)


def read_failure(path, error):
    if is_busy(error):
        return ReportError(f"{path} stayed locked by another process for more than "
                           f"{BUSY_TIMEOUT_SECONDS:g} s ({error}); try again")
    return ReportError(f"cannot read {path} ({error})")


def table_columns(conn, table):
    return {row[1] for row in conn.execute(f"PRAGMA table_info({table})")}


def check_schema(conn, path):
    """Returns whether the database has stream figures; raises unless it is ours."""
    try:
        tables = {row[0] for row in
                  conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        for table, needed in REQUIRED_COLUMNS.items():
            if table not in tables:
                raise ReportError(f"{path} is not a Tallygate database (no {table} table)")
            missing = needed - table_columns(conn, table)
            if missing:
                raise ReportError(f"{path} is not a Tallygate database (table {table} has no "
                                  f"{', '.join(sorted(missing))})")
        return "batch_health" in tables and HEALTH_COLUMNS <= table_columns(conn, "batch_health")
    except sqlite3.Error as e:
        if is_busy(e):
            raise read_failure(path, e) from None
        raise ReportError(f"{path} is not a Tallygate database ({e})") from None


def seconds_between(start_text, end_text):
    """Seconds from start to end, both local ISO times; None when either is damaged.

    mktime decides daylight saving per moment, as the service does, so a batch
    across a change keeps its real length."""
    try:
        start = datetime.datetime.fromisoformat(start_text)
        end = datetime.datetime.fromisoformat(end_text)
    except (TypeError, ValueError):
        return None
    try:
        return int(round(time.mktime(end.timetuple()) - time.mktime(start.timetuple())))
    except (OverflowError, ValueError):
        return int((end - start).total_seconds())


def read_report(conn, path, has_health, first, last, camera):
    """The days first..last (every one of them) with their cameras and batches."""
    def where(table=""):
        clause = f"{table}counting_date BETWEEN ? AND ?"
        if camera is not None:
            clause += f" AND {table}camera_name = ?"
        return clause

    params = [first.isoformat(), last.isoformat()] + ([camera] if camera is not None else [])
    if has_health:
        batch_sql = ("SELECT b.counting_date, b.camera_name, b.object_label, b.batch_number, "
                     "b.count, b.start_time, b.end_time, h.batch_id IS NOT NULL, "
                     "h.stream_drops, h.frames_skipped, h.seconds_without_video "
                     "FROM batches b LEFT JOIN batch_health h ON h.batch_id = b.id "
                     f"WHERE {where('b.')} ")
    else:
        batch_sql = ("SELECT counting_date, camera_name, object_label, batch_number, count, "
                     "start_time, end_time, 0, NULL, NULL, NULL "
                     f"FROM batches WHERE {where()} ")
    batch_sql += "ORDER BY 1, 2, 3, 4"
    summary_sql = ("SELECT counting_date, camera_name, object_label, total_count, total_batches "
                   f"FROM daily_summaries WHERE {where()}")
    try:
        # One read transaction: a batch stored between the two queries would
        # otherwise look like a disagreement between batches and summary.
        conn.execute("BEGIN")
        try:
            batch_rows = conn.execute(batch_sql, params).fetchall()
            summary_rows = conn.execute(summary_sql, params).fetchall()
            camera_known = camera is None or bool(batch_rows) or conn.execute(
                "SELECT 1 FROM batches WHERE camera_name = ? LIMIT 1", (camera,)).fetchone()
        finally:
            conn.execute("ROLLBACK")
    except sqlite3.Error as e:
        raise read_failure(path, e) from None

    groups = {}  # (date, camera, label) -> group
    for (date, cam, label, number, count, start, end, has_row, drops, skipped,
         no_video) in batch_rows:
        group = groups.setdefault((date, cam, label), new_group(cam, label))
        batch = {
            "batch_number": number,
            "count": count,
            "start_time": start,
            "end_time": end,
            "duration_seconds": seconds_between(start, end),
            "stream_drops": drops if has_row else None,
            "frames_skipped": skipped if has_row else None,
            "seconds_without_video": float(no_video) if has_row else None,
        }
        group["batches"].append(batch)
    for date, cam, label, total_count, total_batches in summary_rows:
        group = groups.setdefault((date, cam, label), new_group(cam, label))
        group["total_count"] = total_count
        group["total_batches"] = total_batches
        group["summarised"] = True

    warnings = []
    days = []
    day = first
    while day <= last:
        text = day.isoformat()
        cameras = [groups[key] for key in sorted(k for k in groups if k[0] == text)]
        for group in cameras:
            warning = disagreement(text, group)
            if warning:
                warnings.append(warning)
        days.append({"counting_date": text, "cameras": cameras})
        day += datetime.timedelta(days=1)
    if not camera_known:
        warnings.append(f"Warning: no batch of a camera named {camera!r} in {path}")
    return days, warnings


def new_group(camera, label):
    return {"camera_name": camera, "object_label": label, "total_count": 0, "total_batches": 0,
            "summarised": False, "batches": []}


def disagreement(date, group):
    counted = sum(b["count"] for b in group["batches"])
    stored = len(group["batches"])
    if group["summarised"] and (counted, stored) == (group["total_count"],
                                                      group["total_batches"]):
        return None
    summary = (f"{group['total_count']} chickens in {group['total_batches']} batches"
               if group["summarised"] else "nothing (no summary row)")
    return (f"Warning: {date} camera {group['camera_name']} ({group['object_label']}): the daily "
            f"summary says {summary}, the stored batches add up to {counted} in {stored}; "
            f"the totals shown are the summary's")


# ---------------------------------------------------------------------------
# Output


def format_duration(seconds):
    if seconds is None:
        return "?"
    sign = "-" if seconds < 0 else ""
    minutes, secs = divmod(abs(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return "%s%d:%02d:%02d" % (sign, hours, minutes, secs)


def format_moment(text, counting_date):
    """The time of day alone when it falls on the counting date itself."""
    if isinstance(text, str) and len(text) == 19 and text.startswith(counting_date + "T"):
        return text[11:]
    return str(text).replace("T", " ")


def write_table(out, days, first, last, camera):
    span = first.isoformat() if first == last else f"{first.isoformat()} to {last.isoformat()}"
    out.write(f"Tallygate shift report, {span}"
              + (f", camera {camera}" if camera is not None else "") + "\n")
    for day in days:
        date = day["counting_date"]
        weekday = datetime.date.fromisoformat(date).strftime("%A")
        out.write(f"\n{date} ({weekday})\n")
        if not day["cameras"]:
            out.write("  no batches\n")
            continue
        for group in day["cameras"]:
            out.write(f"  Camera {group['camera_name']} ({group['object_label']})\n")
            write_batch_rows(out, date, group["batches"])
            out.write(f"    Total: {totals(group['total_count'], group['total_batches'])}\n")
        out.write("  Day total: " + totals(sum(g["total_count"] for g in day["cameras"]),
                                           sum(g["total_batches"] for g in day["cameras"])) + "\n")


def totals(chickens, batches):
    return (f"{chickens} chicken{'' if chickens == 1 else 's'} in "
            f"{batches} batch{'' if batches == 1 else 'es'}")


def write_batch_rows(out, date, batches):
    if not batches:
        out.write("    no stored batches\n")
        return
    header = ["Batch", "Start", "End", "Duration", "Count"]
    with_health = any(b["stream_drops"] is not None for b in batches)
    if with_health:
        header += ["Drops", "Skipped", "No video (s)"]
    rows = []
    for b in batches:
        row = [str(b["batch_number"]), format_moment(b["start_time"], date),
               format_moment(b["end_time"], date), format_duration(b["duration_seconds"]),
               str(b["count"])]
        if with_health:
            if b["stream_drops"] is None:
                row += ["-", "-", "-"]
            else:
                row += [str(b["stream_drops"]), str(b["frames_skipped"]),
                        f"{b['seconds_without_video']:.1f}"]
        rows.append(row)
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    left = {1, 2}  # times read best left-aligned, figures right-aligned
    for row in [header] + rows:
        cells = [c.ljust(w) if i in left else c.rjust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        out.write("    " + "  ".join(cells).rstrip() + "\n")


def write_csv(out, days):
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CSV_HEADER)
    for day in days:
        for group in day["cameras"]:
            for b in group["batches"]:
                writer.writerow([day["counting_date"], group["camera_name"],
                                 group["object_label"], b["batch_number"], b["count"],
                                 b["start_time"], b["end_time"],
                                 blank_if_none(b["duration_seconds"]),
                                 blank_if_none(b["stream_drops"]),
                                 blank_if_none(b["frames_skipped"]),
                                 blank_if_none(b["seconds_without_video"])])


def blank_if_none(value):
    return "" if value is None else value


def write_json(out, days, first, last):
    document = {
        "from": first.isoformat(),
        "to": last.isoformat(),
        "days": [{
            "counting_date": day["counting_date"],
            "cameras": [{
                "camera_name": g["camera_name"],
                "object_label": g["object_label"],
                "total_count": g["total_count"],
                "total_batches": g["total_batches"],
                "batches": g["batches"],
            } for g in day["cameras"]],
        } for day in days],
    }
    json.dump(document, out, indent=2)
    out.write("\n")


# ---------------------------------------------------------------------------
# Charts


def safe_name(text):
    return re.sub(r"[^A-Za-z0-9._-]", "_", text)


def camera_groups(day):
    """(group, file stem) for each camera group of a day: the stem names the
    camera, and its label too when the camera counted more than one label."""
    labels_of = {}
    for group in day["cameras"]:
        labels_of.setdefault(group["camera_name"], set()).add(group["object_label"])
    for group in day["cameras"]:
        stem = f"tallygate_{safe_name(group['camera_name'])}"
        if len(labels_of[group["camera_name"]]) > 1:
            stem += f"_{safe_name(group['object_label'])}"
        yield group, stem


def chart_paths(directory, days):
    """(path, date, group) for every day and camera with batches. Names that
    clash once made file-name safe get a number, so no chart overwrites another."""
    root = os.path.realpath(directory)
    taken = set()
    for day in days:
        date = day["counting_date"]
        for group, stem in camera_groups(day):
            if not group["batches"]:
                continue
            stem += f"_{date}"
            name, n = f"{stem}.png", 1
            while name in taken:
                n += 1
                name = f"{stem}_{n}.png"
            taken.add(name)
            path = os.path.join(root, name)
            # The name has no separator left, but a path outside DIR must be
            # impossible whatever the camera is called.
            if os.path.dirname(os.path.realpath(path)) != root:
                raise ReportError(f"refusing to write a chart outside {directory}: {name}")
            yield path, date, group


def plain_text(text):
    # Matplotlib reads $...$ as mathematics; a camera name is just text.
    return str(text).replace("$", r"\$")


def calendar_span(start, end):
    """The calendar time a chart's time axis covers, dates as YYYY-MM-DD."""
    first = start.strftime("%Y-%m-%d %H:%M")
    if end.date() == start.date():
        return f"{first} to {end.strftime('%H:%M')}"
    return f"{first} to {end.strftime('%Y-%m-%d %H:%M')}"


def draw_chart(path, date, group):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    import matplotlib.dates as mdates
    from matplotlib.ticker import MaxNLocator

    batches = group["batches"]
    numbers = [b["batch_number"] for b in batches]
    fig = Figure(figsize=CHART_SIZE_INCHES, dpi=CHART_DPI)
    FigureCanvasAgg(fig)
    counts_ax, cumulative_ax, durations_ax = fig.subplots(3, 1)
    fig.suptitle(plain_text(f"{group['camera_name']} ({group['object_label']}), counting day {date}: "
                            f"{group['total_count']} chickens in {group['total_batches']} batches"),
                 fontsize=14)

    counts_ax.bar(numbers, [b["count"] for b in batches], color="tab:blue")
    counts_ax.set_title("Chickens per batch")
    counts_ax.set_xlabel("Batch")
    counts_ax.set_ylabel("Chickens")

    timed = []
    for b in batches:
        try:
            start = datetime.datetime.fromisoformat(b["start_time"])
            end = datetime.datetime.fromisoformat(b["end_time"])
        except (TypeError, ValueError):
            continue
        timed.append((end, start, b["count"]))
    timed.sort()
    if timed:
        xs = [min(start for _, start, _ in timed)]
        ys = [0]
        for end, _, count in timed:
            xs.append(end)
            ys.append(ys[-1] + count)
        cumulative_ax.step(xs, ys, where="post", color="tab:green")
        # Ticks read as times of day only, seconds when the span is short; the
        # calendar dates they fall on are named once, below, in the title's
        # format. A counting day that begins at an evening cutoff starts on the
        # date before its own, and an axis that named dates its own way beside
        # the title's counting date read as two different days.
        span = (xs[-1] - xs[0]).total_seconds()
        cumulative_ax.xaxis.set_major_locator(mdates.AutoDateLocator(minticks=3, maxticks=9))
        cumulative_ax.xaxis.set_major_formatter(
            mdates.DateFormatter("%H:%M:%S" if span < 600 else "%H:%M"))
        cumulative_ax.set_xlabel("Time of day, " + calendar_span(xs[0], xs[-1]))
    else:
        cumulative_ax.set_xlabel("Time of day")
    cumulative_ax.set_title("Chickens counted over the day (at each batch's end)")
    cumulative_ax.set_ylabel("Chickens")

    minutes = [(b["duration_seconds"] or 0) / 60.0 for b in batches]
    durations_ax.bar(numbers, minutes, color="tab:orange")
    durations_ax.set_title("Batch duration")
    durations_ax.set_xlabel("Batch")
    durations_ax.set_ylabel("Minutes")

    for ax in (counts_ax, durations_ax):
        if len(numbers) <= 40:
            ax.set_xticks(numbers)
        else:
            ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    for ax in (counts_ax, cumulative_ax):
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))

    fig.tight_layout(rect=(0, 0, 1, 0.96))
    # No bbox_inches="tight": it would change the fixed pixel size.
    fig.savefig(path, dpi=CHART_DPI, format="png")


def make_chart_folder(directory, what="chart"):
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as e:
        raise ReportError(f"cannot create the {what} folder {directory} ({e.strerror})") from None


def write_charts(directory, days):
    written = []
    for path, date, group in chart_paths(directory, days):
        try:
            draw_chart(path, date, group)
        except OSError as e:
            raise ReportError(f"cannot write {path} ({e.strerror})") from None
        written.append(path)
    return written


# ---------------------------------------------------------------------------
# Contact sheets


def read_crossings(conn, path, first, last, camera):
    """{(date, camera, label, batch number): [crossing, ...]} in crossing order,
    or None when the database keeps no crossings."""
    try:
        tables = {row[0] for row in
                  conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if "crossings" not in tables or not CROSSING_COLUMNS <= table_columns(conn, "crossings"):
            return None
        sql = ("SELECT b.counting_date, b.camera_name, b.object_label, b.batch_number, c.seq, "
               "c.track_id, c.crossed_at, c.score, c.crop_file "
               "FROM crossings c JOIN batches b ON b.id = c.batch_id "
               "WHERE b.counting_date BETWEEN ? AND ?")
        params = [first.isoformat(), last.isoformat()]
        if camera is not None:
            sql += " AND b.camera_name = ?"
            params.append(camera)
        rows = conn.execute(sql + " ORDER BY 1, 2, 3, 4, 5", params).fetchall()
    except sqlite3.Error as e:
        raise read_failure(path, e) from None
    crossings = {}
    for date, cam, label, number, seq, track_id, crossed_at, score, crop_file in rows:
        crossings.setdefault((date, cam, label, number), []).append({
            "seq": seq, "track_id": track_id, "crossed_at": crossed_at, "score": score,
            "crop_file": crop_file})
    return crossings


def crop_path(output_dir, crop_file):
    """The crop's file under OUTPUT_DIR, or None: a path of another shape, one
    that leads out of OUTPUT_DIR (a link), or no regular file there."""
    if not isinstance(crop_file, str) or not CROP_FILE.fullmatch(crop_file):
        return None
    root = os.path.realpath(output_dir)
    full = os.path.realpath(os.path.join(root, crop_file))
    if not full.startswith(root.rstrip(os.sep) + os.sep) or not os.path.isfile(full):
        return None
    return full


def sheet_paths(directory, days, crossings):
    """(path, date, group, batch, its crossings) for every batch with crossings,
    named like the charts plus the batch number."""
    root = os.path.realpath(directory)
    for day in days:
        date = day["counting_date"]
        for group, stem in camera_groups(day):
            for batch in group["batches"]:
                key = (date, group["camera_name"], group["object_label"], batch["batch_number"])
                name = f"{stem}_{date}_batch_{batch['batch_number']}.png"
                path = os.path.join(root, name)
                if os.path.dirname(os.path.realpath(path)) != root:
                    raise ReportError(f"refusing to write a sheet outside {directory}: {name}")
                yield path, date, group, batch, crossings.get(key, [])


def sheet_font(size, bold=False):
    from PIL import ImageFont
    try:
        return ImageFont.truetype(SHEET_BOLD_FONT if bold else SHEET_FONT, size)
    except OSError:
        return ImageFont.load_default()


def crossing_moment(text, counting_date):
    """A crossing's time to the tenth of a second, and its calendar date when
    that is not the counting day's own ("" when it is)."""
    text = str(text)
    moment = text[11:21] if len(text) >= 21 else text[11:]
    return moment, "" if text.startswith(counting_date) else text[:10]


def load_crop(path):
    from PIL import Image
    if path is None:
        return None
    try:
        with Image.open(path) as image:
            image = image.convert("RGB")
    except (OSError, ValueError, Image.DecompressionBombError):
        return None
    # Small crops are enlarged too, so every bird is seen at the same size.
    scale = SHEET_TILE / max(image.size)
    size = (max(1, round(image.width * scale)), max(1, round(image.height * scale)))
    return image.resize(size, Image.BILINEAR)


def draw_contact_sheet(path, date, group, batch, crossings, output_dir):
    from PIL import Image, ImageDraw

    columns = max(1, min(SHEET_COLUMNS, len(crossings)))
    rows = max(1, -(-len(crossings) // columns))
    moments = [crossing_moment(c["crossed_at"], date) for c in crossings]
    # A crossing on another calendar date than the counting day's (the evening
    # after the cutoff) gets that date on a line of its own: beside the time it
    # would run into the "#N".
    caption = SHEET_CAPTION + (SHEET_DATE_LINE if any(d for _, d in moments) else 0)
    cell_height = SHEET_TILE + caption + SHEET_GAP
    width = max(SHEET_GAP + columns * (SHEET_TILE + SHEET_GAP), 720)
    height = SHEET_HEADER + rows * cell_height + SHEET_GAP
    sheet = Image.new("RGB", (width, height), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    title, text, small = sheet_font(18, bold=True), sheet_font(13), sheet_font(12)

    draw.text((SHEET_GAP, 10), f"{group['camera_name']} ({group['object_label']}), {date}, "
              f"batch {batch['batch_number']}: {batch['count']} counted", font=title,
              fill=(20, 20, 20))
    line = (f"{format_moment(batch['start_time'], date)} to "
            f"{format_moment(batch['end_time'], date)}, {len(crossings)} crossings in "
            f"crossing order")
    colour = (90, 90, 90)
    # What the plant pays is the count; crossings that do not add up to it
    # stand out on paper too.
    if len(crossings) != batch["count"]:
        line += f"; the count is {batch['count']}"
        colour = (200, 90, 0)
    draw.text((SHEET_GAP, 36), line, font=text, fill=colour)

    for i, (c, (moment, other_date)) in enumerate(zip(crossings, moments)):
        x = SHEET_GAP + (i % columns) * (SHEET_TILE + SHEET_GAP)
        y = SHEET_HEADER + (i // columns) * cell_height
        draw.rectangle((x, y, x + SHEET_TILE - 1, y + SHEET_TILE - 1), fill=(232, 232, 232))
        crop = load_crop(crop_path(output_dir, c["crop_file"]))
        if crop is not None:
            sheet.paste(crop, (x + (SHEET_TILE - crop.width) // 2,
                               y + (SHEET_TILE - crop.height) // 2))
        else:
            draw.text((x + SHEET_TILE // 2, y + SHEET_TILE // 2), "no image kept", font=small,
                      fill=(120, 120, 120), anchor="mm")
        caption_y = y + SHEET_TILE + 3
        draw.text((x, caption_y), f"#{c['seq']}", font=sheet_font(13, bold=True),
                  fill=(20, 20, 20))
        draw.text((x + SHEET_TILE, caption_y), moment, font=text, fill=(20, 20, 20), anchor="ra")
        draw.text((x, caption_y + 17), f"track {c['track_id']}", font=small, fill=(110, 110, 110))
        draw.text((x + SHEET_TILE, caption_y + 17), f"score {float(c['score']):.2f}", font=small,
                  fill=(110, 110, 110), anchor="ra")
        if other_date:
            draw.text((x + SHEET_TILE, caption_y + 34), other_date, font=small,
                      fill=(110, 110, 110), anchor="ra")
    sheet.save(path, "PNG", optimize=True)


def write_contact_sheets(directory, output_dir, days, crossings):
    """The sheets written, and a warning for each batch without crossings."""
    written, warnings = [], []
    for path, date, group, batch, kept in sheet_paths(directory, days, crossings):
        if not kept:
            warnings.append(f"Warning: {date} camera {group['camera_name']} batch "
                            f"{batch['batch_number']}: no crossings kept, no contact sheet")
            continue
        try:
            draw_contact_sheet(path, date, group, batch, kept, output_dir)
        except OSError as e:
            raise ReportError(f"cannot write {path} ({e.strerror or e})") from None
        written.append(path)
    return written, warnings


# ---------------------------------------------------------------------------


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    cutoff = args.cutoff
    if cutoff is None:
        from_env = os.environ.get("DAILY_CUTOFF_TIME", "").strip()
        try:
            cutoff = parse_cutoff(from_env or DEFAULT_CUTOFF)
        except argparse.ArgumentTypeError as e:
            parser.error(f"DAILY_CUTOFF_TIME in the environment: {e}")
    first, last = resolve_range(parser, args, counting_day(datetime.datetime.now(), cutoff))
    if args.contact_sheet is not None and args.output_dir is None:
        parser.error("--contact-sheet needs --output-dir, the service's OUTPUT_DIR")
    if args.output_dir is not None and args.contact_sheet is None:
        parser.error("--output-dir is only read for --contact-sheet")
    try:
        if args.backup is not None:
            backup_database(args.db, args.backup)
            print(f"Backup: {args.backup}", file=sys.stderr)
            return 0
        conn, has_health = open_database(args.db)
        try:
            days, warnings = read_report(conn, args.db, has_health, first, last, args.camera)
            crossings = None
            if args.contact_sheet is not None:
                crossings = read_crossings(conn, args.db, first, last, args.camera)
        finally:
            conn.close()
        if args.charts is not None:
            # Before any output: a folder that cannot be made fails the run
            # before a half report is printed.
            make_chart_folder(args.charts)
        if args.contact_sheet is not None:
            if not os.path.isdir(args.output_dir):
                raise ReportError(f"no output folder at {args.output_dir}")
            make_chart_folder(args.contact_sheet, "contact sheet")
            if crossings is None:
                warnings.append(f"Warning: {args.db} keeps no crossings (it is from before "
                                f"they were kept): no contact sheets")
        for warning in warnings:
            print(warning, file=sys.stderr)
        if args.format == "csv":
            write_csv(sys.stdout, days)
        elif args.format == "json":
            write_json(sys.stdout, days, first, last)
        else:
            write_table(sys.stdout, days, first, last, args.camera)
        sys.stdout.flush()
        if args.charts is not None:
            # Paths go to stderr so csv and json on stdout stay machine-readable.
            for path in write_charts(args.charts, days):
                print(f"Chart: {path}", file=sys.stderr)
        if crossings is not None:
            written, sheet_warnings = write_contact_sheets(args.contact_sheet, args.output_dir,
                                                           days, crossings)
            for warning in sheet_warnings:
                print(warning, file=sys.stderr)
            for path in written:
                print(f"Contact sheet: {path}", file=sys.stderr)
    except ReportError as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # Reading only the head of a report (| head) is not a failure.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())

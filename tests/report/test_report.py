#!/usr/bin/python3
"""tallygate-report against a database written by the real batch store.

Environment: TALLYGATE_REPORT (the report program) and TALLYGATE_REPORT_FIXTURE
(the program that writes the fixture database); CTest sets both.
"""

import csv
import datetime
import hashlib
import io
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import unittest

# The fixture's times are local; one zone for it, the report and this test
# keeps durations and "today" the same for all three.
os.environ["TZ"] = "UTC"
time.tzset()

REPORT = os.environ["TALLYGATE_REPORT"]
FIXTURE = os.environ["TALLYGATE_REPORT_FIXTURE"]

DAY1, DAY2, DAY3 = "2026-03-02", "2026-03-03", "2026-03-04"
LABEL = "ayam-potong"

# What the fixture stores, in report order: (date, camera, number, count,
# start, end, duration, drops, frames skipped, seconds without video). The
# one-chicken batch between CC1's two on day 1 is below the minimum.
BATCHES = [
    (DAY1, "CC1", 1, 7, "2026-03-02T10:00:00", "2026-03-02T10:12:30", 750, 0, 0, 0.0),
    (DAY1, "CC1", 2, 4, "2026-03-02T10:30:00", "2026-03-02T10:45:15", 915, 0, 0, 0.0),
    (DAY1, "Line 2", 1, 6, "2026-03-02T09:00:00", "2026-03-02T09:20:00", 1200, 0, 0, 0.0),
    (DAY3, "CC1", 1, 12, "2026-03-04T10:00:00", "2026-03-04T11:00:00", 3600, 2, 150, 12.5),
]
DISCARDED_START = "10:20:00"


def csv_row(b, health=True):
    date, camera, number, count, start, end, duration, drops, skipped, no_video = b
    figures = [str(drops), str(skipped), str(no_video)] if health else ["", "", ""]
    return [date, camera, LABEL, str(number), str(count), start, end, str(duration)] + figures


def run_report(*args, zone=None, env=None):
    """The report with the service's cutoff unset unless `env` sets it, and
    its local time in `zone` when given."""
    child = {k: v for k, v in os.environ.items() if k != "DAILY_CUTOFF_TIME"}
    if zone is not None:
        child["TZ"] = zone
    child.update(env or {})
    return subprocess.run([REPORT, *args], capture_output=True, text=True, timeout=300, env=child)


def zone_where_it_is(hour, minute):
    """A fixed-offset time zone in which the local time now is about
    hour:minute, and the local date there: the clock of a run at that hour,
    without waiting for it. Good for an hour at least on either side."""
    now = datetime.datetime.now(datetime.timezone.utc)
    wanted = hour * 60 + minute
    offset = (wanted - (now.hour * 60 + now.minute)) % (24 * 60)
    if offset > 12 * 60:
        offset -= 24 * 60
    # POSIX zones count west of Greenwich as positive.
    sign = "-" if offset >= 0 else "+"
    hours, minutes = divmod(abs(offset), 60)
    zone = f"TGT{sign}{hours:02d}:{minutes:02d}"
    return zone, (now + datetime.timedelta(minutes=offset)).date()


def days_between(first, last):
    day, out = datetime.date.fromisoformat(first), []
    while day <= datetime.date.fromisoformat(last):
        out.append(day.isoformat())
        day += datetime.timedelta(days=1)
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tallygate-report-")
        cls.db = os.path.join(cls.tmp.name, "fixture", "batches.db")
        os.makedirs(os.path.dirname(cls.db))
        made = subprocess.run([FIXTURE, cls.db], capture_output=True, text=True, timeout=300)
        if made.returncode != 0 or made.stdout or made.stderr:
            raise RuntimeError(f"fixture failed ({made.returncode}): {made.stdout}{made.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp.name)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def copy_db(self, *sql):
        """A copy of the fixture database changed by `sql`."""
        path = os.path.join(self.dir, "copy.db")
        shutil.copyfile(self.db, path)
        with sqlite3.connect(path) as conn:
            for statement in sql:
                conn.execute(statement)
        conn.close()
        return path

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Traceback", result.stderr)


class Selection(ReportTest):
    """Which days and batches each format shows for a range and camera."""

    CASES = [
        # name, arguments, (first, last), expected batches
        ("three days", ["--from", DAY1, "--to", DAY3], (DAY1, DAY3), BATCHES),
        ("one day", ["--date", DAY3], (DAY3, DAY3), BATCHES[3:]),
        ("one camera", ["--from", DAY1, "--to", DAY3, "--camera", "Line 2"], (DAY1, DAY3),
         BATCHES[2:3]),
        ("the camera on every day", ["--from", DAY1, "--to", DAY3, "--camera", "CC1"],
         (DAY1, DAY3), [BATCHES[0], BATCHES[1], BATCHES[3]]),
        ("the empty day", ["--date", DAY2], (DAY2, DAY2), []),
        ("before the first batch", ["--from", "2026-02-27", "--to", "2026-03-01"],
         ("2026-02-27", "2026-03-01"), []),
    ]

    def test_csv_has_one_row_per_stored_batch(self):
        for name, args, _, expected in self.CASES:
            with self.subTest(name):
                result = run_report("--db", self.db, "--format", "csv", *args)
                self.assert_ok(result)
                self.assertEqual(result.stderr, "")
                rows = list(csv.reader(io.StringIO(result.stdout)))
                self.assertEqual(rows[0], ["counting_date", "camera_name", "object_label",
                                           "batch_number", "count", "start_time", "end_time",
                                           "duration_seconds", "stream_drops", "frames_skipped",
                                           "seconds_without_video"])
                self.assertEqual(rows[1:], [csv_row(b) for b in expected])

    def test_json_lists_every_day_with_summary_totals(self):
        for name, args, (first, last), expected in self.CASES:
            with self.subTest(name):
                result = run_report("--db", self.db, "--format", "json", *args)
                self.assert_ok(result)
                self.assertEqual(result.stderr, "")
                doc = json.loads(result.stdout)
                self.assertEqual((doc["from"], doc["to"]), (first, last))
                self.assertEqual([d["counting_date"] for d in doc["days"]],
                                 days_between(first, last))
                seen = []
                for day in doc["days"]:
                    for cam in day["cameras"]:
                        mine = [b for b in expected
                                if (b[0], b[1]) == (day["counting_date"], cam["camera_name"])]
                        self.assertEqual(cam["object_label"], LABEL)
                        self.assertEqual(cam["total_count"], sum(b[3] for b in mine))
                        self.assertEqual(cam["total_batches"], len(mine))
                        for got in cam["batches"]:
                            seen.append((day["counting_date"], cam["camera_name"],
                                         got["batch_number"], got["count"], got["start_time"],
                                         got["end_time"], got["duration_seconds"],
                                         got["stream_drops"], got["frames_skipped"],
                                         got["seconds_without_video"]))
                            for key in ("batch_number", "count", "duration_seconds",
                                        "stream_drops", "frames_skipped"):
                                self.assertIs(type(got[key]), int, key)
                    if not any(b[0] == day["counting_date"] for b in expected):
                        self.assertEqual(day["cameras"], [])
                self.assertEqual(seen, expected)

    def test_table_shows_batches_totals_and_empty_days(self):
        for name, args, (first, last), expected in self.CASES:
            with self.subTest(name):
                result = run_report("--db", self.db, *args)
                self.assert_ok(result)
                self.assertEqual(result.stderr, "")
                sections = self.day_sections(result.stdout)
                self.assertEqual(list(sections), days_between(first, last))
                for date, text in sections.items():
                    mine = [b for b in expected if b[0] == date]
                    if not mine:
                        self.assertIn("no batches", text)
                        continue
                    n = len(mine)
                    self.assertIn(f"Day total: {sum(b[3] for b in mine)} chickens in "
                                  f"{n} batch{'' if n == 1 else 'es'}", text)
                    for b in mine:
                        start, end = b[4][11:], b[5][11:]
                        duration = str(datetime.timedelta(seconds=b[6]))
                        self.assertRegex(text, rf"\n\s+{b[2]}\s+{start}\s+{end}\s+{duration}"
                                               rf"\s+{b[3]}\s+{b[7]}\s+{b[8]}\s+{b[9]:.1f}\n")

    @staticmethod
    def day_sections(text):
        sections, current = {}, None
        for line in text.splitlines():
            if len(line) >= 10 and line[:4].isdigit() and line[4] == "-":
                current = line[:10]
                sections[current] = ""
            elif current is not None:
                sections[current] += line + "\n"
        return sections

    def test_discarded_batch_is_never_shown(self):
        for fmt in ("table", "csv", "json"):
            with self.subTest(fmt):
                result = run_report("--db", self.db, "--date", DAY1, "--format", fmt)
                self.assert_ok(result)
                self.assertNotIn(DISCARDED_START, result.stdout)
        table = run_report("--db", self.db, "--date", DAY1, "--camera", "CC1").stdout
        self.assertIn("Total: 11 chickens in 2 batches", table)

    def test_default_is_today_and_from_alone_runs_to_today(self):
        # Far from the cutoff on both sides, whatever the hour the suite runs.
        zone, date = zone_where_it_is(11, 0)
        cases = [("no dates", [], None), ("from alone", ["--from", DAY1], DAY1)]
        for name, args, first in cases:
            with self.subTest(name):
                result = run_report("--db", self.db, "--format", "json", *args, zone=zone)
                self.assert_ok(result)
                doc = json.loads(result.stdout)
                self.assertEqual(doc["to"], date.isoformat())
                self.assertEqual(doc["from"], first or doc["to"])
                self.assertEqual(len(doc["days"]), len(days_between(doc["from"], doc["to"])))

    def test_after_the_evening_cutoff_today_is_the_next_counting_day(self):
        """22:40 on date D belongs to counting day D+1, as the service files it:
        the report's default day, --from's limit and the table all follow."""
        zone, date = zone_where_it_is(22, 40)
        evening, tomorrow = date.isoformat(), (date + datetime.timedelta(days=1)).isoformat()
        db = self.copy_db(
            "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count,"
            f" start_time, end_time) VALUES ('{tomorrow}', 1, 'CC1', '{LABEL}', 9,"
            f" '{evening}T22:10:00', '{evening}T22:31:00')",
            "INSERT INTO daily_summaries (counting_date, camera_name, object_label, total_count,"
            f" total_batches) VALUES ('{tomorrow}', 'CC1', '{LABEL}', 9, 1)")
        # name, extra environment, arguments, the day reported (None: refused)
        cases = [
            ("default cutoff, no date", {}, [], tomorrow),
            ("from the counting day", {}, ["--from", tomorrow], tomorrow),
            ("from the day after it", {}, ["--from", self.day_after(tomorrow)], None),
            ("a later cutoff given", {}, ["--cutoff", "23:00"], evening),
            ("the service's cutoff from the environment", {"DAILY_CUTOFF_TIME": "23:30"}, [],
             evening),
            ("the option wins over the environment", {"DAILY_CUTOFF_TIME": "23:30"},
             ["--cutoff", "22:40"], tomorrow),
        ]
        for name, env, args, day in cases:
            with self.subTest(name):
                result = run_report("--db", db, *args, zone=zone, env=env)
                if day is None:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"after the current counting day ({tomorrow})", result.stderr)
                    continue
                self.assert_ok(result)
                self.assertIn(f"shift report, {day}\n", result.stdout)
                if day == tomorrow:
                    # The evening batch, its times with their calendar date.
                    self.assertIn(f"{evening} 22:10:00  {evening} 22:31:00", result.stdout)
                    self.assertIn("Day total: 9 chickens in 1 batch", result.stdout)
                else:
                    self.assertIn("no batches", result.stdout)
        # Before the cutoff the same database's evening batch is tomorrow's.
        zone, date = zone_where_it_is(19, 50)
        result = run_report("--db", db, "--from", date.isoformat(), zone=zone)
        self.assert_ok(result)
        self.assertIn(f"shift report, {date.isoformat()}\n", result.stdout)
        refused = run_report("--db", db, "--from", self.day_after(date.isoformat()), zone=zone)
        self.assertEqual(refused.returncode, 2, refused.stderr)

    @staticmethod
    def day_after(text):
        return (datetime.date.fromisoformat(text) + datetime.timedelta(days=1)).isoformat()

    def test_unknown_camera_is_warned_about(self):
        result = run_report("--db", self.db, "--date", DAY1, "--camera", "CC9", "--format",
                            "csv")
        self.assert_ok(result)
        self.assertEqual(len(result.stdout.splitlines()), 1)
        self.assertIn("CC9", result.stderr)


class Consistency(ReportTest):
    """Totals come from the daily summaries, and a disagreement is reported."""

    def test_summary_disagreeing_with_batches_is_warned_and_summary_shown(self):
        day1_cc1 = f"counting_date = '{DAY1}' AND camera_name = 'CC1'"
        cases = [
            # name, change, total shown for CC1 on day 1
            ("summary higher", f"UPDATE daily_summaries SET total_count = 16 WHERE {day1_cc1}",
             (16, 2)),
            ("batch missing", f"DELETE FROM batches WHERE {day1_cc1} AND batch_number = 2",
             (11, 2)),
            ("summary missing", f"DELETE FROM daily_summaries WHERE {day1_cc1}", (0, 0)),
        ]
        for name, change, (total, batches) in cases:
            with self.subTest(name):
                db = self.copy_db(change)
                result = run_report("--db", db, "--from", DAY1, "--to", DAY3, "--format", "json")
                self.assert_ok(result)
                warnings = [line for line in result.stderr.splitlines() if line]
                self.assertEqual(len(warnings), 1, result.stderr)
                self.assertIn(DAY1, warnings[0])
                self.assertIn("CC1", warnings[0])
                day = json.loads(result.stdout)["days"][0]
                cc1 = [c for c in day["cameras"] if c["camera_name"] == "CC1"][0]
                self.assertEqual((cc1["total_count"], cc1["total_batches"]), (total, batches))

    def test_batches_without_stream_figures(self):
        cases = [
            # name, change, batches shown without figures
            ("database of an earlier version", "DROP TABLE batch_health", BATCHES),
            ("one batch without its row",
             "DELETE FROM batch_health WHERE batch_id = (SELECT id FROM batches WHERE "
             f"counting_date = '{DAY1}' AND camera_name = 'CC1' AND batch_number = 2)",
             [BATCHES[1]]),
        ]
        for name, change, bare in cases:
            with self.subTest(name):
                db = self.copy_db(change)
                result = run_report("--db", db, "--from", DAY1, "--to", DAY3, "--format", "csv")
                self.assert_ok(result)
                rows = list(csv.reader(io.StringIO(result.stdout)))[1:]
                self.assertEqual(rows, [csv_row(b, health=b not in bare) for b in BATCHES])

                doc = json.loads(run_report("--db", db, "--date", DAY1, "--camera", "CC1",
                                            "--format", "json").stdout)
                batch = doc["days"][0]["cameras"][0]["batches"][1]
                self.assertEqual([batch[k] for k in ("stream_drops", "frames_skipped",
                                                     "seconds_without_video")], [None, None, None])

        table = run_report("--db", self.copy_db("DROP TABLE batch_health"), "--date", DAY3)
        self.assert_ok(table)
        self.assertNotIn("Drops", table.stdout)
        self.assertIn("Total: 12 chickens in 1 batch", table.stdout)

    def test_database_is_left_untouched(self):
        folder = os.path.dirname(self.copy_db())
        db = os.path.join(folder, "copy.db")
        with open(db, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        before = sorted(os.listdir(folder))
        charts = os.path.join(self.dir, "charts")
        self.assert_ok(run_report("--db", db, "--from", DAY1, "--to", DAY3, "--charts", charts))
        with open(db, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        self.assertEqual(sorted(os.listdir(folder)), sorted(before + ["charts"]))


class Errors(ReportTest):
    def test_unusable_database_is_one_line_and_exit_1(self):
        def missing(path):
            pass

        def text_file(path):
            with open(path, "w") as f:
                f.write("counting_date,count\n2026-03-02,7\n" * 200)

        def empty_file(path):
            open(path, "w").close()

        def foreign_sqlite(path):
            with sqlite3.connect(path) as conn:
                conn.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)")
            conn.close()

        def batches_only(path):
            with sqlite3.connect(path) as conn:
                conn.execute("CREATE TABLE batches (id INTEGER PRIMARY KEY, counting_date TEXT, "
                             "batch_number INTEGER, camera_name TEXT, object_label TEXT, "
                             "count INTEGER, start_time TEXT, end_time TEXT)")
            conn.close()

        def directory(path):
            os.mkdir(path)

        cases = [
            ("missing", missing, "Error: no database at {path}"),
            ("not SQLite", text_file, "Error: {path} is not a Tallygate database ("),
            ("empty file", empty_file, "Error: {path} is not a Tallygate database ("),
            ("other tables", foreign_sqlite, "Error: {path} is not a Tallygate database ("),
            ("no summaries", batches_only,
             "Error: {path} is not a Tallygate database (no daily_summaries table)"),
            ("a directory", directory, "Error: {path} is not a Tallygate database ("),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name.replace(" ", "_") + ".db")
                make(path)
                existed = os.path.exists(path)
                result = run_report("--db", path, "--date", DAY1, "--format", "json")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(message.format(path=path)), lines[0])
                self.assertEqual(os.path.exists(path), existed)

    def test_bad_command_line_is_exit_2(self):
        cases = [
            ["--date", "2026-13-01"],
            ["--date", "2026-02-30"],
            ["--date", "02-03-2026"],
            ["--date", "20260302"],
            ["--from", DAY3, "--to", DAY1],
            ["--from", "2999-01-01"],
            ["--to", DAY1],
            ["--date", DAY1, "--from", DAY1],
            ["--format", "xml"],
        ]
        for args in cases:
            with self.subTest(args):
                result = run_report("--db", self.db, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("error:", result.stderr)
                self.assertNotIn("Traceback", result.stderr)


class Backup(ReportTest):
    def test_copy_of_a_database_being_written_is_whole_and_consistent(self):
        source = self.copy_db()
        target = os.path.join(self.dir, "backup.db")
        stop = threading.Event()
        written = []

        def writer():
            # The service's pace and more: a stored batch every few milliseconds.
            with sqlite3.connect(source, timeout=30) as conn:
                n = 0
                while not stop.is_set():
                    n += 1
                    conn.execute(
                        "INSERT INTO batches (counting_date, batch_number, camera_name, "
                        "object_label, count, start_time, end_time) VALUES "
                        "('2030-01-01', ?, 'writer', 'x', 1, '2030-01-01T00:00:00', "
                        "'2030-01-01T00:00:01')", (n,))
                    conn.commit()
                    written.append(n)
                    # A writer that never lets go starves every reader of a
                    # rollback-journal database; the service stores a batch
                    # minutes apart, this one a few milliseconds apart.
                    time.sleep(0.003)
            conn.close()

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            while len(written) < 20:
                time.sleep(0.01)
            result = run_report("--db", source, "--backup", target)
        finally:
            stop.set()
            thread.join()
        self.assert_ok(result)
        self.assertEqual(result.stdout, "")
        self.assertIn(f"Backup: {target}", result.stderr)
        self.assertFalse(os.path.exists(target + ".part"))
        with sqlite3.connect(f"file:{target}?mode=ro", uri=True) as copy:
            self.assertEqual(copy.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            rows = [r[0] for r in copy.execute(
                "SELECT batch_number FROM batches WHERE camera_name = 'writer' "
                "ORDER BY batch_number")]
        copy.close()
        # A moment of the database, whole: the writer's batches 1..k, none missing.
        self.assertEqual(rows, list(range(1, len(rows) + 1)))
        self.assertLessEqual(len(rows), len(written))

    def test_a_backup_that_cannot_be_written_leaves_nothing_behind(self):
        target = os.path.join(self.dir, "no such folder", "backup.db")
        result = run_report("--db", self.db, "--backup", target)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Error: cannot write " + target), result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertFalse(os.path.exists(os.path.dirname(target)))


class Charts(ReportTest):
    def test_one_chart_per_day_and_camera_with_batches(self):
        charts = os.path.join(self.dir, "new", "charts")
        result = run_report("--db", self.db, "--from", DAY1, "--to", DAY3, "--format", "csv",
                            "--charts", charts)
        self.assert_ok(result)
        # csv on stdout stays clean: the chart paths go to stderr.
        self.assertEqual(len(list(csv.reader(io.StringIO(result.stdout)))), 1 + len(BATCHES))
        names = {"tallygate_CC1_2026-03-02.png", "tallygate_Line_2_2026-03-02.png",
                 "tallygate_CC1_2026-03-04.png"}
        self.assertEqual(set(os.listdir(charts)), names)
        for name in names:
            self.assertIn(name, result.stderr)

        import matplotlib.image
        for name in names:
            path = os.path.join(charts, name)
            self.assertEqual(png_size(path), (1200, 900))
            self.assertEqual(matplotlib.image.imread(path).shape[:2], (900, 1200))

    def test_camera_names_stay_inside_the_folder_and_never_collide(self):
        hostile = ["../x", "/tmp/evil", "a b", "a_b", "$x^2$"]
        inserts = []
        for camera in hostile:
            quoted = camera.replace("'", "''")
            inserts.append(
                "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, "
                f"count, start_time, end_time) VALUES ('{DAY2}', 1, '{quoted}', '{LABEL}', 5, "
                f"'{DAY2}T08:00:00', '{DAY2}T08:30:00')")
            inserts.append(
                "INSERT INTO daily_summaries (counting_date, camera_name, object_label, "
                f"total_count, total_batches) VALUES ('{DAY2}', '{quoted}', '{LABEL}', 5, 1)")
        db = self.copy_db(*inserts)
        charts = os.path.join(self.dir, "inner")
        result = run_report("--db", db, "--date", DAY2, "--charts", charts)
        self.assert_ok(result)
        self.assertEqual(sorted(os.listdir(self.dir)), ["copy.db", "inner"])
        written = sorted(os.listdir(charts))
        self.assertEqual(len(written), len(hostile), written)
        self.assertIn("tallygate_.._x_2026-03-03.png", written)
        for name in written:
            self.assertRegex(name, r"^tallygate_[A-Za-z0-9._-]+_2026-03-03(_\d+)?\.png$")
            self.assertEqual(png_size(os.path.join(charts, name)), (1200, 900))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""tallygate-report --contact-sheet: one PNG per batch with the crops of its
counted birds in crossing order, read from OUTPUT_DIR and nowhere else.

The database and the crops are written here: batch rows, crossings rows out
of order, and crops of one flat colour each, so that where each colour lands
on the sheet shows the order. Environment: TALLYGATE_REPORT (the report
program); CTest sets it.
"""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from PIL import Image

REPORT = os.environ["TALLYGATE_REPORT"]
DAY = "2026-03-02"

SCHEMA = [
    "CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, counting_date TEXT NOT NULL,"
    " batch_number INTEGER NOT NULL, camera_name TEXT NOT NULL, object_label TEXT NOT NULL,"
    " count INTEGER NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT NULL,"
    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " UNIQUE(counting_date, batch_number, camera_name, object_label))",
    "CREATE TABLE daily_summaries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " counting_date TEXT NOT NULL, camera_name TEXT NOT NULL, object_label TEXT NOT NULL,"
    " total_count INTEGER NOT NULL DEFAULT 0, total_batches INTEGER NOT NULL DEFAULT 0,"
    " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " UNIQUE(counting_date, camera_name, object_label))",
]
CROSSINGS = ("CREATE TABLE crossings (batch_id INTEGER NOT NULL REFERENCES batches(id),"
             " seq INTEGER NOT NULL, track_id INTEGER NOT NULL, crossed_at TEXT NOT NULL,"
             " score REAL NOT NULL, crop_file TEXT, PRIMARY KEY (batch_id, seq))")

# Flat colours far from the sheet's white, greys and text.
COLOURS = [(220, 30, 30), (30, 160, 40), (40, 60, 220), (230, 200, 20), (200, 40, 200),
           (20, 200, 210), (240, 120, 0), (120, 60, 20), (0, 100, 90), (150, 150, 0)]


def crop_file(batch, track):
    return f"{DAY}/crops/batch_{batch}/track_{track}.jpg"


class ContactSheet(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tallygate-sheet-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = os.path.join(self.dir, "out")
        self.sheets = os.path.join(self.dir, "sheets")
        self.db = os.path.join(self.dir, "tallygate.db")

    def write(self, crossings=True, birds=10, crossed_on=DAY):
        """Batch 1 of CC1 with `birds` crossings and crops (bird 3's crop went
        missing, bird 4 had none), batch 2 without crossings; the crossings on
        the calendar date `crossed_on`."""
        conn = sqlite3.connect(self.db)
        for statement in SCHEMA + ([CROSSINGS] if crossings else []):
            conn.execute(statement)
        conn.execute("INSERT INTO batches (counting_date, batch_number, camera_name, object_label,"
                     " count, start_time, end_time) VALUES (?, 1, 'CC1', 'ayam', ?, ?, ?)",
                     (DAY, birds, f"{DAY}T10:00:00", f"{DAY}T10:05:00"))
        conn.execute("INSERT INTO batches (counting_date, batch_number, camera_name, object_label,"
                     " count, start_time, end_time) VALUES (?, 2, 'CC1', 'ayam', 3, ?, ?)",
                     (DAY, f"{DAY}T11:00:00", f"{DAY}T11:05:00"))
        conn.execute("INSERT INTO daily_summaries (counting_date, camera_name, object_label,"
                     " total_count, total_batches) VALUES (?, 'CC1', 'ayam', ?, 2)",
                     (DAY, birds + 3))
        os.makedirs(os.path.join(self.out, DAY, "crops", "batch_1"))
        for seq in reversed(range(1, birds + 1)):
            track = 10 + seq
            if seq != 3 and seq != 4:
                Image.new("RGB", (120, 90), COLOURS[(seq - 1) % len(COLOURS)]).save(
                    os.path.join(self.out, crop_file(1, track)), quality=95)
            if crossings:
                conn.execute("INSERT INTO crossings VALUES (1, ?, ?, ?, ?, ?)",
                             (seq, track, f"{crossed_on} 10:01:{seq:02d}.250", 0.9,
                              None if seq == 4 else crop_file(1, track)))
        conn.commit()
        conn.close()

    def run_report(self, *extra):
        return subprocess.run([REPORT, "--db", self.db, "--date", DAY, *extra],
                              capture_output=True, text=True, timeout=120)

    def sheet_of(self, batch):
        return os.path.join(self.sheets, f"tallygate_CC1_{DAY}_batch_{batch}.png")

    def centres(self, image):
        """The centre of each crop colour found on the sheet, or None."""
        pixels = image.convert("RGB").load()
        found = {}
        for y in range(0, image.height, 2):
            for x in range(0, image.width, 2):
                p = pixels[x, y]
                for i, c in enumerate(COLOURS):
                    if all(abs(p[k] - c[k]) < 12 for k in range(3)):
                        xs, ys, n = found.get(i, (0, 0, 0))
                        found[i] = (xs + x, ys + y, n + 1)
        return {i: (xs / n, ys / n) for i, (xs, ys, n) in found.items() if n > 200}

    def test_crops_in_crossing_order_one_sheet_per_batch_with_crossings(self):
        self.write()
        result = self.run_report("--contact-sheet", self.sheets, "--output-dir", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"Contact sheet: {os.path.realpath(self.sheet_of(1))}", result.stderr)
        # Batch 2 kept no crossings: said so, and no sheet.
        self.assertIn("batch 2: no crossings kept", result.stderr)
        self.assertEqual(sorted(os.listdir(self.sheets)), [os.path.basename(self.sheet_of(1))])
        # The report itself is still printed.
        self.assertIn("Day total", result.stdout)

        centres = self.centres(Image.open(self.sheet_of(1)))
        # Birds 3 and 4 have no crop; every other colour is drawn once.
        shown = [seq for seq in range(1, 11) if seq not in (3, 4)]
        self.assertEqual(sorted(centres), [seq - 1 for seq in shown])
        # Reading order: row by row, left to right.
        positions = [centres[seq - 1] for seq in shown]
        rows = sorted({round(y) for _, y in positions})
        self.assertGreater(len(rows), 1, "ten birds fit in one row: the wrapping is not tested")
        order = sorted(shown, key=lambda seq: (round(centres[seq - 1][1]), centres[seq - 1][0]))
        self.assertEqual(order, shown)

    def test_a_crossing_before_midnight_has_its_date_apart_from_the_caption(self):
        """After an evening cutoff a counting day's crossings fall on the
        calendar date before it: that date gets its own line instead of
        running over the "#N" beside the time."""
        caption_top = 64 + 160 + 3  # header, tile, gap: the first cell's first caption line
        gaps = {}
        for name, crossed_on in [("same date", DAY), ("the evening before", "2026-03-01")]:
            with self.subTest(name):
                self.write(birds=2, crossed_on=crossed_on)
                result = self.run_report("--contact-sheet", self.sheets, "--output-dir", self.out)
                self.assertEqual(result.returncode, 0, result.stderr)
                sheet = Image.open(self.sheet_of(1)).convert("L")
                # Columns of the first caption line with ink, across the first tile.
                inked = [x for x in range(10, 170)
                         if any(sheet.getpixel((x, y)) < 128
                                for y in range(caption_top, caption_top + 16))]
                widest = max(b - a for a, b in zip(inked, inked[1:]))
                # "#1" stands apart from the time however long the date.
                self.assertGreater(widest, 20, f"the caption line runs together: {inked}")
                below = [x for x in range(10, 170)
                         if any(sheet.getpixel((x, y)) < 160
                                for y in range(caption_top + 34, caption_top + 48))]
                gaps[name] = (sheet.height, len(below))
                os.remove(self.db)
                shutil.rmtree(self.out)
        (same_height, same_ink), (evening_height, evening_ink) = gaps.values()
        self.assertEqual(same_ink, 0)
        self.assertGreater(evening_ink, 0, "the date of the evening crossing is not drawn")
        self.assertGreater(evening_height, same_height)

    def test_crops_outside_the_output_folder_are_never_read(self):
        self.write(birds=3)
        secret = os.path.join(self.dir, "secret.jpg")
        Image.new("RGB", (120, 90), COLOURS[5]).save(secret, quality=95)
        crops = os.path.join(self.out, DAY, "crops", "batch_1")
        os.remove(os.path.join(crops, "track_11.jpg"))
        os.symlink(secret, os.path.join(crops, "track_11.jpg"))  # a link that leads out
        with sqlite3.connect(self.db) as conn:
            conn.execute("UPDATE crossings SET crop_file = ? WHERE seq = 2",
                         (f"{DAY}/crops/batch_1/../../../secret.jpg",))
            conn.execute("UPDATE crossings SET crop_file = ? WHERE seq = 3", (secret,))
        conn.close()
        result = self.run_report("--contact-sheet", self.sheets, "--output-dir", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.centres(Image.open(self.sheet_of(1))), {})

    def test_database_without_crossings_writes_no_sheet(self):
        self.write(crossings=False)
        result = self.run_report("--contact-sheet", self.sheets, "--output-dir", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("keeps no crossings", result.stderr)
        self.assertEqual(os.listdir(self.sheets), [])

    def test_options_that_do_not_go_together_are_refused(self):
        self.write(birds=2)
        cases = [
            (["--contact-sheet", self.sheets], 2, "needs --output-dir"),
            (["--output-dir", self.out], 2, "only read for --contact-sheet"),
            (["--contact-sheet", self.sheets, "--output-dir", os.path.join(self.dir, "none")], 1,
             "no output folder"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The training script on small labelled folders made here: folders that order their class
names differently, a data.yaml, the scene generator's own frames, the exported file's shape
and metadata, the class-score rows carried over by name, and the service loading the result
and choosing its classes by name.

Needs Debian's python3-torch, which CI machines do not install: without it the test reports
itself skipped (exit status 77)."""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
    import onnx
    import torch  # noqa: F401  (the script under test needs it)
    from onnx import numpy_helper
    from PIL import Image, ImageDraw
except ImportError as e:
    print(f"SKIP: {e.name} cannot be imported by {sys.executable}")
    sys.exit(77)

ARGS = None  # paths from the command line
W, H = 320, 180
COLOURS = {"ayam": (236, 214, 170), "talenan": (120, 78, 40), "glove": (40, 90, 200)}


def make_labelled_folder(root, names, per_image, images=6, seed=0, names_file="classes.txt"):
    """`images` belt-like pictures holding per_image[name] objects of each class, labelled with
    the folder's own ids (its order of `names`): in images/ and labels/, or, with obj.names as
    CVAT's "YOLO 1.1" export writes it, each picture beside its label file."""
    rnd = random.Random(seed)
    beside = names_file == "obj.names"
    image_dir = os.path.join(root, "obj_train_data" if beside else "images")
    label_dir = image_dir if beside else os.path.join(root, "labels")
    os.makedirs(image_dir)
    os.makedirs(label_dir, exist_ok=True)
    for i in range(images):
        im = Image.new("RGB", (W, H), (70, 72, 75))
        draw = ImageDraw.Draw(im)
        lines = []
        slots = list(range(8))
        rnd.shuffle(slots)
        for name in names:
            for _ in range(per_image.get(name, 0)):
                slot = slots.pop()
                x0 = 6 + (slot % 4) * 78 + rnd.randint(0, 8)
                y0 = 8 + (slot // 4) * 86 + rnd.randint(0, 8)
                w, h = rnd.randint(44, 62), rnd.randint(44, 66)
                if name == "ayam":
                    draw.ellipse([x0, y0, x0 + w, y0 + h], fill=COLOURS[name])
                else:
                    draw.rectangle([x0, y0, x0 + w, y0 + h], fill=COLOURS[name])
                lines.append(f"{names.index(name)} {(x0 + w / 2) / W:.6f} {(y0 + h / 2) / H:.6f} "
                             f"{w / W:.6f} {h / H:.6f}")
        im.save(os.path.join(image_dir, f"{i:04d}.jpg"), quality=90)
        with open(os.path.join(label_dir, f"{i:04d}.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
    if names_file in ("classes.txt", "obj.names"):
        with open(os.path.join(root, names_file), "w") as f:
            f.write("\n".join(names) + "\n")
    elif names_file == "data.yaml":
        with open(os.path.join(root, "data.yaml"), "w") as f:
            f.write("path: .\nnames:\n" + "".join(f"  {k}: {n}\n" for k, n in enumerate(names)))


def make_generator_folder(root, frames=3):
    """The scene generator's training layout at 320: letterboxed frames and their boxes."""
    os.makedirs(root)
    px = np.full((frames, 320, 320, 3), 114, dtype=np.uint8)
    rows = []
    for i in range(frames):
        px[i, 70:250] = (70, 72, 75)
        px[i, 100:150, 40:100] = COLOURS["ayam"]
        px[i, 160:220, 200:260] = COLOURS["talenan"]
        rows += [f"{i} 0 40 100 100 150 1.000", f"{i} 1 200 160 260 220 1.000"]
    px.tofile(os.path.join(root, "train_320.u8"))
    with open(os.path.join(root, "train_320.txt"), "w") as f:
        f.write("\n".join(rows) + "\n")


def train(*args):
    return subprocess.run([sys.executable, ARGS.script, "--threads", "2", *args],
                          capture_output=True, text=True, timeout=600)


def boxes_line(out, folder):
    """The script's count of boxes per output class for one folder: {name: count}."""
    m = re.search(re.escape(folder) + r": \d+ [^;]*; boxes: (.*)", out)
    if not m:
        return None
    return {k: int(v) for k, v in (p.rsplit(" ", 1) for p in m.group(1).split(", "))}


def metadata(model):
    return {p.key: p.value for p in model.metadata_props}


def class_rows(model):
    """The class-score convolutions of an exported model, level by level: [(weight, bias)]."""
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    return [(inits[n.input[1]], inits[n.input[2]]) for n in model.graph.node
            if n.op_type == "Conv" and "/cls." in n.name]


class TrainOnFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tg-train-")
        cls.root = cls.tmp.name
        d = lambda n: os.path.join(cls.root, n)  # noqa: E731
        # Distinct counts per class in every folder: a box given the wrong class shows up as a
        # wrong count under some name.
        make_labelled_folder(d("a"), ["ayam", "talenan", "glove"],
                             {"ayam": 3, "talenan": 1, "glove": 2}, seed=1)
        make_labelled_folder(d("b"), ["glove", "ayam", "talenan"],
                             {"ayam": 2, "talenan": 3, "glove": 1}, seed=2)
        make_labelled_folder(d("c"), ["talenan", "ayam"], {"ayam": 1, "talenan": 2}, seed=3,
                             names_file="data.yaml")
        make_labelled_folder(d("cvat"), ["talenan", "glove", "ayam"],
                             {"ayam": 2, "talenan": 1, "glove": 3}, seed=4, names_file="obj.names")
        make_generator_folder(d("gen"))
        cls.folders = [d("a"), d("b"), d("c"), d("cvat"), d("gen")]
        cls.model = d("three.onnx")
        cls.trained = train("--data", *cls.folders, "--init", ARGS.init, "--steps", "4",
                        "--batch", "4", "--lr", "1e-3", "--out", cls.model)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.trained.returncode, 0, self.trained.stdout + self.trained.stderr)

    def test_boxes_keep_their_class_names_whatever_each_folder_calls_them(self):
        out = self.trained.stdout
        # Six images per labelled folder, three generator frames with one of each.
        expected = {
            "a": {"ayam": 18, "talenan": 6, "glove": 12},
            "b": {"ayam": 12, "talenan": 18, "glove": 6},
            "c": {"ayam": 6, "talenan": 12, "glove": 0},
            "cvat": {"ayam": 12, "talenan": 6, "glove": 18},
            "gen": {"ayam": 3, "talenan": 3, "glove": 0},
        }
        for folder, counts in expected.items():
            self.assertEqual(boxes_line(out, os.path.join(self.root, folder)), counts,
                             f"{folder}\n{out}")

    def test_loss_by_step_window_and_a_validation_of_the_held_out_frames(self):
        out = self.trained.stdout
        # 27 frames, a tenth held out; four steps are part of one epoch, validated at the end.
        self.assertIn("held out for validation: 3 of 27 frames", out)
        self.assertRegex(out, r"\nstep 0-3 loss \d+\.\d{4} cls \d+\.\d{4} box \d+\.\d{4} ")
        self.assertRegex(out, r"\nepoch 1 \(step 4\): val AP50 [01]\.\d{3} AP50-95 [01]\.\d{3} "
                              r"recall [01]\.\d{3} \(score >= 0\.3, \d+ boxes\) best\n")
        self.assertIn("kept the weights of epoch 1, the best on the held-out frames", out)

    def test_export_has_the_yolo_layout_and_names_metadata(self):
        m = onnx.load(self.model)
        dims = [d.dim_value for d in m.graph.output[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, [1, 7, 2100])
        meta = metadata(m)
        self.assertEqual(meta.get("names"), "{0: 'ayam', 1: 'talenan', 2: 'glove'}")
        self.assertEqual(meta.get("imgsz"), "[320, 320]")
        self.assertEqual(meta.get("stride"), "32")
        # OpenCV's importer refuses these.
        self.assertFalse([n for n in m.graph.node if n.op_type == "Identity"])

    def test_service_loads_the_model_and_picks_its_classes_by_name(self):
        clip = os.path.join(self.root, "clip.mp4")
        if not os.path.exists(clip):
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            f"testsrc=size={W}x{H}:rate=10", "-frames:v", "6", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", clip], check=True, timeout=120)
        cases = [
            ("names in the model", "ayam", "talenan", 0,
             "Model classes: 0 ayam, 1 talenan, 2 glove"),
            ("a name it lacks", "duck", "talenan", 1, "duck"),
        ]
        for label, ayam, talenan, code, text in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as run:
                cfg = os.path.join(run, "config.env")
                with open(cfg, "w") as f:
                    f.write(f"SOURCE={clip}\nMODEL_PATH={self.model}\nIMGSZ=320\n"
                            f"AYAM_CLASS_NAME={ayam}\nTALENAN_CLASS_NAME={talenan}\n"
                            f"OUTPUT_DIR={run}/out\nSHM_DIR={run}/shm\n"
                            f"LIVE_STREAM_FRAME_PATH={run}/shm/live_frame.jpg\n")
                env = {k: v for k, v in os.environ.items() if k != "ENV_FILE"}
                r = subprocess.run([ARGS.tallygate, cfg], capture_output=True, text=True,
                                   timeout=300, cwd=run, env=env)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)

    def test_start_model_class_rows_follow_their_names(self):
        # Exported without training: every weight is the start model's, the class rows
        # taken by name into the new order, the class it lacks left out.
        out = os.path.join(self.root, "two.onnx")
        a = os.path.join(self.root, "a")
        r = train("--data", a, os.path.join(self.root, "b"), "--init", self.model, "--names",
                  "glove,ayam", "--steps", "0", "--imgsz", "256", "--out", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"{a}: class 1 'talenan' is not among the output names: its 6 boxes are "
                      "left out", r.stdout)
        self.assertIn("class scores taken for: glove, ayam", r.stdout)
        m, start = onnx.load(out), onnx.load(self.model)
        self.assertEqual(metadata(m).get("names"), "{0: 'glove', 1: 'ayam'}")
        dims = [d.dim_value for d in m.graph.output[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, [1, 6, 32 * 32 + 16 * 16 + 8 * 8])
        for (w, b), (w0, b0) in zip(class_rows(m), class_rows(start)):
            np.testing.assert_allclose(w, w0[[2, 0]], atol=1e-6)
            np.testing.assert_allclose(b, b0[[2, 0]], atol=1e-6)


class ValidationFigures(unittest.TestCase):
    """The figures printed after each epoch, on detections whose right answers are known."""

    def test_ap_and_recall_of_known_detections(self):
        import importlib.util
        spec = importlib.util.spec_from_file_location("train_yolo", ARGS.script)
        ty = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(ty)
        t = torch.tensor
        # Two frames: two chickens and a board, then one chicken; gt rows are
        # class x1 y1 x2 y2 visible.
        gts = [t([[0, 10, 10, 50, 50, 1.0], [0, 100, 10, 140, 50, 1.0], [1, 200, 10, 260, 70, 1.0]]),
               t([[0, 10, 10, 50, 50, 1.0]])]
        exact = [t([[0, 10, 10, 50, 50, 0.9], [0, 100, 10, 140, 50, 0.8], [1, 200, 10, 260, 70, 0.7]]),
                 t([[0, 10, 10, 50, 50, 0.95]])]
        # name, detections, AP50, AP50-95 (None: below 1), recall at score 0.3
        cases = [
            ("every box found exactly", exact, 1.0, 1.0, 1.0),
            ("one chicken missed", [exact[0][[0, 2]], exact[1]], (2 / 3 + 1) / 2, (2 / 3 + 1) / 2,
             0.75),
            ("found below the recall score", [exact[0], t([[0, 10, 10, 50, 50, 0.1]])], 1.0, 1.0,
             0.75),
            # A box shifted by a quarter of its side overlaps 0.6: found at 0.5, not beyond.
            ("a loose box", [exact[0], t([[0, 20, 10, 60, 50, 0.95]])], 1.0, None, 1.0),
            ("a false board ranked first", [torch.cat([t([[1, 0, 100, 40, 140, 0.99]]), exact[0]]),
                                            exact[1]], 0.75, 0.75, 1.0),
        ]
        for name, dets, ap50, ap50_95, recall in cases:
            with self.subTest(name):
                m = ty.evaluate(dets, gts, 2, 0.3)
                self.assertAlmostEqual(m["ap50"], ap50, places=3)
                if ap50_95 is None:
                    self.assertLess(m["ap50_95"], m["ap50"] - 0.05)
                else:
                    self.assertAlmostEqual(m["ap50_95"], ap50_95, places=3)
                self.assertAlmostEqual(m["recall"], recall, places=3)
                self.assertEqual(m["boxes"], 4)
        # A box mostly outside the frame is neither found nor missed.
        edge = [gts[0], t([[0, 10, 10, 50, 50, 1.0], [0, 300, 10, 320, 50, 0.2]])]
        m = ty.evaluate(exact, edge, 2, 0.3)
        self.assertEqual((m["ap50"], m["recall"], m["boxes"]), (1.0, 1.0, 4))


class RefusedFolders(unittest.TestCase):
    def test_folders_that_would_train_wrong_classes_are_refused(self):
        cases = [
            ("a label id beyond the names", "classes.txt", "ayam\ntalenan\n", "2 0.5 0.5 0.1 0.1",
             "class 2, but the folder names 2 classes"),
            ("classes.txt and data.yaml disagree", "both", "ayam\ntalenan\n",
             "0 0.5 0.5 0.1 0.1", "disagree"),
            ("a name twice", "classes.txt", "ayam\nayam\n", "0 0.5 0.5 0.1 0.1", "twice"),
            ("no names anywhere", None, "", "0 0.5 0.5 0.1 0.1", "give --names"),
        ]
        for label, names_file, names, line, message in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                d = os.path.join(root, "f")
                make_labelled_folder(d, ["ayam"], {"ayam": 1}, images=1, names_file=None)
                with open(os.path.join(d, "labels", "0000.txt"), "w") as f:
                    f.write(line + "\n")
                if names_file in ("classes.txt", "both"):
                    with open(os.path.join(d, "classes.txt"), "w") as f:
                        f.write(names)
                if names_file == "both":
                    with open(os.path.join(d, "data.yaml"), "w") as f:
                        f.write("names: [talenan, ayam]\n")
                r = train("--data", d, "--steps", "1", "--out", os.path.join(root, "m.onnx"))
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(root, "m.onnx")))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--tallygate", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

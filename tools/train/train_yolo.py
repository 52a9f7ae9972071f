#!/usr/bin/python3
r"""Trains the small chicken / cutting-board detector (or one for any classes) and exports it as
ONNX, named and shaped as the service loads it.

Set-up (not part of the service's build; CI never trains):
    sudo apt-get install -y python3-torch python3-onnx python3-pil python3-yaml

Data (--data, one or more folders, mixed freely):
  - labelled folders as tallygate-harvest writes them and labelling tools export them:
    DIR/images/**/*.jpg|png and DIR/labels/<same path>.txt, or images with their .txt beside
    them anywhere under DIR (CVAT's "YOLO 1.1" export, labelImg), one "class cx cy w h" line
    per box, normalised to the image (polygon lines "class x1 y1 x2 y2 ..." count as their
    bounding box; an image without a label file has no objects). The class names come from
    DIR/classes.txt or DIR/obj.names (one per line, in id order) or from the `names` list or
    mapping of DIR/data.yaml. Folders that order their names differently are mapped by name.
  - the scene generator's training frames (DIR/train_<imgsz>.u8 and .txt, from
    `tallygate_scenegen images --imgsz N`): already letterboxed, classes ayam and talenan.
The output's class order is --names, or else the first folder's order with the names that
later folders add appended.

Fine-tuning (--init) starts from a checkpoint of this script or from an ONNX model it
exported (such as models/tallygate_yolo320.onnx): every weight whose shape fits is taken,
the class-score rows are matched by name (by position when the start model names none and
has as many classes; a class it lacks starts afresh), and what was taken is printed.

    /usr/bin/python3 tools/train/train_yolo.py --data /tmp/harvest1 /tmp/harvest2 \
        --init models/tallygate_yolo320.onnx --names ayam,talenan --lr 1e-3 --steps 1500 \
        --minutes 30 --out /tmp/plant.onnx

The exported graph takes a [1,3,S,S] float image (RGB, scaled to 0..1; S = --imgsz, a multiple
of 32) and returns [1,4+C,N]: per prediction centre x, centre y, width, height in input
pixels, then the C class scores after a sigmoid. Predictions are the cells of the S/8, S/16
and S/32 grids, in that order, row by row (N = 2,100 at 320, 8,400 at 640). The file's
metadata carries `names` ("{0: 'ayam', 1: 'talenan'}"), `imgsz` and `stride`, as common YOLO
exporters write them.
"""
import argparse
import datetime
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

STRIDES = (8, 16, 32)
# Largest box side (input pixels) each level learns; neighbouring ranges overlap.
LEVEL_RANGE = ((0, 72), (40, 150), (110, 1e9))
IGNORE_VISIBLE = 0.35  # boxes mostly outside the frame are neither object nor background
# The classes of the scene generator's frames, by id.
GENERATOR_NAMES = ["ayam", "talenan"]
IMAGE_EXTS = (".jpg", ".jpeg", ".png", ".bmp")
LETTERBOX_FILL = 114


def conv_bn(cin, cout, k=3, s=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


def make_grid(h, w, s):
    """Anchor centres as a [1,4,h,w] constant: x and y in pixels, then two zero channels."""
    ys, xs = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
    grid = torch.zeros(1, 4, h, w)
    grid[0, 0] = (xs.float() + 0.5) * s
    grid[0, 1] = (ys.float() + 0.5) * s
    return grid


class TinyYolo(nn.Module):
    def __init__(self, num_classes=2, width=40):
        super().__init__()
        self.num_classes = num_classes
        self.stem = nn.Sequential(conv_bn(3, 16, 3, 2), conv_bn(16, 24, 3, 2))
        self.c3 = nn.Sequential(conv_bn(24, 48, 3, 2), conv_bn(48, 48))
        self.c4 = nn.Sequential(conv_bn(48, 64, 3, 2), conv_bn(64, 64))
        self.c5 = nn.Sequential(conv_bn(64, 96, 3, 2), conv_bn(96, 96))
        self.lat3 = nn.Conv2d(48, width, 1)
        self.lat4 = nn.Conv2d(64, width, 1)
        self.lat5 = nn.Conv2d(96, width, 1)
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.heads = nn.ModuleList([conv_bn(width, width) for _ in STRIDES])
        self.reg = nn.ModuleList([nn.Conv2d(width, 4, 1) for _ in STRIDES])
        self.cls = nn.ModuleList([nn.Conv2d(width, num_classes, 1) for _ in STRIDES])
        for c in self.cls:
            reset_class_rows(c, range(num_classes))
        # Distances (left, top, right, bottom) in stride units -> centre offset and size in
        # pixels, as a fixed 1x1 convolution.
        for i, s in enumerate(STRIDES):
            w = torch.tensor([[-0.5, 0, 0.5, 0], [0, -0.5, 0, 0.5], [1, 0, 1, 0], [0, 1, 0, 1]],
                             dtype=torch.float32) * s
            self.register_buffer(f"dec{i}", w.view(4, 4, 1, 1))
        self.grids = {}

    def features(self, x):
        x = self.stem(x)
        c3 = self.c3(x)
        c4 = self.c4(c3)
        c5 = self.c5(c4)
        p5 = self.lat5(c5)
        p4 = self.lat4(c4) + self.up(p5)
        p3 = self.lat3(c3) + self.up(p4)
        return (p3, p4, p5)

    def level(self, i, p, grid):
        h = self.heads[i](p)
        d = F.softplus(self.reg[i](h))
        return F.conv2d(d, getattr(self, f"dec{i}")) + grid, self.cls[i](h)

    def forward(self, x):
        """Returns boxes [B,N,4] (cx, cy, w, h in pixels) and class logits [B,N,C]."""
        boxes, logits = [], []
        for i, p in enumerate(self.features(x)):
            key = (i, p.shape[2], p.shape[3])
            if key not in self.grids:
                self.grids[key] = make_grid(p.shape[2], p.shape[3], STRIDES[i])
            b, c = self.level(i, p, self.grids[key])
            boxes.append(b.flatten(2))
            logits.append(c.flatten(2))
        return torch.cat(boxes, 2).transpose(1, 2), torch.cat(logits, 2).transpose(1, 2)


def reset_class_rows(conv, rows):
    """A fresh start for the score of each class in `rows`: small random weights and a bias that
    makes every cell background at first, so a new class does not flood the loss."""
    with torch.no_grad():
        for r in rows:
            nn.init.normal_(conv.weight[r], std=0.01)
            conv.bias[r] = -4.0


class Export(nn.Module):
    """The deployable graph: one [1,4+C,N] tensor, attribute-major, scores after a sigmoid. The
    anchor centres are constants of the same shape as the boxes they are added to: OpenCV's
    importer rejects constants broadcast along the last axis."""

    def __init__(self, m, imgsz):
        super().__init__()
        self.m = m
        for i, s in enumerate(STRIDES):
            self.register_buffer(f"grid{i}", make_grid(imgsz // s, imgsz // s, s))

    def forward(self, x):
        outs = []
        for i, p in enumerate(self.m.features(x)):
            b, c = self.m.level(i, p, getattr(self, f"grid{i}"))
            n = b.shape[2] * b.shape[3]
            outs.append(torch.cat([b, torch.sigmoid(c)], 1).reshape(1, 4 + self.m.num_classes, n))
        return torch.cat(outs, 2)


# The split head's box distributions: bins per side, the spread of each distance's bins (in
# bins) and the floor of their logits. A spread of 0.6 bin gives back each distance from 1 to 14
# strides within 0.006 of a stride (nearer 0 the expected bin is up to 0.2 too high, and past
# 15 it saturates); the floor keeps the logits' range, which 8 bits must cover, at 12.
SPLIT_BINS = 16
SPLIT_SPREAD = 0.6
SPLIT_FLOOR = 12.0


class ExportSplit(nn.Module):
    """The NPU vendor's split head, as its YOLO examples cut it, from the same weights: per
    stride a box distribution [1,64,H,W] (left, top, right, bottom x 16 bins: a softmax over a
    side's bins, whose expected bin is that side's distance from the cell centre in strides),
    the class scores [1,C,H,W] after the sigmoid, and their sum clipped to 1 [1,1,H,W]. Each is
    an output of its own, so 8-bit quantization gives each its own range. This model regresses
    the distances themselves; a distribution is made of each as logits -(bin - d)^2 / 2s^2,
    floored. Written with convolutions, products and ReLU only: OpenCV's importer loads neither
    Clip nor ReduceSum."""

    def __init__(self, m):
        super().__init__()
        self.m = m
        # d - bin for every side and bin, as one 1x1 convolution.
        w = torch.zeros(4 * SPLIT_BINS, 4, 1, 1)
        b = torch.zeros(4 * SPLIT_BINS)
        for side in range(4):
            for k in range(SPLIT_BINS):
                w[side * SPLIT_BINS + k, side] = 1.0
                b[side * SPLIT_BINS + k] = -float(k)
        self.register_buffer("bins_w", w)
        self.register_buffer("bins_b", b)
        # 1 - (sum of the class scores), and 1 - x back.
        self.register_buffer("rest_w", -torch.ones(1, m.num_classes, 1, 1))
        self.register_buffer("flip_w", -torch.ones(1, 1, 1, 1))
        self.register_buffer("one", torch.ones(1))

    def forward(self, x):
        outs = []
        for i, p in enumerate(self.m.features(x)):
            h = self.m.heads[i](p)
            t = F.conv2d(F.softplus(self.m.reg[i](h)), self.bins_w, self.bins_b)
            box = F.relu(t * t * (-0.5 / SPLIT_SPREAD ** 2) + SPLIT_FLOOR) - SPLIT_FLOOR
            cls = torch.sigmoid(self.m.cls[i](h))
            rest = F.relu(F.conv2d(cls, self.rest_w, self.one))
            outs += [box, cls, F.conv2d(rest, self.flip_w, self.one)]
        return tuple(outs)


def anchors(h, w):
    pts, strides, level = [], [], []
    for li, s in enumerate(STRIDES):
        ys, xs = torch.meshgrid(torch.arange(h // s), torch.arange(w // s), indexing="ij")
        pts.append(torch.stack([(xs.flatten() + 0.5) * s, (ys.flatten() + 0.5) * s], 1))
        strides.append(torch.full((xs.numel(),), float(s)))
        level.append(torch.full((xs.numel(),), li))
    return torch.cat(pts).float(), torch.cat(strides), torch.cat(level)


def cxcywh_to_xyxy(b):
    return torch.stack([b[..., 0] - b[..., 2] / 2, b[..., 1] - b[..., 3] / 2,
                        b[..., 0] + b[..., 2] / 2, b[..., 1] + b[..., 3] / 2], -1)


def iou_giou(a, b):
    """Pairwise IoU and GIoU of matching rows of two [K,4] x1y1x2y2 tensors."""
    ix1 = torch.max(a[:, 0], b[:, 0])
    iy1 = torch.max(a[:, 1], b[:, 1])
    ix2 = torch.min(a[:, 2], b[:, 2])
    iy2 = torch.min(a[:, 3], b[:, 3])
    inter = (ix2 - ix1).clamp(min=0) * (iy2 - iy1).clamp(min=0)
    area_a = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    area_b = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    union = area_a + area_b - inter + 1e-7
    iou = inter / union
    cx1 = torch.min(a[:, 0], b[:, 0])
    cy1 = torch.min(a[:, 1], b[:, 1])
    cx2 = torch.max(a[:, 2], b[:, 2])
    cy2 = torch.max(a[:, 3], b[:, 3])
    hull = (cx2 - cx1) * (cy2 - cy1) + 1e-7
    return iou, iou - (hull - union) / hull


def assign(gt, anc, strides, level):
    """Per anchor: index of its object (-1 background, -2 ignored).

    An anchor belongs to an object when its centre lies inside the box, within 2.5 strides of
    the box centre, on a level whose size range holds the box; the smallest box wins ties."""
    n = anc.shape[0]
    owner = torch.full((n,), -1, dtype=torch.long)
    if gt.shape[0] == 0:
        return owner
    x1, y1, x2, y2 = gt[:, 1], gt[:, 2], gt[:, 3], gt[:, 4]
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    side = torch.max(x2 - x1, y2 - y1)
    ax, ay = anc[:, 0:1], anc[:, 1:2]
    inside = (ax > x1) & (ax < x2) & (ay > y1) & (ay < y2)
    r = 2.5 * strides[:, None]
    near = ((ax - cx).abs() < r) & ((ay - cy).abs() < r)
    lo = torch.tensor([LEVEL_RANGE[i][0] for i in range(3)])[level][:, None]
    hi = torch.tensor([LEVEL_RANGE[i][1] for i in range(3)])[level][:, None]
    fits = (side[None, :] >= lo) & (side[None, :] < hi)
    cand = inside & near & fits  # [N, M]
    # Tiny boxes that contain no anchor centre still get the nearest cell of the finest level.
    area = ((x2 - x1) * (y2 - y1))[None, :].expand(n, -1)
    cost = torch.where(cand, area, torch.full_like(area, float("inf")))
    best_cost, best = cost.min(1)
    has = torch.isfinite(best_cost)
    owner[has] = best[has]
    ignored = gt[:, 5] < IGNORE_VISIBLE
    owner[has & ignored[best.clamp(min=0)]] = -2
    return owner


class DataError(Exception):
    """A folder that cannot be trained on as it is; the message says which file and why."""


# ----------------------------------------------------------------------------- class names


def read_classes_txt(path):
    with open(path, encoding="utf-8") as f:
        lines = [line.strip() for line in f.read().splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    for i, name in enumerate(lines):
        if not name:
            raise DataError(f"{path}: line {i + 1} is empty, so the ids after it are unclear")
    return lines


def read_data_yaml(path):
    try:
        import yaml
    except ImportError:
        raise DataError(f"{path} needs python3-yaml to be read (or give a classes.txt)")
    with open(path, encoding="utf-8") as f:
        doc = yaml.safe_load(f) or {}
    names = doc.get("names") if isinstance(doc, dict) else None
    if isinstance(names, dict):
        try:
            ids = sorted(int(k) for k in names)
        except (TypeError, ValueError):
            raise DataError(f"{path}: `names` keys must be class ids")
        if ids != list(range(len(ids))):
            raise DataError(f"{path}: `names` ids must run 0..{len(ids) - 1} without gaps")
        names = [str(names[k] if k in names else names[str(k)]) for k in ids]
    elif isinstance(names, list):
        names = [str(n) for n in names]
    else:
        raise DataError(f"{path}: no `names` list or mapping")
    nc = doc.get("nc")
    if nc is not None and int(nc) != len(names):
        raise DataError(f"{path}: nc is {nc} but `names` has {len(names)} entries")
    return names


def folder_names(d):
    """The class names of a labelled folder, by id; None when it names none."""
    found = []
    for n in ("classes.txt", "obj.names", "data.yaml", "data.yml"):
        p = os.path.join(d, n)
        if os.path.isfile(p):
            found.append((n, read_data_yaml(p) if n.startswith("data.") else read_classes_txt(p)))
    names = found[0][1] if found else None
    for n, other in found[1:]:
        if other != names:
            raise DataError(f"{d}: {found[0][0]} {names} and {n} {other} disagree; keep one")
    if names is not None:
        if len(set(names)) != len(names):
            raise DataError(f"{d}: a class name appears twice in {names}")
        if not names:
            raise DataError(f"{d}: the class list is empty")
    return names


def generator_folder(d, imgsz):
    return os.path.isfile(os.path.join(d, f"train_{imgsz}.u8"))


def output_names(dirs, imgsz, fixed):
    """(names of the output classes, names of each folder by id)."""
    per_dir = []
    for d in dirs:
        if not os.path.isdir(d):
            raise DataError(f"no folder {d}")
        if generator_folder(d, imgsz):
            per_dir.append(list(GENERATOR_NAMES))
        else:
            per_dir.append(folder_names(d))
    if fixed:
        names = list(fixed)
        if len(set(names)) != len(names):
            raise DataError(f"--names repeats a name: {names}")
    else:
        names = []
        for n in per_dir:
            for name in n or []:
                if name not in names:
                    names.append(name)
    # A folder that names nothing is taken in the order --names gives, and only then: its ids
    # guessed from another folder would train one class as another.
    for d, n in zip(dirs, per_dir):
        if n is None and not fixed:
            raise DataError(f"{d} names no classes (classes.txt, obj.names or data.yaml): "
                            "give --names in the order of its ids")
        if n is None:
            print(f"{d}: no classes.txt, obj.names or data.yaml: its ids are taken as --names "
                  f"{names}", flush=True)
    return names, [n if n is not None else names for n in per_dir]


# ----------------------------------------------------------------------------- frames


def letterbox(rgb, imgsz):
    """Like the service's detector: scale to fit, bilinear, centred on grey 114. rgb is a
    [H,W,3] uint8 array; returns the [imgsz,imgsz,3] uint8 tensor, scale, pad_left, pad_top."""
    h, w = rgb.shape[:2]
    scale = min(imgsz / h, imgsz / w)
    nh, nw = int(h * scale), int(w * scale)
    img = torch.from_numpy(rgb).permute(2, 0, 1)[None].float()
    if (nh, nw) != (h, w):
        img = F.interpolate(img, size=(nh, nw), mode="bilinear", align_corners=False)
    img = img[0].round().clamp(0, 255).to(torch.uint8).permute(1, 2, 0)
    out = torch.full((imgsz, imgsz, 3), LETTERBOX_FILL, dtype=torch.uint8)
    # Centred: half the padding on each side (the smaller half first).
    top, left = (imgsz - nh) >> 1, (imgsz - nw) >> 1
    out[top:top + nh, left:left + nw] = img
    return out, scale, left, top


def read_label_file(path, id_map, w, h, scale, left, top, dropped):
    """Boxes of one label file as [M,6] rows (class x1 y1 x2 y2 visible) in letterboxed pixels;
    `id_map` maps the folder's ids to output ids (None: a class left out, counted in
    `dropped`)."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            parts = line.split()
            if not parts:
                continue
            try:
                cls = int(parts[0])
                v = [float(x) for x in parts[1:]]
            except ValueError:
                raise DataError(f"{path}:{n}: not \"class cx cy w h\": {line.strip()!r}")
            if len(v) == 4:
                cx, cy, bw, bh = v
                x1, y1, x2, y2 = cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2
            elif len(v) >= 6 and len(v) % 2 == 0:
                xs, ys = v[0::2], v[1::2]
                x1, y1, x2, y2 = min(xs), min(ys), max(xs), max(ys)
            else:
                raise DataError(f"{path}:{n}: not \"class cx cy w h\": {line.strip()!r}")
            if not 0 <= cls < len(id_map):
                raise DataError(f"{path}:{n}: class {cls}, but the folder names "
                                f"{len(id_map)} classes")
            if id_map[cls] is None:
                dropped[cls] = dropped.get(cls, 0) + 1
                continue
            x1, x2 = max(0.0, x1) * w, min(1.0, x2) * w
            y1, y2 = max(0.0, y1) * h, min(1.0, y2) * h
            if x2 - x1 < 1 or y2 - y1 < 1:
                continue
            rows.append([id_map[cls], x1 * scale + left, y1 * scale + top,
                         x2 * scale + left, y2 * scale + top, 1.0])
    return rows


def load_yolo_folder(d, imgsz, id_map):
    try:
        from PIL import Image
    except ImportError:
        raise DataError("reading images needs python3-pil")
    # images/ beside labels/, or each image beside its label file.
    image_root = os.path.join(d, "images")
    label_root = os.path.join(d, "labels")
    if not os.path.isdir(image_root):
        image_root = label_root = d
    files = []
    for root, _, names in os.walk(image_root):
        files += [os.path.join(root, n) for n in names if n.lower().endswith(IMAGE_EXTS)]
    files.sort()
    if not files:
        raise DataError(f"no images in {image_root} (nor scene generator frames "
                        f"train_{imgsz}.u8 in {d})")
    frames = torch.empty((len(files), imgsz, imgsz, 3), dtype=torch.uint8)
    gts, dropped, unlabelled = [], {}, 0
    for i, path in enumerate(files):
        with Image.open(path) as im:
            rgb = np.array(im.convert("RGB"))
        h, w = rgb.shape[:2]
        frames[i], scale, left, top = letterbox(rgb, imgsz)
        rel = os.path.splitext(os.path.relpath(path, image_root))[0] + ".txt"
        label = os.path.join(label_root, rel)
        if os.path.isfile(label):
            rows = read_label_file(label, id_map, w, h, scale, left, top, dropped)
        else:
            rows = []
            unlabelled += 1
        gts.append(torch.tensor(rows, dtype=torch.float32).reshape(-1, 6))
    return frames, gts, dropped, unlabelled


def load_generator_folder(d, imgsz, id_map):
    px = np.fromfile(os.path.join(d, f"train_{imgsz}.u8"), dtype=np.uint8)
    px = px.reshape(-1, imgsz, imgsz, 3)
    lb = np.loadtxt(os.path.join(d, f"train_{imgsz}.txt"), ndmin=2)
    labels, dropped = {}, {}
    for row in lb:
        cls = int(row[1])
        if not 0 <= cls < len(id_map):
            raise DataError(f"{d}: class {cls} in train_{imgsz}.txt is not one of "
                            f"{GENERATOR_NAMES}")
        if id_map[cls] is None:
            dropped[cls] = dropped.get(cls, 0) + 1
            continue
        r = row[1:].copy()
        r[0] = id_map[cls]
        labels.setdefault(int(row[0]), []).append(r)
    gts = [torch.tensor(np.array(labels.get(i, [])), dtype=torch.float32).reshape(-1, 6)
           for i in range(px.shape[0])]
    return torch.from_numpy(px), gts, dropped


def load(dirs, imgsz, fixed_names=None):
    """Every frame of every folder letterboxed to imgsz ([N,S,S,3] uint8), the boxes of each,
    and the output class names."""
    names, per_dir = output_names(dirs, imgsz, fixed_names)
    imgs, gts = [], []
    for d, dn in zip(dirs, per_dir):
        id_map = [names.index(n) if n in names else None for n in dn]
        if generator_folder(d, imgsz):
            px, g, dropped = load_generator_folder(d, imgsz, id_map)
            what = f"scene generator frames (train_{imgsz}.u8)"
        else:
            px, g, dropped, unlabelled = load_yolo_folder(d, imgsz, id_map)
            what = "labelled images" + (f", {unlabelled} without a label file (no objects)"
                                        if unlabelled else "")
        counts = [0] * len(names)
        for t in g:
            for c in t[:, 0].long().tolist():
                counts[c] += 1
        boxes = ", ".join(f"{n} {c}" for n, c in zip(names, counts))
        print(f"{d}: {px.shape[0]} {what}; boxes: {boxes}", flush=True)
        if dn != names[:len(dn)]:
            moved = [f"{k}->{id_map[k]} {n}" for k, n in enumerate(dn)
                     if id_map[k] is not None and id_map[k] != k]
            if moved:
                print(f"{d}: class ids mapped by name: {', '.join(moved)}", flush=True)
        for k, c in sorted(dropped.items()):
            print(f"{d}: class {k} '{dn[k]}' is not among the output names: its {c} boxes are "
                  "left out (its objects count as background)", flush=True)
        imgs.append(px)
        gts += g
    return torch.cat(imgs), gts, names


def augment(img, gt, g, crop, crop_w):
    """img [3,H,W] float 0..1, gt [M,6] (class x1 y1 x2 y2 visible)."""
    s = img.shape[2]
    gt = gt.clone()
    if torch.rand(1, generator=g) < 0.5:
        img = img.flip(2)
        gt[:, [1, 3]] = s - gt[:, [3, 1]]
    if torch.rand(1, generator=g) < 0.5:
        img = img.flip(1)
        gt[:, [2, 4]] = s - gt[:, [4, 2]]
    # A band of `crop` rows: the 16:9 camera frame letterboxed to a square fills about 56 % of
    # the rows, so the band mostly holds the whole picture plus a little of the grey border.
    if crop < s:
        rows = (img != LETTERBOX_FILL / 255).any(0).any(1)
        nz = torch.nonzero(rows).flatten()
        top, bot = (int(nz[0]), int(nz[-1]) + 1) if nz.numel() else (0, s)
        lo, hi = max(0, min(top, bot - crop) - 8), min(s - crop, max(top, bot - crop) + 8)
        y0 = int(torch.randint(lo, max(lo, hi) + 1, (1,), generator=g))
        img = img[:, y0:y0 + crop]
        full_h = (gt[:, 4] - gt[:, 2]).clamp(min=1e-3)
        gt[:, 2] = (gt[:, 2] - y0).clamp(0, crop)
        gt[:, 4] = (gt[:, 4] - y0).clamp(0, crop)
        gt[:, 5] = gt[:, 5] * (gt[:, 4] - gt[:, 2]) / full_h
        gt = gt[gt[:, 4] - gt[:, 2] > 1]
    if crop_w < s:
        x0 = int(torch.randint(0, s - crop_w + 1, (1,), generator=g))
        img = img[:, :, x0:x0 + crop_w]
        full_w = (gt[:, 3] - gt[:, 1]).clamp(min=1e-3)
        gt[:, 1] = (gt[:, 1] - x0).clamp(0, crop_w)
        gt[:, 3] = (gt[:, 3] - x0).clamp(0, crop_w)
        gt[:, 5] = gt[:, 5] * (gt[:, 3] - gt[:, 1]) / full_w
        gt = gt[gt[:, 3] - gt[:, 1] > 1]
    gain = 0.75 + 0.5 * torch.rand(1, generator=g)
    bias = (torch.rand(1, generator=g) - 0.5) * 0.15
    tint = 1 + (torch.rand(3, 1, 1, generator=g) - 0.5) * 0.12
    img = (img * gain * tint + bias).clamp(0, 1)
    return img, gt


# ----------------------------------------------------------------------------- start weights


def onnx_weights(path):
    """The convolution weights of an ONNX model this script exported, keyed like TinyYolo's
    state dict, and its class names (None when it names none)."""
    import ast

    import onnx
    from onnx import numpy_helper
    m = onnx.load(path)
    inits = {t.name: t for t in m.graph.initializer}
    weights = {}

    def tensor(name):
        return torch.from_numpy(numpy_helper.to_array(inits[name]).copy())

    for node in m.graph.node:
        if node.op_type != "Conv" or len(node.input) < 2 or node.input[1] not in inits:
            continue
        # The exporter names a node after its module path: "/c3/c3.0/c3.0.0/Conv".
        parts = node.name.split("/")
        module = parts[-2] if len(parts) >= 2 else ""
        if module.startswith("m."):
            module = module[2:]
        if not module:
            continue  # the fixed box decoding
        weights[module + ".weight"] = tensor(node.input[1])
        if len(node.input) > 2 and node.input[2] in inits:
            weights[module + ".bias"] = tensor(node.input[2])
    names = None
    meta = {p.key: p.value for p in m.metadata_props}
    if "names" in meta:
        try:
            v = ast.literal_eval(meta["names"])
            names = [str(v[k]) for k in sorted(v)] if isinstance(v, dict) else [str(n) for n in v]
        except (ValueError, SyntaxError):
            print(f"{path}: its names metadata is unreadable: {meta['names']!r}", flush=True)
    return weights, names


def checkpoint_weights(path):
    ck = torch.load(path, map_location="cpu")
    if isinstance(ck, dict) and "model" in ck:
        return ck["model"], ck.get("names")
    return ck, None


def load_start(model, path, names):
    """Copies into `model` every weight of `path` whose shape fits; returns the conv+BatchNorm
    blocks whose statistics must be measured again (folded into one convolution in an ONNX
    file)."""
    if path.lower().endswith(".onnx"):
        src, src_names = onnx_weights(path)
    else:
        src, src_names = checkpoint_weights(path)
    state = model.state_dict()
    # The exporter folds each conv+BatchNorm block into one convolution with a bias, which
    # this model has as the BatchNorm's bias.
    folded = set()
    for key in list(src):
        block = key[:-len(".0.bias")]
        if key.endswith(".0.bias") and key not in state and block + ".1.bias" in state:
            src[block + ".1.bias"] = src.pop(key)
            folded.add(block)
    # A folded block's BatchNorm has only its bias in the file: an identity until measured.
    for p in folded:
        state[p + ".1.running_mean"].zero_()
        state[p + ".1.running_var"].fill_(1.0)
        state[p + ".1.weight"].fill_(1.0)
    taken, fresh = 0, []
    for key, t in state.items():
        if key.startswith(("cls.", "dec")) or key.endswith("num_batches_tracked"):
            continue
        if key.rsplit(".", 1)[0][:-2] in folded and not key.endswith((".0.weight", ".1.bias")):
            continue
        s = src.get(key)
        if s is not None and tuple(s.shape) == tuple(t.shape):
            t.copy_(s)
            taken += 1
        else:
            fresh.append(key)
    # Class scores, row by row: by name when the start model names its classes, else only when
    # the counts agree (the order is then taken to be the same).
    w0 = src.get("cls.0.weight")
    if src_names is not None:
        rows = {c: src_names.index(n) for c, n in enumerate(names) if n in src_names}
    elif w0 is not None and w0.shape[0] == len(names):
        rows = {c: c for c in range(len(names))}
    else:
        rows = {}
    heads = [(src.get(f"cls.{i}.weight"), src.get(f"cls.{i}.bias")) for i in range(len(STRIDES))]
    if any(w is None or b is None or w.shape[1:] != model.cls[0].weight.shape[1:]
           for w, b in heads):
        rows = {}
    with torch.no_grad():
        for conv, (w, b) in zip(model.cls, heads):
            for dst, srow in rows.items():
                conv.weight[dst] = w[srow]
                conv.bias[dst] = b[srow]
    kept = [names[c] for c in sorted(rows)]
    new = [n for c, n in enumerate(names) if c not in rows]
    print(f"start weights from {path}: {taken} tensors taken, {len(fresh)} left fresh; class "
          f"scores taken for: {', '.join(kept) if kept else 'none'}"
          f"{'; new classes: ' + ', '.join(new) if new else ''}", flush=True)
    if fresh:
        print("  left fresh (missing or of another shape): " + ", ".join(fresh), flush=True)
    if taken == 0:
        print("  nothing fitted: this is not a model of this script", flush=True)
    return folded


def refit_batchnorm(model, folded, batch):
    """An ONNX file holds each conv+BatchNorm block as one convolution. Measures the mean and
    variance of each such convolution's output on `batch` (the network as the file has it), and
    sets its BatchNorm so that normalising by them gives back that output: training then starts
    from the file's behaviour, whether BatchNorm uses the batch's statistics or its running
    ones."""
    stats, hooks = {}, []
    for p in folded:
        bn = model.get_submodule(p + ".1")

        def grab(mod, inp, p=p):
            x = inp[0]
            stats[p] = (x.mean((0, 2, 3)), x.var((0, 2, 3), unbiased=False))
        hooks.append(bn.register_forward_pre_hook(grab))
    was_training = model.training
    model.eval()
    with torch.no_grad():
        model(batch)
        for p, (mean, var) in stats.items():
            bn = model.get_submodule(p + ".1")
            bias = bn.bias.clone()
            bn.running_mean.copy_(mean)
            bn.running_var.copy_(var)
            bn.weight.copy_(torch.sqrt(var + bn.eps))
            bn.bias.copy_(mean + bias)
    for h in hooks:
        h.remove()
    model.train(was_training)
    print(f"BatchNorm statistics of {len(stats)} folded blocks measured on {batch.shape[0]} "
          "training bands", flush=True)


# ----------------------------------------------------------------------------- training


def make_batch(imgs, gts, idx, g, args, anc, strides, level):
    batch, owners, targets = [], [], []
    for i in idx.tolist():
        img = imgs[i].permute(2, 0, 1).float() / 255
        img, gt = augment(img, gts[i], g, args.crop, args.crop_w)
        batch.append(img)
        owners.append(assign(gt, anc, strides, level))
        targets.append(gt)
    return torch.stack(batch).contiguous(memory_format=torch.channels_last), owners, targets


# ----------------------------------------------------------------------------- validation


def split_frames(n, fraction, g):
    """Indices of the training and the held-out frames: `fraction` of them, at least one, chosen
    at random by the seeded generator; none held out when fewer than two frames or fraction 0."""
    order = torch.randperm(n, generator=g)
    held = min(n - 1, max(1, round(n * fraction))) if fraction > 0 and n >= 2 else 0
    return order[held:].sort().values, order[:held].sort().values


def nms(boxes, scores, iou_threshold):
    """Greedy non-maximum suppression of x1y1x2y2 boxes: indices kept, best score first."""
    order = scores.argsort(descending=True)
    keep = []
    while order.numel():
        i = int(order[0])
        keep.append(i)
        if order.numel() == 1:
            break
        rest = order[1:]
        iou, _ = iou_giou(boxes[i].expand(rest.numel(), 4), boxes[rest])
        order = rest[iou < iou_threshold]
    return torch.tensor(keep, dtype=torch.long)


def pairwise_iou(a, b):
    """[K,M] IoU of two sets of x1y1x2y2 boxes."""
    lt = torch.max(a[:, None, :2], b[None, :, :2])
    rb = torch.min(a[:, None, 2:], b[None, :, 2:])
    inter = (rb - lt).clamp(min=0).prod(2)
    area_a = (a[:, 2:] - a[:, :2]).clamp(min=0).prod(1)
    area_b = (b[:, 2:] - b[:, :2]).clamp(min=0).prod(1)
    return inter / (area_a[:, None] + area_b[None, :] - inter + 1e-7)


def detect(model, imgs, idx, num_classes, batch=16, max_det=300):
    """Per held-out frame, its detections after NMS as [K,6] (class x1 y1 x2 y2 score), taken
    as the service takes them: whole letterboxed frames, scores after a sigmoid."""
    out = []
    with torch.no_grad():
        for k in range(0, idx.numel(), batch):
            x = imgs[idx[k:k + batch]].permute(0, 3, 1, 2).float() / 255
            pbox, plogit = model(x.contiguous(memory_format=torch.channels_last))
            for b in range(x.shape[0]):
                boxes = cxcywh_to_xyxy(pbox[b])
                scores = torch.sigmoid(plogit[b])
                found = []
                for c in range(num_classes):
                    sel = scores[:, c] > 0.001
                    if not sel.any():
                        continue
                    cb, cs = boxes[sel], scores[sel, c]
                    top = cs.argsort(descending=True)[:max_det]
                    cb, cs = cb[top], cs[top]
                    kept = nms(cb, cs, 0.6)
                    found.append(torch.cat([torch.full((kept.numel(), 1), float(c)), cb[kept],
                                            cs[kept, None]], 1))
                det = torch.cat(found) if found else torch.zeros(0, 6)
                out.append(det[det[:, 5].argsort(descending=True)[:max_det]])
    return out


def average_precision(recall, precision):
    """Area under the precision envelope (every recall point)."""
    r = np.concatenate([[0.0], recall, [1.0]])
    p = np.concatenate([[1.0], precision, [0.0]])
    p = np.flip(np.maximum.accumulate(np.flip(p)))
    i = np.nonzero(r[1:] != r[:-1])[0]
    return float(np.sum((r[i + 1] - r[i]) * p[i + 1]))


def evaluate(detections, gts, num_classes, recall_conf):
    """AP at IoU 0.5, AP averaged over IoU 0.5 to 0.95, and recall at IoU 0.5 among detections
    scoring at least `recall_conf`, over the classes the held-out frames hold. Boxes mostly
    outside the frame are neither found nor missed, as in training."""
    thresholds = np.linspace(0.5, 0.95, 10)
    aps, found, total = [], 0, 0
    for c in range(num_classes):
        scores, hits, n_gt = [], [], 0
        for det, gt in zip(detections, gts):
            d = det[det[:, 0] == c]
            g = gt[gt[:, 0] == c]
            counted = g[:, 5] >= IGNORE_VISIBLE
            n_gt += int(counted.sum())
            if d.shape[0] == 0:
                continue
            iou = pairwise_iou(d[:, 1:5], g[:, 1:5]) if g.shape[0] else torch.zeros(d.shape[0], 0)
            # Each object is found once per threshold, by the best-scoring detection over it.
            hit = np.zeros((d.shape[0], len(thresholds)), dtype=bool)
            skip = np.zeros((d.shape[0], len(thresholds)), dtype=bool)
            for t, thr in enumerate(thresholds):
                taken = torch.zeros(g.shape[0], dtype=torch.bool)
                for k in range(d.shape[0]):
                    if g.shape[0] == 0:
                        break
                    cand = iou[k].clone()
                    cand[taken] = -1
                    j = int(cand.argmax())
                    if cand[j] >= thr:
                        taken[j] = True
                        if counted[j]:
                            hit[k, t] = True
                        else:
                            skip[k, t] = True
            for k in range(d.shape[0]):
                scores.append(float(d[k, 5]))
                hits.append((hit[k], skip[k]))
        if n_gt == 0:
            continue
        total += n_gt
        order = np.argsort(-np.array(scores)) if scores else np.array([], dtype=int)
        ap = []
        for t in range(len(thresholds)):
            tp = np.array([hits[k][0][t] for k in order], dtype=float)
            fp = np.array([not hits[k][0][t] and not hits[k][1][t] for k in order], dtype=float)
            ctp, cfp = np.cumsum(tp), np.cumsum(fp)
            recall = ctp / n_gt if len(order) else np.zeros(0)
            precision = ctp / np.maximum(ctp + cfp, 1e-9) if len(order) else np.zeros(0)
            ap.append(average_precision(recall, precision))
        aps.append(ap)
        found += sum(1 for k in order if hits[k][0][0] and scores[k] >= recall_conf)
    if not aps:
        return None
    aps = np.array(aps)
    return {"ap50": float(aps[:, 0].mean()), "ap50_95": float(aps.mean()),
            "recall": found / total, "boxes": total}


def validate(model, imgs, gts, idx, num_classes, recall_conf):
    was_training = model.training
    model.eval()
    detections = detect(model, imgs, idx, num_classes)
    model.train(was_training)
    return evaluate(detections, [gts[i] for i in idx.tolist()], num_classes, recall_conf)


def save_checkpoint(model, path, names, imgsz):
    torch.save({"model": model.state_dict(), "names": names, "imgsz": imgsz}, path)


def train(args, imgs, gts, names):
    model = TinyYolo(len(names))
    g = torch.Generator().manual_seed(args.seed)
    train_idx, val_idx = split_frames(imgs.shape[0], args.val_fraction, g)
    if val_idx.numel():
        print(f"held out for validation: {val_idx.numel()} of {imgs.shape[0]} frames",
              flush=True)
    else:
        print("no frames held out: no validation, the last weights are exported", flush=True)
    # An epoch: as many frames drawn as there are training frames.
    epoch_steps = max(1, math.ceil(train_idx.numel() / args.batch))
    anc, strides, level = anchors(args.crop, args.crop_w)
    if args.init:
        folded = load_start(model, args.init, names)
        if folded:
            idx = train_idx[torch.randint(0, train_idx.numel(), (min(48, 4 * args.batch),),
                                          generator=g)]
            refit_batchnorm(model, folded, make_batch(imgs, gts, idx, g, args, anc, strides,
                                                      level)[0].contiguous())
    model = model.to(memory_format=torch.channels_last)
    nparams = sum(p.numel() for p in model.parameters())
    print(f"{nparams} parameters, {len(names)} classes: {', '.join(names)}", flush=True)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=5e-4)
    t0 = time.time()
    model.train()
    budget = args.minutes * 60
    step = 0
    window = []  # (loss, cls, box) of the steps since the last loss line
    best, best_state, best_epoch, stale, epoch = None, None, 0, 0, 0

    def log_window():
        if window:
            mean = np.mean(np.array(window), 0)
            print(f"step {step - len(window)}-{step - 1} loss {mean[0]:.4f} cls {mean[1]:.4f} "
                  f"box {mean[2]:.4f} lr {lr:.5f} {time.time() - t0:.0f}s", flush=True)
            window.clear()

    def end_epoch():
        """Validates; keeps the weights of the best epoch; whether to stop early."""
        nonlocal best, best_state, best_epoch, stale
        if not val_idx.numel():
            return False
        log_window()
        m = validate(model, imgs, gts, val_idx, len(names), args.val_conf)
        if m is None:
            print(f"epoch {epoch} (step {step}): the held-out frames hold no boxes", flush=True)
            return False
        # The fitness of the common YOLO tool chains: mostly the strict AP.
        fitness = 0.1 * m["ap50"] + 0.9 * m["ap50_95"]
        improved = best is None or fitness > best
        print(f"epoch {epoch} (step {step}): val AP50 {m['ap50']:.3f} AP50-95 "
              f"{m['ap50_95']:.3f} recall {m['recall']:.3f} (score >= {args.val_conf:g}, "
              f"{m['boxes']} boxes){' best' if improved else ''}", flush=True)
        if improved:
            best, best_epoch, stale = fitness, epoch, 0
            best_state = {k: v.detach().clone() for k, v in model.state_dict().items()}
            return False
        stale += 1
        if args.patience > 0 and stale >= args.patience:
            print(f"stopping early: no better validation in {stale} epochs", flush=True)
            return True
        return False

    lr = args.lr
    while True:
        # The schedule follows steps or the time budget, whichever runs out first.
        progress = step / args.steps if args.steps > 0 else 1.0
        if budget > 0:
            progress = max(progress, (time.time() - t0) / budget)
        if progress >= 1:
            break
        lr = args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * progress)))
        if step < 100 and not args.init:
            lr *= (step + 1) / 100
        for pg in opt.param_groups:
            pg["lr"] = lr
        idx = train_idx[torch.randint(0, train_idx.numel(), (args.batch,), generator=g)]
        x, owners, targets = make_batch(imgs, gts, idx, g, args, anc, strides, level)
        pbox, plogit = model(x)
        cls_t = torch.zeros_like(plogit)
        weight = torch.ones_like(plogit)
        box_loss, npos = 0.0, 0
        for b in range(args.batch):
            own = owners[b]
            weight[b][own == -2] = 0
            pos = own >= 0
            if pos.any():
                gt = targets[b][own[pos]]
                pb = cxcywh_to_xyxy(pbox[b][pos])
                iou, giou = iou_giou(pb, gt[:, 1:5])
                box_loss = box_loss + (1 - giou).sum()
                # The score learns the box's quality; a power above 1 keeps poor boxes (such
                # as one straddling two touching objects) under the confidence threshold.
                target = iou.detach().clamp(min=0.05) ** args.score_power
                cls_t[b][pos, gt[:, 0].long()] = target
                npos += int(pos.sum())
        npos = max(npos, 1)
        cls_loss = F.binary_cross_entropy_with_logits(plogit, cls_t, weight=weight,
                                                      reduction="sum") / npos
        loss = cls_loss + 2.0 * box_loss / npos
        opt.zero_grad()
        loss.backward()
        opt.step()
        window.append((loss.item(), cls_loss.item(), float(box_loss) / npos))
        step += 1
        if step % args.log_every == 0:
            log_window()
        if args.checkpoint and step % 250 == 0:
            save_checkpoint(model, args.checkpoint, names, args.imgsz)
        if step % epoch_steps == 0:
            epoch += 1
            if end_epoch():
                break
    log_window()
    if step % epoch_steps and step > 0:
        # The part epoch at the end counts too.
        epoch += 1
        end_epoch()
    print(f"trained {step} steps ({step / epoch_steps:.1f} epochs) in {time.time() - t0:.0f}s",
          flush=True)
    if best_state is not None:
        model.load_state_dict(best_state)
        print(f"kept the weights of epoch {best_epoch}, the best on the held-out frames",
              flush=True)
    if args.checkpoint:
        save_checkpoint(model, args.checkpoint, names, args.imgsz)
    return model


def names_text(names):
    """The names as the text of a Python dict, the form YOLO exporters write."""
    return repr({i: n for i, n in enumerate(names)})


def export(model, path, imgsz, names, layout="single"):
    import onnx
    model = model.to(memory_format=torch.contiguous_format).eval()
    dummy = torch.zeros(1, 3, imgsz, imgsz)
    if layout == "split":
        net = ExportSplit(model).eval()
        outputs = [f"{kind}{s}" for s in STRIDES for kind in ("box", "cls", "sum")]
    else:
        net = Export(model, imgsz).eval()
        outputs = ["output"]
    torch.onnx.export(net, dummy, path, opset_version=12, input_names=["images"],
                      output_names=outputs, do_constant_folding=True)
    m = onnx.load(path)
    # OpenCV's importer rejects Identity nodes: route their consumers to the source instead.
    ids = {n.output[0]: n.input[0] for n in m.graph.node if n.op_type == "Identity"}
    if ids:
        keep = [n for n in m.graph.node if n.op_type != "Identity"]
        for n in keep:
            for k, name in enumerate(n.input):
                while name in ids:
                    name = ids[name]
                n.input[k] = name
        del m.graph.node[:]
        m.graph.node.extend(keep)
    meta = {
        "description": "Tallygate TinyYolo detector (tools/train/train_yolo.py)",
        "date": datetime.datetime.now().replace(microsecond=0).isoformat(),
        "task": "detect",
        "stride": str(max(STRIDES)),
        "batch": "1",
        "imgsz": str([imgsz, imgsz]),
        "names": names_text(names),
    }
    del m.metadata_props[:]
    for k, v in meta.items():
        p = m.metadata_props.add()
        p.key, p.value = k, v
    onnx.save(m, path)
    n = sum((imgsz // s) ** 2 for s in STRIDES)
    shape = (f"output [1, {4 + len(names)}, {n}]" if layout == "single" else
             f"split head, {len(outputs)} outputs ([1, {4 * SPLIT_BINS}, {imgsz // 8}, "
             f"{imgsz // 8}], [1, {len(names)}, {imgsz // 8}, {imgsz // 8}], [1, 1, "
             f"{imgsz // 8}, {imgsz // 8}] at stride 8)")
    print(f"exported {path}: {os.path.getsize(path)} bytes, {shape}, "
          f"names {meta['names']}, {len(ids)} Identity nodes removed", flush=True)


def model_from_onnx(path, names):
    """The network of an ONNX file this script exported, to export again in another layout.
    Each conv+BatchNorm block is one convolution there: its BatchNorm is made an exact
    identity."""
    src_names = onnx_weights(path)[1]
    names = names or src_names or list(GENERATOR_NAMES)
    model = TinyYolo(len(names))
    for block in load_start(model, path, names):
        bn = model.get_submodule(block + ".1")
        bn.running_var.fill_(1.0 - bn.eps)
    return model.eval(), names


def multiple_of_32(text):
    v = int(text)
    if v < 64 or v % 32:
        raise argparse.ArgumentTypeError(f"{text} is not a multiple of 32 of at least 64")
    return v


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", nargs="+", default=[],
                    help="labelled folders (images and YOLO labels; names in classes.txt, "
                         "obj.names or data.yaml) and scene generator folders")
    ap.add_argument("--out", required=True, help="ONNX file to write")
    ap.add_argument("--names", default="",
                    help="output classes in order, comma-separated (default: the first "
                         "folder's order, then new names of later folders)")
    ap.add_argument("--imgsz", type=multiple_of_32, default=320,
                    help="model input side, a multiple of 32 (320: 2,100 predictions, "
                         "640: 8,400)")
    ap.add_argument("--crop", type=int, default=0,
                    help="rows of each training band (default 0.6 x imgsz)")
    ap.add_argument("--crop-w", type=int, default=0,
                    help="columns of each training band (default 0.8 x imgsz)")
    ap.add_argument("--minutes", type=float, default=0, help="time budget; 0: no limit")
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--checkpoint", default="",
                    help="checkpoint saved every 250 steps and at the end (the best weights)")
    ap.add_argument("--log-every", type=int, default=50,
                    help="steps per loss line, each the mean of its steps")
    ap.add_argument("--val-fraction", type=float, default=0.1,
                    help="frames held out to validate on after each epoch (0: none, the last "
                         "weights are exported)")
    ap.add_argument("--val-conf", type=float, default=0.3,
                    help="score from which a detection counts for the recall (the service's "
                         "CONF)")
    ap.add_argument("--patience", type=int, default=10,
                    help="epochs without a better validation before training stops (0: never)")
    ap.add_argument("--score-power", type=float, default=1.0,
                    help="class score target = IoU ** power")
    ap.add_argument("--init", default="",
                    help="start from this checkpoint (.pt) or exported model (.onnx)")
    ap.add_argument("--resume", default="",
                    help="export this checkpoint (.pt) or exported model (.onnx) without training")
    ap.add_argument("--layout", choices=("single", "split"), default="single",
                    help="single: one [1,4+C,N] output (float on the board); split: the NPU "
                         "vendor's nine outputs, three per stride (for an 8-bit board model)")
    args = ap.parse_args()
    fixed = [n.strip() for n in args.names.split(",") if n.strip()] if args.names else None
    if args.log_every < 1:
        ap.error("--log-every must be at least 1")
    if not 0 <= args.val_fraction < 1:
        ap.error("--val-fraction must be at least 0 and below 1")
    for name, v in (("--crop", args.crop), ("--crop-w", args.crop_w)):
        if v and (v % 32 or v > args.imgsz):
            ap.error(f"{name} {v} must be a multiple of 32 no larger than --imgsz")
    # 192 x 256 at 320, the bands the bundled model learnt on, in proportion at other sizes.
    args.crop = args.crop or min(args.imgsz, max(64, round(args.imgsz * 0.6 / 32) * 32))
    args.crop_w = args.crop_w or min(args.imgsz, max(64, round(args.imgsz * 0.8 / 32) * 32))
    try:
        import onnx  # noqa: F401  (needed at the end; better to know before training)
    except ImportError:
        sys.exit("python3-onnx is needed to export the model")
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    try:
        if args.resume.lower().endswith(".onnx"):
            model, names = model_from_onnx(args.resume, fixed)
        elif args.resume:
            sd, ck_names = checkpoint_weights(args.resume)
            if fixed:
                names = fixed
            elif ck_names:
                names = list(ck_names)
            elif args.data:
                names = output_names(args.data, args.imgsz, None)[0]
            else:
                names = list(GENERATOR_NAMES)
            count = sd["cls.0.weight"].shape[0]
            if count != len(names):
                raise DataError(f"{args.resume} has {count} classes, but the names are {names}")
            model = TinyYolo(len(names))
            model.load_state_dict(sd)
        else:
            if not args.data:
                ap.error("--data is needed to train")
            imgs, gts, names = load(args.data, args.imgsz, fixed)
            print(f"{imgs.shape[0]} frames, {sum(len(g) for g in gts)} boxes, "
                  f"bands {args.crop}x{args.crop_w}", flush=True)
            model = train(args, imgs, gts, names)
    except DataError as e:
        sys.exit(f"train_yolo: {e}")
    export(model, args.out, args.imgsz, names, args.layout)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains the small chicken / cutting-board detector and exports it as ONNX.

Set-up (not part of the service's build; CI never trains):
    sudo apt-get install -y python3-torch python3-onnx
    cmake --build build --target tallygate_scenegen
    build/tools/scene_gen/tallygate_scenegen images --out /tmp/tgdata/s1 --count 2500 \
        --seed 1 --imgsz 320 --no-png
    (repeat with --seed 2 into /tmp/tgdata/s2 for more frames)
Train and export (Debian's interpreter, which has the torch package):
    /usr/bin/python3 tools/train/train_yolo.py --data /tmp/tgdata/s1 /tmp/tgdata/s2 \
        --out models/tallygate_yolo320.onnx

The exported graph takes a [1,3,320,320] float image (RGB, scaled to 0..1) and returns
[1,6,2100]: per prediction centre x, centre y, width, height in input pixels, then the two
class scores after a sigmoid (0 chicken, 1 cutting board). Predictions are the cells of the
40x40, 20x20 and 10x10 grids (strides 8, 16, 32), in that order, row by row.
"""
import argparse
import math
import os
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

STRIDES = (8, 16, 32)
NUM_CLASSES = 2
# Largest box side (input pixels) each level learns; neighbouring ranges overlap.
LEVEL_RANGE = ((0, 72), (40, 150), (110, 1e9))
IGNORE_VISIBLE = 0.35  # boxes mostly outside the frame are neither object nor background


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
    def __init__(self, width=40):
        super().__init__()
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
        self.cls = nn.ModuleList([nn.Conv2d(width, NUM_CLASSES, 1) for _ in STRIDES])
        for c in self.cls:
            nn.init.constant_(c.bias, -4.0)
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


class Export(nn.Module):
    """The deployable graph: one [1,6,N] tensor, attribute-major, scores after a sigmoid. The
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
            outs.append(torch.cat([b, torch.sigmoid(c)], 1).reshape(1, 4 + NUM_CLASSES, n))
        return torch.cat(outs, 2)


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


def load(dirs, imgsz):
    imgs, labels, base = [], {}, 0
    for d in dirs:
        px = np.fromfile(os.path.join(d, f"train_{imgsz}.u8"), dtype=np.uint8)
        px = px.reshape(-1, imgsz, imgsz, 3)
        lb = np.loadtxt(os.path.join(d, f"train_{imgsz}.txt"), ndmin=2)
        for row in lb:
            labels.setdefault(base + int(row[0]), []).append(row[1:])
        imgs.append(torch.from_numpy(px))
        base += px.shape[0]
    imgs = torch.cat(imgs)
    gts = []
    for i in range(imgs.shape[0]):
        rows = labels.get(i, [])
        gts.append(torch.tensor(np.array(rows), dtype=torch.float32).reshape(-1, 6))
    return imgs, gts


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
    # A band of `crop` rows: the 16:9 camera frame letterboxed to a square fills about 180
    # rows, so the band mostly holds the whole picture plus a little of the grey border.
    if crop < s:
        rows = (img != 114 / 255).any(0).any(1)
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


def train(args):
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    imgs, gts = load(args.data, args.imgsz)
    print(f"{imgs.shape[0]} frames, {sum(len(g) for g in gts)} boxes", flush=True)
    model = TinyYolo()
    if args.init:
        model.load_state_dict(torch.load(args.init))
    model = model.to(memory_format=torch.channels_last)
    nparams = sum(p.numel() for p in model.parameters())
    print(f"{nparams} parameters", flush=True)
    anc, strides, level = anchors(args.crop, args.crop_w)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=5e-4)
    g = torch.Generator().manual_seed(args.seed)
    t0 = time.time()
    model.train()
    budget = args.minutes * 60
    step = 0
    while True:
        # The schedule follows steps or the time budget, whichever runs out first.
        progress = step / args.steps
        if budget > 0:
            progress = max(progress, (time.time() - t0) / budget)
        if progress >= 1:
            break
        lr = args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * progress)))
        if step < 100 and not args.init:
            lr *= (step + 1) / 100
        for pg in opt.param_groups:
            pg["lr"] = lr
        idx = torch.randint(0, imgs.shape[0], (args.batch,), generator=g)
        batch, owners, targets = [], [], []
        for i in idx.tolist():
            img = imgs[i].permute(2, 0, 1).float() / 255
            img, gt = augment(img, gts[i], g, args.crop, args.crop_w)
            batch.append(img)
            owners.append(assign(gt, anc, strides, level))
            targets.append(gt)
        x = torch.stack(batch).contiguous(memory_format=torch.channels_last)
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
        if step % 50 == 0:
            print(f"step {step} loss {loss.item():.4f} cls {cls_loss.item():.4f} "
                  f"box {float(box_loss) / npos:.4f} lr {lr:.5f} {time.time() - t0:.0f}s",
                  flush=True)
        if args.checkpoint and step % 250 == 249:
            torch.save(model.state_dict(), args.checkpoint)
        step += 1
    print(f"trained {step} steps in {time.time() - t0:.0f}s", flush=True)
    return model


def export(model, path, imgsz):
    model = model.to(memory_format=torch.contiguous_format).eval()
    net = Export(model, imgsz).eval()
    dummy = torch.zeros(1, 3, imgsz, imgsz)
    torch.onnx.export(net, dummy, path, opset_version=12, input_names=["images"],
                      output_names=["output"], do_constant_folding=True)
    try:
        import onnx
    except ImportError:
        print("python3-onnx missing: Identity nodes were not checked", flush=True)
        return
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
        onnx.save(m, path)
    print(f"exported {path}: {os.path.getsize(path)} bytes, {len(ids)} Identity nodes removed",
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", nargs="+", required=True, help="directories from scenegen images")
    ap.add_argument("--out", required=True, help="ONNX file to write")
    ap.add_argument("--imgsz", type=int, default=320)
    ap.add_argument("--crop", type=int, default=192, help="rows of each training band")
    ap.add_argument("--crop-w", type=int, default=256, help="columns of each training band")
    ap.add_argument("--minutes", type=float, default=0, help="time budget; 0: no limit")
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--checkpoint", default="", help="state dict saved every 250 steps")
    ap.add_argument("--score-power", type=float, default=1.0,
                    help="class score target = IoU ** power")
    ap.add_argument("--init", default="", help="start from this state dict (fine-tuning)")
    ap.add_argument("--resume", default="", help="export this state dict without training")
    args = ap.parse_args()
    if args.resume:
        model = TinyYolo()
        model.load_state_dict(torch.load(args.resume))
    else:
        model = train(args)
    export(model, args.out, args.imgsz)


if __name__ == "__main__":
    main()

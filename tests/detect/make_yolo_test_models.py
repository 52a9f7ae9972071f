#!/usr/bin/python3
"""Writes small ONNX models shaped like the exports of common YOLO training tools, whose
output is known, for the detector's tests.

    /usr/bin/python3 make_yolo_test_models.py OUT_DIR

Needs Debian's python3-onnx. Each model takes images [1, 3, S, S] and gives one output,
[1, 4 + nc, N] ("attr") or [1, N, 4 + nc] ("pred"), N = (S/8)^2 + (S/16)^2 + (S/32)^2 as
with strides 8, 16 and 32. The input goes through zero-weight strided convolutions and
fixed-shape reshapes, as in a real export: the output does not depend on the pixels, and the
model cannot run at another input size. Onto that zero the model adds a constant holding
three known predictions; every other prediction is all zeros. The C++ test computes the same
three predictions (known_predictions in yolo_models_test.cpp): keep the two in step.

The "split" models have the NPU vendor's split head instead: per stride a box distribution
[1, 64, H, W], class scores [1, nc, H, W] and their clipped sum [1, 1, H, W], with three known
cells and a decoy whose class score is high but whose sum is low (split_cells here and in
split_head_quantized_outputs_test.cpp: keep the two in step).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def known_predictions(imgsz, nc):
    """(index, cx, cy, w, h, class, score) of the three scored predictions."""
    n = (imgsz // 8) ** 2 + (imgsz // 16) ** 2 + (imgsz // 32) ** 2
    preds = []
    for k, index in enumerate((0, n // 2 + 7, n - 1)):
        cls = (0, nc // 2, nc - 1)[k]
        preds.append((index, imgsz * (0.2 + 0.3 * k), imgsz * (0.3 + 0.2 * k),
                      imgsz * (0.05 + 0.05 * k), imgsz * (0.1 + 0.05 * k), cls, 0.9 - 0.15 * k))
    return n, preds


def class_names(nc):
    if nc == 2:
        return ["ayam", "talenan"]
    names = ["class%d" % i for i in range(nc)]
    names[0] = "person"
    names[nc // 2] = "Ayam"  # chosen by name with another letter case
    names[nc - 1] = "chef's knife"  # Python writes this one in double quotes
    return names


def make_model(imgsz, nc, layout, names_text=None, out_dims=None):
    k = 4 + nc
    n, preds = known_predictions(imgsz, nc)
    table = np.zeros((1, k, n), dtype=np.float32)
    for index, cx, cy, w, h, cls, score in preds:
        table[0, 0:4, index] = (cx, cy, w, h)
        table[0, 4:, index] = 0.05  # every other class scores low but not zero
        table[0, 4 + cls, index] = score

    nodes, inits, parts = [], [numpy_helper.from_array(table, "known")], []
    for stride in (8, 16, 32):
        side = imgsz // stride
        inits.append(numpy_helper.from_array(np.zeros((k, 3, 1, 1), np.float32), "w%d" % stride))
        inits.append(numpy_helper.from_array(np.array([1, k, side * side], np.int64),
                                             "shape%d" % stride))
        nodes.append(helper.make_node("Conv", ["images", "w%d" % stride], ["c%d" % stride],
                                      kernel_shape=[1, 1], strides=[stride, stride]))
        nodes.append(helper.make_node("Reshape", ["c%d" % stride, "shape%d" % stride],
                                      ["r%d" % stride]))
        parts.append("r%d" % stride)
    nodes.append(helper.make_node("Concat", parts, ["zero"], axis=2))
    nodes.append(helper.make_node("Add", ["zero", "known"], ["attr"]))
    dims, last = [1, k, n], "attr"
    if layout == "pred":
        nodes.append(helper.make_node("Transpose", ["attr"], ["pred"], perm=[0, 2, 1]))
        dims, last = [1, n, k], "pred"
    if out_dims is not None:
        inits.append(numpy_helper.from_array(np.array(out_dims, np.int64), "out_shape"))
        nodes.append(helper.make_node("Reshape", [last, "out_shape"], ["reshaped"]))
        dims, last = out_dims, "reshaped"
    nodes[-1].output[0] = "output0"  # the usual export's output name

    graph = helper.make_graph(
        nodes, "known_boxes",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, imgsz, imgsz])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, dims)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    props = {"stride": "32", "task": "detect"}
    if names_text is not None:
        props["names"] = names_text
    helper.set_model_props(model, props)
    onnx.checker.check_model(model)
    return model


SPLIT_BINS = 16


def split_cells(nc):
    """(stride, row, col, (left, top, right, bottom) in strides, class, score, sum or None)."""
    return [(8, 10, 12, (2, 3, 4, 1), 0, 0.9, None),
            (16, 5, 15, (3, 2, 3, 5), nc - 1, 0.75, None),
            (32, 7, 2, (1, 1, 6, 2), nc // 2, 0.6, None),
            (8, 30, 30, (2, 2, 2, 2), 0, 0.8, 0.2)]  # the decoy: its sum says background


def make_split_model(imgsz, nc, names_text):
    nodes, inits, outputs = [], [], []
    tensors = {}
    for stride in (8, 16, 32):
        side = imgsz // stride
        box = np.zeros((1, 4 * SPLIT_BINS, side, side), np.float32)  # uniform: 7.5 strides
        cls = np.full((1, nc, side, side), 0.05, np.float32)
        for s, row, col, dists, c, score, total in split_cells(nc):
            if s != stride:
                continue
            for k, d in enumerate(dists):  # one bin per side: exact in 8 bits too
                box[0, k * SPLIT_BINS:(k + 1) * SPLIT_BINS, row, col] = -20.0
                box[0, k * SPLIT_BINS + d, row, col] = 0.0
            cls[0, c, row, col] = score
        sums = np.minimum(cls.sum(1, keepdims=True), 1.0)
        for s, row, col, dists, c, score, total in split_cells(nc):
            if s == stride and total is not None:
                sums[0, 0, row, col] = total
        tensors[stride] = (("box", box), ("cls", cls), ("sum", sums))
    # Nodes made sums first, so that the graph's node order differs from its declared outputs.
    for kind in ("sum", "cls", "box"):
        for stride in (8, 16, 32):
            table = dict(tensors[stride])[kind]
            name = "%s%d" % (kind, stride)
            inits.append(numpy_helper.from_array(table, name + "_known"))
            inits.append(numpy_helper.from_array(
                np.zeros((table.shape[1], 3, 1, 1), np.float32), name + "_w"))
            nodes.append(helper.make_node("Conv", ["images", name + "_w"], [name + "_zero"],
                                          kernel_shape=[1, 1], strides=[stride, stride]))
            nodes.append(helper.make_node("Add", [name + "_zero", name + "_known"], [name]))
    for stride in (8, 16, 32):
        for kind, table in tensors[stride]:
            outputs.append(helper.make_tensor_value_info("%s%d" % (kind, stride),
                                                         TensorProto.FLOAT, list(table.shape)))
    graph = helper.make_graph(
        nodes, "known_split",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, imgsz, imgsz])],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    helper.set_model_props(model, {"stride": "32", "task": "detect", "names": names_text})
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for imgsz in (320, 640):
        for nc in (2, 80):
            named = str(dict(enumerate(class_names(nc))))  # as exporters write it
            for layout in ("attr", "pred"):
                for tag, text in (("named", named), ("plain", None)):
                    onnx.save(make_model(imgsz, nc, layout, text),
                              os.path.join(out, "yolo_%s_%d_%d_%s.onnx" % (layout, imgsz, nc, tag)))
    # Other ways of writing the names: a JSON list and a JSON object.
    onnx.save(make_model(320, 2, "pred", '["ayam", "talenan"]'),
              os.path.join(out, "yolo_pred_320_2_jsonlist.onnx"))
    onnx.save(make_model(320, 2, "attr", '{"0": "ayam", "1": "talenan"}'),
              os.path.join(out, "yolo_attr_320_2_jsonobject.onnx"))
    # Names that cannot be read: the model is taken like one without names.
    onnx.save(make_model(320, 2, "attr", "{0: 'ayam', 1: "),
              os.path.join(out, "yolo_attr_320_2_badnames.onnx"))
    # Names that do not fit the output: three classes named, two scored.
    onnx.save(make_model(320, 2, "attr", "{0: 'ayam', 1: 'talenan', 2: 'hand'}"),
              os.path.join(out, "yolo_attr_320_2_threenames.onnx"))
    # The vendor's split head.
    onnx.save(make_split_model(320, 2, str(dict(enumerate(class_names(2))))),
              os.path.join(out, "yolo_split_320_2_named.onnx"))
    onnx.save(make_split_model(320, 3, "{0: 'ayam', 1: 'talenan', 2: 'hand'}"),
              os.path.join(out, "yolo_split_320_3_named.onnx"))
    # The predictions split into three heads along an extra axis.
    onnx.save(make_model(320, 2, "attr", None, out_dims=[1, 3, 6, 700]),
              os.path.join(out, "yolo_attr_320_2_heads.onnx"))


if __name__ == "__main__":
    main()

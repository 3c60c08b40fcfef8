"""Writes small ONNX models with the cutout model's input and output shapes
(1x3x1024x1024 float in, 1x1x1024x1024 logits out). Run with /usr/bin/python3
(Debian's python3-onnx).

  make_models.py linear OUT W_R W_G W_B BIAS
      logits = W_R*x_R + W_G*x_G + W_B*x_B + BIAS (a 1x1 convolution), a known
      function of the normalised input planes.
  make_models.py convstack OUT CHANNELS LAYERS
      3x3 convolutions with ReLU between them and random weights (fixed seed), a
      stand-in of realistic cost for timing.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 1024


def save(nodes, initializers, out):
    graph = helper.make_graph(
        nodes, "cutout_test",
        [helper.make_tensor_value_info("input_image", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("output_image", TensorProto.FLOAT, [1, 1, SIDE, SIDE])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


def linear(out, wr, wg, wb, bias):
    w = np.array([wr, wg, wb], dtype=np.float32).reshape(1, 3, 1, 1)
    b = np.array([bias], dtype=np.float32)
    save([helper.make_node("Conv", ["input_image", "w", "b"], ["output_image"])],
         [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")], out)


def convstack(out, channels, layers):
    rng = np.random.default_rng(7)
    nodes, inits = [], []
    prev, prev_c = "input_image", 3
    for i in range(layers):
        last = i == layers - 1
        c = 1 if last else channels
        w = (rng.standard_normal((c, prev_c, 3, 3)) / np.sqrt(prev_c * 9)).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"),
                  numpy_helper.from_array(np.zeros(c, np.float32), f"b{i}")]
        conv = "output_image" if last else f"c{i}"
        nodes.append(helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [conv], pads=[1, 1, 1, 1]))
        if not last:
            nodes.append(helper.make_node("Relu", [conv], [f"r{i}"]))
            prev = f"r{i}"
        prev_c = c
    save(nodes, inits, out)


if __name__ == "__main__":
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "linear":
        linear(out, *map(float, sys.argv[3:7]))
    elif kind == "convstack":
        convstack(out, int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("unknown model kind " + kind)

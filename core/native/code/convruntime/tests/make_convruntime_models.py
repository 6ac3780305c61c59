#!/usr/bin/python3
"""Writes the runtime's synthetic test models into OUTDIR.

Run with Debian's python3-onnx: /usr/bin/python3 make_convruntime_models.py OUTDIR

  content_<H>.onnx        "source" [1, 1, L] -> "embed" [1, floor(L / 320), H]:
                          each 320-sample frame times a fixed [320, H] matrix
                          (H = 256, 768)
  content_256_warn.onnx   content_256 whose matrix is also declared a graph
                          input, which ONNX Runtime warns about when it loads
  voice_<H>_<R>.onnx      the six inputs of a voice model -> "audio"
                          [1, 1, F * R / 100]: a sine whose frequency follows
                          "pitchf" (held for each 10 ms frame), amplitude
                          0.1 * (speaker + 1); "rnd" sets only the frame count
                          it must agree with
  noise_<H>_<R>.onnx      same inputs -> "audio": each frame's mean of "rnd"
                          over its 192 channels, held for the frame
Nothing is downloaded; every value comes from the code below.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64
CONTENT_HOP = 320
NOISE_CHANNELS = 192


def save(graph, out):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillmere-convruntime-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, out)


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []

    def const(self, value, dtype=np.int64):
        name = "c%d" % len(self.inits)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, kind, inputs, out=None, **attrs):
        out = out or "t%d" % len(self.nodes)
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def dim(self, tensor, axis):
        """Dimension `axis` of `tensor` as an int64 [1]."""
        return self.op("Slice", [self.op("Shape", [tensor]), self.const([axis]), self.const([axis + 1])])


def content(hidden, out, weights_as_input=False):
    g = Graph()
    length = g.dim("source", 2)
    frames = g.op("Div", [length, g.const([CONTENT_HOP])])
    used = g.op("Mul", [frames, g.const([CONTENT_HOP])])
    sliced = g.op("Slice", ["source", g.const([0]), used, g.const([2])])
    shape = g.op("Concat", [g.const([1]), frames, g.const([CONTENT_HOP])], axis=0)
    rows = g.op("Reshape", [sliced, shape])
    rng = np.random.default_rng(320 + hidden)
    weights = (rng.standard_normal((CONTENT_HOP, hidden)) * 0.05).astype(np.float32)
    w = g.const(weights, np.float32)
    g.op("MatMul", [rows, w], out="embed")
    inputs = [helper.make_tensor_value_info("source", FLOAT, [1, 1, "L"])]
    if weights_as_input:
        inputs.append(helper.make_tensor_value_info(w, FLOAT, [CONTENT_HOP, hidden]))
    graph = helper.make_graph(
        g.nodes, "content_%d" % hidden,
        inputs,
        [helper.make_tensor_value_info("embed", FLOAT, [1, "T", hidden])],
        initializer=g.inits)
    save(graph, out)


def voice_io(hidden):
    inputs = [
        helper.make_tensor_value_info("phone", FLOAT, [1, "F", hidden]),
        helper.make_tensor_value_info("phone_lengths", INT64, [1]),
        helper.make_tensor_value_info("pitch", INT64, [1, "F"]),
        helper.make_tensor_value_info("pitchf", FLOAT, [1, "F"]),
        helper.make_tensor_value_info("ds", INT64, [1]),
        helper.make_tensor_value_info("rnd", FLOAT, [1, NOISE_CHANNELS, "F"]),
    ]
    outputs = [helper.make_tensor_value_info("audio", FLOAT, [1, 1, "N"])]
    return inputs, outputs


def hold_frames(g, per_frame, rate):
    """[1, F] values held for rate / 100 samples each -> [1, 1, F * rate / 100].
    The frame counts of "rnd" and "phone" must agree with `per_frame`."""
    step = rate // 100
    frames_rnd = g.dim("rnd", 2)
    frames_phone = g.dim("phone", 1)
    held = g.op("Expand", [g.op("Unsqueeze", [per_frame, g.const([2])]),
                           g.op("Concat", [g.const([1]), frames_rnd, g.const([step])], axis=0)])
    total = g.op("Mul", [frames_phone, g.const([step])])
    return g.op("Reshape", [held, g.op("Concat", [g.const([1, 1]), total], axis=0)])


def voice(hidden, rate, out):
    g = Graph()
    freq = hold_frames(g, "pitchf", rate)
    cycles = g.op("CumSum", [g.op("Div", [freq, g.const(float(rate), np.float32)]), g.const(2)])
    frac = g.op("Sub", [cycles, g.op("Floor", [cycles])])
    wave = g.op("Sin", [g.op("Mul", [frac, g.const(2.0 * np.pi, np.float32)])])
    speaker = g.op("Cast", ["ds"], to=FLOAT)
    amp = g.op("Mul", [g.op("Add", [speaker, g.const([1.0], np.float32)]), g.const([0.1], np.float32)])
    g.op("Mul", [wave, amp], out="audio")
    inputs, outputs = voice_io(hidden)
    save(helper.make_graph(g.nodes, "voice_%d_%d" % (hidden, rate), inputs, outputs, initializer=g.inits), out)


def noise(hidden, rate, out):
    g = Graph()
    mean = g.op("ReduceMean", ["rnd"], axes=[1], keepdims=0)  # [1, F]
    g.op("Identity", [hold_frames(g, mean, rate)], out="audio")
    inputs, outputs = voice_io(hidden)
    save(helper.make_graph(g.nodes, "noise_%d_%d" % (hidden, rate), inputs, outputs, initializer=g.inits), out)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for hidden in (256, 768):
        content(hidden, os.path.join(outdir, "content_%d.onnx" % hidden))
    content(256, os.path.join(outdir, "content_256_warn.onnx"), weights_as_input=True)
    for hidden, rate in ((256, 40000), (256, 48000), (256, 2000), (768, 40000)):
        voice(hidden, rate, os.path.join(outdir, "voice_%d_%d.onnx" % (hidden, rate)))
    noise(256, 16000, os.path.join(outdir, "noise_256_16000.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

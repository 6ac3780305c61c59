#!/usr/bin/python3
"""Writes the streaming voice converter's synthetic test models into OUTDIR.

Run with Debian's python3-onnx: /usr/bin/python3 tools/make-qrtvc-test-models.py OUTDIR

  vocoder.onnx             acoustic model: inputs contents [1, 256, N],
                           spk_emb [1, 192], f0 [1, 1, 2N], energy [1, 1, 2N],
                           cache [2, 3]; outputs audio [1, 480N] at 24 kHz and
                           cache + 1. The audio is a sine at each 10 ms
                           frame's F0 (phase: a cumulative sum over the
                           chunk, from 0) with the frame's RMS as its RMS,
                           times the mean of spk_emb
  vocoder.json             its sidecar: spk_emb of 192 ones, both scrambling
                           flags 0, param_shapes naming the four pipeline
                           inputs and cache [2, 3]
  vocoder_stateless.onnx   as vocoder without the cache input and output
  vocoder_wide_state.onnx  as vocoder, but its next cache has 7 values
  pitch_short.onnx         the pitch model's inputs and outputs, answering
                           one F0 value fewer than the frames it was given
Nothing is downloaded; every value comes from the code below.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
FLOAT = TensorProto.FLOAT
OUT_RATE = 24000
FRAME_OUT = 240  # 10 ms at 24 kHz
CACHE_SHAPE = [2, 3]


def save(graph, out):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillmere-qrtvc-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, out)


def const(inits, name, value, dtype=np.float32):
    inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
    return name


def vocoder(out, state="counter"):
    inits = []
    const(inits, "per_frame", np.ones((1, FRAME_OUT)))
    const(inits, "flat", [1, -1], np.int64)
    const(inits, "column", [-1, 1], np.int64)
    const(inits, "step", [2.0 * np.pi / OUT_RATE])
    const(inits, "sqrt2", [np.sqrt(2.0)])
    const(inits, "axis1", 1, np.int64)
    nodes = [
        # Per-sample F0 and amplitude: each frame's value repeated 240 times.
        helper.make_node("Reshape", ["f0", "column"], ["f0_col"]),
        helper.make_node("Mul", ["f0_col", "per_frame"], ["f0_grid"]),
        helper.make_node("Reshape", ["f0_grid", "flat"], ["f0_samples"]),
        helper.make_node("Reshape", ["energy", "column"], ["rms_col"]),
        helper.make_node("Mul", ["rms_col", "per_frame"], ["rms_grid"]),
        helper.make_node("Reshape", ["rms_grid", "flat"], ["rms_samples"]),
        helper.make_node("Mul", ["f0_samples", "step"], ["increment"]),
        helper.make_node("CumSum", ["increment", "axis1"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        helper.make_node("Mul", ["rms_samples", "sqrt2"], ["amplitude"]),
        helper.make_node("ReduceMean", ["spk_emb"], ["gain"], keepdims=0),
        helper.make_node("Mul", ["amplitude", "gain"], ["scaled"]),
        helper.make_node("Mul", ["wave", "scaled"], ["audio"]),
    ]
    inputs = [helper.make_tensor_value_info("contents", FLOAT, [1, 256, "N"]),
              helper.make_tensor_value_info("spk_emb", FLOAT, [1, 192]),
              helper.make_tensor_value_info("f0", FLOAT, [1, 1, "F"]),
              helper.make_tensor_value_info("energy", FLOAT, [1, 1, "F"])]
    outputs = [helper.make_tensor_value_info("audio", FLOAT, [1, "S"])]
    if state != "none":
        const(inits, "one", [1.0])
        inputs.append(helper.make_tensor_value_info("cache", FLOAT, CACHE_SHAPE))
        nodes.append(helper.make_node("Add", ["cache", "one"], ["cache_next"]))
        if state == "wide":
            const(inits, "flat_all", [-1], np.int64)
            const(inits, "extra", [0.0])
            nodes += [helper.make_node("Reshape", ["cache_next", "flat_all"], ["cache_flat"]),
                      helper.make_node("Concat", ["cache_flat", "extra"], ["cache_wide"], axis=0)]
            outputs.append(helper.make_tensor_value_info("cache_wide", FLOAT, [7]))
        else:
            outputs.append(helper.make_tensor_value_info("cache_next", FLOAT, CACHE_SHAPE))
    save(helper.make_graph(nodes, "vocoder_" + state, inputs, outputs, initializer=inits), out)


def sidecar(out):
    doc = {
        "spk_emb": [1.0] * 192,
        "vcmodel_encryption": 0,
        "pitchmodel_encryption": 0,
        "param_shapes": {"contents": [1, 256, 4], "spk_emb": [1, 192], "f0": [1, 1, 8],
                         "energy": [1, 1, 8], "cache": CACHE_SHAPE},
    }
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=1)
    os.replace(tmp, out)


def pitch_short(out):
    """f0[t] = 100 Hz for every frame but the last; states pass through."""
    inits = []
    const(inits, "axis2", [2], np.int64)
    const(inits, "axis1", [1], np.int64)
    const(inits, "start", [0], np.int64)
    const(inits, "stop", [-1], np.int64)
    const(inits, "zero", [0.0])
    const(inits, "hundred", [100.0])
    nodes = [helper.make_node("ReduceSum", ["features", "axis2"], ["sums"], keepdims=0),
             helper.make_node("Mul", ["sums", "zero"], ["zeros"]),
             helper.make_node("Add", ["zeros", "hundred"], ["all"]),
             helper.make_node("Slice", ["all", "start", "stop", "axis1"], ["f0"]),
             helper.make_node("Identity", ["state_a"], ["state_a_out"]),
             helper.make_node("Identity", ["state_b"], ["state_b_out"])]
    inputs = [helper.make_tensor_value_info("features", FLOAT, [1, "T", 90]),
              helper.make_tensor_value_info("state_a", FLOAT, [1, 128, 6]),
              helper.make_tensor_value_info("state_b", FLOAT, [1, 1, 128])]
    outputs = [helper.make_tensor_value_info("f0", FLOAT, [1, "U"]),
               helper.make_tensor_value_info("state_a_out", FLOAT, [1, 128, 6]),
               helper.make_tensor_value_info("state_b_out", FLOAT, [1, 1, 128])]
    save(helper.make_graph(nodes, "pitch_short", inputs, outputs, initializer=inits), out)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    vocoder(os.path.join(out, "vocoder.onnx"))
    sidecar(os.path.join(out, "vocoder.json"))
    vocoder(os.path.join(out, "vocoder_stateless.onnx"), "none")
    vocoder(os.path.join(out, "vocoder_wide_state.onnx"), "wide")
    pitch_short(os.path.join(out, "pitch_short.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

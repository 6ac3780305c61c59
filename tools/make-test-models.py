#!/usr/bin/python3
"""Writes the synthetic ONNX models the build and the tests use.

Run with Debian's python3-onnx: /usr/bin/python3 tools/make-test-models.py KIND OUT
Kinds:
  mul2         y = 2 * x, x and y float [N]
  pitch-probe  same inputs and outputs as pitch; echoes what it was given so
               that tests can check the features and the states
Nothing is downloaded; every value comes from the code below.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def save(graph, out):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillmere-make-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, out)


def mul2(out):
    two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), "two")
    node = helper.make_node("Mul", ["x", "two"], ["y"])
    graph = helper.make_graph(
        [node], "mul2",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N"])],
        initializer=[two])
    save(graph, out)


def pitch_io():
    inputs = [
        helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "T", 90]),
        helper.make_tensor_value_info("state_a", TensorProto.FLOAT, [1, 128, 6]),
        helper.make_tensor_value_info("state_b", TensorProto.FLOAT, [1, 1, 128]),
    ]
    outputs = [
        helper.make_tensor_value_info("f0", TensorProto.FLOAT, [1, "T"]),
        helper.make_tensor_value_info("state_a_out", TensorProto.FLOAT, [1, 128, 6]),
        helper.make_tensor_value_info("state_b_out", TensorProto.FLOAT, [1, 1, 128]),
    ]
    return inputs, outputs


def pitch_probe(out):
    """f0[t] = sum over the 90 features of frame t; states come back plus one."""
    inputs, outputs = pitch_io()
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    axes = numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")
    nodes = [
        helper.make_node("ReduceSum", ["features", "axis2"], ["f0"], keepdims=0),
        helper.make_node("Add", ["state_a", "one"], ["state_a_out"]),
        helper.make_node("Add", ["state_b", "one"], ["state_b_out"]),
    ]
    save(helper.make_graph(nodes, "pitch_probe", inputs, outputs, initializer=[one, axes]), out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["mul2", "pitch-probe"])
    parser.add_argument("out")
    args = parser.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if args.kind == "mul2":
        mul2(args.out)
    else:
        pitch_probe(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

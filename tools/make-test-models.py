#!/usr/bin/python3
"""Writes the synthetic ONNX models the build and the tests use.

Run with Debian's python3-onnx: /usr/bin/python3 tools/make-test-models.py KIND OUT
Kinds:
  mul2         y = 2 * x, x and y float [N]
  pitch        model_v5.onnx, the streaming pitch estimator (pitch_model below)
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


# ---- the streaming pitch estimator (model_v5.onnx) ----
#
# Inputs per 10 ms frame: log magnitudes of the lowest 30 bins of a 320-point
# spectrum at 16 kHz (50 Hz apart), and the unit phasors of each bin's phase
# advance over one 160-sample hop. No trained weights: plain signal
# processing written as an ONNX graph.
#  1. Instantaneous frequency of bin k from its phase advance: a hop of 160
#     samples turns bin k's centre by pi*k, so the deviation d in (-pi, pi]
#     gives f_k = 50 * (k + d / pi).
#  2. Normalised difference over candidate periods tau (F0 50..1050 Hz, 48
#     per octave): the bins as sinusoids of frequency f_k and weight w_k give
#     the difference function d(tau) = sum_k w_k (1 - cos(2 pi f_k tau)) and
#     its mean over (0, tau], sum_k w_k (1 - sinc(2 pi f_k tau)); their ratio
#     d'(tau) is near 0 at the period and all its multiples, near 1 or above
#     elsewhere. w_k is the bin's power, a tenth of it off the spectrum's
#     local peaks (bins between two partials report a frequency between them).
#  3. Octave decision: the shortest period whose d' falls below an absolute
#     threshold, at the bottom of that dip, so that a period's multiples
#     (sub-harmonics, octave-low errors) never win over the period itself;
#     the deepest dip when none reaches the threshold.
#  4. Refinement: the power-weighted mean of f_k / h over bins that sit within
#     0.15 harmonic of the multiples of the chosen F0.
#  5. Voicing gate: d' at the chosen period below 0.08, at least 70 % of the
#     power (bins 2..29) on those harmonics, a power above 1 (about -44 dBFS
#     for a tone) and phase advances present for most of the power (not so in
#     the stream's first frame). Unvoiced frames give 0.
#  6. A three-frame median over the stream (the last two raw values travel in
#     state B) removes single-frame errors; it delays the output one frame.
# State A is carried through unchanged.
PITCH_BINS = 30
PITCH_BIN_HZ = 50.0
PITCH_STEPS_PER_OCTAVE = 48
PITCH_MIN_HZ = 50.0
PITCH_MAX_HZ = 1050.0
# Candidate F0 from the highest down, so that the period grows along the axis.
PITCH_CANDIDATES = PITCH_MIN_HZ * 2.0 ** (
    np.arange(int(np.log2(PITCH_MAX_HZ / PITCH_MIN_HZ) * PITCH_STEPS_PER_OCTAVE), -1, -1) / PITCH_STEPS_PER_OCTAVE)
PITCH_OFF_PEAK = 0.1
PITCH_DIP_THRESHOLD = 0.2
PITCH_APERIODICITY = 0.08
PITCH_MAX_HARMONIC = 12
PITCH_TOLERANCE = 0.15
PITCH_HARMONIC_SHARE = 0.7
PITCH_MIN_POWER = 1.0


class _Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.n = 0

    def const(self, value, dtype=np.float32):
        name = "c%d" % len(self.inits)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, kind, inputs, out=None, **attrs):
        self.n += 1
        out = out or "t%d" % self.n
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out


def pitch_model(out):
    g = _Graph()
    i64 = np.int64
    ax2 = g.const([2], i64)

    def part(start):
        return g.op("Slice", ["features", g.const([start], i64), g.const([start + PITCH_BINS], i64), ax2])

    logm, re, im = part(0), part(30), part(60)
    k = np.arange(PITCH_BINS)
    sign = g.const(np.where(k % 2 == 0, 1.0, -1.0))
    # 1. instantaneous frequencies
    re_k = g.op("Mul", [re, sign])
    im_k = g.op("Mul", [im, sign])
    den = g.op("Add", [re_k, g.const(1.0 + 1e-6)])
    dev = g.op("Mul", [g.op("Atan", [g.op("Div", [im_k, den])]), g.const(2.0 / np.pi)])
    freq = g.op("Mul", [g.op("Add", [dev, g.const(k.astype(np.float32))]), g.const(PITCH_BIN_HZ)])
    low_cut = np.ones(PITCH_BINS, np.float32)
    low_cut[:2] = 0.0  # below 75 Hz: DC and hum
    mag = g.op("Exp", [logm])
    power = g.op("Mul", [g.op("Mul", [mag, mag]), g.const(low_cut)])
    # 2. normalised difference over the periods: [1, T, 28, J] -> [1, T, J]
    zero_col = g.op("Mul", [g.op("Slice", [power, g.const([0], i64), g.const([1], i64), ax2]), g.const(0.0)])
    below = g.op("Concat", [zero_col, g.op("Slice", [power, g.const([0], i64), g.const([-1], i64), ax2])], axis=2)
    above = g.op("Concat", [g.op("Slice", [power, g.const([1], i64), g.const([PITCH_BINS], i64), ax2]), zero_col], axis=2)
    peak = g.op("And", [g.op("GreaterOrEqual", [power, below]), g.op("GreaterOrEqual", [power, above])])
    weight = g.op("Mul", [power, g.op("Where", [peak, g.const(1.0), g.const(PITCH_OFF_PEAK)])])
    ax3 = g.const([3], i64)
    periods = (1.0 / PITCH_CANDIDATES).astype(np.float32)
    used = [g.const([2], i64), g.const([PITCH_BINS], i64), ax2]  # the bins with weight
    angle = g.op("Mul", [g.op("Unsqueeze", [g.op("Slice", [freq] + used), ax3]), g.const(2 * np.pi * periods)])
    w4 = g.op("Unsqueeze", [g.op("Slice", [weight] + used), ax3])
    r = g.op("ReduceSum", [g.op("Mul", [w4, g.op("Cos", [angle])]), ax2], keepdims=0)
    sinc = g.op("Div", [g.op("Sin", [angle]), g.op("Max", [angle, g.const(1e-6)])])
    s = g.op("ReduceSum", [g.op("Mul", [w4, sinc]), ax2], keepdims=0)
    r0 = g.op("ReduceSum", [weight, ax2], keepdims=1)  # [1, T, 1]
    diff = g.op("Sub", [r0, r])
    mean = g.op("Add", [g.op("Sub", [r0, s]), g.const(1e-12)])
    dprime = g.op("Div", [diff, mean])  # [1, T, J]
    # 3. octave decision: the bottom of the first dip below the threshold
    jcount = len(PITCH_CANDIDATES)
    under = g.op("Less", [dprime, g.const(PITCH_DIP_THRESHOLD)])
    under_f = g.op("Cast", [under], to=TensorProto.FLOAT)
    first = g.op("ArgMax", [under_f], axis=2, keepdims=1)  # the first True
    any_under = g.op("Greater", [g.op("ReduceMax", [under_f], axes=[2], keepdims=1), g.const(0.5)])
    index = g.const(np.arange(jcount), i64)
    after = g.op("GreaterOrEqual", [index, first])
    left_dip = g.op("Cast", [g.op("And", [after, g.op("Not", [under])])], to=TensorProto.FLOAT)
    in_dip = g.op("And", [after, g.op("Equal", [g.op("CumSum", [left_dip, g.const(2, i64)]), g.const(0.0)])])
    big = g.const(1e30)
    dip_best = g.op("ArgMin", [g.op("Where", [in_dip, dprime, big])], axis=2, keepdims=1)
    deepest = g.op("ArgMin", [dprime], axis=2, keepdims=1)
    best = g.op("Where", [any_under, dip_best, deepest])  # [1, T, 1]
    cand = g.op("Gather", [g.const(PITCH_CANDIDATES.astype(np.float32)), best], axis=0)  # [1, T, 1]
    aperiodicity = g.op("Squeeze", [g.op("GatherElements", [dprime, best], axis=2), ax2])  # [1, T]
    # 4. refinement
    r2 = g.op("Div", [freq, cand])
    h2 = g.op("Round", [r2])
    near = g.op("Less", [g.op("Abs", [g.op("Sub", [r2, h2])]), g.const(PITCH_TOLERANCE)])
    h2_ok = g.op("And", [g.op("GreaterOrEqual", [h2, g.const(1.0)]),
                         g.op("LessOrEqual", [h2, g.const(float(PITCH_MAX_HARMONIC))])])
    on_harm = g.op("Cast", [g.op("And", [near, h2_ok])], to=TensorProto.FLOAT)
    wsel = g.op("Mul", [power, on_harm])
    per_bin = g.op("Div", [freq, g.op("Max", [h2, g.const(1.0)])])
    num = g.op("ReduceSum", [g.op("Mul", [wsel, per_bin]), ax2], keepdims=0)
    hpow = g.op("ReduceSum", [wsel, ax2], keepdims=0)
    f0raw = g.op("Div", [num, g.op("Add", [hpow, g.const(1e-12)])])
    # 5. voicing gate
    total = g.op("ReduceSum", [power, ax2], keepdims=0)
    share = g.op("Div", [hpow, g.op("Add", [total, g.const(1e-12)])])
    phasor = g.op("Add", [g.op("Mul", [re, re]), g.op("Mul", [im, im])])
    # Power-weighted presence of the phasors: 0 for the stream's first frame.
    presence = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [phasor, power]), ax2], keepdims=0),
                            g.op("Add", [total, g.const(1e-12)])])
    voiced = g.op("And", [g.op("And", [g.op("Greater", [share, g.const(PITCH_HARMONIC_SHARE)]),
                                       g.op("Greater", [total, g.const(PITCH_MIN_POWER)])]),
                          g.op("And", [g.op("Greater", [presence, g.const(0.5)]),
                                       g.op("Less", [aperiodicity, g.const(PITCH_APERIODICITY)])])])
    raw = g.op("Where", [voiced, f0raw, g.const(0.0)])  # [1, T]
    # 6. three-frame median with the last two raw values from state B
    ax1 = g.const([1], i64)
    prev = g.op("Reshape", [g.op("Slice", ["state_b", g.const([0], i64), g.const([2], i64), ax2]),
                            g.const([1, 2], i64)])
    seq = g.op("Concat", [prev, raw], axis=1)  # [1, T + 2]
    big = np.iinfo(np.int64).max
    a = g.op("Slice", [seq, g.const([0], i64), g.const([-2], i64), ax1])
    b = g.op("Slice", [seq, g.const([1], i64), g.const([-1], i64), ax1])
    c = g.op("Slice", [seq, g.const([2], i64), g.const([big], i64), ax1])
    hi = g.op("Max", [a, b, c])
    lo = g.op("Min", [a, b, c])
    g.op("Sub", [g.op("Sub", [g.op("Sum", [a, b, c]), hi]), lo], out="f0")
    last = g.op("Reshape", [g.op("Slice", [seq, g.const([-2], i64), g.const([big], i64), ax1]),
                            g.const([1, 1, 2], i64)])
    rest = g.op("Slice", ["state_b", g.const([2], i64), g.const([128], i64), ax2])
    g.op("Concat", [last, rest], out="state_b_out", axis=2)
    g.op("Identity", ["state_a"], out="state_a_out")

    inputs, outputs = pitch_io()
    save(helper.make_graph(g.nodes, "streaming_pitch", inputs, outputs, initializer=g.inits), out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["mul2", "pitch", "pitch-probe"])
    parser.add_argument("out")
    args = parser.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if args.kind == "mul2":
        mul2(args.out)
    elif args.kind == "pitch":
        pitch_model(args.out)
    else:
        pitch_probe(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

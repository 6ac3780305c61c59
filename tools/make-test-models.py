#!/usr/bin/python3
"""Writes the synthetic ONNX models the build and the tests use.

Run with Debian's python3-onnx: /usr/bin/python3 tools/make-test-models.py KIND OUT
Kinds:
  mul2         y = 2 * x, x and y float [N]
  pitch        model_v5.onnx, the streaming pitch estimator (pitch_model below)
  pitch-probe  same inputs and outputs as pitch; echoes what it was given so
               that tests can check the features and the states
  frontend     OUT is a folder; the front end's models and reference data:
    content.onnx              features [1, 256, T] = W @ mel, W fixed (see
                              content_map); each cache output = cache input + 1
    content_big_context.onnx  as content, mel context output of 801 values
    content_small_state.onnx  as content, second state output of 30,719 values
    content_three_outputs.onnx  as content without the second state output
    gtcrn_identity.onnx       "enh" = "mix", each cache output = cache input + 1;
                              inputs and outputs declared out of the usual order
    gtcrn_short_enh.onnx      as gtcrn_identity, "enh" of 257 values
    gtcrn_silent.onnx         as gtcrn_identity, but "enh" = 0 * "mix" (a
                              denoiser that removes everything)
    gtcrn_probe.onnx          as gtcrn_identity, but "inter_cache_out" holds the
                              514 values of "mix" followed by zeros
    mel_bank_640_80.f32       Slaney mel filter bank (16 kHz, n_fft 640, 80
                              bands, 0..8000 Hz), float32 row-major [80, 321],
                              computed in float64 from the textbook formulas
  qrtvc        OUT is a folder; the streaming voice converter's models:
    vocoder.onnx              acoustic model: inputs contents [1, 256, N],
                              spk_emb [1, 192], f0 [1, 1, 2N], energy [1, 1, 2N],
                              cache [2, 3]; outputs audio [1, 480N] at 24 kHz and
                              cache + 1. The audio is a sine at each 10 ms
                              frame's F0 (phase: a cumulative sum over the
                              chunk, from 0) with the frame's RMS as its RMS,
                              times the mean of spk_emb
    vocoder.json              its sidecar: spk_emb of 192 ones, both scrambling
                              flags 0, param_shapes naming the four pipeline
                              inputs and cache [2, 3]
    vocoder_stateless.onnx    as vocoder without the cache input and output
    vocoder_wide_state.onnx   as vocoder, but its next cache has 7 values
    pitch_short.onnx          the pitch model's inputs and outputs, answering
                              one F0 value fewer than the frames it was given
  convruntime  OUT is a folder; the inference runtime's models:
    content_<H>.onnx          "source" [1, 1, L] -> "embed" [1, floor(L / 320), H]:
                              each 320-sample frame times a fixed [320, H] matrix
                              (H = 256, 768)
    content_256_warn.onnx     content_256 whose matrix is also declared a graph
                              input, which ONNX Runtime warns about when it loads
    voice_<H>_<R>.onnx        the six inputs of a voice model -> "audio"
                              [1, 1, F * R / 100]: a sine whose frequency follows
                              "pitchf" (held for each 10 ms frame), amplitude
                              0.1 * (speaker + 1); "rnd" sets only the frame count
                              it must agree with
    noise_<H>_<R>.onnx        same inputs -> "audio": each frame's mean of "rnd"
                              over its 192 channels, held for the frame
Nothing is downloaded; every value comes from the code below.
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


def save(graph, out):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillmere-make-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, out)


def const(inits, name, value, dtype=np.float32):
    """Appends an initializer called `name` to `inits`; returns the name."""
    inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
    return name


def mul2(out):
    two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), "two")
    node = helper.make_node("Mul", ["x", "two"], ["y"])
    graph = helper.make_graph(
        [node], "mul2",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N"])],
        initializer=[two])
    save(graph, out)


def pitch_io(f0_frames="T"):
    inputs = [
        helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "T", 90]),
        helper.make_tensor_value_info("state_a", TensorProto.FLOAT, [1, 128, 6]),
        helper.make_tensor_value_info("state_b", TensorProto.FLOAT, [1, 1, 128]),
    ]
    outputs = [
        helper.make_tensor_value_info("f0", TensorProto.FLOAT, [1, f0_frames]),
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
        return const(self.inits, "c%d" % len(self.inits), value, dtype)

    def op(self, kind, inputs, out=None, **attrs):
        self.n += 1
        out = out or "t%d" % self.n
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def dim(self, tensor, axis):
        """Dimension `axis` of `tensor` as an int64 [1]."""
        i64 = np.int64
        return self.op("Slice", [self.op("Shape", [tensor]), self.const([axis], i64), self.const([axis + 1], i64)])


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


# ---- the front end of the voice converter ----

def content_map():
    """256 x 80: rows 0..79 the identity, rows 80..159 minus the identity,
    rows 160..255 a fixed mix of the bands."""
    w = np.zeros((256, 80), dtype=np.float32)
    w[0:80, :] = np.eye(80, dtype=np.float32)
    w[80:160, :] = -np.eye(80, dtype=np.float32)
    j = np.arange(160, 256)[:, None]
    m = np.arange(80)[None, :]
    w[160:256, :] = (((j * 7 + m * 3) % 11) - 5).astype(np.float32) / 10.0
    return w


def plus_one(name_in, name_out, one):
    return helper.make_node("Add", [name_in, one], [name_out])


def content(out, variant="ok"):
    inits = [numpy_helper.from_array(content_map(), "W"),
             numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")]
    nodes = [helper.make_node("MatMul", ["W", "mel"], ["features"]),
             plus_one("mel_ctx", "mel_ctx_next", "one"),
             plus_one("state1", "state1_next", "one"),
             plus_one("state2", "state2_next", "one")]
    ctx_shape, s2_shape = [1, 80, 10], [12, 256, 10]
    ctx_out, s2_out = "mel_ctx_next", "state2_next"
    if variant == "big_context":
        # 801 values: the 800 of the cache and one more.
        inits.append(numpy_helper.from_array(np.array([-1, 800], dtype=np.int64), "flat800"))
        inits.append(numpy_helper.from_array(np.zeros((1, 1), dtype=np.float32), "extra"))
        nodes += [helper.make_node("Reshape", ["mel_ctx_next", "flat800"], ["ctx_flat"]),
                  helper.make_node("Concat", ["ctx_flat", "extra"], ["ctx_big"], axis=1)]
        ctx_shape, ctx_out = [1, 801], "ctx_big"
    if variant == "small_state":
        inits += [numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
                  numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
                  numpy_helper.from_array(np.array([30719], dtype=np.int64), "end")]
        nodes += [helper.make_node("Reshape", ["state2_next", "flat"], ["s2_flat"]),
                  helper.make_node("Slice", ["s2_flat", "start", "end"], ["s2_small"])]
        s2_shape, s2_out = [30719], "s2_small"
    inputs = [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 80, "T"]),
              helper.make_tensor_value_info("mel_ctx", TensorProto.FLOAT, [1, 80, 10]),
              helper.make_tensor_value_info("state1", TensorProto.FLOAT, [3, 1, 256]),
              helper.make_tensor_value_info("state2", TensorProto.FLOAT, [12, 256, 10])]
    outputs = [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 256, "T"]),
               helper.make_tensor_value_info(ctx_out, TensorProto.FLOAT, ctx_shape),
               helper.make_tensor_value_info("state1_next", TensorProto.FLOAT, [3, 1, 256])]
    if variant != "three_outputs":
        outputs.append(helper.make_tensor_value_info(s2_out, TensorProto.FLOAT, s2_shape))
    else:
        nodes = [n for n in nodes if n.output[0] != "state2_next"]
    save(helper.make_graph(nodes, "content_" + variant, inputs, outputs, initializer=inits), out)


GTCRN_CACHES = [("conv_cache", [2, 1, 16, 16, 33]), ("tra_cache", [2, 3, 1, 1, 16]),
                ("inter_cache", [2, 1, 33, 16])]


def gtcrn(out, variant="identity"):
    inits = [numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")]
    nodes = [plus_one(name, name + "_out", "one") for name, _ in GTCRN_CACHES]
    enh_shape = [1, 257, 1, 2]
    if variant in ("identity", "probe"):
        nodes.append(helper.make_node("Identity", ["mix"], ["enh"]))
    if variant == "silent":
        inits.append(numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero"))
        nodes.append(helper.make_node("Mul", ["mix", "zero"], ["enh"]))
    if variant == "probe":
        # "inter_cache_out" = the 514 values of "mix", then zeros.
        nodes = [n for n in nodes if n.output[0] != "inter_cache_out"]
        inits += [numpy_helper.from_array(np.array([514], dtype=np.int64), "flat"),
                  numpy_helper.from_array(np.array([0, 1056 - 514], dtype=np.int64), "pads"),
                  numpy_helper.from_array(np.array([2, 1, 33, 16], dtype=np.int64), "inter_shape")]
        nodes += [helper.make_node("Reshape", ["mix", "flat"], ["mix_flat"]),
                  helper.make_node("Pad", ["mix_flat", "pads"], ["mix_padded"]),
                  helper.make_node("Reshape", ["mix_padded", "inter_shape"], ["inter_cache_out"])]
    elif variant not in ("identity", "silent"):
        inits += [numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
                  numpy_helper.from_array(np.array([1], dtype=np.int64), "end"),
                  numpy_helper.from_array(np.array([3], dtype=np.int64), "axis")]
        nodes.append(helper.make_node("Slice", ["mix", "start", "end", "axis"], ["enh"]))
        enh_shape = [1, 257, 1, 1]
    shapes = dict(GTCRN_CACHES)
    # Declared out of the usual order: the denoiser binds by name.
    inputs = [helper.make_tensor_value_info("conv_cache", TensorProto.FLOAT, shapes["conv_cache"]),
              helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 257, 1, 2]),
              helper.make_tensor_value_info("inter_cache", TensorProto.FLOAT, shapes["inter_cache"]),
              helper.make_tensor_value_info("tra_cache", TensorProto.FLOAT, shapes["tra_cache"])]
    outputs = [helper.make_tensor_value_info("tra_cache_out", TensorProto.FLOAT, shapes["tra_cache"]),
               helper.make_tensor_value_info("enh", TensorProto.FLOAT, enh_shape),
               helper.make_tensor_value_info("conv_cache_out", TensorProto.FLOAT, shapes["conv_cache"]),
               helper.make_tensor_value_info("inter_cache_out", TensorProto.FLOAT, shapes["inter_cache"])]
    save(helper.make_graph(nodes, "gtcrn_" + variant, inputs, outputs, initializer=inits), out)


def mel_bank(sr, n_fft, n_mels, fmin, fmax):
    """Slaney-scale triangles with Slaney area normalisation, float64."""
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0

    def hz_to_mel(hz):
        hz = np.asarray(hz, dtype=np.float64)
        mel = hz / f_sp
        return np.where(hz >= min_log_hz, min_log_mel + np.log(np.maximum(hz, 1e-12) / min_log_hz) / logstep, mel)

    def mel_to_hz(mel):
        mel = np.asarray(mel, dtype=np.float64)
        return np.where(mel > min_log_mel, min_log_hz * np.exp((mel - min_log_mel) * logstep), f_sp * mel)

    freqs = np.arange(n_fft // 2 + 1, dtype=np.float64) * sr / n_fft
    edges = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    widths = np.diff(edges)
    ramps = edges[:, None] - freqs[None, :]
    lower = -ramps[:-2] / widths[:-1, None]
    upper = ramps[2:] / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (edges[2:n_mels + 2] - edges[:n_mels]))[:, None]
    return weights


def frontend(outdir):
    os.makedirs(outdir, exist_ok=True)
    content(os.path.join(outdir, "content.onnx"))
    content(os.path.join(outdir, "content_big_context.onnx"), "big_context")
    content(os.path.join(outdir, "content_small_state.onnx"), "small_state")
    content(os.path.join(outdir, "content_three_outputs.onnx"), "three_outputs")
    gtcrn(os.path.join(outdir, "gtcrn_identity.onnx"))
    gtcrn(os.path.join(outdir, "gtcrn_short_enh.onnx"), "short_enh")
    gtcrn(os.path.join(outdir, "gtcrn_probe.onnx"), "probe")
    gtcrn(os.path.join(outdir, "gtcrn_silent.onnx"), "silent")
    bank = mel_bank(16000, 640, 80, 0, 8000).astype("<f4")
    tmp = os.path.join(outdir, "mel_bank_640_80.f32.tmp")
    bank.tofile(tmp)
    os.replace(tmp, os.path.join(outdir, "mel_bank_640_80.f32"))


# ---- the streaming voice converter ----

QRTVC_OUT_RATE = 24000
QRTVC_FRAME_OUT = 240  # 10 ms at 24 kHz
QRTVC_CACHE_SHAPE = [2, 3]


def vocoder(out, state="counter"):
    inits = []
    const(inits, "per_frame", np.ones((1, QRTVC_FRAME_OUT)))
    const(inits, "flat", [1, -1], np.int64)
    const(inits, "column", [-1, 1], np.int64)
    const(inits, "step", [2.0 * np.pi / QRTVC_OUT_RATE])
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
        inputs.append(helper.make_tensor_value_info("cache", FLOAT, QRTVC_CACHE_SHAPE))
        nodes.append(helper.make_node("Add", ["cache", "one"], ["cache_next"]))
        if state == "wide":
            const(inits, "flat_all", [-1], np.int64)
            const(inits, "extra", [0.0])
            nodes += [helper.make_node("Reshape", ["cache_next", "flat_all"], ["cache_flat"]),
                      helper.make_node("Concat", ["cache_flat", "extra"], ["cache_wide"], axis=0)]
            outputs.append(helper.make_tensor_value_info("cache_wide", FLOAT, [7]))
        else:
            outputs.append(helper.make_tensor_value_info("cache_next", FLOAT, QRTVC_CACHE_SHAPE))
    save(helper.make_graph(nodes, "vocoder_" + state, inputs, outputs, initializer=inits), out)


def vocoder_sidecar(out):
    doc = {
        "spk_emb": [1.0] * 192,
        "vcmodel_encryption": 0,
        "pitchmodel_encryption": 0,
        "param_shapes": {"contents": [1, 256, 4], "spk_emb": [1, 192], "f0": [1, 1, 8],
                         "energy": [1, 1, 8], "cache": QRTVC_CACHE_SHAPE},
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
    inputs, outputs = pitch_io(f0_frames="U")
    save(helper.make_graph(nodes, "pitch_short", inputs, outputs, initializer=inits), out)


def qrtvc(outdir):
    os.makedirs(outdir, exist_ok=True)
    vocoder(os.path.join(outdir, "vocoder.onnx"))
    vocoder_sidecar(os.path.join(outdir, "vocoder.json"))
    vocoder(os.path.join(outdir, "vocoder_stateless.onnx"), "none")
    vocoder(os.path.join(outdir, "vocoder_wide_state.onnx"), "wide")
    pitch_short(os.path.join(outdir, "pitch_short.onnx"))


# ---- the inference runtime ----

RUNTIME_CONTENT_HOP = 320
RUNTIME_NOISE_CHANNELS = 192


def runtime_content(hidden, out, weights_as_input=False):
    g = _Graph()
    i64 = np.int64
    hop = RUNTIME_CONTENT_HOP
    length = g.dim("source", 2)
    frames = g.op("Div", [length, g.const([hop], i64)])
    used = g.op("Mul", [frames, g.const([hop], i64)])
    sliced = g.op("Slice", ["source", g.const([0], i64), used, g.const([2], i64)])
    shape = g.op("Concat", [g.const([1], i64), frames, g.const([hop], i64)], axis=0)
    rows = g.op("Reshape", [sliced, shape])
    rng = np.random.default_rng(320 + hidden)
    weights = (rng.standard_normal((hop, hidden)) * 0.05).astype(np.float32)
    w = g.const(weights)
    g.op("MatMul", [rows, w], out="embed")
    inputs = [helper.make_tensor_value_info("source", FLOAT, [1, 1, "L"])]
    if weights_as_input:
        inputs.append(helper.make_tensor_value_info(w, FLOAT, [hop, hidden]))
    graph = helper.make_graph(
        g.nodes, "content_%d" % hidden,
        inputs,
        [helper.make_tensor_value_info("embed", FLOAT, [1, "T", hidden])],
        initializer=g.inits)
    save(graph, out)


def runtime_voice_io(hidden):
    inputs = [
        helper.make_tensor_value_info("phone", FLOAT, [1, "F", hidden]),
        helper.make_tensor_value_info("phone_lengths", INT64, [1]),
        helper.make_tensor_value_info("pitch", INT64, [1, "F"]),
        helper.make_tensor_value_info("pitchf", FLOAT, [1, "F"]),
        helper.make_tensor_value_info("ds", INT64, [1]),
        helper.make_tensor_value_info("rnd", FLOAT, [1, RUNTIME_NOISE_CHANNELS, "F"]),
    ]
    outputs = [helper.make_tensor_value_info("audio", FLOAT, [1, 1, "N"])]
    return inputs, outputs


def hold_frames(g, per_frame, rate):
    """[1, F] values held for rate / 100 samples each -> [1, 1, F * rate / 100].
    The frame counts of "rnd" and "phone" must agree with `per_frame`."""
    i64 = np.int64
    step = rate // 100
    frames_rnd = g.dim("rnd", 2)
    frames_phone = g.dim("phone", 1)
    held = g.op("Expand", [g.op("Unsqueeze", [per_frame, g.const([2], i64)]),
                           g.op("Concat", [g.const([1], i64), frames_rnd, g.const([step], i64)], axis=0)])
    total = g.op("Mul", [frames_phone, g.const([step], i64)])
    return g.op("Reshape", [held, g.op("Concat", [g.const([1, 1], i64), total], axis=0)])


def runtime_voice(hidden, rate, out):
    g = _Graph()
    freq = hold_frames(g, "pitchf", rate)
    cycles = g.op("CumSum", [g.op("Div", [freq, g.const(float(rate))]), g.const(2, np.int64)])
    frac = g.op("Sub", [cycles, g.op("Floor", [cycles])])
    wave = g.op("Sin", [g.op("Mul", [frac, g.const(2.0 * np.pi)])])
    speaker = g.op("Cast", ["ds"], to=FLOAT)
    amp = g.op("Mul", [g.op("Add", [speaker, g.const([1.0])]), g.const([0.1])])
    g.op("Mul", [wave, amp], out="audio")
    inputs, outputs = runtime_voice_io(hidden)
    save(helper.make_graph(g.nodes, "voice_%d_%d" % (hidden, rate), inputs, outputs, initializer=g.inits), out)


def runtime_noise(hidden, rate, out):
    g = _Graph()
    mean = g.op("ReduceMean", ["rnd"], axes=[1], keepdims=0)  # [1, F]
    g.op("Identity", [hold_frames(g, mean, rate)], out="audio")
    inputs, outputs = runtime_voice_io(hidden)
    save(helper.make_graph(g.nodes, "noise_%d_%d" % (hidden, rate), inputs, outputs, initializer=g.inits), out)


def convruntime(outdir):
    os.makedirs(outdir, exist_ok=True)
    for hidden in (256, 768):
        runtime_content(hidden, os.path.join(outdir, "content_%d.onnx" % hidden))
    runtime_content(256, os.path.join(outdir, "content_256_warn.onnx"), weights_as_input=True)
    for hidden, rate in ((256, 40000), (256, 48000), (256, 2000), (768, 40000)):
        runtime_voice(hidden, rate, os.path.join(outdir, "voice_%d_%d.onnx" % (hidden, rate)))
    runtime_noise(256, 16000, os.path.join(outdir, "noise_256_16000.onnx"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["mul2", "pitch", "pitch-probe", "frontend", "qrtvc", "convruntime"])
    parser.add_argument("out")
    args = parser.parse_args()
    folders = {"frontend": frontend, "qrtvc": qrtvc, "convruntime": convruntime}
    if args.kind in folders:
        folders[args.kind](args.out)
        return 0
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

#!/usr/bin/python3
"""Writes the front end's synthetic test models and reference data into OUTDIR.

Run with Debian's python3-onnx: /usr/bin/python3 make_frontend_models.py OUTDIR

  content.onnx              features [1, 256, T] = W @ mel, W fixed (see
                            content_map); each cache output = cache input + 1
  content_big_context.onnx  as content, mel context output of 801 values
  content_small_state.onnx  as content, second state output of 30,719 values
  content_three_outputs.onnx  as content without the second state output
  gtcrn_identity.onnx       "enh" = "mix", each cache output = cache input + 1;
                            inputs and outputs declared out of the usual order
  gtcrn_short_enh.onnx      as gtcrn_identity, "enh" of 257 values
  gtcrn_probe.onnx          as gtcrn_identity, but "inter_cache_out" holds the
                            514 values of "mix" followed by zeros
  mel_bank_640_80.f32       Slaney mel filter bank (16 kHz, n_fft 640, 80
                            bands, 0..8000 Hz), float32 row-major [80, 321],
                            computed in float64 from the textbook formulas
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


def save(graph, out):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillmere-frontend-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, out)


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
    inputs = [helper.make_tensor_value_info("mel", FLOAT, [1, 80, "T"]),
              helper.make_tensor_value_info("mel_ctx", FLOAT, [1, 80, 10]),
              helper.make_tensor_value_info("state1", FLOAT, [3, 1, 256]),
              helper.make_tensor_value_info("state2", FLOAT, [12, 256, 10])]
    outputs = [helper.make_tensor_value_info("features", FLOAT, [1, 256, "T"]),
               helper.make_tensor_value_info(ctx_out, FLOAT, ctx_shape),
               helper.make_tensor_value_info("state1_next", FLOAT, [3, 1, 256])]
    if variant != "three_outputs":
        outputs.append(helper.make_tensor_value_info(s2_out, FLOAT, s2_shape))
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
    if variant == "probe":
        # "inter_cache_out" = the 514 values of "mix", then zeros.
        nodes = [n for n in nodes if n.output[0] != "inter_cache_out"]
        inits += [numpy_helper.from_array(np.array([514], dtype=np.int64), "flat"),
                  numpy_helper.from_array(np.array([0, 1056 - 514], dtype=np.int64), "pads"),
                  numpy_helper.from_array(np.array([2, 1, 33, 16], dtype=np.int64), "inter_shape")]
        nodes += [helper.make_node("Reshape", ["mix", "flat"], ["mix_flat"]),
                  helper.make_node("Pad", ["mix_flat", "pads"], ["mix_padded"]),
                  helper.make_node("Reshape", ["mix_padded", "inter_shape"], ["inter_cache_out"])]
    elif variant != "identity":
        inits += [numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
                  numpy_helper.from_array(np.array([1], dtype=np.int64), "end"),
                  numpy_helper.from_array(np.array([3], dtype=np.int64), "axis")]
        nodes.append(helper.make_node("Slice", ["mix", "start", "end", "axis"], ["enh"]))
        enh_shape = [1, 257, 1, 1]
    shapes = dict(GTCRN_CACHES)
    # Declared out of the usual order: the denoiser binds by name.
    inputs = [helper.make_tensor_value_info("conv_cache", FLOAT, shapes["conv_cache"]),
              helper.make_tensor_value_info("mix", FLOAT, [1, 257, 1, 2]),
              helper.make_tensor_value_info("inter_cache", FLOAT, shapes["inter_cache"]),
              helper.make_tensor_value_info("tra_cache", FLOAT, shapes["tra_cache"])]
    outputs = [helper.make_tensor_value_info("tra_cache_out", FLOAT, shapes["tra_cache"]),
               helper.make_tensor_value_info("enh", FLOAT, enh_shape),
               helper.make_tensor_value_info("conv_cache_out", FLOAT, shapes["conv_cache"]),
               helper.make_tensor_value_info("inter_cache_out", FLOAT, shapes["inter_cache"])]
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


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    content(os.path.join(out, "content.onnx"))
    content(os.path.join(out, "content_big_context.onnx"), "big_context")
    content(os.path.join(out, "content_small_state.onnx"), "small_state")
    content(os.path.join(out, "content_three_outputs.onnx"), "three_outputs")
    gtcrn(os.path.join(out, "gtcrn_identity.onnx"))
    gtcrn(os.path.join(out, "gtcrn_short_enh.onnx"), "short_enh")
    gtcrn(os.path.join(out, "gtcrn_probe.onnx"), "probe")
    bank = mel_bank(16000, 640, 80, 0, 8000).astype("<f4")
    tmp = os.path.join(out, "mel_bank_640_80.f32.tmp")
    bank.tofile(tmp)
    os.replace(tmp, os.path.join(out, "mel_bank_640_80.f32"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

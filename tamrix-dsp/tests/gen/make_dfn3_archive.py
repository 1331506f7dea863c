#!/usr/bin/python3
"""Generates synthetic DeepFilterNet3 model archives for the tests (Debian's /usr/bin/python3
with python3-onnx and python3-numpy): gzip-compressed tars with tmp/export/enc.onnx,
erb_dec.onnx, df_dec.onnx and config.ini, whose networks have the DeepFilterNet3 tensor names
and shapes but a trivial, known behaviour. They are not a trained model.

- data/dfn3_synthetic.tar.gz: the encoder reports a local SNR of 10 dB, the ERB decoder gives
  every band a gain of 0.5 and the deep filter picks the target frame with weight 0.5, so the
  engine outputs half the input, delayed.
- data/dfn3_tap_major.tar.gz: the same behaviour with `coefs` laid out per tap, [1,5,S,96,2]
  (the decoder's output reshape exported with it).
- data/dfn3_bad_coefs.tar.gz: the same, but df_dec's `coefs` has 8 values per bin instead of 10,
  so every hop fails.
"""
import io
import os
import tarfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
OPSET = [helper.make_opsetid("", 13)]
NB_ERB, NB_DF, CH, EMB, ORDER = 32, 96, 64, 512, 5

CONFIG = """[deepfilternet]
conv_lookahead = 2
conv_ch = 64
emb_hidden_dim = 256

[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
norm_tau = 1
lsnr_max = 35
lsnr_min = -15
min_nb_erb_freqs = 2
df_order = 5
df_lookahead = 2
"""


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "synthetic", inputs, outputs, inits)
    m = helper.make_model(graph, opset_imports=OPSET, producer_name="tamrix-test-generator")
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m.SerializeToString()


def vi(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def encoder(lsnr_db):
    n = helper.make_node
    nodes = [
        n("Tile", ["feat_erb", "rep64"], ["e0"]),
        n("Slice", ["feat_erb", "s0", "s16", "ax3"], ["erb16"]),
        n("Tile", ["erb16", "rep64"], ["e1"]),
        n("Slice", ["feat_erb", "s0", "s8", "ax3"], ["erb8"]),
        n("Tile", ["erb8", "rep64"], ["e2"]),
        n("Tile", ["erb8", "rep64"], ["e3"]),
        n("Reshape", ["feat_erb", "shape_emb"], ["erb_t"]),
        n("Tile", ["erb_t", "rep_emb"], ["emb"]),
        n("Tile", ["feat_spec", "rep32"], ["c0"]),
        n("ReduceMean", ["feat_erb"], ["mean"], axes=[1, 3], keepdims=1),
        n("Reshape", ["mean", "shape_lsnr"], ["mean_t"]),
        n("Mul", ["mean_t", "zero"], ["zeroed"]),
        n("Add", ["zeroed", "lsnr_db"], ["lsnr"]),
    ]
    inits = [const("rep64", np.array([1, CH, 1, 1], np.int64)), const("rep32", np.array([1, CH // 2, 1, 1], np.int64)),
             const("s0", np.array([0], np.int64)), const("s16", np.array([16], np.int64)),
             const("s8", np.array([8], np.int64)), const("ax3", np.array([3], np.int64)),
             const("shape_emb", np.array([1, -1, NB_ERB], np.int64)),
             const("rep_emb", np.array([1, 1, EMB // NB_ERB], np.int64)),
             const("shape_lsnr", np.array([1, -1, 1], np.int64)), const("zero", np.array(0.0, np.float32)),
             const("lsnr_db", np.array(lsnr_db, np.float32))]
    inputs = [vi("feat_erb", [1, 1, "S", NB_ERB]), vi("feat_spec", [1, 2, "S", NB_DF])]
    outputs = [vi("e0", [1, CH, "S", 32]), vi("e1", [1, CH, "S", 16]), vi("e2", [1, CH, "S", 8]),
               vi("e3", [1, CH, "S", 8]), vi("emb", [1, "S", EMB]), vi("c0", [1, CH, "S", NB_DF]),
               vi("lsnr", [1, "S", 1])]
    return model(nodes, inputs, outputs, inits)


def erb_decoder(gain):
    n = helper.make_node
    nodes = [n("ReduceMean", ["e0"], ["mean"], axes=[1], keepdims=1),
             n("Mul", ["mean", "zero"], ["zeroed"]),
             n("Add", ["zeroed", "gain"], ["m"])]
    inits = [const("zero", np.array(0.0, np.float32)), const("gain", np.array(gain, np.float32))]
    inputs = [vi("emb", [1, "S", EMB]), vi("e3", [1, CH, "S", 8]), vi("e2", [1, CH, "S", 8]),
              vi("e1", [1, CH, "S", 16]), vi("e0", [1, CH, "S", 32])]
    return model(nodes, inputs, [vi("m", [1, 1, "S", NB_ERB])], inits)


def df_decoder(values):
    n = helper.make_node
    nodes = [n("ReduceMean", ["c0"], ["mean"], axes=[1], keepdims=1),
             n("Transpose", ["mean"], ["per_bin"], perm=[0, 2, 3, 1]),
             n("Mul", ["per_bin", "zero"], ["zeroed"]),
             n("Add", ["zeroed", "pattern"], ["coefs"])]
    inits = [const("zero", np.array(0.0, np.float32)), const("pattern", np.array(values, np.float32))]
    inputs = [vi("emb", [1, "S", EMB]), vi("c0", [1, CH, "S", NB_DF])]
    return model(nodes, inputs, [vi("coefs", [1, "S", NB_DF, len(values)])], inits)


def df_decoder_tap_major(taps):
    n = helper.make_node
    nodes = [n("ReduceMean", ["c0"], ["mean"], axes=[1], keepdims=1),
             n("Unsqueeze", ["mean", "last"], ["per_bin"]),
             n("Mul", ["per_bin", "zero"], ["zeroed"]),
             n("Add", ["zeroed", "pattern"], ["coefs"])]
    inits = [const("zero", np.array(0.0, np.float32)), const("last", np.array([4], np.int64)),
             const("pattern", np.array(taps, np.float32).reshape(ORDER, 1, 1, 2))]
    inputs = [vi("emb", [1, "S", EMB]), vi("c0", [1, CH, "S", NB_DF])]
    return model(nodes, inputs, [vi("coefs", [1, ORDER, "S", NB_DF, 2])], inits)


def archive(path, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo("tmp/export/" + name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


# Tap i of the deep filter weighs frame o - order + 1 + lookahead + i: tap 2 is the target frame.
identity_half = [0.0] * (2 * ORDER)
identity_half[2 * 2] = 0.5

os.makedirs(DATA, exist_ok=True)
common = [("enc.onnx", encoder(10.0)), ("erb_dec.onnx", erb_decoder(0.5))]
archive(os.path.join(DATA, "dfn3_synthetic.tar.gz"),
        common + [("df_dec.onnx", df_decoder(identity_half)), ("config.ini", CONFIG.encode())])
archive(os.path.join(DATA, "dfn3_tap_major.tar.gz"),
        common + [("df_dec.onnx", df_decoder_tap_major(identity_half)), ("config.ini", CONFIG.encode())])
archive(os.path.join(DATA, "dfn3_bad_coefs.tar.gz"),
        common + [("df_dec.onnx", df_decoder(identity_half[:8])), ("config.ini", CONFIG.encode())])

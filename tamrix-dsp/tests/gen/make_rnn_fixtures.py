#!/usr/bin/python3
"""Generates the recurrent-network test fixtures (run with Debian's /usr/bin/python3 and
python3-numpy from this directory's parent: tests/gen/make_rnn_fixtures.py).

- data/rnn_test_table.bin: a weight table of the real format (six layers, 87521 bytes) with
  small seeded random values. It is not a trained network.
- data/rnn_reference.txt: the network evaluated by numpy in float32 on three feature vectors
  in a row (recurrent state carried), plus the 22-point DCTs of one vector; the C++ layers must
  agree with it.
"""
import os
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")

# (kind, inputs, neurons, activation) in table order
LAYERS = [("dense", 42, 24, 0), ("gru", 24, 24, 0), ("gru", 90, 48, 2),
          ("gru", 114, 96, 0), ("dense", 96, 22, 1), ("dense", 24, 1, 1)]

rng = np.random.default_rng(20261216)
table = bytearray()
params = []
for kind, n_in, n, act in LAYERS:
    table += bytes([n_in, n, act])
    if kind == "dense":
        count = n_in * n + n
    else:
        count = n_in * 3 * n + n * 3 * n + 3 * n
    vals = rng.integers(-48, 49, size=count).astype(np.int8)
    table += vals.tobytes()
    params.append((kind, n_in, n, act, vals.astype(np.float32) / np.float32(256)))
assert len(table) == 87521, len(table)


def act_fn(a, x):
    if a == 0:
        return np.tanh(x).astype(np.float32)
    if a == 1:
        return (1 / (1 + np.exp(-x))).astype(np.float32)
    return np.maximum(x, 0).astype(np.float32)


def dense(p, x):
    _, n_in, n, a, v = p
    w = v[: n_in * n].reshape(n_in, n)  # weight of input j for neuron i at j*n + i
    b = v[n_in * n:]
    return act_fn(a, (b + x @ w).astype(np.float32))


def gru(p, x, h):
    _, n_in, n, a, v = p
    w = v[: n_in * 3 * n].reshape(n_in, 3 * n)
    u = v[n_in * 3 * n: n_in * 3 * n + n * 3 * n].reshape(n, 3 * n)
    b = v[n_in * 3 * n + n * 3 * n:]
    sig = lambda t: (1 / (1 + np.exp(-t))).astype(np.float32)
    z = sig(b[:n] + x @ w[:, :n] + h @ u[:, :n])
    r = sig(b[n:2 * n] + x @ w[:, n:2 * n] + h @ u[:, n:2 * n])
    c = act_fn(a, b[2 * n:] + x @ w[:, 2 * n:] + (r * h) @ u[:, 2 * n:])
    return (z * h + (1 - z) * c).astype(np.float32)


states = [np.zeros(24, np.float32), np.zeros(48, np.float32), np.zeros(96, np.float32)]
lines = []
for step in range(3):
    feat = rng.uniform(-2, 2, size=42).astype(np.float32)
    a = dense(params[0], feat)
    states[0] = gru(params[1], a, states[0])
    states[1] = gru(params[2], np.concatenate([a, states[0], feat]), states[1])
    states[2] = gru(params[3], np.concatenate([states[0], states[1], feat]), states[2])
    g = dense(params[4], states[2])
    lines.append("features " + " ".join(f"{x:.9g}" for x in feat))
    lines.append("gains " + " ".join(f"{x:.9g}" for x in g))

x = rng.uniform(-1, 1, size=22).astype(np.float64)
i = np.arange(22)
basis = np.cos(np.pi * np.outer(i, i + 0.5) / 22)
stock = np.sqrt(2 / 22) * basis @ x
ssb = stock.copy()
ssb[0] *= np.sqrt(0.5)
lines.append("dct_in " + " ".join(f"{v:.9g}" for v in x))
lines.append("dct_stock " + " ".join(f"{v:.9g}" for v in stock))
lines.append("dct_ssb " + " ".join(f"{v:.9g}" for v in ssb))

os.makedirs(DATA, exist_ok=True)
with open(os.path.join(DATA, "rnn_test_table.bin"), "wb") as f:
    f.write(table)
with open(os.path.join(DATA, "rnn_reference.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")

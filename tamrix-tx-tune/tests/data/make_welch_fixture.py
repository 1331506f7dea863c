#!/usr/bin/python3
# Reference figures for the Welch spectrum and the run metrics, computed with numpy from the
# definitions (periodic Hann of 4096, hop 2048, P /= rate * U * segments; the band sums of the
# metrics). The signal is a formula, so the test builds the same samples itself.
# Run: /usr/bin/python3 make_welch_fixture.py > welch_tone.txt
import numpy as np

RATE = 48000
N_FFT = 4096


def signal(n):
    t = np.arange(n, dtype=np.float64) / RATE
    return (0.5 * np.sin(2 * np.pi * 1000.0 * t)
            + 0.05 * np.sin(2 * np.pi * 200.0 * t + 0.3)
            + 0.01 * np.sin(2 * np.pi * 5000.0 * t + 1.1))


def welch(x):
    i = np.arange(N_FFT)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * i / N_FFT)
    u = np.sum(w * w)
    p = np.zeros(N_FFT // 2 + 1)
    segs = 0
    start = 0
    while start + N_FFT <= len(x):
        p += np.abs(np.fft.rfft(x[start:start + N_FFT] * w)) ** 2
        segs += 1
        start += N_FFT // 2
    return p / (RATE * u * segs)


def metrics(x, h):
    peak = np.max(np.abs(x))
    rms = np.sqrt(np.sum(x * x) / len(x))
    peak_db = 20 * np.log10(max(peak, 1e-12))
    crest = peak_db - 20 * np.log10(max(rms, 1e-12))
    p = welch(x)
    f = np.arange(len(p)) * RATE / N_FFT
    e = min(max(h, 400.0), 2700.0)
    oob = np.sum(p[(f >= h + 100) & (f <= RATE / 2)])
    inb = np.sum(p[(f >= 50) & (f <= h)])
    sp = np.sum(p[(f >= 300) & (f <= e)])
    acpr = 10 * np.log10(max(oob, 1e-30) / max(inb, 1e-30))
    loud = 10 * np.log10(max(sp, 1e-30))
    return peak_db, crest, acpr, loud


BINS = list(range(0, 2049, 7)) + list(range(80, 92))
for n in (4096, 6144):
    x = signal(n)
    p = welch(x)
    print("case", n)
    print("metrics %.17g %.17g %.17g %.17g" % metrics(x, 3000.0))
    for k in sorted(set(BINS)):
        print("bin", k, "%.17g" % p[k])

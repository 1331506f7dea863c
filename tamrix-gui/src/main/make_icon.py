#!/usr/bin/python3
"""Writes icon.png beside this file: the 256 x 256 RGBA window icon of the console.

A rounded dark tile with a waterfall in its lower half and a spectrum trace with one strong
carrier above it. Only the standard library is used, so the output is the same on every machine:
    /usr/bin/python3 make_icon.py
"""
import math
import os
import struct
import zlib

SIZE = 256
RADIUS = 44.0
MARGIN = 8.0


def rounded_alpha(x, y):
    """Coverage of the rounded tile at the pixel centre (x + 0.5, y + 0.5), 0..1."""
    cx, cy = x + 0.5, y + 0.5
    lo, hi = MARGIN + RADIUS, SIZE - MARGIN - RADIUS
    dx = max(lo - cx, 0.0, cx - hi)
    dy = max(lo - cy, 0.0, cy - hi)
    d = math.hypot(dx, dy) - RADIUS
    return min(max(0.5 - d, 0.0), 1.0)


def trace(u):
    """Spectrum level at u in 0..1 (0 = noise floor, 1 = top)."""
    noise = 0.08 + 0.03 * math.sin(u * 57.0) + 0.02 * math.sin(u * 131.0 + 1.3)
    carrier = 0.78 * math.exp(-((u - 0.42) / 0.018) ** 2)
    weak = 0.32 * math.exp(-((u - 0.71) / 0.025) ** 2)
    return noise + carrier + weak


def waterfall(u, v):
    """Waterfall colour at u (frequency) and v (0 = newest row)."""
    level = trace(u) * (0.85 + 0.15 * math.sin(v * 23.0 + u * 9.0))
    if abs(u - 0.71) < 0.03 and int(v * 14) % 3 == 0:
        level *= 0.35  # the weak signal keys on and off
    t = min(max(level, 0.0), 1.0)
    stops = [(0.0, (4, 10, 40)), (0.25, (10, 60, 150)), (0.5, (20, 170, 200)), (0.75, (240, 220, 60)),
             (1.0, (255, 250, 235))]
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(round(a + (b - a) * f) for a, b in zip(c0, c1))
    return stops[-1][1]


def pixel(x, y):
    a = rounded_alpha(x, y)
    if a <= 0.0:
        return (0, 0, 0, 0)
    top, split, bottom = 40.0, 150.0, SIZE - 40.0
    left, right = 36.0, SIZE - 36.0
    r, g, b = 18, 22, 30  # tile
    if left <= x < right and top <= y < bottom:
        u = (x + 0.5 - left) / (right - left)
        if y >= split:
            r, g, b = waterfall(u, (y - split) / (bottom - split))
        else:
            r, g, b = 10, 12, 24
            level = split - (split - top) * trace(u)
            if y + 0.5 >= level:
                r, g, b = 20, 110, 60  # filled area under the trace
            if abs(y + 0.5 - level) < 2.2:
                r, g, b = 90, 240, 140  # the trace line
            if abs(u - 0.42) < 0.004:
                r, g, b = 240, 70, 60  # the tuned frequency
    return (r, g, b, round(255 * a))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()

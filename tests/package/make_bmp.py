#!/usr/bin/env python3
"""Writes a small 24-bit BMP with a gradient: make_bmp.py OUTPUT.bmp [WIDTH HEIGHT]."""
import struct
import sys

path = sys.argv[1]
w, h = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) == 4 else (31, 17)
stride = (w * 24 + 31) // 32 * 4
pixels = bytearray(stride * h)
for y in range(h):
    for x in range(w):
        pixels[y * stride + 3 * x: y * stride + 3 * x + 3] = bytes((x * 8 % 256, y * 15 % 256, (x ^ y) * 5 % 256))
header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
open(path, "wb").write(header + pixels)

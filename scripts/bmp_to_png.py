#!/usr/bin/env python3
"""Converts uncompressed 24-bit BMP files to PNG (standard library only), for the docs."""
import struct
import sys
import zlib


def bmp_to_png(src, dst):
    data = open(src, "rb").read()
    off = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    if bits != 24:
        raise SystemExit(f"{src}: only 24-bit BMP files are converted")
    w, h = abs(width), abs(height)
    stride = (w * 24 + 31) // 32 * 4
    rows = []
    for y in range(h):
        stored = y if height < 0 else h - 1 - y  # PNG rows run top-down
        row = data[off + stored * stride: off + stored * stride + 3 * w]
        rgb = bytearray(3 * w)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::3], row[1::3], row[0::3]
        rows.append(b"\x00" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    open(dst, "wb").write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: bmp_to_png.py INPUT.bmp OUTPUT.png")
    bmp_to_png(sys.argv[1], sys.argv[2])

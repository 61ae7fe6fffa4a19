"""Shared helpers: 24-bit BMP files made from arrays and read back, and the tools under test."""

import os
import struct

import numpy
import pytest


def bmp_bytes(image: numpy.ndarray, top_down: bool = False) -> bytes:
    """An H x W x 3 array as an uncompressed 24-bit BMP, stored bottom row first unless
    top_down. The bytes of each pixel are stored in the array's order."""
    h, w, c = image.shape
    assert c == 3 and image.dtype == numpy.uint8
    stride = (w * 3 + 3) // 4 * 4
    rows = numpy.zeros((h, stride), numpy.uint8)
    rows[:, : w * 3] = image.reshape(h, w * 3)
    if not top_down:
        rows = rows[::-1]
    pixels = rows.tobytes()
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, 24, 0, len(pixels),
                       2835, 2835, 0, 0)
    return header + info + pixels


def read_bmp(data: bytes) -> numpy.ndarray:
    """The pixels of a 24-bit BMP as an H x W x 3 array, top row first."""
    offset, = struct.unpack_from("<I", data, 10)
    w, h = struct.unpack_from("<ii", data, 18)
    height = abs(h)
    stride = (w * 3 + 3) // 4 * 4
    rows = numpy.frombuffer(data, numpy.uint8, stride * height, offset).reshape(height, stride)
    if h > 0:
        rows = rows[::-1]
    return rows[:, : w * 3].reshape(height, w, 3).copy()


def write_bmp(path, image: numpy.ndarray, top_down: bool = False) -> None:
    with open(path, "wb") as f:
        f.write(bmp_bytes(image, top_down))


def random_image(h: int, w: int, c: int = 3, seed: int = 0) -> numpy.ndarray:
    shape = (h, w) if c == 0 else (h, w, c)
    return numpy.random.default_rng(seed + 7919 * h + w).integers(0, 256, shape, numpy.uint8)


def built(variable: str) -> str:
    """A file of the build tree that ctest names in the environment; outside ctest a
    missing one fails the test rather than skipping it."""
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} is not set (ctest sets it; run the suite through ctest)")
    return path


def through_bmp(image: numpy.ndarray, directory, name: str = "picture") -> numpy.ndarray:
    """What the library's file pipeline makes of an H x W x 3 picture stored as a BMP."""
    import quindra

    src = os.path.join(directory, name + ".bmp")
    dst = os.path.join(directory, name + "-fisheye.bmp")
    write_bmp(src, image)
    quindra.fisheye_file(src, dst)
    with open(dst, "rb") as f:
        return read_bmp(f.read())

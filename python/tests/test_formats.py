"""quindra.fisheye_file and quindra.dask.fisheye_files on PNG, JPEG, WebP and TIFF files: the pixels
of the effect, the metadata kept or stripped, and the output's format chosen."""

import struct
import zlib

import cv2
import numpy
import pytest

import quindra

from conftest import random_image


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _chunks(png: bytes):
    at, found = 8, []
    while at + 8 <= len(png):
        n, = struct.unpack_from(">I", png, at)
        found.append((png[at + 4:at + 8], png[at + 8:at + 8 + n]))
        at += 12 + n
    return found


EXIF = b"II*\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00"
PROFILE = bytes(range(256)) * 12


def _photo_png(image: numpy.ndarray) -> bytes:
    """A PNG of `image` with an ICC profile, an EXIF block and a text chunk."""
    ok, encoded = cv2.imencode(".png", image)
    assert ok
    png = encoded.tobytes()
    head = png[:33]  # signature and IHDR
    extra = (_chunk(b"iCCP", b"test\x00\x00" + zlib.compress(PROFILE)) + _chunk(b"eXIf", EXIF) +
             _chunk(b"tEXt", b"Title\x00A wide view"))
    return head + extra + png[33:]


def _metadata(png: bytes):
    found = dict(_chunks(png))
    icc = zlib.decompress(found[b"iCCP"].split(b"\x00", 1)[1][1:]) if b"iCCP" in found else None
    return icc, found.get(b"eXIf"), found.get(b"tEXt")


def test_a_png_keeps_its_pixels_road_and_metadata(tmp_path):
    image = random_image(19, 27)
    (tmp_path / "in.png").write_bytes(_photo_png(image))
    quindra.fisheye_file(tmp_path / "in.png", tmp_path / "out.png")
    out = (tmp_path / "out.png").read_bytes()
    assert _metadata(out) == (PROFILE, EXIF, b"Title\x00A wide view")
    decoded = cv2.imdecode(numpy.frombuffer(out, numpy.uint8), cv2.IMREAD_UNCHANGED)
    assert (decoded == quindra.fisheye(image)).all()

    quindra.fisheye_file(tmp_path / "in.png", tmp_path / "bare.png", strip=True)
    assert _metadata((tmp_path / "bare.png").read_bytes()) == (None, None, None)
    # The format named beats the name's extension; BMP holds none of the metadata.
    quindra.fisheye_file(tmp_path / "in.png", tmp_path / "named.png", format="jpeg")
    assert (tmp_path / "named.png").read_bytes()[:3] == b"\xff\xd8\xff"
    with pytest.warns(UserWarning, match="metadata .* is dropped: BMP holds none"):
        quindra.fisheye_file(tmp_path / "in.png", tmp_path / "out.bmp")
    assert (tmp_path / "out.bmp").read_bytes()[:2] == b"BM"


def test_a_jpeg_is_read_too(tmp_path):
    image = random_image(30, 40)
    ok, encoded = cv2.imencode(".jpg", image)
    (tmp_path / "in.jpg").write_bytes(encoded.tobytes())
    quindra.fisheye_file(tmp_path / "in.jpg", tmp_path / "out.png")
    decoded = cv2.imdecode(numpy.frombuffer((tmp_path / "out.png").read_bytes(), numpy.uint8),
                           cv2.IMREAD_UNCHANGED)
    assert decoded.shape == image.shape


@pytest.mark.parametrize("kwargs,output,message", [
    ({"format": "gif"}, "out.png", "format must be one this build writes"),
    ({}, "out.psd", r"cannot write '\.psd' files"),
])
def test_formats_nothing_writes_are_refused_before_any_work(tmp_path, kwargs, output, message):
    (tmp_path / "in.png").write_bytes(_photo_png(random_image(5, 5)))
    with pytest.raises(ValueError, match=message):
        quindra.fisheye_file(tmp_path / "in.png", tmp_path / output, **kwargs)
    assert not (tmp_path / output).exists()



@pytest.mark.parametrize("channels", [3, 4])
def test_webp_and_tiff_are_read_and_written_losslessly(tmp_path, channels):
    # Pillow reads and writes them (OpenCV's TIFF reader premultiplies the alpha).
    from PIL import Image
    image = random_image(23, 31, channels)
    expected = quindra.fisheye(image)
    Image.fromarray(image).save(tmp_path / "in.png")
    for name in ("out.webp", "out.tif"):
        quindra.fisheye_file(tmp_path / "in.png", tmp_path / name)
        assert (numpy.asarray(Image.open(tmp_path / name)) == expected).all(), name
    # Each read back: a lossless WebP or TIFF in gives the same pixels as the PNG did.
    Image.fromarray(image).save(tmp_path / "in.webp", lossless=True, exact=True)
    Image.fromarray(image).save(tmp_path / "in.tif")
    for name in ("in.webp", "in.tif"):
        quindra.fisheye_file(tmp_path / name, tmp_path / "back.png")
        assert (numpy.asarray(Image.open(tmp_path / "back.png")) == expected).all(), name

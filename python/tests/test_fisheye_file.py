"""quindra.fisheye_file: the library's file pipeline on Python paths, and its errors."""

import os
import pathlib
import pickle
import subprocess

import numpy
import pytest

import quindra

from conftest import built, bmp_bytes, random_image, read_bmp, write_bmp


@pytest.fixture
def picture(tmp_path):
    image = random_image(21, 34)
    path = tmp_path / "in.bmp"
    write_bmp(path, image)
    return image, path


class Named(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# Names as str, bytes, pathlib and any os.PathLike; Unicode beyond ASCII and beyond the
# Basic Multilingual Plane (a surrogate pair in UTF-16).
NAMES = {
    "str": lambda d, n: str(d / n),
    "bytes": lambda d, n: os.fsencode(d / n),
    "pathlib": lambda d, n: d / n,
    "PathLike": lambda d, n: Named(str(d / n)),
    "non-ASCII": lambda d, n: d / f"Fotos ü 日本/{n}",
    "emoji": lambda d, n: d / f"\U0001F4F7 {n}",
    # Bytes that are no UTF-8: a name only POSIX file systems have, passed through as is.
    "undecodable bytes": lambda d, n: os.fsencode(d) + b"/\xff\xfe " + n.encode(),
}


@pytest.mark.parametrize("name", NAMES.values(), ids=NAMES.keys())
def test_writes_the_distorted_picture_and_prints_nothing(name, tmp_path, capfd):
    image = random_image(21, 34)
    src, dst = name(tmp_path, "a.bmp"), name(tmp_path, "b.bmp")
    os.makedirs(os.path.dirname(os.fsdecode(os.fspath(src))), exist_ok=True)
    write_bmp(src, image)
    assert quindra.fisheye_file(src, dst) is None
    with open(dst, "rb") as f:
        data = f.read()
    numpy.testing.assert_array_equal(read_bmp(data), quindra.fisheye(image))
    assert data[:54] == bmp_bytes(image)[:54]
    assert capfd.readouterr() == ("", "")


def test_output_is_byte_equal_to_the_tools(picture, tmp_path):
    image, src = picture
    quindra.fisheye_file(src, tmp_path / "module.bmp")
    subprocess.run([built("QUINDRA_FISHEYE_TOOL"), str(src), str(tmp_path / "tool.bmp")],
                   check=True, capture_output=True)
    assert (tmp_path / "module.bmp").read_bytes() == (tmp_path / "tool.bmp").read_bytes()


def test_same_path_replaces_the_input(picture):
    image, src = picture
    quindra.fisheye_file(src, src)
    numpy.testing.assert_array_equal(read_bmp(src.read_bytes()), quindra.fisheye(image))


def _unwritable(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    return tmp_path / "file" / "out.bmp"  # its parent is a regular file


FAILURES = [
    # (input, output, error, line, words of the reason)
    (lambda d, src: d / "missing.bmp", lambda d: d / "out.bmp", quindra.ReadError,
     "Failed to open input file.", "No such file"),
    (lambda d, src: d, lambda d: d / "out.bmp", quindra.ReadError,
     "Failed to read input file.", "is a directory"),
    (lambda d, src: _short(d), lambda d: d / "out.bmp", quindra.ReadError,
     "Failed to read input file.", "too short"),
    (lambda d, src: d / "\ud800.bmp", lambda d: d / "out.bmp", quindra.ReadError,
     "Failed to open input file.", ""),
    (lambda d, src: src, lambda d: d / "no such folder" / "out.bmp", quindra.WriteError,
     "Failed to open output file.", "No such file"),
    (lambda d, src: src, _unwritable, quindra.WriteError,
     "Failed to open output file.", "Not a directory"),
    (lambda d, src: src, lambda d: d / "ü\udfff.bmp", quindra.WriteError,
     "Failed to open output file.", ""),
]


def _short(d):
    (d / "short.bmp").write_bytes(b"BM" + bytes(8))
    return d / "short.bmp"


@pytest.mark.parametrize("make_input,make_output,error,line,reason", FAILURES,
                         ids=["missing input", "directory as input", "short input",
                              "unencodable input", "missing output folder",
                              "output under a file", "unencodable output"])
def test_failures_raise_with_the_librarys_line(picture, tmp_path, capfd, make_input,
                                               make_output, error, line, reason):
    _, src = picture
    given_input, given_output = make_input(tmp_path, src), make_output(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error) as caught:
        quindra.fisheye_file(given_input, given_output)
    e = caught.value
    assert isinstance(e, quindra.Error)
    assert (e.code, e.line) == (1 if error is quindra.ReadError else 2, line)
    assert e.path == (given_input if error is quindra.ReadError else given_output)
    assert reason in e.reason and str(e).startswith(line)
    assert sorted(p.name for p in tmp_path.iterdir()) == before, "a file was left behind"
    assert capfd.readouterr() == ("", "")


def test_a_failed_run_leaves_an_existing_output_as_it_was(tmp_path):
    out = tmp_path / "out.bmp"
    out.write_bytes(b"precious")
    with pytest.raises(quindra.ReadError):
        quindra.fisheye_file(tmp_path / "missing.bmp", out)
    assert out.read_bytes() == b"precious"


def test_full_disk_is_a_write_error(picture):
    _, src = picture
    if not os.path.exists("/dev/full"):
        pytest.fail("/dev/full is needed")
    with pytest.raises(quindra.WriteError) as caught:
        quindra.fisheye_file(src, "/dev/full")
    assert caught.value.line == "Failed to write output file."


@pytest.mark.parametrize("bad,error", [(3, TypeError), (None, TypeError), ("a\0b.bmp", ValueError)])
def test_bad_path_arguments(picture, tmp_path, bad, error):
    _, src = picture
    with pytest.raises(error):
        quindra.fisheye_file(bad, tmp_path / "out.bmp")
    with pytest.raises(error):
        quindra.fisheye_file(src, bad)
    assert not (tmp_path / "out.bmp").exists()


def test_errors_survive_pickling():
    # Dask moves them between processes.
    e = quindra.WriteError("Failed to open output file.", "/x/y.bmp", "cannot open for writing")
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is quindra.WriteError
    assert (copy.code, copy.line, copy.path, copy.reason, str(copy)) == (
        2, e.line, e.path, e.reason, str(e))


# The effect's options: quindra.fisheye_file writes the tool's bytes, and the picture is
# quindra.fisheye's for the same options.
SHAPES = [
    dict(barrel=(0.1, 0, -0.6)),
    dict(center=(7.5, 4), filter="bilinear"),
    dict(radius=6, filter="bicubic", barrel=(0, 1, -2, 1.25)),
    dict(barrel=(0, 0, 0.5), outside="#ff8000"),
    dict(barrel=(0, 0, 0.5), outside="transparent"),
]


def _tool_args(shape):
    args = []
    for name, value in shape.items():
        text = ",".join(map(str, value)) if isinstance(value, tuple) else str(value)
        args.append(f"--{name}={text}")
    return args


def _cv2_order(image):
    """RGB(A) to OpenCV's BGR(A), and back: the same swap."""
    if image.ndim == 3 and image.shape[2] >= 3:
        return image[..., [2, 1, 0] + ([3] if image.shape[2] == 4 else [])]
    return image


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "-".join(s))
@pytest.mark.parametrize("channels,dtype", [(4, numpy.uint8), (3, numpy.uint16), (0, numpy.uint8)],
                         ids=["rgba8", "rgb16", "gray8"])
def test_options_give_the_tools_bytes_and_the_arrays_pixels(tmp_path, shape, channels, dtype):
    import cv2

    image = random_image(13, 17, channels).astype(dtype)
    if dtype == numpy.uint16:
        image = image * 257 + numpy.arange(image.size, dtype=dtype).reshape(image.shape) % 251
    ok, png = cv2.imencode(".png", _cv2_order(image))
    (tmp_path / "in.png").write_bytes(png.tobytes())
    subprocess.run([built("QUINDRA_FISHEYE_TOOL")] + _tool_args(shape) +
                   [str(tmp_path / "in.png"), str(tmp_path / "tool.png")], check=True)
    quindra.fisheye_file(tmp_path / "in.png", tmp_path / "module.png", **shape)
    assert (tmp_path / "module.png").read_bytes() == (tmp_path / "tool.png").read_bytes()

    written = _cv2_order(cv2.imread(str(tmp_path / "tool.png"), cv2.IMREAD_UNCHANGED))
    expected_shape = dict(shape)
    if shape.get("outside") == "transparent" and channels != 4:
        expected_shape["outside"] = "black"  # no alpha to make transparent
    numpy.testing.assert_array_equal(written, quindra.fisheye(image, **expected_shape))
    assert not numpy.array_equal(written, quindra.fisheye(image))


def test_options_shape_bmp_to_bmp_as_the_tool_does(tmp_path, picture):
    image, path = picture
    shape = dict(center=(10, 5), filter="bilinear", radius=9)
    subprocess.run([built("QUINDRA_FISHEYE_TOOL")] + _tool_args(shape) +
                   [str(path), str(tmp_path / "tool.bmp")], check=True)
    quindra.fisheye_file(path, tmp_path / "module.bmp", **shape)
    written = (tmp_path / "module.bmp").read_bytes()
    assert written == (tmp_path / "tool.bmp").read_bytes()
    numpy.testing.assert_array_equal(read_bmp(written), quindra.fisheye(image, **shape))
    quindra.fisheye_file(path, tmp_path / "default.bmp", barrel=[0, 1, -2, 1])
    assert (tmp_path / "default.bmp").read_bytes() == subprocess.run(
        [built("QUINDRA_FISHEYE_TOOL"), str(path), "-"], check=True, capture_output=True).stdout


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(filter="cubic"), ValueError, "filter: "),
    (dict(barrel=(1, 2)), ValueError, "barrel must have 3 or 4"),
    (dict(center="1,2"), TypeError, "center must be a sequence"),
    (dict(radius=0), ValueError, "radius: "),
    (dict(outside=3), TypeError, "outside must be a str"),
])
def test_wrong_options_are_refused_before_anything_is_opened(tmp_path, picture, kwargs, error,
                                                             message):
    _, path = picture
    with pytest.raises(error, match=message):
        quindra.fisheye_file(path, tmp_path / "out.bmp", **kwargs)
    assert not (tmp_path / "out.bmp").exists()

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

"""quindra.dask on a LocalCluster of two worker processes."""

import os
import subprocess

import dask.array as da
import distributed
import numpy
import pytest

import quindra
import quindra.dask

from conftest import built, random_image, write_bmp


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture
def folder(tmp_path):
    """Seven small pictures and one file that is not a BMP, in the middle."""
    src = tmp_path / "in"
    src.mkdir()
    paths = []
    for n, (h, w) in enumerate([(5, 7), (16, 16), (1, 1), (30, 21), (9, 40), (2, 3), (11, 13)]):
        paths.append(src / f"picture {n} ü.bmp")
        write_bmp(paths[-1], random_image(h, w, seed=n))
    broken = src / "broken.bmp"
    broken.write_bytes(b"BM not a bitmap")
    paths.insert(3, broken)
    out = tmp_path / "out"
    out.mkdir()
    return paths, out


def test_files_on_two_worker_processes(client, folder, tmp_path):
    inputs, out = folder
    results = quindra.dask.fisheye_files(inputs, out, client=client)

    assert [r.input for r in results] == [str(p) for p in inputs]
    assert [r.output for r in results] == [str(out / p.name) for p in inputs]
    bad = results.pop(3)
    assert not bad.ok and bad.code == 1 and bad.line == "Failed to read input file."
    assert isinstance(bad.error, quindra.ReadError) and "too short" in bad.error.reason
    assert not (out / "broken.bmp").exists()
    assert all(r.ok and r.error is None for r in results), results
    assert {r.line for r in results} == {"Fisheye effect applied and saved to output.bmp"}

    # Byte for byte what the command-line tool writes.
    good = [p for p in inputs if p.name != "broken.bmp"]
    by_tool = tmp_path / "tool"
    by_tool.mkdir()
    subprocess.run([built("QUINDRA_FISHEYE_TOOL"), "-q", "-o", str(by_tool)] +
                   [str(p) for p in good], check=True)
    for p in good:
        assert (out / p.name).read_bytes() == (by_tool / p.name).read_bytes(), p.name


def test_an_output_folder_that_cannot_be_written_is_one_error_before_any_task(client, folder,
                                                                          tmp_path):
    inputs, _ = folder
    for where in [tmp_path / "missing", inputs[0]]:  # no folder, and a file
        with pytest.raises(quindra.WriteError, match="cannot write into this directory"):
            quindra.dask.fisheye_files(inputs[:2], where)


def test_a_task_that_fails_outright_is_reported_with_its_error(client, folder):
    inputs, out = folder
    results = quindra.dask.fisheye_files([inputs[0], "bad\0name.bmp", inputs[1]], out)
    assert [r.ok for r in results] == [True, False, True]
    assert results[1].code is None and isinstance(results[1].error, ValueError)
    assert "null byte" in results[1].line


def test_files_with_the_same_name_are_refused_before_anything_runs(client, folder, tmp_path):
    inputs, out = folder
    other = tmp_path / "other"
    other.mkdir()
    (other / inputs[0].name).write_bytes(inputs[0].read_bytes())
    with pytest.raises(ValueError, match="both named"):
        quindra.dask.fisheye_files([inputs[0], other / inputs[0].name], out, client=client)
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("shape,chunk", [((5, 17, 23, 3), 2), ((4, 9, 8, 4), 4), ((3, 6, 7), 1)])
def test_array_stack(client, shape, chunk):
    channels = shape[3] if len(shape) == 4 else 0
    stack = numpy.stack([random_image(*shape[1:3], channels, seed=i) for i in range(shape[0])])
    x = da.from_array(stack, chunks=(chunk,) + shape[1:])
    y = quindra.dask.fisheye_array(x)
    assert (y.shape, y.dtype, y.chunks) == (x.shape, x.dtype, x.chunks)
    numpy.testing.assert_array_equal(y.compute(), numpy.stack([quindra.fisheye(i) for i in stack]))


BAD_ARRAYS = [
    (lambda: numpy.zeros((2, 4, 4, 3), numpy.uint8), TypeError, "dask.array"),
    (lambda: da.zeros((2, 4, 4, 3), dtype=numpy.float32), TypeError, "uint8"),
    (lambda: da.zeros((4, 4), dtype=numpy.uint8), ValueError, "shape"),
    (lambda: da.zeros((2, 4, 4, 5), dtype=numpy.uint8), ValueError, "channels"),
    (lambda: da.zeros((2, 8, 4, 3), dtype=numpy.uint8, chunks=(1, 4, 4, 3)), ValueError, "axis 1"),
    (lambda: da.zeros((2, 4, 4, 3), dtype=numpy.uint8, chunks=(1, 4, 4, 1)), ValueError, "axis 3"),
    (lambda: da.zeros((1, 2**31, 1), dtype=numpy.uint8, chunks=(1, 2**31, 1)), ValueError,
     "too large"),
    (lambda: da.zeros((2, 4, 4, 3), dtype=numpy.uint8)[:, da.ones(4, dtype=bool, chunks=4)],
     ValueError, "known image shape"),
]


@pytest.mark.parametrize("make,error,message", BAD_ARRAYS,
                         ids=[m for _, _, m in BAD_ARRAYS])
def test_array_refused_before_the_graph_runs(make, error, message):
    with pytest.raises(error, match=message):
        quindra.dask.fisheye_array(make())


def test_fisheye_files_take_format_and_strip(client, tmp_path):
    (tmp_path / "a.png").write_bytes(_png(random_image(9, 7)))
    out = tmp_path / "out"
    out.mkdir()
    results = quindra.dask.fisheye_files([tmp_path / "a.png"], out, format="jpg", strip=True)
    assert [r.ok for r in results] == [True] and results[0].output == str(out / "a.jpg")
    assert (out / "a.jpg").read_bytes()[:3] == b"\xff\xd8\xff"
    assert b"Exif" not in (out / "a.jpg").read_bytes()


def _png(image):
    import cv2
    ok, encoded = cv2.imencode(".png", image)
    return encoded.tobytes()


def test_dask_helpers_take_the_options(client, folder, tmp_path):
    shape = dict(center=(3, 2), filter="bilinear", barrel=(0, 0, 0.5), outside="#204080")
    stack = numpy.stack([random_image(9, 11, 4, seed=i) for i in range(3)])
    y = quindra.dask.fisheye_array(da.from_array(stack, chunks=(2, 9, 11, 4)), **shape)
    numpy.testing.assert_array_equal(y.compute(),
                                     numpy.stack([quindra.fisheye(i, **shape) for i in stack]))

    inputs, out = folder
    good = [p for p in inputs if p.name != "broken.bmp"][:3]
    results = quindra.dask.fisheye_files(good, out, **shape)
    assert all(r.ok for r in results), results
    for p in good:
        quindra.fisheye_file(p, tmp_path / "one.bmp", **shape)
        assert (out / p.name).read_bytes() == (tmp_path / "one.bmp").read_bytes(), p.name


def test_dask_helpers_refuse_wrong_options_before_any_task(client, folder):
    inputs, out = folder
    with pytest.raises(ValueError, match="filter: "):
        quindra.dask.fisheye_files(inputs, out, filter="cubic")
    assert list(out.iterdir()) == []
    with pytest.raises(ValueError, match="needs a picture with alpha"):
        quindra.dask.fisheye_array(da.zeros((2, 4, 4, 3), dtype=numpy.uint8),
                                   outside="transparent")

"""The effect on a Dask cluster: many image files, or a stack of images in a dask array.

The same calls run on a ``distributed.LocalCluster`` and on a cluster of many machines
(``dask scheduler`` on one, ``dask worker tcp://HOST:8786`` on each); every worker needs
this package installed and, for ``fisheye_files``, the same paths on a shared file system.
"""

from __future__ import annotations

import dataclasses
import errno
import functools
import math
import os
import uuid
from typing import Iterable, List, Optional

import numpy

import quindra
from quindra import _quindra

__all__ = ["FileResult", "fisheye_files", "fisheye_array"]

OK = 999


@dataclasses.dataclass(frozen=True)
class FileResult:
    """The outcome for one file of ``fisheye_files``.

    Attributes:
        input: the path as given; output: the path written, ``out_dir`` joined with the
            input's file name (the workers get both made absolute).
        code: the library's result, 999 (done), 1 (input) or 2 (output); None when the task
            itself failed (a worker lost, for instance), see ``error``.
        line: the library's line (``"Fisheye effect applied and saved to output.bmp"`` when
            done), or the task's error message.
        error: None when done, else the exception: ``quindra.ReadError``,
            ``quindra.WriteError`` or whatever stopped the task.
    """

    input: str
    output: str
    code: Optional[int]
    line: str
    error: Optional[BaseException] = None

    @property
    def ok(self) -> bool:
        """True when the output was written."""
        return self.code == OK


_DONE_LINE = "Fisheye effect applied and saved to output.bmp"


def _process(input: str, output: str, format: Optional[str] = None,
             strip: bool = False, shape: Optional[dict] = None) -> FileResult:
    # Runs on a worker. Library failures are results, not task errors: they are final,
    # and the scheduler must not treat them as reasons to try elsewhere.
    try:
        quindra.fisheye_file(input, output, format=format, strip=strip, **(shape or {}))
    except quindra.Error as e:
        return FileResult(input, output, e.code, e.line, e)
    return FileResult(input, output, OK, _DONE_LINE)


def _output_paths(inputs: List[str], out_dir: str, format: Optional[str]) -> List[str]:
    extension = None
    if format is not None:
        extension = _quindra.format_extension(format)
        if extension is None:
            raise ValueError(f"format must be one this build writes "
                             f"({_quindra.formats()[1]}), not {format!r}")
    seen = {}
    outputs = []
    for path in inputs:
        name = os.path.basename(path.rstrip(os.sep))
        if not name:
            raise ValueError(f"input {path!r} has no file name")
        if extension is not None:
            stem, dot, _ = name.rpartition(".")
            name = (stem if dot and stem else name) + extension
        if name in seen:
            if os.path.basename(seen[name].rstrip(os.sep)) == os.path.basename(path.rstrip(os.sep)):
                raise ValueError(f"two inputs are both named {name!r}")
            raise ValueError(f"{seen[name]!r} and {path!r} would both be written to {name!r}")
        seen[name] = path
        outputs.append(os.path.join(out_dir, name))
    return outputs


def _check_folder(folder: str) -> None:
    # One error for the folder before any task, as the tool gives: otherwise every file
    # would fail on its own, far away on a worker.
    if not os.path.isdir(folder):
        reason = errno.ENOTDIR if os.path.exists(folder) else errno.ENOENT
    elif not os.access(folder, os.W_OK | os.X_OK):
        reason = errno.EACCES
    else:
        return
    raise quindra.WriteError("Failed to open output file.", folder,
                             f"cannot write into this directory: {os.strerror(reason)}")


def _checked_shape(channels: int, barrel, center, radius, filter, outside) -> dict:
    # The options' errors here, once, rather than in every task: quindra.fisheye checks
    # them all on an empty picture of `channels` channels.
    shape = dict(barrel=barrel, center=center, radius=radius, filter=filter, outside=outside)
    quindra.fisheye(numpy.zeros((0, 0, channels), numpy.uint8), **shape)
    return shape


def fisheye_files(inputs: Iterable, out_dir, client=None, *, format: Optional[str] = None,
                  strip: bool = False, barrel=None, center=None, radius=None,
                  filter: str = "nearest", outside: str = "keep") -> List[FileResult]:
    """Distort each image file of ``inputs`` (every format ``quindra.fisheye_file`` takes)
    into ``out_dir`` under its own name, one Dask task per file.

    Args:
        inputs: paths (``str``, ``bytes`` or ``os.PathLike``). Relative paths are taken
            relative to this process's working directory and sent to the workers as
            absolute paths.
        out_dir: the folder for the outputs; it must exist where the workers run, and it is
            checked here once before any task (``quindra.WriteError`` when it is missing or
            cannot be written into). Two inputs with the same file name are refused
            (ValueError) before anything runs.
        client: a ``distributed.Client``; by default the current one
            (``distributed.get_client()``).
        format: every output's format (``"png"``, ``"jpeg"``, ...); the outputs' names then
            take its extension. By default each output keeps its input's name and format.
        strip: True to write no metadata.
        barrel, center, radius, filter, outside: the effect's shape, as for
            ``quindra.fisheye_file``; checked here before any task (TypeError,
            ValueError).

    Returns:
        One ``FileResult`` per input, in input order. A failing file never stops the others,
        and nothing is retried: each task is submitted with ``retries=0`` (note that the
        scheduler still moves the task of a worker that dies, up to its
        ``distributed.scheduler.allowed-failures`` setting).
    """
    import distributed

    shape = _checked_shape(4, barrel, center, radius, filter, outside)
    if client is None:
        client = distributed.get_client()
    given = [os.fsdecode(os.fspath(p)) for p in inputs]
    folder = os.fsdecode(os.fspath(out_dir))
    outputs = _output_paths(given, folder, format)
    _check_folder(folder)
    # Workers may run elsewhere (another machine, another working directory).
    batch = uuid.uuid4().hex
    futures = [
        client.submit(_process, os.path.abspath(i), os.path.abspath(o), format, bool(strip),
                      shape, pure=False, retries=0, key=f"quindra-fisheye-{batch}-{n}")
        for n, (i, o) in enumerate(zip(given, outputs))
    ]
    distributed.wait(futures)
    # One round trip for all the results, then one per task that failed outright.
    finished = [f for f in futures if f.status == "finished"]
    done = dict(zip((f.key for f in finished), client.gather(finished)))
    results = []
    for path, output, future in zip(given, outputs, futures):
        if future.key in done:
            r = done[future.key]
            results.append(FileResult(path, output, r.code, r.line, r.error))
        else:
            error = future.exception()
            line = f"{type(error).__name__}: {error}"
            results.append(FileResult(path, output, None, line, error))
    return results


def _fisheye_block(block: numpy.ndarray, shape: Optional[dict] = None) -> numpy.ndarray:
    out = numpy.empty_like(block, order="C")
    for i in range(block.shape[0]):
        quindra.fisheye(block[i], out=out[i], **(shape or {}))
    return out


def fisheye_array(x, *, barrel=None, center=None, radius=None, filter: str = "nearest",
                  outside: str = "keep"):
    """Distort every image of the dask array ``x``, lazily.

    Args:
        x: a uint8 dask array of shape (N, H, W, C) or (N, H, W), chunked along the first
            axis only: each chunk holds whole images (``x.rechunk({0: k, 1: -1, 2: -1,
            3: -1})`` makes it so).
        barrel, center, radius, filter, outside: the effect's shape, as for
            ``quindra.fisheye``; checked here, before the graph runs.

    Returns:
        A dask array of the same shape, dtype and chunks; computing it runs
        ``quindra.fisheye`` on each image.

    Raises:
        TypeError: not a dask array, or not uint8, or an option of another type.
            ValueError: a wrong shape, chunks that split an image, images beyond what
            ``quindra.fisheye`` accepts, or an option out of its range.
    """
    import dask.array as da

    if not isinstance(x, da.Array):
        raise TypeError(f"x must be a dask.array.Array, not {type(x).__name__}")
    if x.dtype != numpy.uint8:
        raise TypeError(f"x must have dtype uint8, not {x.dtype}")
    if x.ndim not in (3, 4):
        raise ValueError(f"x must have shape (N, H, W) or (N, H, W, C), not {x.shape}")
    if any(math.isnan(n) for n in x.shape[1:]):
        raise ValueError(f"x must have a known image shape, not {x.shape[1:]} "
                         "(x.compute_chunk_sizes() finds it)")
    for axis in range(1, x.ndim):
        if len(x.chunks[axis]) != 1:
            raise ValueError(
                f"x is chunked along axis {axis} ({x.chunks[axis]}): each chunk must hold "
                "whole images; rechunk with x.rechunk({0: k, 1: -1, 2: -1, 3: -1})")
    # Shape and size errors now, not when the graph runs: one empty image of the same shape.
    _quindra.check(numpy.broadcast_to(numpy.zeros((), numpy.uint8), x.shape[1:]), "image")
    shape = _checked_shape(x.shape[3] if x.ndim == 4 else 1, barrel, center, radius, filter,
                           outside)
    return x.map_blocks(functools.partial(_fisheye_block, shape=shape), dtype=numpy.uint8,
                        meta=numpy.empty((0,) * x.ndim, numpy.uint8))

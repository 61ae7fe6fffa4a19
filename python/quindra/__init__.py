"""Fisheye distortion of images: numpy arrays, image files, and many files on a Dask cluster.

>>> import numpy, quindra
>>> image = numpy.zeros((480, 640, 3), dtype=numpy.uint8)
>>> quindra.fisheye(image).shape
(480, 640, 3)

``quindra.fisheye`` distorts a uint8 array held top row first (as Pillow, imageio and
OpenCV hold images); ``quindra.fisheye_file`` distorts a BMP, PNG or JPEG file (the
formats the tool reads), keeping its metadata; ``quindra.dask`` spreads files or a stack
of images over a Dask cluster.
"""

from __future__ import annotations

import numbers
import operator
import os
import warnings

from . import _quindra

__all__ = ["Error", "ReadError", "WriteError", "fisheye", "fisheye_file", "formats",
           "__version__"]
__version__: str = _quindra.__version__


class Error(Exception):
    """A file could not be processed.

    Attributes:
        code: the library's result, 1 (input) or 2 (output).
        line: the library's line for it, without the newline, e.g.
            ``"Failed to open input file."``.
        path: the file at fault, as given.
        reason: what went wrong, for people, e.g. ``"cannot open for reading: No such
            file or directory"``.
    """

    code: int = 0

    def __init__(self, line: str, path: str | bytes | os.PathLike | None = None,
                 reason: str | None = None) -> None:
        # All three in args, so that the error pickles (Dask sends it between processes).
        super().__init__(line, path, reason)
        self.line = line
        self.path = path
        self.reason = reason

    def __str__(self) -> str:
        details = [str(os.fspath(self.path)) if self.path is not None else None, self.reason]
        details = [d for d in details if d]
        return f"{self.line} ({': '.join(details)})" if details else self.line


class ReadError(Error):
    """The input could not be opened or was refused (the library's result 1)."""

    code = 1


class WriteError(Error):
    """The output could not be opened or written (the library's result 2); an existing
    output file is left as it was."""

    code = 2


def _numbers(value, name, counts, what):
    """A sequence of real numbers as floats, or TypeError/ValueError naming `name`."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"{name} must be a sequence of {what}, not {type(value).__name__}")
    values = list(value)
    if len(values) not in counts:
        raise ValueError(f"{name} must have {' or '.join(map(str, counts))} numbers ({what}), "
                         f"not {len(values)}")
    return [_real(v, name) for v in values]


def _real(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must hold real numbers, not {type(value).__name__}")
    return float(value)


def fisheye(image, out=None, *, barrel=None, center=None, radius=None, filter="nearest",
            outside="keep", threads=1):
    """Return the fisheye-distorted copy of ``image``.

    Args:
        image: a ``numpy.uint8`` or ``numpy.uint16`` array of shape (H, W), (H, W, 3) or
            (H, W, 4) (one or two channels, (H, W, 1) and (H, W, 2), work too), rows top
            first, any strides. 16-bit pictures take the same source pixels as 8-bit ones.
        out: an optional writeable array of the same shape and dtype to write the result into;
            it may be ``image`` itself (the picture is then distorted in place) or overlap it.
        barrel: the lens, 3 or 4 coefficients A, B, C[, D]: a pixel at distance r from the
            centre samples the point on its ray at r * (A*p**3 + B*p**2 + C*p + D), where
            p = r / radius. With three, D = 1 - A - B - C. The default is (0, 1, -2, 1).
        center: (X, Y), the centre in pixels from the left and top edges as displayed;
            the default is the middle, (width / 2, height / 2).
        radius: the radius of the lens in pixels; the default is half the smaller side.
        filter: ``"nearest"`` (the default), ``"bilinear"`` or ``"bicubic"``; colours are
            weighed premultiplied by alpha (the last of 2 or 4 channels).
        outside: what a pixel whose source lies outside the picture becomes: ``"keep"``
            (the default: it keeps its own colour), a colour (``"black"``, ``"#rrggbb"``,
            red first, grey pictures take its luma, alpha opaque), or ``"transparent"``
            (pictures with alpha only).
        threads: how many threads share the rows of this one picture; 0 for one per CPU
            this process may use. The default, 1, suits many pictures at once (threads,
            processes or Dask workers each doing their own).

    Returns:
        ``out`` if given, else a new C-contiguous array of the same shape.

    Each pixel takes the colour the library gives the same picture stored as a 24-bit BMP
    (bottom row first, as BMP writers store it): the same source coordinates for every
    channel count. With the defaults the centre is magnified inside a circle whose radius
    is half the smaller side; pixels whose source falls outside the picture keep their own
    colour. The options give the command-line tool's bytes for the same picture.

    Python's lock (the GIL) is released while the pixels are computed, so calls from
    several threads run in parallel.

    Raises:
        TypeError: ``image`` or ``out`` is not a numpy array of dtype uint8 or uint16,
            their dtypes differ, or an option is of the wrong type.
        ValueError: a wrong shape, ``out`` read-only or of another shape, a picture
            beyond what the library accepts (its 24-bit pixel block must stay under 2 GiB),
            a negative ``threads``, or an option out of its range.
        Nothing is written when an error is raised.
    """
    if isinstance(threads, bool) or not hasattr(type(threads), "__index__"):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    threads = operator.index(threads)
    if threads == 0:
        threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
            os.cpu_count() or 1)
    if threads < 0:
        raise ValueError(f"threads must be 0 or more, not {threads}")
    return _quindra.fisheye(image, out, threads, *_shape(barrel, center, radius, filter, outside))


def _shape(barrel, center, radius, filter, outside):
    """The effect's options with their types checked, as the compiled module takes them."""
    if barrel is not None:
        barrel = _numbers(barrel, "barrel", (3, 4), "A, B, C[, D]")
    if center is not None:
        center = _numbers(center, "center", (2,), "X, Y")
    if radius is not None:
        radius = _real(radius, "radius")
    for name, value in (("filter", filter), ("outside", outside)):
        if not isinstance(value, str):
            raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    return barrel, center, radius, filter, outside


def _encode(path) -> bytes | None:
    """The file name as the file system takes it (os.fsencode), or None if it has none."""
    try:
        return os.fsencode(path)
    except UnicodeEncodeError:
        return None


def fisheye_file(input, output, *, format=None, strip=False, barrel=None, center=None,
                 radius=None, filter="nearest", outside="keep") -> None:
    """Distort the image file ``input`` and write the result to ``output``.

    Every format the command-line tool reads and writes (``quindra.formats()`` says which;
    BMP, PNG and JPEG at least where the build has the codecs), on the tool's own road: a
    24-bit BMP written as BMP is the library's exported ``BMPFishEye`` run, byte for
    byte; any other pair is decoded, distorted and encoded, keeping the metadata (EXIF
    with its orientation but without its thumbnail, the colour profile, XMP, text) where
    the output format can hold it. The input is read whole and closed before the output
    is opened (both may name the same file), an existing output is replaced atomically
    and left untouched on any failure. Nothing is printed: the outcome is the return or
    the exception, and what the output could not hold is said with ``warnings.warn``.

    Args:
        input, output: ``str``, ``bytes`` or ``os.PathLike`` paths; any Unicode (names reach
            the file system as ``os.fsencode`` gives them, UTF-8 on Linux). A name that has
            no encoding (a lone surrogate) fails to open, as in the library.
        format: the output's format (``"bmp"``, ``"png"``, ``"jpeg"``, ...); by default
            the output name's extension says, else the input's format is kept.
        strip: True to write no metadata.
        barrel, center, radius, filter, outside: the effect's shape, as for
            ``quindra.fisheye`` and with the command-line tool's meanings and bytes
            (``--barrel`` and the others). Any but the defaults takes a BMP written as BMP
            through the BMP codec (24- and 32-bit BMPs only) instead of ``BMPFishEye``;
            ``outside="transparent"`` gives black where the picture or the output format
            has no alpha.

    Returns:
        None, once the output is written.

    Raises:
        ReadError: the input is missing, unreadable or refused (result 1).
        WriteError: the output cannot be created or written (result 2).
        TypeError: a path or an option of another type; ValueError: a path with a NUL
            character, a format (or an output extension) this build does not write, or an
            option out of its range. Nothing is opened when these are raised.
    """
    if format is not None and not isinstance(format, str):
        raise TypeError(f"format must be a str or None, not {type(format).__name__}")
    shape = _shape(barrel, center, radius, filter, outside)
    code, line, reason, input_at_fault, warned = _quindra.fisheye_file(
        _encode(input), _encode(output), format, bool(strip), *shape)
    if code == 999:
        for text in warned:
            warnings.warn(f"{os.fsdecode(os.fspath(input))}: {text}", stacklevel=2)
        return None
    if input_at_fault:
        raise ReadError(line, input, reason)
    raise WriteError(line, output, reason)


def formats() -> tuple[str, str]:
    """The formats this build reads and writes, in words: ``("BMP, PNG and JPEG", ...)``."""
    return _quindra.formats()

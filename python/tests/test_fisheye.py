"""quindra.fisheye on numpy arrays: equal to the BMP path, for any layout, and refusing
bad arrays before doing anything."""

import re
import sys
import threading
import time

import numpy
import pytest

import quindra
from quindra import _quindra

from conftest import random_image, through_bmp

# (height, width): odd sizes, single rows and columns, padded and unpadded BMP rows.
SIZES = [(1, 1), (2, 2), (3, 3), (1, 4), (1, 5), (9, 1), (23, 37), (3, 200), (63, 101), (64, 64)]


@pytest.mark.parametrize("h,w", SIZES, ids=[f"{h}x{w}" for h, w in SIZES])
def test_equals_the_library_on_the_same_picture_stored_as_bmp(h, w, tmp_path):
    image = random_image(h, w)
    before = image.copy()
    result = quindra.fisheye(image)
    numpy.testing.assert_array_equal(result, through_bmp(image, tmp_path))
    numpy.testing.assert_array_equal(image, before)
    assert result.flags.c_contiguous and result.dtype == numpy.uint8


def test_the_distortion_is_visible():
    # Not a copy: a 3 x 3 picture takes its centre pixel everywhere.
    image = random_image(3, 3)
    assert (quindra.fisheye(image) == image[1, 1]).all()


@pytest.mark.parametrize("h,w", [(23, 37), (4, 1), (1, 9), (50, 50)])
def test_every_channel_count_takes_the_sources_of_the_bmp_path(h, w):
    # Each channel moves with its pixel exactly as a three-channel picture does.
    for channels in (0, 1, 2, 4):
        image = random_image(h, w, channels, seed=channels)
        result = quindra.fisheye(image)
        assert result.shape == image.shape
        planes = image.reshape(h, w, -1)
        for k in range(planes.shape[2]):
            grey3 = numpy.repeat(planes[:, :, k : k + 1], 3, axis=2)
            expected = quindra.fisheye(grey3)[:, :, 0]
            numpy.testing.assert_array_equal(result.reshape(h, w, -1)[:, :, k], expected)


def _strided_rows(image):
    # Rows one byte longer than their pixels: a row stride that is no multiple of a pixel.
    h, w, c = image.shape
    buf = numpy.zeros((h, w * c + 1), numpy.uint8)
    view = numpy.lib.stride_tricks.as_strided(buf, shape=image.shape, strides=(w * c + 1, c, 1))
    view[...] = image
    return view


VIEWS = {
    "rows reversed": lambda a: a[::-1],
    "columns reversed": lambda a: a[:, ::-1],
    "channels reversed": lambda a: a[..., ::-1],
    "every other row, every third column": lambda a: a[::2, ::3],
    "fortran order": numpy.asfortranarray,
    "transposed": lambda a: a.transpose(1, 0, 2),
    "crop of a larger buffer": lambda a: numpy.pad(a, ((1, 2), (3, 4), (0, 0)))[1:-2, 3:-4],
    "odd row stride": _strided_rows,
    "broadcast": lambda a: numpy.broadcast_to(a[:1, :, :], a.shape),
    "one channel of three": lambda a: a[:, :, 1],
    "grey rows reversed": lambda a: numpy.ascontiguousarray(a[:, :, 0])[::-1],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_any_strides_give_the_result_of_the_contiguous_copy(view):
    v = view(random_image(31, 45))
    before = v.copy()
    expected = quindra.fisheye(numpy.ascontiguousarray(v))
    numpy.testing.assert_array_equal(quindra.fisheye(v), expected)
    numpy.testing.assert_array_equal(v, before)


OUTS = {
    "fresh array": lambda a: numpy.zeros_like(a),
    "rows of a larger array": lambda a: numpy.zeros((a.shape[0] * 2,) + a.shape[1:],
                                                   numpy.uint8)[::2],
    "transposed array": lambda a: numpy.zeros(a.shape[1::-1] + a.shape[2:],
                                              numpy.uint8).swapaxes(0, 1),
    "image itself": lambda a: a,
    "overlapping the image": lambda a: a.base[3 : 3 + a.shape[0]],
}


@pytest.mark.parametrize("make_out", OUTS.values(), ids=OUTS.keys())
def test_out_receives_the_result(make_out):
    base = random_image(40, 33)
    image = base[:37]
    expected = quindra.fisheye(image.copy())
    out = make_out(image)
    returned = quindra.fisheye(image, out=out)
    assert returned is out
    numpy.testing.assert_array_equal(out, expected)


def test_in_place_on_a_view_touches_only_the_view():
    base = random_image(30, 40)
    view = base[::-1, ::2]
    expected = quindra.fisheye(view.copy())
    untouched = base[:, 1::2].copy()
    quindra.fisheye(view, out=view)
    numpy.testing.assert_array_equal(view, expected)
    numpy.testing.assert_array_equal(base[:, 1::2], untouched)


@pytest.mark.parametrize("shape", [(0, 5, 3), (5, 0, 3), (0, 0), (0, 7, 4)])
def test_empty_pictures(shape):
    image = numpy.zeros(shape, numpy.uint8)
    assert quindra.fisheye(image).shape == shape
    assert quindra.fisheye(image, out=image) is image


def _huge(shape):
    # Any size without memory: every element is the same byte.
    return numpy.broadcast_to(numpy.zeros((), numpy.uint8), shape)


BAD_IMAGES = [
    ([[1, 2], [3, 4]], TypeError, "numpy.ndarray"),
    (numpy.zeros((4, 4, 3), numpy.float32), TypeError, "dtype uint8 or uint16, not float32"),
    (numpy.zeros((4, 4, 3), numpy.int8), TypeError, "dtype uint8 or uint16, not int8"),
    (numpy.zeros((4, 4, 3), numpy.uint32), TypeError, "dtype uint8 or uint16, not uint32"),
    (numpy.zeros((4, 4, 3), bool), TypeError, "dtype uint8"),
    (numpy.zeros(12, numpy.uint8), ValueError, "shape (height, width)"),
    (numpy.zeros((2, 4, 4, 3), numpy.uint8), ValueError, "not (2, 4, 4, 3)"),
    (numpy.zeros((4, 4, 5), numpy.uint8), ValueError, "1 to 4 channels"),
    (numpy.zeros((4, 4, 0), numpy.uint8), ValueError, "1 to 4 channels"),
    (_huge((1, 2**31, 3)), ValueError, "too large"),
    (_huge((2**31, 1)), ValueError, "too large"),
    (_huge((46341, 46341, 3)), ValueError, "too large"),
    (_huge((2**30, 2**30, 4)), ValueError, "too large"),
]


@pytest.mark.parametrize("image,error,message", BAD_IMAGES,
                         ids=[f"{e.__name__}-{m}" for _, e, m in BAD_IMAGES])
def test_bad_images_are_refused_before_any_work(image, error, message):
    out = numpy.full((4, 4, 3), 7, numpy.uint8)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        quindra.fisheye(image)
    with pytest.raises(error):
        quindra.fisheye(image, out=out)
    assert (out == 7).all()


def test_the_size_limit_is_the_librarys():
    # A 24-bit pixel block must stay within 2**31 - 1 bytes: 1-pixel rows take 4 bytes.
    _quindra.check(_huge((536870911, 1)), "image")
    with pytest.raises(ValueError, match="too large"):
        _quindra.check(_huge((536870912, 1)), "image")
    # The widest row the library takes: 24 bits a pixel plus padding within 2**31 - 1 bits.
    _quindra.check(_huge((8, 89478484, 4)), "image")
    for shape in [(1, 89478485, 1), (9, 89478484, 3)]:
        with pytest.raises(ValueError, match="too large"):
            _quindra.check(_huge(shape), "image")


BAD_OUTS = [
    (lambda: numpy.zeros((4, 4, 3), numpy.float64), TypeError, "out must have dtype uint8"),
    (lambda: numpy.zeros((4, 4, 3), numpy.uint16), TypeError, "out must have the dtype of image"),
    (lambda: numpy.zeros((4, 5, 3), numpy.uint8), ValueError, "shape of image"),
    (lambda: numpy.zeros((4, 4), numpy.uint8), ValueError, "shape of image"),
    (lambda: numpy.zeros((4, 4, 4), numpy.uint8), ValueError, "shape of image"),
    (lambda: _huge((4, 4, 3)), ValueError, "read-only"),
    (lambda: "out", TypeError, "numpy.ndarray"),
]


@pytest.mark.parametrize("make_out,error,message", BAD_OUTS,
                         ids=[f"{e.__name__}-{m}" for _, e, m in BAD_OUTS])
def test_bad_outs_are_refused(make_out, error, message):
    with pytest.raises(error, match=message):
        quindra.fisheye(random_image(4, 4), out=make_out())


@pytest.mark.parametrize("threads", [0, 2, 3, 7, 1000, numpy.int64(4)])
def test_threads_share_the_rows_of_one_picture(threads):
    # Tall enough for several bands of rows; odd so that the bands differ in size.
    image = random_image(1001, 333)
    expected = quindra.fisheye(image)
    numpy.testing.assert_array_equal(quindra.fisheye(image, threads=threads), expected)
    out = image.copy()
    quindra.fisheye(out, out=out, threads=threads)
    numpy.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("threads,error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError),
                                           (True, TypeError)])
def test_bad_thread_counts(threads, error):
    with pytest.raises(error, match="threads"):
        quindra.fisheye(random_image(4, 4), threads=threads)


def test_thread_counts_beyond_64_bits():
    from quindra import _quindra
    image = random_image(40, 30)
    # More threads than rows are never used: any larger count is as many as help.
    numpy.testing.assert_array_equal(quindra.fisheye(image, threads=2**64), quindra.fisheye(image))
    numpy.testing.assert_array_equal(_quindra.fisheye(image, None, 2**64), quindra.fisheye(image))
    # Refused with a short message, not one that prints every argument.
    with pytest.raises(ValueError) as caught:
        _quindra.fisheye(image, None, -2**64)
    assert str(caught.value) == "threads must be at least 1"


def _picture_taking_a_while():
    # Long against the time it takes to switch threads, however fast the remap is; a grey
    # picture keeps memory low.
    side = 1000
    while True:
        image = numpy.zeros((side, side), numpy.uint8)
        start = time.perf_counter()
        quindra.fisheye(image)
        if time.perf_counter() - start >= 0.04 or side >= 8000:
            return image
        side *= 2


def test_the_gil_is_released_while_pixels_are_computed():
    # While one thread is inside fisheye, this thread keeps running Python code. A call
    # holding the lock would let it run only before and after, give or take a thread switch
    # at each end: those margins are left out.
    image = _picture_taking_a_while()
    span = []
    finished = threading.Event()

    def work():
        span.append(time.perf_counter())
        quindra.fisheye(image)
        span.append(time.perf_counter())
        finished.set()

    ticks = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        while not finished.is_set():
            ticks.append(time.perf_counter())
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    start, end = span
    margin = max(0.004, (end - start) / 10)
    assert end - start > 3 * margin, f"one call took only {end - start:.4f} s"
    middle = [t for t in ticks if start + margin < t < end - margin]
    assert middle, "no Python code ran while fisheye was working"

    # Reported, not asserted: two threads on two large pictures against one.
    def timed(threads):
        ts = [threading.Thread(target=quindra.fisheye, args=(image,)) for _ in range(threads)]
        start = time.perf_counter()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return time.perf_counter() - start

    one = min(timed(1) for _ in range(2))
    two = min(timed(2) for _ in range(2))
    print(f"two threads on two pictures / one thread on one: {two / one:.2f}")


@pytest.mark.parametrize("shape", [(23, 17), (23, 17, 3), (20, 31, 4)])
def test_sixteen_bit_pictures_take_the_pixels_eight_bit_ones_take(shape):
    # A 16-bit picture whose high bytes are one 8-bit picture and low bytes another: each
    # half comes out as that picture's own fisheye.
    rng = numpy.random.default_rng(7)
    high = rng.integers(0, 256, shape, dtype=numpy.uint8)
    low = rng.integers(0, 256, shape, dtype=numpy.uint8)
    wide = (high.astype(numpy.uint16) << 8) | low
    result = quindra.fisheye(wide, threads=3)
    assert result.dtype == numpy.uint16 and result.shape == wide.shape
    assert (result >> 8).astype(numpy.uint8).tolist() == quindra.fisheye(high).tolist()
    assert (result & 0xff).astype(numpy.uint8).tolist() == quindra.fisheye(low).tolist()
    # In place, and through a strided view, the same.
    view = numpy.array(wide)[::-1][::-1]
    assert (quindra.fisheye(view, out=view) == result).all()


# The effect's options: the same meanings as the command-line tool's.

def test_default_options_given_explicitly_are_the_default():
    image = random_image(41, 67)
    h, w = image.shape[:2]
    expected = quindra.fisheye(image)
    for kw in ({"barrel": (0, 1, -2, 1)}, {"barrel": [0.0, 1.0, -2.0, 1.0]},
               {"center": (w / 2, h / 2)}, {"radius": min(w, h) / 2},
               {"filter": "nearest", "outside": "keep"}):
        numpy.testing.assert_array_equal(quindra.fisheye(image, **kw), expected, err_msg=str(kw))


@pytest.mark.parametrize("filter", ["nearest", "bilinear", "bicubic"])
@pytest.mark.parametrize("channels", [0, 2, 4])
def test_a_lens_of_one_keeps_every_pixel_whatever_the_filter(filter, channels):
    image = random_image(23, 37, channels, seed=channels)
    if channels in (2, 4):
        image[::3, ::2, -1] = 0  # transparent pixels keep their colour too
    numpy.testing.assert_array_equal(quindra.fisheye(image, barrel=(0, 0, 0, 1), filter=filter),
                                     image)


@pytest.mark.parametrize("filter", ["nearest", "bilinear", "bicubic"])
def test_the_centre_is_counted_from_the_left_and_top_edges(filter):
    # A lens of zero sends every pixel to the centre: (X, Y) = (3, 2) is pixel a[1, 3],
    # the top edge being Y = 0 and each row one unit below the last.
    image = random_image(9, 8)
    result = quindra.fisheye(image, barrel=(0, 0, 0, 0), center=(3, 2), filter=filter)
    assert (result == image[1, 3]).all()
    # With three values D = 1 - A - B - C: here 1, which keeps every pixel.
    result = quindra.fisheye(image, barrel=(0, 0, 0), center=(3, 2), filter=filter)
    numpy.testing.assert_array_equal(result, image)


def test_outside_colour_and_transparent():
    # A lens of 3 sends all but the centre column outside a one-row picture.
    image = random_image(1, 5, 4)
    centre = image[0, 2].copy()
    red = quindra.fisheye(image, barrel=(0, 0, 0, 3), center=(2, 1), outside="#ff0000")
    assert (red[0, [0, 1, 3, 4]] == [255, 0, 0, 255]).all()
    numpy.testing.assert_array_equal(red[0, 2], centre)
    clear = quindra.fisheye(image, barrel=(0, 0, 0, 3), center=(2, 1), outside="transparent")
    assert (clear[0, [0, 1, 3, 4]] == 0).all()
    grey = quindra.fisheye(image[:, :, 0], barrel=(0, 0, 0, 3), center=(2, 1), outside="#ffffff")
    assert (grey[0, [0, 1, 3, 4]] == 255).all()


def test_options_with_threads_give_the_same_bytes():
    image = random_image(300, 257, 4)
    kw = {"barrel": (0.1, -0.2, 0.05), "center": (100.5, 90), "filter": "bicubic",
          "outside": "black"}
    numpy.testing.assert_array_equal(quindra.fisheye(image, threads=5, **kw),
                                     quindra.fisheye(image, **kw))


BAD_OPTIONS = [
    ({"barrel": "0,1,-2,1"}, TypeError, "barrel must be a sequence"),
    ({"barrel": 3}, TypeError, "barrel must be a sequence"),
    ({"barrel": (1, 2)}, ValueError, "barrel must have 3 or 4 numbers"),
    ({"barrel": (1, "2", 3)}, TypeError, "barrel must hold real numbers, not str"),
    ({"barrel": (True, 0, 0)}, TypeError, "not bool"),
    ({"barrel": (float("nan"), 0, 0)}, ValueError, "barrel: A = nan is not a finite"),
    ({"barrel": (1e39, 0, 0)}, ValueError, "A = 1e+39 is not a finite single-precision number"),
    ({"center": (1, 2, 3)}, ValueError, "center must have 2 numbers"),
    ({"center": (float("inf"), 2)}, ValueError, "center: the centre inf,2 is not"),
    ({"radius": 0}, ValueError, "radius: expected a number of pixels above 0, not 0"),
    ({"radius": "5"}, TypeError, "radius must hold real numbers"),
    ({"filter": "cubic"}, ValueError, "filter: expected nearest, bilinear or bicubic, not 'cubic'"),
    ({"filter": None}, TypeError, "filter must be a str"),
    ({"outside": "#12345"}, ValueError, "outside: expected keep, black, transparent or a colour"),
    ({"outside": "transparent"}, ValueError, "outside='transparent' needs a picture with alpha"),
]


@pytest.mark.parametrize("kw,error,message", BAD_OPTIONS, ids=[str(k) for k, _, _ in BAD_OPTIONS])
def test_bad_options_are_refused_before_any_work(kw, error, message):
    image = random_image(5, 6)
    out = numpy.full_like(image, 7)
    with pytest.raises(error, match=re.escape(message)):
        quindra.fisheye(image, out, **kw)
    assert (out == 7).all()

#!/usr/bin/env python3
"""Speed of the Python package, as ratios from one run (a benchmark, not a test).

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_bench.py [--small]

Prints, for an 8000 x 6000 x 3 picture, quindra.fisheye against image.copy(), against
OpenCV's cv2.remap with maps built beforehand (one thread, and OpenCV's own thread pool)
and against the same picture through quindra.fisheye_file; then quindra.dask.fisheye_files
on a folder of pictures with 2 and 4 local worker processes against 1. --small runs
everything once on small pictures, to show that it works.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy


def best_of(repeat, fn):
    """The shortest of `repeat` runs, in seconds."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def source_maps(h, w):
    """The remap's source pixel of every pixel of a picture held top row first, as cv2.remap
    maps (-1 where the source lies outside: the pixel keeps its colour), computed with the
    library's single-precision steps on the picture as the bottom-up BMP it would be."""
    f = numpy.float32
    cx, cy = f(w) * f(0.5), f(h) * f(0.5)
    inv = f(1.0) / min(cy, cx)
    dx = numpy.arange(w, dtype=f) - cx
    map_x = numpy.empty((h, w), numpy.float32)
    map_y = numpy.empty((h, w), numpy.float32)
    dx2 = dx * dx
    for y in range(h):  # BMP row y is picture row h - 1 - y
        dy = f(y) - cy
        dist = numpy.sqrt((dx2 + dy * dy).astype(numpy.float64)).astype(f)
        k = f(1.0) - dist * inv
        k2 = k * k
        fx = k2 * dx + cx
        fy = k2 * dy + cy
        with numpy.errstate(invalid="ignore"):
            sx = numpy.trunc(fx)
            sy = numpy.trunc(fy)
        inside = (sx >= 0) & (sx < w) & (sy >= 0) & (sy < h)
        map_x[h - 1 - y] = numpy.where(inside, sx, -1)
        map_y[h - 1 - y] = numpy.where(inside, h - 1 - sy, -1)
    return map_x, map_y


def bmp_bytes(image):
    import struct

    h, w, _ = image.shape
    stride = (w * 3 + 3) // 4 * 4
    rows = numpy.zeros((h, stride), numpy.uint8)
    rows[:, : w * 3] = image.reshape(h, w * 3)
    pixels = rows[::-1].tobytes()
    return (struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) +
            pixels)


def picture(h, w, seed=1):
    return numpy.random.default_rng(seed).integers(0, 256, (h, w, 3), numpy.uint8)


def ratio(name, value):
    print(f"ratio {name} {value:.2f}")


def bench_arrays(h, w, repeat, folder):
    import cv2

    import quindra

    image = picture(h, w)
    print(f"picture {w} x {h} x 3, best of {repeat}")
    t_fisheye = best_of(repeat, lambda: quindra.fisheye(image))
    cpus = len(os.sched_getaffinity(0))
    t_fisheye_all = best_of(repeat, lambda: quindra.fisheye(image, threads=0))
    t_copy = best_of(repeat, image.copy)

    map_x, map_y = source_maps(h, w)
    fixed_xy, fixed_frac = cv2.convertMaps(map_x, map_y, cv2.CV_16SC2, nninterpolation=True)
    dst = image.copy()

    def remap():
        dst[...] = image  # pixels with no source keep their own colour
        cv2.remap(image, fixed_xy, fixed_frac, cv2.INTER_NEAREST, dst=dst,
                  borderMode=cv2.BORDER_TRANSPARENT)

    remap()
    same = numpy.array_equal(dst, quindra.fisheye(image))
    threads = cv2.getNumThreads()
    t_cv_pool = best_of(repeat, remap)
    cv2.setNumThreads(1)
    t_cv_one = best_of(repeat, remap)
    cv2.setNumThreads(threads)

    src = os.path.join(folder, "big.bmp")
    out = os.path.join(folder, "big-fisheye.bmp")
    with open(src, "wb") as f:
        f.write(bmp_bytes(image))
    t_file = best_of(repeat, lambda: quindra.fisheye_file(src, out))
    os.remove(src)
    os.remove(out)

    print(f"quindra.fisheye {t_fisheye * 1e3:.1f} ms on 1 thread and {t_fisheye_all * 1e3:.1f} ms "
          f"on {cpus}, image.copy() {t_copy * 1e3:.1f} ms, cv2.remap {t_cv_one * 1e3:.1f} ms on "
          f"1 thread and {t_cv_pool * 1e3:.1f} ms on {threads}, fisheye_file "
          f"{t_file * 1e3:.1f} ms")
    print(f"cv2.remap with the precomputed maps gives the same pixels: {'yes' if same else 'NO'}")
    ratio("fisheye/copy", t_fisheye / t_copy)
    ratio(f"fisheye {cpus} threads/copy", t_fisheye_all / t_copy)
    ratio("fisheye/cv2.remap, both 1 thread", t_fisheye / t_cv_one)
    ratio(f"fisheye {cpus} threads/cv2.remap {threads} threads", t_fisheye_all / t_cv_pool)
    ratio("fisheye/fisheye_file", t_fisheye / t_file)


def bench_files(count, h, w, folder):
    from distributed import Client, LocalCluster

    import quindra.dask

    inputs = []
    for n in range(count):
        inputs.append(os.path.join(folder, f"in-{n}.bmp"))
        with open(inputs[-1], "wb") as f:
            f.write(bmp_bytes(picture(h, w, seed=n)))
    out = os.path.join(folder, "out")
    os.mkdir(out)
    print(f"{count} files of {w} x {h} x 3")
    times = {}
    for workers in (1, 2, 4):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(lambda: __import__("quindra.dask"))  # imports out of the timing
            start = time.perf_counter()
            results = quindra.dask.fisheye_files(inputs, out, client=client)
            times[workers] = time.perf_counter() - start
        failed = [r for r in results if not r.ok]
        if failed:
            sys.exit(f"fisheye_files failed: {failed[0]}")
        print(f"fisheye_files on {workers} worker(s): {times[workers] * 1e3:.0f} ms")
    ratio("fisheye_files 2 workers/1", times[2] / times[1])
    ratio("fisheye_files 4 workers/1", times[4] / times[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="small pictures, one run each (for CI)")
    # In memory by default: the file runs are to show the work spread, not the disk.
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go (default: /dev/shm)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        print(f"files in {folder}")
        if args.small:
            bench_arrays(600, 800, 1, folder)
            bench_files(8, 120, 160, folder)
        else:
            bench_arrays(6000, 8000, 5, folder)
            bench_files(32, 1500, 2000, folder)


if __name__ == "__main__":  # LocalCluster's worker processes import this file
    main()

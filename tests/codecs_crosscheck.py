#!/usr/bin/env python3
"""The WebP, TIFF, HEIC and AVIF codecs against other programs: files Pillow and libheif's
heif-enc write are read sample for sample as those programs read them, and the files the
codecs write are read back by Pillow and heif-convert.

usage: codecs_crosscheck.py CODECS_PROBE
A missing Pillow, heif-enc or heif-convert is a failure, not a skip.
"""
import io
import math
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageCms, ImageSequence, TiffImagePlugin

PROBE = sys.argv[1]
TMP = tempfile.mkdtemp()
FAILURES = []
for tool in ("heif-enc", "heif-convert"):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} not found (Debian: libheif-examples)")


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def path(name):
    return os.path.join(TMP, name)


def probe_decode(file):
    prefix = file + ".probe"
    subprocess.run([PROBE, "decode", file, prefix], check=True)
    with open(prefix + ".txt") as f:
        lines = f.read().split("\n")
    w, h, c, d, frames, loop = map(int, lines[0].split())
    durations = [int(x) for x in lines[1:1 + frames]]
    with open(prefix + ".raw", "rb") as f:
        raw = f.read()
    size = w * h * c * d // 8
    meta = {}
    for kind in ("exif", "icc", "xmp"):
        if os.path.exists(prefix + "." + kind):
            with open(prefix + "." + kind, "rb") as f:
                meta[kind] = f.read()
    return {"size": (w, h), "channels": c, "depth": d, "loop": loop, "durations": durations,
            "frames": [raw[i * size:(i + 1) * size] for i in range(frames)], "meta": meta}


def probe_encode(fmt, frames, size, channels, depth, quality, out, **extra):
    raw = path("in.raw")
    with open(raw, "wb") as f:
        f.write(b"".join(frames))
    args = [PROBE, "encode", fmt, raw, str(size[0]), str(size[1]), str(channels), str(depth),
            str(quality), out, f"frames={len(frames)}"]
    for key, value in extra.items():
        if isinstance(value, (bytes, bytearray)):
            name = path("in." + key)
            with open(name, "wb") as f:
                f.write(value)
            value = name
        elif isinstance(value, list):
            value = ",".join(map(str, value))
        args.append(f"{key}={value}")
    subprocess.run(args, check=True)


MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


def pattern(mode, size, seed):
    """A picture with gradients, noise and fully transparent pixels of any colour."""
    w, h = size
    c = MODES[mode]
    data = bytearray()
    state = seed
    for y in range(h):
        for x in range(w):
            for k in range(c):
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                v = (x * 29 + y * 13 + k * 70 + (state >> 27)) & 0xFF
                if k == c - 1 and mode in ("LA", "RGBA") and (x + 2 * y) % 7 == 0:
                    v = 0
                data.append(v)
    return Image.frombytes(mode, size, bytes(data))


def exif_block():
    exif = Image.Exif()
    exif[0x0112] = 6  # orientation
    exif[0x010F] = "Maker"
    return exif.tobytes()  # "Exif\0\0" and the block from its TIFF header on


def tiff_part(exif):
    return exif[6:] if exif.startswith(b"Exif\0\0") else exif


ICC = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'</x:xmpmeta><?xpacket end="w"?>')

# --- Files Pillow writes, read as Pillow reads them -------------------------------------

for mode in ("RGB", "RGBA"):
    im = pattern(mode, (37, 19), 1)
    f = path(f"pil-lossless-{mode}.webp")
    im.save(f, "WEBP", lossless=True, exact=True)
    got = probe_decode(f)
    check(got["channels"] == MODES[mode] and got["frames"][0] == im.tobytes(),
          f"Pillow's lossless {mode} WebP: every sample")

frames = [pattern("RGBA", (24, 16), s) for s in (1, 2, 3)]
f = path("pil-animation.webp")
frames[0].save(f, "WEBP", save_all=True, append_images=frames[1:], duration=[50, 120, 80],
               loop=4, lossless=True, exact=True)
got = probe_decode(f)
theirs = [fr.convert("RGBA").tobytes() for fr in ImageSequence.Iterator(Image.open(f))]
check(got["frames"] == theirs, "Pillow's animated WebP: every frame as Pillow composes it")
check(got["durations"] == [50, 120, 80] and got["loop"] == 4,
      f"Pillow's animated WebP: durations and loop count {got['durations']} {got['loop']}")

f = path("pil-metadata.webp")
pattern("RGB", (8, 8), 2).save(f, "WEBP", lossless=True, exif=exif_block(), icc_profile=ICC)
got = probe_decode(f)
check(got["meta"].get("exif") == tiff_part(exif_block()) and got["meta"].get("icc") == ICC,
      "Pillow's WebP EXIF and ICC profile")

for compression in (None, "tiff_lzw", "tiff_adobe_deflate", "packbits"):
    for mode in ("L", "LA", "RGB", "RGBA"):
        im = pattern(mode, (41, 23), 3)
        f = path(f"pil-{compression}-{mode}.tif")
        im.save(f, "TIFF", compression=compression)
        got = probe_decode(f)
        check(got["channels"] == MODES[mode] and got["frames"][0] == im.tobytes(),
              f"Pillow's {mode} TIFF ({compression or 'raw'}): every sample")

im16 = Image.frombytes("I;16", (30, 9), bytes((i * 97) & 0xFF for i in range(30 * 9 * 2)))
f = path("pil-gray16.tif")
im16.save(f, "TIFF", compression="tiff_adobe_deflate")
got = probe_decode(f)
le = im16.tobytes()
be = bytes(b for i in range(0, len(le), 2) for b in (le[i + 1], le[i]))
check(got["depth"] == 16 and got["frames"][0] == be, "Pillow's 16-bit gray TIFF stays 16-bit")

pal = pattern("RGB", (20, 10), 4).quantize(colors=37)
f = path("pil-palette.tif")
pal.save(f, "TIFF")
got = probe_decode(f)
check(got["channels"] == 3 and got["frames"][0] == pal.convert("RGB").tobytes(),
      "Pillow's palette TIFF: the palette's colours")

bilevel = pattern("L", (21, 5), 5).convert("1")
f = path("pil-bilevel.tif")
bilevel.save(f, "TIFF", compression="group4")
got = probe_decode(f)
check(got["channels"] == 1 and got["frames"][0] == bilevel.convert("L").tobytes(),
      "Pillow's CCITT group 4 bilevel TIFF")

im = Image.frombytes("RGB", (40, 24), bytes(
    (30 + x * 3 + y * 2 + k * 40) & 0xFF for y in range(24) for x in range(40) for k in range(3)))
f = path("pil-jpeg.tif")
im.save(f, "TIFF", compression="jpeg", quality=90)
got = probe_decode(f)
ours, theirs = got["frames"][0], Image.open(f).convert("RGB").tobytes()
diff = max(abs(a - b) for a, b in zip(ours, theirs))
check(got["channels"] == 3 and diff <= 3,
      f"Pillow's JPEG-compressed YCbCr TIFF as RGB: at most {diff} from Pillow's reading")

f = path("pil-exif.tif")
info = TiffImagePlugin.ImageFileDirectory_v2()
info[0x010F] = "Maker"
info[0x0112] = 3
info[0x8769] = {0x829A: TiffImagePlugin.IFDRational(1, 125), 0x8827: 400,
                0x9003: "2024:01:02 03:04:05", 0x9000: b"0230"}
pattern("RGB", (8, 8), 6).save(f, "TIFF", tiffinfo=info)
got = probe_decode(f)
ours = Image.Exif()
ours.load(b"Exif\0\0" + got["meta"].get("exif", b""))
sub = ours.get_ifd(0x8769)
exposure = sub.get(0x829A)
check(ours.get(0x010F) == "Maker" and ours.get(0x0112) == 3 and sub.get(0x8827) == 400 and
      sub.get(0x9003) == "2024:01:02 03:04:05" and sub.get(0x9000) == b"0230" and
      (exposure.numerator, exposure.denominator) == (1, 125),
      f"Pillow's TIFF EXIF directory as an EXIF block: {dict(ours)} {sub}")

f = path("pil-metadata.tif")
pattern("RGB", (8, 8), 6).save(f, "TIFF", icc_profile=ICC, tiffinfo={700: XMP})
got = probe_decode(f)
check(got["meta"].get("icc") == ICC and got["meta"].get("xmp") == XMP,
      "Pillow's TIFF ICC profile and XMP packet")

# --- Files the codecs write, read by Pillow ---------------------------------------------

for mode in ("RGB", "RGBA"):
    im = pattern(mode, (33, 17), 7)
    f = path(f"ours-{mode}.webp")
    probe_encode("webp", [im.tobytes()], im.size, MODES[mode], 8, 100, f)
    back = Image.open(f)
    check(back.mode == mode and back.tobytes() == im.tobytes(),
          f"our lossless {mode} WebP read by Pillow: every sample")

frames = [pattern("RGBA", (20, 12), s) for s in (4, 5, 6)]
f = path("ours-animation.webp")
probe_encode("webp", [fr.tobytes() for fr in frames], (20, 12), 4, 8, 100, f,
             durations=[30, 60, 90], loop=2)
back = Image.open(f)
theirs = [(fr.convert("RGBA").tobytes(), fr.info["duration"]) for fr in ImageSequence.Iterator(back)]
check([t[0] for t in theirs] == [fr.tobytes() for fr in frames], "our animated WebP read by Pillow: every frame")
check([t[1] for t in theirs] == [30, 60, 90] and back.info.get("loop") == 2,
      f"our animated WebP read by Pillow: durations and loop {[t[1] for t in theirs]} {back.info.get('loop')}")

f = path("ours-metadata.webp")
probe_encode("webp", [pattern("RGB", (8, 8), 8).tobytes()], (8, 8), 3, 8, 100, f,
             exif=tiff_part(exif_block()), icc=ICC, xmp=XMP)
back = Image.open(f)
check(back.info.get("icc_profile") == ICC and back.getexif().get(0x0112) == 6,
      "our WebP EXIF and ICC profile read by Pillow")

for mode in ("L", "LA", "RGB", "RGBA"):
    im = pattern(mode, (29, 31), 9)
    f = path(f"ours-{mode}.tif")
    probe_encode("tiff", [im.tobytes()], im.size, MODES[mode], 8, 100, f)
    back = Image.open(f)
    check(back.mode == mode and back.tobytes() == im.tobytes(),
          f"our {mode} TIFF read by Pillow: every sample")

f = path("ours-gray16.tif")
probe_encode("tiff", [be], im16.size, 1, 16, 100, f)
back = Image.open(f)
check(back.mode == "I;16" and back.tobytes() == le, "our 16-bit gray TIFF read by Pillow")

f = path("ours-metadata.tif")
probe_encode("tiff", [pattern("RGB", (8, 8), 8).tobytes()], (8, 8), 3, 8, 100, f, icc=ICC, xmp=XMP)
back = Image.open(f)
check(back.info.get("icc_profile") == ICC and back.tag_v2.get(700) in (XMP, XMP.decode()),
      "our TIFF ICC profile and XMP packet read by Pillow")

# --- HEIC and AVIF against libheif's own programs ---------------------------------------


def smooth(mode, size):
    w, h = size
    c = MODES[mode]
    return Image.frombytes(mode, size, bytes(
        (40 + x * 2 + y + k * 30) & 0xFF if k < 3 else (255 if (x + y) % 9 else 60)
        for y in range(h) for x in range(w) for k in range(c)))


def heif_convert(file, mode):
    png = file + ".png"
    subprocess.run(["heif-convert", file, png], check=True, stdout=subprocess.DEVNULL)
    return Image.open(png).convert(mode)


def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


for mode in ("RGB", "RGBA"):
    im = smooth(mode, (48, 32))
    png = path(f"heif-source-{mode}.png")
    im.save(png)
    for ext, flags in (("heic", []), ("avif", ["-A"])):
        f = path(f"libheif-{mode}.{ext}")
        subprocess.run(["heif-enc", *flags, "-q", "90", "-o", f, png], check=True,
                       stdout=subprocess.DEVNULL)
        got = probe_decode(f)
        check(got["frames"][0] == heif_convert(f, mode).tobytes(),
              f"heif-enc's {mode} {ext.upper()}: what heif-convert decodes, sample for sample")

    for fmt in ("avif", "heic"):
        f = path(f"ours-{mode}.{fmt}")
        probe_encode(fmt, [im.tobytes()], im.size, MODES[mode], 8, 90, f,
                     exif=tiff_part(exif_block()), icc=ICC, xmp=XMP)
        theirs = heif_convert(f, mode).tobytes()
        got = probe_decode(f)
        check(got["frames"][0] == theirs,
              f"our {mode} {fmt.upper()}: heif-convert decodes what we decode")
        quality = psnr(theirs, im.tobytes())
        check(quality > 30, f"our {mode} {fmt.upper()} read by heif-convert: {quality:.1f} dB")
        check(got["meta"].get("exif") == tiff_part(exif_block()) and
              got["meta"].get("icc") == ICC and got["meta"].get("xmp") == XMP,
              f"our {fmt.upper()} EXIF, ICC profile and XMP packet read back")
        info = subprocess.run(["heif-info", f], check=True, capture_output=True, text=True).stdout
        check("Exif" in info and "color profile: prof" in info,
              f"heif-info sees our {fmt.upper()}'s EXIF and ICC profile")

shutil.rmtree(TMP)
if FAILURES:
    sys.exit(f"{len(FAILURES)} cross-checks failed")
print("every cross-check passed")

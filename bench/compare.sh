#!/usr/bin/env bash
# The command-line tool against cp, as whole processes on files in the page cache, each
# measure timed in alternating order (every round runs each command once, in a rotated
# order) and reported as the median of its rounds; then batches, against one process per
# file; then the tool's peak memory against the image's pixel block.
#
#   bench/compare.sh [--small] [BUILD_DIR]     (default build/bench; needs python3 and
#                                               /usr/bin/time)
#
# Prints the machine, one "median" line per measure and one "ratio" line per target.
# PNG is set against libvips' mapim where `vips` is installed, JPEG batches against
# TurboJPEG alone (quindra_jpeg_floor, built beside the tool); photo-like pictures need
# numpy (python3-numpy), else plain noise-free gradients are used.
# --small uses tiny images, few files and few rounds, to prove the script works; the
# numbers then mean nothing. Uses --sync where the tool has it (see its --help).
set -euo pipefail
cd "$(dirname "$0")/.."

small=0
if [ "${1:-}" = "--small" ]; then
  small=1
  shift
fi
build=${1:-build/bench}
tool=
for candidate in "$build/cli/quindra-fisheye" "$build/quindra-fisheye"; do
  if [ -x "$candidate" ]; then
    tool=$(realpath "$candidate")
    break
  fi
done
for need in python3 /usr/bin/time cp sync xargs; do
  command -v "$need" >/dev/null || { echo "compare.sh: $need is missing" >&2; exit 1; }
done
[ -n "$tool" ] || { echo "compare.sh: no quindra-fisheye in $build or $build/cli (cmake --build --preset bench)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quindra-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

floor=
for candidate in "$build/bench/quindra_jpeg_floor" "$build/quindra_jpeg_floor"; do
  [ -x "$candidate" ] && { floor=$(realpath "$candidate"); break; }
done
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3  # Debian's, with numpy
exec "$py" - "$tool" "$work" "$small" "$floor" <<'PY'
import os, platform, random, shutil, statistics, struct, subprocess, sys, time

tool, work, small, floor = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
cores = os.cpu_count() or 1
jobs = min(8, cores)
if small:
    single_sizes, main_size = [(64, 48)], (64, 48)
    batches = [("640x480", 64, 48, 12), ("4000x3000", 80, 60, 4)]
    rounds, batch_rounds = 3, 2
    picture_size, jpeg_batch = (96, 64), 4
else:
    single_sizes, main_size = [(4000, 3000), (8000, 6000), (16000, 12000)], (8000, 6000)
    batches = [("640x480", 640, 480, 300), ("4000x3000", 4000, 3000, 30)]
    rounds, batch_rounds = 11, 5
    picture_size, jpeg_batch = (4000, 3000), 16

help_text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
has_sync = "--sync" in help_text
has_jobs = "--jobs" in help_text or "-j" in help_text

def write_bmp(path, w, h, seed):
    stride = (w * 3 + 3) // 4 * 4
    size = stride * h
    header = struct.pack("<2sIHHI", b"BM", 54 + size, 0, 0, 54) + struct.pack(
        "<IiiHHIIiiII", 40, w, h, 1, 24, 0, size, 2835, 2835, 0, 0)
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(header)
        for at in range(0, size, 1 << 24):
            f.write(rng.randbytes(min(1 << 24, size - at)))
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    return size

def rm(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass

def machine():
    model = platform.processor() or "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    thp = "?"
    try:
        thp = open("/sys/kernel/mm/transparent_hugepage/enabled").read().strip()
    except OSError:
        pass
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    version = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    print(f"machine {platform.node()}: {model}, {cores} CPUs, Linux {platform.release()}, "
          f"transparent huge pages {thp}, load {load}")
    print(f"tool {version}; --sync {'yes' if has_sync else 'no'}; rounds {rounds}, batch rounds {batch_rounds}")

def measure(commands, n):
    """commands: name -> (setup, argv or callable). Rounds rotate the order."""
    names = list(commands)
    times = {name: [] for name in names}
    for r in range(n):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            setup, run = commands[name]
            setup()
            t0 = time.perf_counter()
            if callable(run):
                run()
            else:
                subprocess.run(run, check=True, stdout=subprocess.DEVNULL)
            times[name].append(time.perf_counter() - t0)
    med = {name: statistics.median(v) for name, v in times.items()}
    for name in names:
        print(f"median {name:34} {med[name] * 1000:10.2f} ms")
    return med

def ratio(label, value, note=""):
    print(f"ratio {label} = {value:.2f}" + (f"  ({note})" if note else ""))

machine()
nothing = lambda: None

# One file: new, replacing an existing one, durable.
for (w, h) in single_sizes:
    name = f"{w}x{h}"
    src = os.path.join(work, f"in-{name}.bmp")
    block = write_bmp(src, w, h, w)
    out = os.path.join(work, f"out-{name}.bmp")
    old = os.path.join(work, f"old-{name}.bmp")
    fresh = lambda: rm(out)
    existing = lambda: (None if os.path.exists(old) else subprocess.run(["cp", src, old], check=True))
    cmds = {
        "cp": (fresh, ["cp", src, out]),
        "cp over existing": (existing, ["cp", src, old]),
        "cp over existing+fsync": (existing, ["sh", "-c", 'cp "$1" "$2" && sync "$2"', "_", src, old]),
        "cp+fsync file and dir": (fresh, ["sh", "-c", 'cp "$1" "$2" && sync "$2" "$3"', "_", src, out, work]),
        "tool -j 1": (fresh, [tool, "-j", "1", src, out]),
        "tool default threads": (fresh, [tool, src, out]),
        "tool -j 4": (fresh, [tool, "-j", "4", src, out]),
        f"tool -j {cores}": (fresh, [tool, "-j", str(cores), src, out]),
        "tool replacing -j 1": (existing, [tool, "-j", "1", src, old]),
        f"tool replacing -j {cores}": (existing, [tool, "-j", str(cores), src, old]),
    }
    if has_sync:
        cmds["tool --sync -j 1"] = (fresh, [tool, "--sync", "-j", "1", src, out])
        cmds["tool --sync default threads"] = (fresh, [tool, "--sync", src, out])
        cmds[f"tool --sync -j {cores}"] = (fresh, [tool, "--sync", "-j", str(cores), src, out])
    print(f"image {name}, pixel block {block} bytes")
    med = measure(cmds, rounds)
    ratio(f"tool/cp {name}", med["tool -j 1"] / med["cp"], "new file, one thread")
    ratio(f"tool/cp {name} all threads", med[f"tool -j {cores}"] / med["cp"], "new file")
    ratio(f"tool/cp {name} default threads", med["tool default threads"] / med["cp"], "new file")
    ratio(f"tool/cp {name} -j 4", med["tool -j 4"] / med["cp"], "new file")
    if (w, h) == main_size:
        ratio(f"tool replacing/(cp over existing+fsync) {name}",
              med["tool replacing -j 1"] / med["cp over existing+fsync"])
        if has_sync:
            ratio(f"tool --sync/(cp+fsync file and dir) {name}",
                  med["tool --sync default threads"] / med["cp+fsync file and dir"], "default threads")
            ratio(f"tool --sync -j 1/(cp+fsync file and dir) {name}",
                  med["tool --sync -j 1"] / med["cp+fsync file and dir"], "one thread")
        else:
            ratio(f"tool/(cp+fsync file and dir) {name}",
                  med["tool -j 1"] / med["cp+fsync file and dir"],
                  "this tool has no --sync and syncs every output")
        # Peak memory of one run, against the pixel block.
        rm(out)
        r = subprocess.run(["/usr/bin/time", "-v", tool, src, out], capture_output=True, text=True)
        rss = next(int(l.split(":")[1]) for l in r.stderr.splitlines()
                   if "Maximum resident set size" in l) * 1024
        print(f"peak RSS {rss} bytes, pixel block {block} bytes")
        ratio("peak RSS/pixel block", rss / block)
    for p in (src, out, old):
        rm(p)

# Batches: the tool's own workers against one process per file.
for _, w, h, count in batches:
    label = f"{w}x{h}"
    d = os.path.join(work, f"batch-{label}")
    outd = os.path.join(work, f"batch-{label}-out")
    os.makedirs(d)
    os.makedirs(outd)
    files = []
    for i in range(count):
        p = os.path.join(d, f"{i:04}.bmp")
        write_bmp(p, w, h, i)
        files.append(p)
    def clear():
        for f in os.listdir(outd):
            os.remove(os.path.join(outd, f))
    def xargs(n):
        script = 'for f; do "$0" "$f" "$OUT/${f##*/}" || exit 255; done'
        return lambda: subprocess.run(["xargs", "-0", "-P", str(n), "-n", "1", "sh", "-c", script, tool],
                                      input="\0".join(files).encode(), check=True,
                                      env={**os.environ, "OUT": outd})
    cmds = {
        "batch -j 1": (clear, [tool, "-q", "-j", "1", "-o", outd] + files),
        f"batch -j {jobs}": (clear, [tool, "-q", "-j", str(jobs), "-o", outd] + files),
        f"xargs -P {jobs}": (clear, xargs(jobs)),
    }
    if cores != jobs:
        cmds[f"batch -j {cores}"] = (clear, [tool, "-q", "-j", str(cores), "-o", outd] + files)
        cmds[f"xargs -P {cores}"] = (clear, xargs(cores))
    print(f"batch of {count} files of {w}x{h}")
    med = measure(cmds, batch_rounds)
    # Throughput ratios: files per second, so the inverse of the time ratio.
    ratio(f"batch -j {jobs}/xargs -P {jobs} {label}", med[f"xargs -P {jobs}"] / med[f"batch -j {jobs}"],
          "throughput")
    ratio(f"batch -j {jobs}/-j 1 {label}", med["batch -j 1"] / med[f"batch -j {jobs}"], "throughput")
    if cores != jobs:
        ratio(f"batch -j {cores}/xargs -P {cores} {label}",
              med[f"xargs -P {cores}"] / med[f"batch -j {cores}"], "throughput")

# Photo-like pictures: smooth light over shapes with hard edges, a coarse texture and a
# little sensor noise (random bytes compress like no photo does).
def photo(w, h, seed):
    try:
        import numpy as np
    except ImportError:
        rows = bytearray()
        for y in range(h):
            rows += bytes(((x * 255 // max(w - 1, 1)) + c * 40 + y) & 255 for x in range(w) for c in range(3))
        return bytes(rows)
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    x /= w
    y /= h
    img = np.empty((h, w, 3), np.float32)
    base = rng.uniform(40, 200, 3)
    for c in range(3):
        img[..., c] = base[c] + 50 * np.sin(2.1 * x + 1.3 * c) * np.cos(1.7 * y - 0.5 * c)
    for _ in range(12):
        cx, cy, r = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.02, 0.2)
        inside = ((x - cx) ** 2 + ((y - cy) * h / w) ** 2) < r * r
        shade = np.clip(1 - 0.4 * (y - cy) / r, 0.5, 1.5)
        col = rng.uniform(0, 255, 3)
        for c in range(3):
            img[..., c] = np.where(inside, col[c] * shade, img[..., c])
    tex = rng.normal(0, 6, (h // 8 + 1, w // 8 + 1)).astype(np.float32)
    img += np.repeat(np.repeat(tex, 8, 0), 8, 1)[:h, :w, None]
    img += rng.normal(0, 1.2, (h, w, 3)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8).tobytes()

def write_rgb_bmp(path, w, h, rgb):
    """Top row first RGB bytes as a bottom-up 24-bit BMP."""
    stride = (w * 3 + 3) // 4 * 4
    header = struct.pack("<2sIHHI", b"BM", 54 + stride * h, 0, 0, 54) + struct.pack(
        "<IiiHHIIiiII", 40, w, h, 1, 24, 0, stride * h, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header)
        pad = bytes(stride - 3 * w)
        for row in range(h - 1, -1, -1):
            line = bytearray(rgb[row * 3 * w:(row + 1) * 3 * w])
            line[0::3], line[2::3] = line[2::3], line[0::3]
            f.write(bytes(line) + pad)

def peak_rss(argv):
    r = subprocess.run(["/usr/bin/time", "-v"] + argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(r.stderr)
    return next(int(l.split(":")[1]) for l in r.stderr.splitlines()
                if "Maximum resident set size" in l) * 1024

# PNG and JPEG: one picture through the tool (made from a BMP by the tool itself, so the
# picture is a photo remapped once), against libvips' mapim on the same file.
pw, ph = picture_size
label = f"{pw}x{ph}"
pixels = photo(pw, ph, 7)
bmp = os.path.join(work, "photo.bmp")
write_rgb_bmp(bmp, pw, ph, pixels)
png_in, jpg_in = os.path.join(work, "photo.png"), os.path.join(work, "photo.jpg")
subprocess.run([tool, bmp, png_in], check=True)
subprocess.run([tool, bmp, jpg_in], check=True)
png_out, vips_out = os.path.join(work, "out.png"), os.path.join(work, "vips.png")
cmds = {
    "tool PNG to PNG": (lambda: rm(png_out), [tool, png_in, png_out]),
    "tool JPEG to JPEG": (lambda: rm(png_out + ".jpg"), [tool, jpg_in, png_out + ".jpg"]),
}
vips = shutil.which("vips")
if vips:
    # The same mapping as an index image of source coordinates, sampled nearest.
    import array, math
    cx, cy = pw * 0.5, ph * 0.5
    radius = min(cx, cy)
    coords = array.array("f")
    try:
        import numpy as np
        yy, xx = np.mgrid[0:ph, 0:pw].astype(np.float32)
        dx, dy = xx - cx, (ph - 1 - yy) - cy
        k = (1 - np.sqrt(dx * dx + dy * dy) / radius) ** 2
        m = np.stack([k * dx + cx, (ph - 1) - (k * dy + cy)], axis=-1).astype(np.float32)
        coords.frombytes(m.tobytes())
    except ImportError:
        for yt in range(ph):
            for x in range(pw):
                dx, dy = x - cx, (ph - 1 - yt) - cy
                k = (1 - math.hypot(dx, dy) / radius) ** 2
                coords.extend((k * dx + cx, (ph - 1) - (k * dy + cy)))
    raw = os.path.join(work, "map.raw")
    with open(raw, "wb") as f:
        coords.tofile(f)
    index = os.path.join(work, "map.v")
    subprocess.run([vips, "rawload", raw, index, str(pw), str(ph), "2", "--format", "float"], check=True)
    cmds["vips mapim PNG to PNG"] = (lambda: rm(vips_out),
                                     [vips, "mapim", png_in, vips_out, index, "--interpolate", "nearest"])
print(f"picture {label}, photo-like")
med = measure(cmds, rounds)
if vips:
    ratio(f"tool PNG/vips mapim {label}", med["tool PNG to PNG"] / med["vips mapim PNG to PNG"], "time")
    ratio(f"tool PNG size/vips size {label}", os.path.getsize(png_out) / os.path.getsize(vips_out))
else:
    print("vips is not installed: no PNG ratio against libvips")
decoded = pw * ph * 3
for name, src in (("PNG", png_in), ("JPEG", jpg_in)):
    out = os.path.join(work, "rss." + ("png" if name == "PNG" else "jpg"))
    rss = peak_rss([tool, src, out])
    print(f"peak RSS {name} {rss} bytes, decoded picture {decoded} bytes")
    ratio(f"peak RSS/decoded picture {name} {label}", rss / decoded)

# A batch of JPEG files against TurboJPEG alone (decode and encode, no remap) on the same
# threads, and against one process per file.
d, outd = os.path.join(work, "jpegs"), os.path.join(work, "jpegs-out")
os.makedirs(d)
os.makedirs(outd)
files = []
for i in range(jpeg_batch):
    f = os.path.join(d, f"{i:03}.jpg")
    shutil.copyfile(jpg_in, f) if i == 0 else subprocess.run([tool, files[-1], f], check=True)
    files.append(f)
def clear_out():
    for f in os.listdir(outd):
        os.remove(os.path.join(outd, f))
script = 'for f; do "$0" "$f" "$OUT/${f##*/}" || exit 255; done'
cmds = {
    f"batch -j {jobs}": (clear_out, [tool, "-q", "-j", str(jobs), "-o", outd] + files),
    f"xargs -P {jobs}": (clear_out, lambda: subprocess.run(
        ["xargs", "-0", "-P", str(jobs), "-n", "1", "sh", "-c", script, tool],
        input="\0".join(files).encode(), check=True, env={**os.environ, "OUT": outd})),
}
if floor:
    cmds[f"TurboJPEG floor {jobs} threads"] = (clear_out, [floor, str(jobs), "90", outd] + files)
print(f"batch of {jpeg_batch} JPEG files of {label}")
med = measure(cmds, batch_rounds)
ratio(f"JPEG batch -j {jobs}/xargs -P {jobs} {label}", med[f"xargs -P {jobs}"] / med[f"batch -j {jobs}"],
      "throughput")
if floor:
    ratio(f"JPEG batch -j {jobs}/TurboJPEG floor {label}",
          med[f"TurboJPEG floor {jobs} threads"] / med[f"batch -j {jobs}"], "throughput")
else:
    print("no quindra_jpeg_floor beside the tool: no ratio against TurboJPEG")
PY

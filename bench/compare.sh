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

exec python3 - "$tool" "$work" "$small" <<'PY'
import os, platform, random, statistics, struct, subprocess, sys, time

tool, work, small = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
cores = os.cpu_count() or 1
jobs = min(8, cores)
if small:
    single_sizes, main_size = [(64, 48)], (64, 48)
    batches = [("640x480", 64, 48, 12), ("4000x3000", 80, 60, 4)]
    rounds, batch_rounds = 3, 2
else:
    single_sizes, main_size = [(4000, 3000), (8000, 6000), (16000, 12000)], (8000, 6000)
    batches = [("640x480", 640, 480, 300), ("4000x3000", 4000, 3000, 30)]
    rounds, batch_rounds = 11, 5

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
        f"tool -j {cores}": (fresh, [tool, "-j", str(cores), src, out]),
        "tool replacing -j 1": (existing, [tool, "-j", "1", src, old]),
        f"tool replacing -j {cores}": (existing, [tool, "-j", str(cores), src, old]),
    }
    if has_sync:
        cmds["tool --sync -j 1"] = (fresh, [tool, "--sync", "-j", "1", src, out])
        cmds[f"tool --sync -j {cores}"] = (fresh, [tool, "--sync", "-j", str(cores), src, out])
    print(f"image {name}, pixel block {block} bytes")
    med = measure(cmds, rounds)
    ratio(f"tool/cp {name}", med["tool -j 1"] / med["cp"], "new file, one thread")
    ratio(f"tool/cp {name} all threads", med[f"tool -j {cores}"] / med["cp"], "new file")
    if (w, h) == main_size:
        ratio(f"tool replacing/(cp over existing+fsync) {name}",
              med["tool replacing -j 1"] / med["cp over existing+fsync"])
        if has_sync:
            ratio(f"tool --sync/(cp+fsync file and dir) {name}",
                  med["tool --sync -j 1"] / med["cp+fsync file and dir"])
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
PY

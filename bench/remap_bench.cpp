// How far the remap and the whole call are from copying the same bytes: each measure is
// reported beside a memcpy of the pixel block and a plain copy of the file, from the
// same run, and the ratios are printed at the end.
//
//   quindra_bench [--small] [benchmark flags]
//
// --small runs every benchmark once on a 64 x 48 image (to prove they work). Files go to
// $QUINDRA_BENCH_DIR, else $TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "bmp/bmp_header.hpp"
#include "fisheye/fisheye_variants.hpp"
#include "io/async_io.hpp"
#include "io/pages.hpp"
#include "pipeline/pipeline.hpp"
#include "support/thread_pool.hpp"

namespace {

using namespace quindra;

struct Size {
  std::int32_t w, h;
  std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};

bool g_small = false;
std::string g_dir;

std::int32_t stride_of(std::int32_t w) { return (w * 3 + 3) / 4 * 4; }

// An image-sized buffer as the library allocates its own (2 MiB pages where offered).
class Buffer {
 public:
  explicit Buffer(std::size_t n, std::uint8_t fill = 0)
      : p_(static_cast<std::uint8_t*>(pages::allocate(n))), n_(n) {
    if (p_ == nullptr) std::abort();
    std::memset(p_, fill, n);
  }
  Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(o.n_) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { pages::release(p_); }
  std::uint8_t* data() const { return p_; }
  std::size_t size() const { return n_; }
  std::uint8_t& operator[](std::size_t i) const { return p_[i]; }

 private:
  std::uint8_t* p_;
  std::size_t n_;
};

Buffer random_pixels(const Size& s) {
  Buffer v(static_cast<std::size_t>(stride_of(s.w)) * static_cast<std::size_t>(s.h));
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < v.size(); i += 4) {
    const auto r = static_cast<std::uint32_t>(rng());
    std::memcpy(&v[i], &r, std::min<std::size_t>(4, v.size() - i));
  }
  return v;
}

void bench_memcpy(benchmark::State& state, Size s) {
  const Buffer src = random_pixels(s);
  Buffer dst(src.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(src.size()));
}

// The general polynomial with each filter, on a lens of the default's shape (A is too
// small to move any point), so that the sources and their cache footprint are those of
// the default mapping and the ratios measure the arithmetic alone.
RemapParams general_lens(RemapFilter filter) {
  RemapParams p;
  p.a = 1e-30f;
  p.filter = filter;
  return p;
}

const std::pair<const char*, RemapFilter> kOptionRuns[] = {
    {"general", RemapFilter::nearest},
    {"bilinear", RemapFilter::bilinear},
    {"bicubic", RemapFilter::bicubic},
};

void bench_remap(benchmark::State& state, const RemapVariant* v, Size s,
                 const RemapParams& params) {
  if (!v->supported()) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const Buffer src = random_pixels(s);
  Buffer dst(src.size(), 1);
  RemapJob job;
  job.src = ConstRows{src.data(), stride_of(s.w)};
  job.dst = Rows{dst.data(), stride_of(s.w)};
  job.width = s.w;
  job.height = s.h;
  job.bpp = 3;
  job.count = s.h;
  job.params = params;
  RemapWalk walk;
  if (const char* strip = std::getenv("QUINDRA_BENCH_STRIP")) walk.strip = std::atoi(strip);
  for (auto _ : state) {
    v->job(job, walk);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(src.size()));
}

std::string file_for(const Size& s) { return g_dir + "/quindra-bench-" + s.name() + ".bmp"; }

void write_bmp_file(const Size& s) {
  const Buffer pixels = random_pixels(s);
  BmpHeaderBlock h{};
  h.file.bfType = 0x4D42;
  h.file.bfOffBits = kHeaderBlockSize;
  h.file.bfSize = static_cast<std::uint32_t>(kHeaderBlockSize + pixels.size());
  h.info.biSize = 40;
  h.info.biWidth = s.w;
  h.info.biHeight = s.h;
  h.info.biPlanes = 1;
  h.info.biBitCount = 24;
  h.info.biSizeImage = static_cast<std::uint32_t>(pixels.size());
  std::uint8_t raw[kHeaderBlockSize];
  encode_header(h, raw);
  std::FILE* f = std::fopen(file_for(s).c_str(), "wb");
  if (f == nullptr || std::fwrite(raw, 1, sizeof raw, f) != sizeof raw ||
      std::fwrite(pixels.data(), 1, pixels.size(), f) != pixels.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", file_for(s).c_str());
    std::exit(1);
  }
}

std::u16string utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The export prints its line on standard output; keep it out of the report.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

void bench_export(benchmark::State& state, Size s) {
  const std::u16string in = utf16(file_for(s));
  const std::u16string out = utf16(file_for(s) + ".out");
  std::int32_t result = 0;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      state.PauseTiming();
      std::remove((file_for(s) + ".out").c_str());  // a new file each time
      state.ResumeTiming();
      result = BMPFishEye(reinterpret_cast<const QuindraPathChar*>(in.c_str()),
                          reinterpret_cast<const QuindraPathChar*>(out.c_str()));
    }
  }
  if (result != 999) state.SkipWithError("BMPFishEye failed");
  std::remove((file_for(s) + ".out").c_str());
}

// The export's own road below its result mapping (the same file layer, to a new file),
// with the rows written detached through the system's queue or, for the difference it
// makes, with plain writes.
void bench_pipeline_file(benchmark::State& state, Size s, bool queued) {
  detail::set_async_io(queued);
  const NativePath in = file_for(s);
  const NativePath out = file_for(s) + ".file";
  Error err;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(out.c_str());
    state.ResumeTiming();
    err = fisheye_file(in, &out);
    if (!err.ok()) break;
  }
  detail::set_async_io(true);
  if (!err.ok()) state.SkipWithError("pipeline failed");
  std::remove(out.c_str());
}

// The pipeline as the export runs it, to a new file left unsynced, written by a plain
// sink here: what the export costs once new files are no longer synced.
class PlainFileSink final : public ByteSink {
 public:
  explicit PlainFileSink(int fd) : fd_(fd) {}
  ~PlainFileSink() override {
    if (fd_ >= 0) close(fd_);
  }
  bool write(const std::uint8_t* data, std::size_t n, Error& err) override {
    while (n > 0) {
      const ssize_t done = ::write(fd_, data, n);
      if (done <= 0) {
        err = make_error(Status::cannot_write);
        return false;
      }
      data += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  }
  bool skip(std::uint64_t n, Error& err) override {
    if (lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      err = make_error(Status::cannot_write);
      return false;
    }
    return true;
  }
  bool commit(Error& err) override {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
      err = make_error(Status::cannot_write);
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

using test::ThreadPool;

// threads: 1 runs on the calling thread alone; more lends threads - 1 helpers. Each run
// allocates its own buffers, as a tool's run on one file does.
void bench_pipeline_unsynced(benchmark::State& state, Size s, unsigned threads) {
  ThreadPool pool(threads - 1);
  PipelineOptions options;
  if (threads > 1) options.executor = &pool;
  const std::string out = file_for(s) + ".unsynced";
  Error err;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(out.c_str());  // a new file each time, as for cp below
    state.ResumeTiming();
    std::unique_ptr<ByteSource> in = open_input_file(file_for(s), err);
    if (!in) break;
    err = fisheye(std::move(in), [&](Error& e) -> std::unique_ptr<ByteSink> {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        e = make_error(Status::cannot_open_output);
        return nullptr;
      }
      return std::make_unique<PlainFileSink>(fd);
    }, options);
    if (!err.ok()) break;
  }
  if (!err.ok()) state.SkipWithError("pipeline failed");
  std::remove(out.c_str());
}

// What cp does: read and write the same bytes through a 128 KiB buffer, to a new file.
void bench_file_copy(benchmark::State& state, Size s, bool durable) {
  const std::string in = file_for(s);
  const std::string out = in + ".copy";
  std::vector<char> buffer(128 * 1024);
  for (auto _ : state) {
    // A new file each time: truncating the last one would free its pages in the timing.
    state.PauseTiming();
    std::remove(out.c_str());
    state.ResumeTiming();
    const int from = open(in.c_str(), O_RDONLY);
    const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n = 0;
    bool ok = from >= 0 && to >= 0;
    while (ok && (n = read(from, buffer.data(), buffer.size())) > 0)
      ok = write(to, buffer.data(), static_cast<std::size_t>(n)) == n;
    if (ok && durable) ok = fsync(to) == 0;
    if (from >= 0) close(from);
    if (to >= 0) close(to);
    if (!ok || n < 0) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  std::remove(out.c_str());
}

// Keeps each run's time per iteration, to print ratios after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the name; else the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") {
          times_[name] = r.GetAdjustedRealTime();
          medians_[name] = true;
        }
      } else if (r.iterations > 0 && !medians_[name]) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  void ratio(const std::string& what, const std::string& base) const {
    const auto a = times_.find(what);
    const auto b = times_.find(base);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %-32s / %-22s = %6.2f\n", what.c_str(), base.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      g_small = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  const char* dir = std::getenv("QUINDRA_BENCH_DIR");
  if (dir == nullptr || *dir == '\0') dir = std::getenv("TMPDIR");
  g_dir = dir != nullptr && *dir != '\0' ? dir : "/tmp";

  std::vector<Size> sizes = {{1920, 1080}, {4000, 3000}, {8000, 6000}};
  // Wide enough that a row's sources leave the caches unless the remap keeps them close.
  std::vector<Size> remap_only = {{16000, 12000}};
  if (g_small) {
    sizes = {{64, 48}};
    remap_only.clear();
  }

  auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (g_small) b->Iterations(1);
  };
  auto register_remap = [&](const Size& s) {
    configure(benchmark::RegisterBenchmark(("memcpy/" + s.name()).c_str(), bench_memcpy, s));
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      configure(benchmark::RegisterBenchmark(
          ("remap/" + std::string(kRemapVariants[i].name) + "/" + s.name()).c_str(), bench_remap,
          &kRemapVariants[i], s, RemapParams{}));
    }
  };
  // The lens options on one size (the largest of the usual ones, or the small one).
  const Size options_size = g_small ? Size{64, 48} : Size{4000, 3000};
  for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
    for (const auto& [name, filter] : kOptionRuns) {
      configure(benchmark::RegisterBenchmark(
          ("remap_" + std::string(name) + "/" + kRemapVariants[i].name + "/" + options_size.name())
              .c_str(),
          bench_remap, &kRemapVariants[i], options_size, general_lens(filter)));
    }
  }
  for (const Size& s : remap_only) register_remap(s);
  for (const Size& s : sizes) {
    write_bmp_file(s);
    register_remap(s);
    configure(
        benchmark::RegisterBenchmark(("copy/" + s.name()).c_str(), bench_file_copy, s, false));
    configure(
        benchmark::RegisterBenchmark(("copy_fsync/" + s.name()).c_str(), bench_file_copy, s, true));
    configure(benchmark::RegisterBenchmark(("BMPFishEye/" + s.name()).c_str(), bench_export, s));
    configure(benchmark::RegisterBenchmark(("pipeline_file/" + s.name()).c_str(),
                                           bench_pipeline_file, s, true));
    configure(benchmark::RegisterBenchmark(("pipeline_file_plain_writes/" + s.name()).c_str(),
                                           bench_pipeline_file, s, false));
    configure(benchmark::RegisterBenchmark(("pipeline_unsynced/" + s.name()).c_str(),
                                           bench_pipeline_unsynced, s, 1u));
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    configure(benchmark::RegisterBenchmark(("pipeline_unsynced_threads/" + s.name()).c_str(),
                                           bench_pipeline_unsynced, s, cores));
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const Size& s : remap_only) {
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      reporter.ratio("remap/" + std::string(kRemapVariants[i].name) + "/" + s.name(),
                     "memcpy/" + s.name());
    }
  }
  // The options' costs: the general lens against the default mapping, and each filter
  // against nearest sampling of the same lens.
  for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
    const std::string v = std::string(kRemapVariants[i].name) + "/" + options_size.name();
    reporter.ratio("remap_general/" + v, "remap/" + v);
    reporter.ratio("remap_bilinear/" + v, "remap_general/" + v);
    reporter.ratio("remap_bicubic/" + v, "remap_general/" + v);
  }
  for (const Size& s : sizes) {
    const std::string n = s.name();
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      reporter.ratio("remap/" + std::string(kRemapVariants[i].name) + "/" + n, "memcpy/" + n);
    }
    reporter.ratio("BMPFishEye/" + n, "copy/" + n);
    reporter.ratio("BMPFishEye/" + n, "copy_fsync/" + n);
    reporter.ratio("pipeline_file/" + n, "copy/" + n);
    reporter.ratio("pipeline_file_plain_writes/" + n, "copy/" + n);
    reporter.ratio("pipeline_unsynced/" + n, "copy/" + n);
    reporter.ratio("pipeline_unsynced_threads/" + n, "copy/" + n);
    std::remove(file_for(s).c_str());
  }
  benchmark::Shutdown();
  return 0;
}

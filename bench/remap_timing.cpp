// One remap variant on one RGBA picture, timed: the best of several whole-picture runs.
// Built natively and for WebAssembly (run under Node) from this one file, so that
// bench/wasm_compare.sh compares the two kernels on the same machine, the same work.
//
//   quindra_remap_timing VARIANT WIDTH HEIGHT RUNS
//
// Prints "VARIANT WIDTHxHEIGHT best_ms MS".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fisheye/fisheye_variants.hpp"

int main(int argc, char** argv) {
  using namespace quindra;
  if (argc != 5) {
    std::fprintf(stderr, "usage: quindra_remap_timing VARIANT WIDTH HEIGHT RUNS\n");
    return 2;
  }
  const RemapVariant* variant = nullptr;
  for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
    if (std::strcmp(kRemapVariants[i].name, argv[1]) == 0) variant = &kRemapVariants[i];
  }
  const auto w = static_cast<std::int32_t>(std::atoi(argv[2]));
  const auto h = static_cast<std::int32_t>(std::atoi(argv[3]));
  const int runs = std::atoi(argv[4]);
  if (variant == nullptr || !variant->supported() || w < 1 || h < 1 || runs < 1) {
    std::fprintf(stderr, "quindra_remap_timing: no variant '%s' here, or bad size\n", argv[1]);
    return 2;
  }
  const std::size_t n = std::size_t{4} * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::uint8_t> src(n);
  std::vector<std::uint8_t> dst(n);
  std::uint32_t s = 1;
  for (auto& b : src) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  RemapJob job;
  job.src = ConstRows{src.data(), std::ptrdiff_t{4} * w};
  job.dst = Rows{dst.data(), std::ptrdiff_t{4} * w};
  job.width = w;
  job.height = h;
  job.bpp = 4;
  job.first = 0;
  job.count = h;
  variant->job(job, RemapWalk{});  // pages faulted in, caches warm
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    variant->job(job, RemapWalk{});
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
    if (ms.count() < best) best = ms.count();
  }
  std::printf("%s %dx%d best_ms %.3f\n", variant->name, w, h, best);
  return 0;
}

// The remap's implementations: the plain reference and the vector variants built for this
// target. Every entry produces the reference's bytes; they differ only in speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fisheye/fisheye.hpp"

namespace quindra {

// Rows [first, first + count) of a width x height image of `bpp` bytes per pixel. `src`
// addresses the whole image (row 0 at src.first); `dst` is output row `first`, the next
// one dst.stride bytes on. Every pixel byte of those rows is written, fill bytes never.
struct RemapJob {
  ConstRows src;
  Rows dst;
  std::int32_t width = 0;
  std::int32_t height = 0;
  int bpp = 3;
  std::int32_t first = 0;
  std::int32_t count = 0;
  RemapParams params;
  int depth = 8;  // bits per sample: 8 or 16 (bpp / (depth / 8) samples a pixel)
};

// How a vector variant walks a job; the bytes never depend on it. The defaults are the
// variant's own choice; other values reach what the defaults seldom do: columns per
// strip (0: the variant's own), and 64-bit addressing even where 32-bit offsets would
// reach every pixel.
struct RemapWalk {
  std::int32_t strip = 0;
  bool wide = false;
};
using RemapJobFn = void (*)(const RemapJob& job, const RemapWalk& walk);

// A job's params resolved once, so that every variant starts from the same floats.
struct RemapSetup {
  float cx = 0, cy = 0;
  float inv = 0;  // 1 / R
  float a = 0, b = 0, c = 0, d = 0;
  bool poly = false;  // false: f = (1 - rho) * (1 - rho), as the BMP path has it
  bool fill = false;  // outside pixels take fill_bytes, else keep their own
  std::array<std::uint8_t, 8> fill_bytes{};
  // 2 * cx when that is a whole number from 0 to 2 * width - 2 (and width <= 2^24):
  // columns x and mirror - x then have exactly opposite offsets. Else -1.
  std::int32_t mirror = -1;
  int samples = 3;  // per pixel
};
RemapSetup resolve_setup(const RemapJob& job);

// Where the points of output rows [first_row, first_row + count) can fall: the source
// rows they and their filter's taps may read (with the rows of pixels that keep their
// own bytes), and whether every point lies inside the image. All rows and false where
// that cannot be bounded cheaply.
struct PointReach {
  RowSpan rows;
  bool all_inside = false;
};
PointReach remap_reach(std::int32_t width, std::int32_t height, const RemapParams& params,
                       std::int32_t first_row, std::int32_t count);

struct RemapVariant {
  const char* name;
  RemapJobFn job;       // pixel sizes without a kernel of their own go to the reference
  bool (*supported)();  // whether this CPU can run it
};

// The reference first, then variants from the slowest to the fastest.
extern const RemapVariant kRemapVariants[];
extern const std::size_t kRemapVariantCount;
// The one this process uses: the fastest the CPU supports.
const RemapVariant& active_remap_variant();

// The reference, and the oracle of every variant: one scalar pixel at a time, one IEEE
// single operation per step in the order of the formula, any pixel size. It has one way
// to walk a job.
void remap_job_reference(const RemapJob& job, const RemapWalk& walk = {});

// Vector variants, each in its own file compiled for its instruction set, all from the
// one kernel in remap_kernel.hpp.
#if QUINDRA_HAVE_SSE2
void remap_job_sse2(const RemapJob& job, const RemapWalk& walk);
#endif
#if QUINDRA_HAVE_AVX2
void remap_job_avx2(const RemapJob& job, const RemapWalk& walk);
#endif
#if QUINDRA_HAVE_NEON
void remap_job_neon(const RemapJob& job, const RemapWalk& walk);
#endif
#if QUINDRA_HAVE_WASM_SIMD
void remap_job_wasm_simd(const RemapJob& job, const RemapWalk& walk);
#endif

// The job that remaps BMP row y of `g` into dst_row.
inline RemapJob bmp_row_job(const std::uint8_t* src, std::uint8_t* dst_row,
                            const RemapGeometry& g, std::int32_t y) {
  RemapJob j;
  j.src = ConstRows{src, g.RowStride};
  j.dst = Rows{dst_row, g.RowStride};
  j.width = g.width;
  j.height = g.height;
  j.bpp = 3;
  j.first = y;
  j.count = 1;
  return j;
}

}  // namespace quindra

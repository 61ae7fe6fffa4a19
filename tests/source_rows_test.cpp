// The source rows a remap can read: rows outside the span it gives may hold anything
// without changing a byte of any output, for every filter, edge rule and variant.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fisheye/fisheye.hpp"
#include "fisheye/fisheye_variants.hpp"

namespace quindra {
namespace {

// The table below fills this by position and stops at the last field that differs, so a new field
// belongs at the end. Left alone, the defaults describe three 8-bit channels, the nearest filter,
// outside pixels kept, and no centre or radius set.
struct Case {
  const char* name;
  std::int32_t w, h;
  int channels = 3;
  int depth = 8;
  RemapFilter filter = RemapFilter::nearest;
  RemapOutside outside = RemapOutside::keep;
  bool has_center = false;
  float cx = 0, cy = 0, radius = 0;
};

// Remaps the whole image with one variant, source and output rows both packed without gaps: 200
// pixels of three 16-bit channels take 200 * (3 * 16 / 8) = 1200 bytes a row. The output starts as
// 0x5A throughout, so a pixel the job leaves unwritten compares equal between two runs.
std::vector<std::uint8_t> remapped(const Case& c, const RemapVariant& v, const std::vector<std::uint8_t>& src) {
  const std::size_t stride = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.channels * c.depth / 8);
  std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(c.h), 0x5A);
  RemapJob job;
  job.src = ConstRows{src.data(), static_cast<std::ptrdiff_t>(stride)};
  job.dst = Rows{out.data(), static_cast<std::ptrdiff_t>(stride)};
  job.width = c.w;
  job.height = c.h;
  job.bpp = c.channels * c.depth / 8;
  job.depth = c.depth;
  job.count = c.h;
  job.params.filter = c.filter;
  job.params.outside = c.outside;
  job.params.fill = {1, 2, 3, 4, 5, 6, 7, 8};
  job.params.has_center = c.has_center;
  job.params.cx = c.cx;
  job.params.cy = c.cy;
  job.params.radius = c.radius;
  v.job(job, RemapWalk{});
  return out;
}

TEST(SourceRows, RowsOutsideTheSpanAreNeverRead) {
  using F = RemapFilter;
  using O = RemapOutside;
  const Case cases[] = {
      {"4:3", 401, 301},
      {"3:4", 300, 401},
      {"square", 256, 256},
      {"wide, corners beyond rho 2", 900, 120},
      {"tall, corners beyond rho 2", 90, 700},
      {"one row", 300, 1},
      {"one column", 1, 300},
      {"2 x 2", 2, 2},
      {"bilinear", 401, 301, 3, 8, F::bilinear},
      {"bicubic", 401, 301, 3, 8, F::bicubic},
      {"bicubic, wide", 900, 120, 3, 8, F::bicubic},
      {"grey bilinear", 333, 250, 1, 8, F::bilinear},
      {"alpha bicubic", 333, 250, 4, 8, F::bicubic},
      {"16-bit bilinear", 200, 151, 3, 16, F::bilinear},
      {"fill colour", 900, 120, 3, 8, F::nearest, O::colour},
      {"transparent bicubic", 900, 120, 4, 8, F::bicubic, O::transparent},
      {"centre off-axis", 401, 301, 3, 8, F::nearest, O::keep, true, 40.5f, 250.25f},
      {"centre on an edge", 401, 301, 3, 8, F::bilinear, O::keep, true, 0.0f, 300.0f},
      {"centre outside", 401, 301, 3, 8, F::nearest, O::keep, true, -30.0f, 400.0f},
      {"small radius", 401, 301, 3, 8, F::nearest, O::keep, false, 0, 0, 40.0f},
      {"small radius, fill", 401, 301, 3, 8, F::bicubic, O::colour, false, 0, 0, 40.0f},
      {"large radius", 401, 301, 3, 8, F::bilinear, O::keep, false, 0, 0, 5000.0f},
      {"off-centre, large radius", 401, 301, 3, 8, F::bicubic, O::keep, true, 150.5f, 170.0f, 900.0f},
      {"off-centre, fill", 401, 301, 3, 8, F::bilinear, O::colour, true, 250.0f, 120.75f, 400.0f},
  };
  // One generator with a fixed seed serves the whole table, so failures repeat from run to run,
  // but adding a case changes the pixels of those after it.
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    RemapParams params;
    params.filter = c.filter;
    params.outside = c.outside;
    params.has_center = c.has_center;
    params.cx = c.cx;
    params.cy = c.cy;
    params.radius = c.radius;
    // The span comes from size and options alone; channels, depth and variant are not passed, so
    // the same span has to hold for each variant tried below.
    const RowSpan span = remap_source_rows(c.w, c.h, params);
    // These stop the test at once: a span that is empty or leaves the image would make the
    // poisoning below meaningless.
    ASSERT_GE(span.first, 0) << c.name;
    ASSERT_GE(span.count, 1) << c.name;
    ASSERT_LE(span.first + span.count, c.h) << c.name;

    const std::size_t row = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.channels * c.depth / 8);
    std::vector<std::uint8_t> src(row * static_cast<std::size_t>(c.h));
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> poisoned = src;
    for (std::int32_t y = 0; y < c.h; ++y) {
      if (y >= span.first && y < span.first + span.count) continue;
      // Flipping all the bits guarantees that each byte differs from the original, which a fresh
      // random byte would miss once in 256 times.
      for (std::size_t i = 0; i < row; ++i) poisoned[static_cast<std::size_t>(y) * row + i] ^= 0xFF;
    }
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      const RemapVariant& v = kRemapVariants[i];
      if (!v.supported()) continue;
      // Both sides use the same variant, so a mismatch can come only from the poisoned rows and
      // not from variants rounding differently.
      EXPECT_EQ(remapped(c, v, poisoned), remapped(c, v, src))
          << c.name << " on " << v.name << ": rows " << span.first << " to " << span.first + span.count - 1;
    }
  }
}

TEST(SourceRows, TheFixedMappingReadsAMiddleBand) {
  // What the bound is for: without options only a band about the middle row is sampled
  // (at 4:3 its half-height is 4/9 of the half of the smaller side), so the rest need
  // not be loaded. At 16:9 the corners lie beyond twice the radius and sample near
  // themselves: every row. A lens polynomial is not bounded.
  const struct {
    std::int32_t w, h;
    // For 8000x6000 the half-height is 4/9 of 3000, about 1333 rows, so the band is about 2667 of
    // 6000 or 0.444; the limit of 0.46 allows 2760 and leaves some room for rounding and margins.
    double at_most;  // of the rows
  } sizes[] = {{8000, 6000, 0.46}, {6000, 8000, 0.46}, {4000, 4000, 0.20}, {4000, 3001, 0.46},
               {1920, 1080, 1.0}};
  for (const auto& s : sizes) {
    const RowSpan span = remap_source_rows(s.w, s.h);
    EXPECT_LE(span.count, s.at_most * s.h) << s.w << "x" << s.h;
    // Together with the next check this keeps the band around the middle: at 6000 rows it must
    // start by row 3000 and must not end before it.
    EXPECT_LE(span.first, s.h / 2) << s.w << "x" << s.h;
    EXPECT_GE(span.first + span.count, s.h / 2) << s.w << "x" << s.h;
  }
  RemapParams lens;
  // A single non-zero coefficient is enough to make the answer all 600 rows.
  lens.a = 0.1f;
  EXPECT_EQ(remap_source_rows(800, 600, lens).count, 600);
  // A width of zero still yields the full row count, not an empty span.
  EXPECT_EQ(remap_source_rows(0, 600).count, 600);
  EXPECT_EQ(remap_source_rows(63, 6000).count, 6000);  // narrow: not worth the bound
}

}  // namespace
}  // namespace quindra

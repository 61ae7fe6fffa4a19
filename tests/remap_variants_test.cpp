// Every remap variant built here against the plain reference, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bmp/bmp_header.hpp"
#include "fisheye/fisheye_variants.hpp"
#include "support/variant_test.hpp"
#include "io/byte_io.hpp"
#include "pipeline/pipeline.hpp"
#include "support/remap_rows.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

constexpr std::uint32_t kSeed = 20261222;

struct Block {
  RemapGeometry g;
  std::vector<std::uint8_t> bytes;
};

// Random pixels and fill bytes; stride = 4-byte padded row plus `extra`.
Block random_block(std::int32_t w, std::int32_t h, std::int32_t extra, std::mt19937& rng) {
  const std::int32_t stride = (w * 3 + 3) / 4 * 4 + extra;
  Block b{
      {w, h, stride},
      std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h))};
  for (std::size_t i = 0; i < b.bytes.size(); i += 4) {
    const auto r = static_cast<std::uint32_t>(rng());
    std::memcpy(&b.bytes[i], &r, std::min<std::size_t>(4, b.bytes.size() - i));
  }
  return b;
}

std::vector<std::uint8_t> remap_with(const RemapRowFn& row, const Block& b) {
  std::vector<std::uint8_t> out = b.bytes;
  const auto stride = static_cast<std::size_t>(b.g.RowStride);
  for (std::int32_t y = 0; y < b.g.height; ++y)
    row(b.bytes.data(), out.data() + static_cast<std::size_t>(y) * stride, b.g, y);
  return out;
}

std::string pixel_at(const std::vector<std::uint8_t>& v, const RemapGeometry& g, std::int32_t x,
                     std::int32_t y) {
  if (x < 0 || x >= g.width) return "-";
  const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(g.RowStride) +
                         3 * static_cast<std::size_t>(x);
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x", v[at], v[at + 1], v[at + 2]);
  return text;
}

// Empty when equal; else the first differing pixel (or fill byte) and its neighbours.
std::string first_difference(const std::vector<std::uint8_t>& want,
                             const std::vector<std::uint8_t>& got, const RemapGeometry& g) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == got[i]) continue;
    const auto y = static_cast<std::int32_t>(i / static_cast<std::size_t>(g.RowStride));
    const auto col = static_cast<std::int32_t>(i % static_cast<std::size_t>(g.RowStride));
    std::ostringstream out;
    if (col >= 3 * g.width) {
      out << "fill byte " << col << " of row " << y << " changed";
      return out.str();
    }
    const std::int32_t x = col / 3;
    out << "first difference at pixel (" << x << ", " << y << ") of " << g.width << "x" << g.height
        << " stride " << g.RowStride << ": reference";
    for (std::int32_t n = x - 1; n <= x + 1; ++n) out << ' ' << pixel_at(want, g, n, y);
    out << ", variant";
    for (std::int32_t n = x - 1; n <= x + 1; ++n) out << ' ' << pixel_at(got, g, n, y);
    return out.str();
  }
  return {};
}

class RemapVariantTest : public test::VariantTest {
 protected:
  RemapRowFn row() const { return row_of(variant()); }
  RemapJobFn job() const { return variant().job; }
  // Row by row, and as one job over the whole block with 64-bit addressing.
  void expect_same(const Block& b) {
    const std::vector<std::uint8_t> want = remap_with(remap_row_reference, b);
    std::string diff = first_difference(want, remap_with(row(), b), b.g);
    EXPECT_TRUE(diff.empty()) << diff;
    std::vector<std::uint8_t> wide = b.bytes;
    RemapJob j = bmp_row_job(b.bytes.data(), wide.data(), b.g, 0);
    j.count = b.g.height;
    job()(j, RemapWalk{0, true});
    diff = first_difference(want, wide, b.g);
    EXPECT_TRUE(diff.empty()) << "64-bit addressing: " << diff;
  }
};

TEST_P(RemapVariantTest, MatchesTheReferenceOnRandomSizes) {
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  // Mostly small and odd sizes (every tail length, every row padding), some large ones.
  for (int i = 0; i < 60; ++i) {
    const bool large = i % 12 == 0;
    const auto w = static_cast<std::int32_t>(1 + rng() % (large ? 3000 : 70));
    const auto h = static_cast<std::int32_t>(1 + rng() % (large ? 2000 : 50));
    const auto extra = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 9 : 0);
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " extra " + std::to_string(extra));
    expect_same(random_block(w, h, extra, rng));
    if (HasFailure()) return;
  }
  for (std::int32_t w : {3000, 2999, 2998, 2997}) {
    SCOPED_TRACE(std::to_string(w) + "x2000");
    expect_same(random_block(w, 2000, 0, rng));
  }
}

TEST_P(RemapVariantTest, MatchesTheReferenceWhereSourcesLeaveTheInt32Range) {
  std::mt19937 rng(kSeed + 1);
  // From 1627 x 1 on, far pixels compute sources past 2^31 (and past -2^31); tall and
  // thin images do the same with rows. Past 2^24 columns, mirrored pixels no longer have
  // exactly opposite offsets, and the variants stop pairing them.
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{1627, 1},
                                                         {1628, 1},
                                                         {1631, 1},
                                                         {4099, 1},
                                                         {40000, 1},
                                                         {100003, 2},
                                                         {250000, 1},
                                                         {1, 1627},
                                                         {2, 5003},
                                                         {3, 40000},
                                                         {1, 1},
                                                         {2, 1},
                                                         {1, 2},
                                                         {3, 3},
                                                         {8, 1},
                                                         {9, 1},
                                                         {1 << 24, 1},
                                                         {(1 << 24) + 1, 1},
                                                         {(1 << 24) + 9, 1}};
  for (auto [w, h] : sizes) {
    for (std::int32_t extra : {0, 1}) {
      if (extra != 0 && w > (1 << 20)) continue;  // the widest only once: they are slow to build
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " extra " + std::to_string(extra));
      expect_same(random_block(w, h, extra, rng));
    }
  }
}

TEST_P(RemapVariantTest, EveryRowPaddingAndTightStrides) {
  std::mt19937 rng(kSeed + 2);
  // Tight strides (3 * width) put the image's last pixel at the block's very end.
  for (std::int32_t w = 1; w <= 40; ++w) {
    for (std::int32_t h : {1, 7, 16}) {
      for (std::int32_t extra : {0, 4, 7}) {
        Block b = random_block(w, h, 0, rng);
        b.g.RowStride = 3 * w + (extra == 7 ? 1 : extra);
        b.bytes.resize(static_cast<std::size_t>(b.g.RowStride) * static_cast<std::size_t>(h));
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " stride " +
                     std::to_string(b.g.RowStride));
        expect_same(b);
        b.g.RowStride = (w * 3 + 3) / 4 * 4 + extra;
        b.bytes.resize(static_cast<std::size_t>(b.g.RowStride) * static_cast<std::size_t>(h));
        expect_same(b);
      }
    }
  }
}

// An image of `bpp` bytes a pixel whose rows lie `stride` bytes apart (negative: the
// last row first in memory), with random pixels and random gap bytes.
struct PixelImage {
  std::int32_t w, h;
  int bpp;
  std::ptrdiff_t stride;
  std::vector<std::uint8_t> bytes;
  std::size_t row0() const { return stride < 0 ? static_cast<std::size_t>(-stride) * static_cast<std::size_t>(h - 1) : 0; }
  ConstRows rows() const { return ConstRows{bytes.data() + row0(), stride}; }
  Rows rows(std::vector<std::uint8_t>& out) const { return Rows{out.data() + row0(), stride}; }
};

PixelImage random_image(std::int32_t w, std::int32_t h, int bpp, std::int32_t gap, bool flip,
                        std::mt19937& rng) {
  const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(bpp) * w + gap;
  PixelImage im{w, h, bpp, flip ? -span : span,
                std::vector<std::uint8_t>(static_cast<std::size_t>(span) * static_cast<std::size_t>(h))};
  for (auto& v : im.bytes) v = static_cast<std::uint8_t>(rng());
  return im;
}

// Output rows [first, first + count) of `im` by `fn`, into a copy of the image's bytes
// whose rows were set to 0xA5 first: a byte the job must not write stays the image's own.
std::vector<std::uint8_t> run_job(RemapJobFn fn, const PixelImage& im, std::int32_t first,
                                  std::int32_t count, std::int32_t strip, bool wide) {
  std::vector<std::uint8_t> out(im.bytes.size(), 0xA5);
  // Gap bytes keep the input's, so that a stray write into them shows.
  for (std::int32_t y = 0; y < im.h; ++y) {
    const std::size_t row = im.row0() + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(y) * im.stride);
    const std::size_t px = static_cast<std::size_t>(im.bpp) * static_cast<std::size_t>(im.w);
    const std::size_t span = static_cast<std::size_t>(im.stride < 0 ? -im.stride : im.stride);
    std::memcpy(out.data() + row + px, im.bytes.data() + row + px, span - px);
  }
  RemapJob j;
  j.src = im.rows();
  const Rows all = im.rows(out);
  j.dst = Rows{all.first + static_cast<std::ptrdiff_t>(first) * all.stride, all.stride};
  j.width = im.w;
  j.height = im.h;
  j.bpp = im.bpp;
  j.first = first;
  j.count = count;
  fn(j, RemapWalk{strip, wide});
  return out;
}

TEST_P(RemapVariantTest, JobsMatchTheReferenceForEveryPixelSizeStrideAndStrip) {
  std::printf("seed %u\n", kSeed + 3);
  std::mt19937 rng(kSeed + 3);
  // 2 and 5 bytes have no kernel of their own: they must reach the reference too.
  for (int i = 0; i < 120; ++i) {
    const int bpp = std::array{1, 3, 4, 2, 5}[static_cast<std::size_t>(i % 5)];
    const bool large = i % 20 == 0;
    const auto w = static_cast<std::int32_t>(1 + rng() % (large ? 2500 : 80));
    const auto h = static_cast<std::int32_t>(1 + rng() % (large ? 1500 : 40));
    const auto gap = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 9 : 0);
    const bool flip = rng() % 2 == 0;
    // Narrow strips put strip edges everywhere; 0 is the variant's own width.
    const std::int32_t strip = std::array{0, 1, 3, 8, 13, 64}[rng() % 6];
    const bool wide = rng() % 4 == 0;
    const auto first = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(h));
    const auto count = static_cast<std::int32_t>(1 + rng() % static_cast<std::uint32_t>(h - first));
    const PixelImage im = random_image(w, h, bpp, gap, flip, rng);
    const auto want = run_job(remap_job_reference, im, first, count, 0, false);
    const auto got = run_job(job(), im, first, count, strip, wide);
    ASSERT_TRUE(want == got) << w << "x" << h << " bpp " << bpp << " gap " << gap
                             << (flip ? " flipped" : "") << " strip " << strip
                             << (wide ? " wide" : "") << " rows " << first << "+" << count;
  }
}

TEST(RemapVariants, ReferenceJobOfThreeBytesIsTheReferenceRow) {
  std::mt19937 rng(kSeed + 4);
  for (auto [w, h] : {std::pair{1, 1}, std::pair{37, 23}, std::pair{1628, 3}, std::pair{64, 9}}) {
    const Block b = random_block(w, h, 2, rng);
    std::vector<std::uint8_t> got = b.bytes;
    RemapJob j = bmp_row_job(b.bytes.data(), got.data(), b.g, 0);
    j.count = h;
    remap_job_reference(j);
    const std::string diff = first_difference(remap_with(remap_row_reference, b), got, b.g);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Every entry after the reference; none when the build has no vector variants.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemapVariantTest);
INSTANTIATE_TEST_SUITE_P(Variants, RemapVariantTest,
                         ::testing::Range<std::size_t>(1, kRemapVariantCount), test::variant_name);

TEST(RemapVariants, ReferenceComesFirstAndTheActiveOneIsSupported) {
  // The build's choice of variants (none with QUINDRA_VECTOR=OFF) is what the table holds.
  EXPECT_EQ(kRemapVariantCount, 1u + QUINDRA_HAVE_SSE2 + QUINDRA_HAVE_AVX2 + QUINDRA_HAVE_NEON +
                                    QUINDRA_HAVE_WASM_SIMD);
  EXPECT_EQ(kRemapVariants[0].job, &remap_job_reference);
  const RemapVariant* active = &active_remap_variant();
  bool listed = false;
  for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
    if (&kRemapVariants[i] == active) listed = kRemapVariants[i].supported();
  }
  EXPECT_TRUE(listed);
}

// The whole pipeline (which uses the active variant) on bottom-up and top-down files
// with the same stored rows: the pixel data must be the reference's remap of those rows.
TEST(RemapVariants, WholeFileMatchesTheReferenceBothOrientations) {
  for (std::int32_t biHeight : {301, -301}) {
    SCOPED_TRACE(biHeight);
    const test::TestImage image = test::make_image(517, biHeight, 24, kSeed);
    const std::vector<std::uint8_t> file = image.bytes();
    std::vector<std::uint8_t> output;
    const Error err = fisheye_in_memory(file.data(), file.size(), output);
    ASSERT_TRUE(err.ok());
    const Block b{{517, 301, image.stride()}, image.pixels};
    const std::vector<std::uint8_t> want = remap_with(remap_row_reference, b);
    const std::size_t offset = image.header.file.bfOffBits;
    ASSERT_GE(output.size(), offset + want.size());
    const std::vector<std::uint8_t> got(
        output.begin() + static_cast<std::ptrdiff_t>(offset),
        output.begin() + static_cast<std::ptrdiff_t>(offset + want.size()));
    const std::string diff = first_difference(want, got, b.g);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

}  // namespace
}  // namespace quindra

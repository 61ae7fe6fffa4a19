// The remap's options in every variant built here, byte for byte against the reference,
// and golden digests of their outputs that every platform must reproduce.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fisheye/fisheye_variants.hpp"
#include "support/variant_test.hpp"
#include "fisheye/remap_options.hpp"
#include "support/sha256.hpp"

namespace quindra {
namespace {

constexpr std::uint32_t kSeed = 20261225;

// Random pixels, rows `gap` bytes longer than their pixels, stored last row first when
// flipped (a negative stride, as the Python module and the tool pass top-down pictures).
struct Image {
  std::int32_t w, h;
  int bpp;
  std::ptrdiff_t stride;
  std::vector<std::uint8_t> bytes;
  std::size_t row0() const {
    return stride < 0 ? static_cast<std::size_t>(-stride) * static_cast<std::size_t>(h - 1) : 0;
  }
};

Image random_image(std::int32_t w, std::int32_t h, int bpp, std::int32_t gap, bool flip,
                   std::mt19937& rng) {
  const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(bpp) * w + gap;
  Image im{w, h, bpp, flip ? -span : span,
           std::vector<std::uint8_t>(static_cast<std::size_t>(span) * static_cast<std::size_t>(h))};
  for (auto& v : im.bytes) v = static_cast<std::uint8_t>(rng());
  // Some fully transparent and some opaque pixels, whatever the alpha sample's place.
  for (std::size_t i = 0; i + 1 < im.bytes.size(); i += 7) im.bytes[i] = i % 2 ? 0 : 0xFF;
  return im;
}

// Rows [first, first + count) by `fn`, into a copy of the image whose pixels were set to
// 0x5A first; the gap bytes keep the input's, so that a stray write into them shows.
std::vector<std::uint8_t> run(RemapJobFn fn, const Image& im, const RemapParams& params, int depth,
                              std::int32_t first, std::int32_t count, std::int32_t strip,
                              bool wide) {
  std::vector<std::uint8_t> out = im.bytes;
  for (std::int32_t y = 0; y < im.h; ++y) {
    const std::size_t row = im.row0() + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(y) * im.stride);
    std::memset(out.data() + row, 0x5A, static_cast<std::size_t>(im.bpp) * static_cast<std::size_t>(im.w));
  }
  RemapJob j;
  j.src = ConstRows{im.bytes.data() + im.row0(), im.stride};
  j.dst = Rows{out.data() + im.row0() + static_cast<std::ptrdiff_t>(first) * im.stride, im.stride};
  j.width = im.w;
  j.height = im.h;
  j.bpp = im.bpp;
  j.depth = depth;
  j.first = first;
  j.count = count;
  j.params = params;
  fn(j, RemapWalk{strip, wide});
  return out;
}

std::string describe(const RemapParams& p) {
  std::ostringstream s;
  s << "barrel " << p.a << "," << p.b << "," << p.c << "," << p.d;
  if (p.has_center) s << " centre " << p.cx << "," << p.cy;
  if (p.radius > 0) s << " radius " << p.radius;
  s << " filter " << static_cast<int>(p.filter) << " outside " << static_cast<int>(p.outside);
  return s.str();
}

// Shapes of every kind: lenses that pinch and bulge, centres on whole and half pixels
// (whose mirrored columns the variants pair) and between them, inside and far outside,
// radii large and tiny (points far out of range, infinite f, NaN).
RemapParams random_params(std::int32_t w, std::int32_t h, std::mt19937& rng) {
  auto uniform = [&](double lo, double hi) {
    return static_cast<float>(lo + (hi - lo) * std::uniform_real_distribution<double>(0, 1)(rng));
  };
  RemapParams p;
  switch (rng() % 5) {
    case 0: break;  // the default lens
    case 1: apply_barrel(p, Barrel{uniform(-0.3, 0.3), uniform(-0.5, 0.5), uniform(-1, 1), uniform(0.5, 1.5)}); break;
    case 2: apply_barrel(p, Barrel{0, 0, 0, uniform(0, 3)}); break;
    case 3: apply_barrel(p, Barrel{uniform(-2, 2), uniform(-3, 3), uniform(-3, 3), uniform(-2, 2)}); break;
    default: apply_barrel(p, Barrel{3e38f, 1, -2, 1}); break;
  }
  switch (rng() % 5) {
    case 0: break;
    case 1:
      p.has_center = true;
      p.cx = static_cast<float>(rng() % static_cast<unsigned>(2 * w + 1)) * 0.5f;
      p.cy = static_cast<float>(rng() % static_cast<unsigned>(2 * h + 1)) * 0.5f;
      break;
    case 2:
      p.has_center = true;
      p.cx = uniform(-2, w + 2);
      p.cy = uniform(-2, h + 2);
      break;
    case 3:
      p.has_center = true;
      p.cx = uniform(-3e4, 3e4);
      p.cy = 1e30f;
      break;
    default:
      p.has_center = true;
      p.cx = static_cast<float>(w);  // the mirror of column 0 lies outside
      p.cy = 0;
      break;
  }
  switch (rng() % 4) {
    case 0: p.radius = uniform(0.5, 2.0 * std::max(w, h)); break;
    case 1: p.radius = 1e-30f; break;
    default: break;
  }
  p.filter = std::array{RemapFilter::nearest, RemapFilter::bilinear, RemapFilter::bicubic}[rng() % 3];
  p.outside = std::array{RemapOutside::keep, RemapOutside::colour, RemapOutside::transparent}[rng() % 3];
  for (auto& b : p.fill) b = static_cast<std::uint8_t>(rng());
  return p;
}

class RemapOptionsVariant : public test::VariantTest {};

TEST_P(RemapOptionsVariant, MatchesTheReferenceForEveryOption) {
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const RemapJobFn job = variant().job;
  for (int i = 0; i < 400; ++i) {
    // Pixel layouts: 8-bit 1 to 5 samples (5 has no kernel: the reference), 16-bit 1 to 4.
    const int depth = rng() % 3 == 0 ? 16 : 8;
    const int samples = depth == 16 ? 1 + static_cast<int>(rng() % 4) : 1 + static_cast<int>(rng() % 5);
    const int bpp = samples * depth / 8;
    const bool large = i % 40 == 0;
    const auto w = static_cast<std::int32_t>(1 + rng() % (large ? 1500 : 60));
    const auto h = static_cast<std::int32_t>(1 + rng() % (large ? 900 : 40));
    const auto gap = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 9 : 0);
    const bool flip = rng() % 2 == 0;
    const std::int32_t strip = std::array{0, 1, 3, 8, 13, 64}[rng() % 6];
    const bool wide = rng() % 4 == 0;
    const auto first = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(h));
    const auto count = static_cast<std::int32_t>(1 + rng() % static_cast<std::uint32_t>(h - first));
    const RemapParams p = random_params(w, h, rng);
    const Image im = random_image(w, h, bpp, gap, flip, rng);
    const auto want = run(remap_job_reference, im, p, depth, first, count, 0, false);
    const auto got = run(job, im, p, depth, first, count, strip, wide);
    ASSERT_TRUE(want == got) << w << "x" << h << " " << samples << " samples of " << depth
                             << " bits, gap " << gap << (flip ? " flipped" : "") << " strip "
                             << strip << (wide ? " wide" : "") << " rows " << first << "+"
                             << count << ", " << describe(p);
  }
}

// Small grey and RGB images with tight rows, whose points crowd the edges: a lens that
// only scales (f = d) puts half-pixel fractions beside the first and last columns and
// rows, and taps on the image's very last bytes, where the blend's wide loads must give
// way to the scalar sampler and its clamped taps must weigh as the reference's.
TEST_P(RemapOptionsVariant, BlendsAtTheEdgesAsTheReference) {
  std::mt19937 rng(kSeed + 3);
  const RemapJobFn job = variant().job;
  for (const RemapFilter filter : {RemapFilter::bilinear, RemapFilter::bicubic}) {
    for (const int samples : {1, 3}) {
      for (const float d : {0.9f, 0.99f, 1.0f, 1.01f, 1.2f}) {
        for (std::int32_t w = 2; w <= 19; ++w) {
          for (const std::int32_t h : {2, 3, 4, 5, 9}) {
            const bool flip = (w + h) % 2 == 0;
            RemapParams p;
            p.filter = filter;
            apply_barrel(p, Barrel{0, 0, 0, d});
            const Image im = random_image(w, h, samples, 0, flip, rng);
            const auto want = run(remap_job_reference, im, p, 8, 0, h, 0, false);
            const auto got = run(job, im, p, 8, 0, h, 0, false);
            ASSERT_TRUE(want == got) << w << "x" << h << " " << samples << " samples"
                                     << (flip ? " flipped" : "") << ", " << describe(p);
          }
        }
      }
    }
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemapOptionsVariant);
INSTANTIATE_TEST_SUITE_P(Variants, RemapOptionsVariant,
                         ::testing::Range<std::size_t>(1, kRemapVariantCount), test::variant_name);

// ---- Golden digests -------------------------------------------------------------------

// Recorded once on x86-64; a fused multiply-add, a wider intermediate or a reordered
// operation anywhere in the mapping or the weights changes them. To re-record after a
// deliberate change, run on x86-64 and copy the digests the failures print.
struct GoldenCase {
  const char* name;
  std::int32_t w, h;
  int channels, depth;
  std::function<RemapParams(std::int32_t w, std::int32_t h)> params;
  const char* sha256;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class RemapOptionsGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RemapOptionsGolden, OutputMatchesTheRecordedDigest) {
  const GoldenCase& c = GetParam();
  std::mt19937 rng(kSeed + static_cast<std::uint32_t>(c.w));
  const int bpp = c.channels * c.depth / 8;
  const Image im = random_image(c.w, c.h, bpp, 0, true, rng);
  const RemapParams p = c.params(c.w, c.h);
  std::vector<std::uint8_t> out(im.bytes.size());
  remap_pixels(ConstRows{im.bytes.data() + im.row0(), im.stride},
               Rows{out.data() + im.row0(), im.stride}, c.w, c.h, c.channels, 0, c.h, p, c.depth);
  EXPECT_EQ(test::sha256_hex(out), c.sha256);
  // The reference too, wherever the active variant is another.
  EXPECT_EQ(run(remap_job_reference, im, p, c.depth, 0, c.h, 0, false), out);
}

RemapParams golden_lens(std::int32_t, std::int32_t) {
  RemapParams p;
  apply_barrel(p, Barrel{0.07f, -0.24f, 0.11f, 1.0f - 0.07f + 0.24f - 0.11f});
  return p;
}

RemapParams golden_filtered(RemapFilter f, std::int32_t w, std::int32_t h) {
  RemapParams p = golden_lens(w, h);
  p.filter = f;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Options, RemapOptionsGolden,
    ::testing::Values(
        GoldenCase{"barrel_nearest_rgb_1283x731", 1283, 731, 3, 8, golden_lens,
                   "e7456da44f3c205f5229401725c5eaef5188e2d6c0e64522f172027eea78be78"},
        GoldenCase{"bilinear_rgb_1283x731", 1283, 731, 3, 8,
                   [](std::int32_t w, std::int32_t h) {
                     return golden_filtered(RemapFilter::bilinear, w, h);
                   },
                   "2148fec0aabeefe940b0e8b8defed55824b399e1f12e8d57bda4e22ad439c7dd"},
        GoldenCase{"bicubic_rgba_16bit_611x977", 611, 977, 4, 16,
                   [](std::int32_t w, std::int32_t h) {
                     return golden_filtered(RemapFilter::bicubic, w, h);
                   },
                   "5e040da545b9802c9f228c8a11c5829a804f30628518981ec3f9d74463d7fc6e"},
        GoldenCase{"bicubic_grey_alpha_999x333", 999, 333, 2, 8,
                   [](std::int32_t w, std::int32_t h) {
                     return golden_filtered(RemapFilter::bicubic, w, h);
                   },
                   "fc1c8e676da389d7a0840f7bb5ab5df3d0ca079ca271ffa93a88c9bf98930625"},
        GoldenCase{"off_centre_default_lens_1517x1011", 1517, 1011, 3, 8,
                   [](std::int32_t, std::int32_t h) {
                     RemapParams p;
                     apply_center(p, DisplayPoint{400.0f, 300.5f}, h);
                     return p;
                   },
                   "4a7c19125d4301eb847d738957b476af8087442c2e5169d15565837ed986bde0"},
        GoldenCase{"off_centre_between_pixels_radius_bilinear_800x600", 800, 600, 4, 8,
                   [](std::int32_t, std::int32_t h) {
                     RemapParams p;
                     apply_center(p, DisplayPoint{333.3f, 250.7f}, h);
                     p.radius = 380.0f;
                     p.filter = RemapFilter::bilinear;
                     return p;
                   },
                   "64cac457cc694df1743380a1d654ad6460d21ea6d9e93709db79fa5c25144df8"},
        GoldenCase{"outside_colour_bulge_1024x768", 1024, 768, 3, 8,
                   [](std::int32_t, std::int32_t) {
                     RemapParams p;
                     apply_barrel(p, Barrel{0.0f, 0.3f, 0.0f, 0.9f});
                     apply_outside(p, Outside{RemapOutside::colour, 0x20, 0x40, 0x80}, 3, 8, true);
                     return p;
                   },
                   "ebc683bcb461099ff1f84e6c8ba8fb440edc2fb3bb3af00a424b3a421bce8d3d"},
        GoldenCase{"outside_transparent_bilinear_rgba_16bit_640x480", 640, 480, 4, 16,
                   [](std::int32_t, std::int32_t) {
                     RemapParams p;
                     apply_barrel(p, Barrel{0.0f, 0.0f, 0.25f, 0.95f});
                     p.outside = RemapOutside::transparent;
                     p.filter = RemapFilter::bilinear;
                     return p;
                   },
                   "a7d8076ac32ee226cad726b5485323bd55ed73b664c2c27fc85a635b93a8f98c"}),
    [](const ::testing::TestParamInfo<GoldenCase>& case_info) {
      return std::string(case_info.param.name);
    });

}  // namespace
}  // namespace quindra

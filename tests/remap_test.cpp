// The remap against the values that follow from its formula, worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fisheye/fisheye.hpp"

namespace quindra {
namespace {

// A block whose pixel (x, y) holds its own coordinates, so the output names its source.
struct CoordinateBlock {
  std::int32_t width, height, stride;
  std::vector<std::uint8_t> bytes;

  CoordinateBlock(std::int32_t w, std::int32_t h, std::int32_t extra_fill = 0)
      : width(w), height(h), stride((w * 24 + 31) / 32 * 4 + extra_fill),
        bytes(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h), 0xEE) {
    for (std::int32_t y = 0; y < h; ++y)
      for (std::int32_t x = 0; x < w; ++x) {
        std::uint8_t* p = at(x, y);
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(0x80 | (x >> 8));
      }
  }
  std::uint8_t* at(std::int32_t x, std::int32_t y) {
    return &bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
                  3 * static_cast<std::size_t>(x)];
  }
  std::pair<int, int> source_of(std::int32_t x, std::int32_t y) {
    const std::uint8_t* p = at(x, y);
    return {p[0] | ((p[2] & 0x7F) << 8), p[1]};
  }
  void apply() { ASSERT_TRUE(ApplyFishEye(bytes.data(), width, height, stride).ok()); }
};

struct SourceCase {
  std::int32_t width, height, x, y, sx, sy;
};

void PrintTo(const SourceCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " at (" << c.x << ", " << c.y << ")";
}

class RemapSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(RemapSource, SamplesTheWorkedOutPixel) {
  const SourceCase c = GetParam();
  CoordinateBlock block(c.width, c.height);
  block.apply();
  EXPECT_EQ(block.source_of(c.x, c.y), std::make_pair(c.sx, c.sy));
}

// 100 x 80: cx = 50, cy = 40, R = 40. The 4 x 3 table row by row (cx = 2, cy = 1.5, R = 1.5).
// Where a pixel's source lies outside the image it keeps itself, so (sx, sy) = (x, y).
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, RemapSource,
    ::testing::Values(SourceCase{100, 80, 0, 0, 31, 25}, SourceCase{100, 80, 99, 79, 65, 52},
                      SourceCase{100, 80, 10, 40, 50, 40}, SourceCase{100, 80, 90, 40, 50, 40},
                      SourceCase{100, 80, 50, 0, 50, 40}, SourceCase{100, 80, 50, 40, 50, 40},
                      SourceCase{4, 3, 0, 0, 1, 0}, SourceCase{4, 3, 1, 0, 1, 1},
                      SourceCase{4, 3, 2, 0, 2, 1}, SourceCase{4, 3, 3, 0, 2, 1},
                      SourceCase{4, 3, 0, 1, 1, 1}, SourceCase{4, 3, 1, 1, 1, 1},
                      SourceCase{4, 3, 2, 1, 2, 1}, SourceCase{4, 3, 3, 1, 2, 1},
                      SourceCase{4, 3, 0, 2, 1, 1}, SourceCase{4, 3, 1, 2, 1, 1},
                      SourceCase{4, 3, 2, 2, 2, 1}, SourceCase{4, 3, 3, 2, 2, 1},
                      SourceCase{1, 1, 0, 0, 0, 0},
                      // 4 x 1: p0 keeps itself (source (-17, -4)); p1's sy truncates -0.26 to 0.
                      SourceCase{4, 1, 0, 0, 0, 0}, SourceCase{4, 1, 1, 0, 0, 0},
                      SourceCase{4, 1, 2, 0, 2, 0}, SourceCase{4, 1, 3, 0, 3, 0},
                      // 5 x 1: 0, 1 and 4 fall outside; 3 samples 2; 2 samples itself.
                      SourceCase{5, 1, 0, 0, 0, 0}, SourceCase{5, 1, 1, 0, 1, 0},
                      SourceCase{5, 1, 2, 0, 2, 0}, SourceCase{5, 1, 3, 0, 2, 0},
                      SourceCase{5, 1, 4, 0, 4, 0}),
    [](const ::testing::TestParamInfo<SourceCase>& case_info) {
      const SourceCase& c = case_info.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) + "_at_" +
             std::to_string(c.x) + "_" + std::to_string(c.y);
    });

TEST(Remap, ThreeByThreeTakesTheCentreEverywhere) {
  CoordinateBlock block(3, 3);
  block.apply();
  for (std::int32_t y = 0; y < 3; ++y)
    for (std::int32_t x = 0; x < 3; ++x) EXPECT_EQ(block.source_of(x, y), std::make_pair(1, 1));
}

TEST(Remap, FillBytesAreNeverWritten) {
  // 3 pixels a row leaves 3 fill bytes; 4 extra bytes a row make the stride wider still.
  CoordinateBlock block(3, 5, 4);
  block.apply();
  for (std::int32_t y = 0; y < 5; ++y)
    for (std::int32_t i = 9; i < block.stride; ++i)
      EXPECT_EQ(block.bytes[static_cast<std::size_t>(y * block.stride + i)], 0xEE);
}

TEST(Remap, EmptyImagesAreLeftAlone) {
  std::vector<std::uint8_t> block(16, 0x5A);
  EXPECT_TRUE(ApplyFishEye(block.data(), 0, 4, 4).ok());
  EXPECT_TRUE(ApplyFishEye(block.data(), 4, 0, 12).ok());
  EXPECT_EQ(block, std::vector<std::uint8_t>(16, 0x5A));
}

TEST(Remap, SourcesBeyondTheInt32RangeCountAsOutside) {
  // At 1627 x 1 the far pixels compute source columns past 2^31; they keep their colour.
  CoordinateBlock block(1627, 1);
  std::vector<std::uint8_t> before = block.bytes;
  block.apply();
  EXPECT_EQ(0, std::memcmp(block.at(1626, 0), &before[3 * 1626], 3));
  EXPECT_EQ(0, std::memcmp(block.at(0, 0), &before[0], 3));
}

TEST(Remap, RowsFromTheOriginalMatchTheInPlaceRemap) {
  // The streamed path (rows from the untouched block) must equal the snapshot path.
  for (auto [w, h] : {std::pair{37, 23}, std::pair{64, 64}, std::pair{1, 9}, std::pair{200, 3}}) {
    CoordinateBlock original(w, h);
    CoordinateBlock in_place(w, h);
    in_place.apply();
    std::vector<std::uint8_t> rows(original.bytes.size());
    const RemapGeometry g{w, h, original.stride};
    remap_rows(original.bytes.data(), rows.data(), g, 0, h / 2);
    remap_rows(original.bytes.data(),
               rows.data() + static_cast<std::size_t>(h / 2) * static_cast<std::size_t>(original.stride), g,
               h / 2, h - h / 2);
    EXPECT_EQ(rows, in_place.bytes) << w << "x" << h;
  }
}

TEST(Remap, AnyPixelSizeAndRowOrderTakesTheBmpPathsSources) {
  // Pixels of 1, 3 and 4 bytes, held top row first (as image libraries keep them) and
  // remapped as the bottom-up BMP they would be stored as, sample what the BMP path does.
  for (auto [w, h] : {std::pair{37, 23}, std::pair{4, 1}, std::pair{1, 9}, std::pair{200, 3}}) {
    CoordinateBlock bmp(w, h);
    bmp.apply();
    for (int channels : {1, 3, 4}) {
      const auto row = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
      // Pixel (x, bottom-up row y) holds x in its even bytes and y in its odd ones; a
      // one-byte picture names only its source column (all sizes here are below 256).
      std::vector<std::uint8_t> in(row * static_cast<std::size_t>(h));
      std::vector<std::uint8_t> out(in.size(), 0);
      for (std::int32_t top = 0; top < h; ++top) {
        const std::int32_t y = h - 1 - top;
        for (std::int32_t x = 0; x < w; ++x) {
          for (int c = 0; c < channels; ++c) {
            const int v = c % 2 == 0 ? x : y;
            in[static_cast<std::size_t>(top) * row + static_cast<std::size_t>(x * channels + c)] =
                static_cast<std::uint8_t>(v);
          }
        }
      }
      const auto stride = static_cast<std::ptrdiff_t>(row);
      const std::ptrdiff_t last = stride * (h - 1);
      remap_pixels(ConstRows{in.data() + last, -stride}, Rows{out.data() + last, -stride}, w, h,
                   channels, 0, h);
      for (std::int32_t top = 0; top < h; ++top) {
        const std::int32_t y = h - 1 - top;
        for (std::int32_t x = 0; x < w; ++x) {
          const auto [sx, sy] = bmp.source_of(x, y);
          const std::uint8_t* p =
              &out[static_cast<std::size_t>(top) * row + static_cast<std::size_t>(x * channels)];
          EXPECT_EQ(p[0], static_cast<std::uint8_t>(sx)) << w << "x" << h << " c" << channels;
          if (channels > 1) {
            EXPECT_EQ(p[1], static_cast<std::uint8_t>(sy));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quindra

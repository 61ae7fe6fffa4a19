// The remap's options: their parsers, small cases worked out by hand, and agreement with
// a double-precision model of the formulas on larger pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fisheye/fisheye.hpp"
#include "fisheye/remap_options.hpp"

namespace quindra {
namespace {

// ---- Parsers -------------------------------------------------------------------------

TEST(RemapOptions, BarrelTakesThreeOrFourNumbers) {
  // One Barrel and one error string serve each parse in turn, so a parse must overwrite what the
  // last one left. ASSERT stops the test where a refused text would leave stale values to compare.
  Barrel b;
  std::string error;
  ASSERT_TRUE(parse_barrel("0,1,-2,1", b, error)) << error;
  EXPECT_EQ(b.a, 0.0f);
  EXPECT_EQ(b.b, 1.0f);
  EXPECT_EQ(b.c, -2.0f);
  EXPECT_EQ(b.d, 1.0f);
  // Three values: D = 1 - A - B - C, from the decimal values.
  ASSERT_TRUE(parse_barrel("0.2, 0.0, +0.1", b, error)) << error;
  // The text above also shows that spaces after a comma and a leading plus sign are accepted.
  EXPECT_EQ(b.a, 0.2f);
  // D is worked out in double and narrowed once, about 0.7 here. Rounding A and C to float before
  // subtracting could end on a neighbouring float and fail this exact comparison.
  EXPECT_EQ(b.d, static_cast<float>(1.0 - 0.2 - 0.0 - 0.1));
  // An exponent, a bare leading point and a bare trailing point are all valid numbers, unlike the
  // hexadecimal, nan and inf forms refused in the next test.
  ASSERT_TRUE(parse_barrel("1e-3,-.5,2.,0", b, error)) << error;
  EXPECT_EQ(b.a, 0.001f);
  EXPECT_EQ(b.b, -0.5f);
  RemapParams p;
  // These coefficients give f = rho * rho - 2 * rho + 1, which is (1 - rho) squared. Typing them
  // must leave the parameters recognised as the default mapping.
  apply_barrel(p, Barrel{0, 1, -2, 1});
  EXPECT_TRUE(p.is_default_mapping());
}

TEST(RemapOptions, BadTextIsRefusedWithItsReason) {
  struct Bad {
    const char* option;
    const char* text;
    const char* reason;  // part of the message
  };
  // Each row names its parser by option. Range checks apply to derived values too: A = B = -3e38
  // fit a float, but D = 1 + 3e38 + 3e38 = 6e38 does not. The last row expects the newline to be
  // shown as an escape in the message.
  const Bad cases[] = {
      {"barrel", "1,2", "expected 3 or 4 numbers A,B,C[,D], not '1,2'"},
      {"barrel", "1,2,3,4,5", "not '1,2,3,4,5'"},
      {"barrel", "1,,3", "'' is not a number"},
      {"barrel", "1,x,3", "'x' is not a number"},
      {"barrel", "1,2,nan", "'nan' is not a number"},
      {"barrel", "1,2,inf", "'inf' is not a number"},
      {"barrel", "0x10,1,1", "'0x10' is not a number"},
      {"barrel", "1e39,0,0,1", "A = 1e+39 is not a finite single-precision number"},
      {"barrel", "-3e38,-3e38,0", "D = 6e+38 is not a finite single-precision number (D = 1 - A - B - C)"},
      {"barrel", "", "expected 3 or 4 numbers"},
      {"center", "5", "expected two numbers X,Y, not '5'"},
      {"center", "5,6,7", "expected two numbers X,Y"},
      {"center", "5,y", "'y' is not a number"},
      {"center", "1e40,0", "is not a pair of finite single-precision numbers"},
      {"radius", "0", "above 0, not 0"},
      {"radius", "-4", "above 0, not -4"},
      {"radius", "1e-45", "above 0"},  // a denormal whose reciprocal is infinite
      {"radius", "big", "expected a number of pixels above 0, not 'big'"},
      {"filter", "Bilinear", "expected nearest, bilinear or bicubic, not 'Bilinear'"},
      {"filter", "", "not ''"},
      {"outside", "white", "expected keep, black, transparent or a colour #rrggbb, not 'white'"},
      {"outside", "#12345", "not '#12345'"},
      {"outside", "#12345g", "expected a colour #rrggbb of six hex digits, not '#12345g'"},
      {"outside", "keep\n", "not 'keep\\x0a'"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.text);
    std::string error;
    bool ok = true;
    const std::string option = c.option;
    if (option == "barrel") {
      Barrel b;
      ok = parse_barrel(c.text, b, error);
    } else if (option == "center") {
      DisplayPoint p;
      ok = parse_center(c.text, p, error);
    } else if (option == "radius") {
      float r = 0;
      ok = parse_radius(c.text, r, error);
    } else if (option == "filter") {
      // Left without a value on purpose of the case: the text must be refused, and f is not read
      // afterwards.
      RemapFilter f;
      ok = parse_filter(c.text, f, error);
    } else {
      // Any option name not matched above lands here, so a new option in the table needs its own
      // branch or it will be tried as an outside value.
      Outside o;
      ok = parse_outside(c.text, o, error);
    }
    EXPECT_FALSE(ok);
    // Only part of the message has to match, so a row can quote just the words that tell its
    // reason from the others.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(RemapOptions, CenterRadiusFilterAndOutsideAsTyped) {
  std::string error;
  DisplayPoint c;
  ASSERT_TRUE(parse_center("12.5,3", c, error)) << error;
  RemapParams p;
  // With a height of 100, display row 3 from the top becomes 100 - 3 = 97; x passes through
  // unchanged.
  apply_center(p, c, 100);
  EXPECT_TRUE(p.has_center);
  EXPECT_EQ(p.cx, 12.5f);
  EXPECT_EQ(p.cy, 97.0f);  // rows counted from the bottom
  float r = 0;
  ASSERT_TRUE(parse_radius("40.25", r, error)) << error;
  // 40.25, like 12.5 above, is exact in binary, so comparing floats for equality is sound.
  EXPECT_EQ(r, 40.25f);
  for (auto [text, want] : {std::pair{"nearest", RemapFilter::nearest},
                            std::pair{"bilinear", RemapFilter::bilinear},
                            std::pair{"bicubic", RemapFilter::bicubic}}) {
    RemapFilter f = RemapFilter::nearest;
    ASSERT_TRUE(parse_filter(text, f, error));
    EXPECT_EQ(f, want);
  }
  Outside o;
  // Upper and lower case hex digits are mixed, and the three bytes differ, so a swapped channel
  // would show.
  ASSERT_TRUE(parse_outside("#0aFf80", o, error)) << error;
  EXPECT_EQ(o.mode, RemapOutside::colour);
  EXPECT_EQ(o.red, 0x0A);
  EXPECT_EQ(o.green, 0xFF);
  EXPECT_EQ(o.blue, 0x80);
  ASSERT_TRUE(parse_outside("transparent", o, error));
  EXPECT_EQ(o.mode, RemapOutside::transparent);
  // Black has no mode of its own but is a fill colour. As o is reused, each of these parses must
  // replace a different mode left by the one before.
  ASSERT_TRUE(parse_outside("black", o, error));
  EXPECT_EQ(o.mode, RemapOutside::colour);
  ASSERT_TRUE(parse_outside("keep", o, error));
  EXPECT_EQ(o.mode, RemapOutside::keep);
}

TEST(RemapOptions, FillBytesFollowThePixelLayout) {
  // Three different levels, so that reversing red and blue changes the expected bytes.
  const Outside colour{RemapOutside::colour, 0x10, 0x80, 0xF0};
  struct Layout {
    int channels, depth;
    bool bgr;
    std::vector<std::uint8_t> bytes;
  };
  // An 8-bit level v widens to v * 257, which repeats its byte: 0x80 becomes 0x8080. Alpha is the
  // opaque 0xFFFF. Copying the words with memcpy keeps the machine's own byte order.
  const std::uint16_t hi[4] = {0x1010, 0x8080, 0xF0F0, 0xFFFF};
  std::vector<std::uint8_t> rgba16(8);
  std::memcpy(rgba16.data(), hi, 8);
  // Luma of 0x10, 0x80, 0xF0: (299 * 16 + 587 * 128 + 114 * 240 + 500) / 1000 = 107.
  const Layout layouts[] = {
      {3, 8, false, {0x10, 0x80, 0xF0}}, {3, 8, true, {0xF0, 0x80, 0x10}},
      {4, 8, false, {0x10, 0x80, 0xF0, 0xFF}}, {1, 8, false, {107}}, {2, 8, false, {107, 0xFF}},
      {4, 16, false, rgba16},
  };
  for (const Layout& l : layouts) {
    RemapParams p;
    // The parameters are fresh for each layout, so no fill bytes carry over from the last one.
    apply_outside(p, colour, l.channels, l.depth, l.bgr);
    EXPECT_EQ(p.outside, RemapOutside::colour);
    // Only the bytes of one pixel are compared; what follows them in fill is not constrained here.
    EXPECT_EQ(std::vector<std::uint8_t>(p.fill.begin(), p.fill.begin() + static_cast<std::ptrdiff_t>(l.bytes.size())), l.bytes)
        << l.channels << " channels, " << l.depth << " bits";
  }
}

// ---- Small cases worked out by hand ------------------------------------------------

// A picture of `channels` samples of `depth` bits, row 0 the bottom row (the remap's own
// order), samples listed row by row from row 0.
struct Picture {
  std::int32_t w, h;
  int channels, depth;
  std::vector<std::uint8_t> bytes;

  // The buffer is sized from the dimensions and starts at zero, so a short list leaves the
  // remaining samples 0. A list longer than width * height * ch would write past its end.
  Picture(std::int32_t width, std::int32_t height, int ch, int bits, const std::vector<int>& samples)
      : w(width), h(height), channels(ch), depth(bits),
        bytes(static_cast<std::size_t>(width * height * ch * bits / 8)) {
    for (std::size_t i = 0; i < samples.size(); ++i) set(i, samples[i]);
  }
  // Rows are tight, with no padding: 4 RGB pixels of 8 bits take 4 * 3 * 8 / 8 = 12 bytes.
  std::ptrdiff_t stride() const { return static_cast<std::ptrdiff_t>(w) * channels * depth / 8; }
  // i counts samples, not bytes, so a 16-bit sample starts at byte 2 * i. memcpy stores it without
  // needing the byte buffer to be aligned or typed for 16 bits.
  void set(std::size_t i, int v) {
    if (depth == 16) {
      const auto s = static_cast<std::uint16_t>(v);
      std::memcpy(&bytes[2 * i], &s, 2);
    } else {
      bytes[i] = static_cast<std::uint8_t>(v);
    }
  }
  // The index follows the order of the constructor's list. In a picture 4 wide with 3 channels,
  // pixel (1, 2), channel 0 is sample (2 * 4 + 1) * 3 + 0 = 27. Coordinates are not range-checked.
  int sample(std::int32_t x, std::int32_t y, int c) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                           static_cast<std::size_t>(x)) * static_cast<std::size_t>(channels) +
                          static_cast<std::size_t>(c);
    if (depth == 16) {
      std::uint16_t s;
      std::memcpy(&s, &bytes[2 * i], 2);
      return s;
    }
    return bytes[i];
  }
  Picture remapped(const RemapParams& p) const {
    Picture out = *this;
    // The copy supplies the shape, and its pixels are then overwritten with a marker byte. A pixel
    // the remap fails to write thus shows as 0xA5 instead of passing as a kept original.
    std::fill(out.bytes.begin(), out.bytes.end(), 0xA5);
    // Both row pointers start at row 0, the bottom row, with a positive stride, and the range 0 to
    // h covers the whole picture.
    remap_pixels(ConstRows{bytes.data(), stride()}, Rows{out.bytes.data(), stride()}, w, h,
                 channels, 0, h, p, depth);
    return out;
  }
};

// Everything but the four coefficients keeps its default: centre, radius, filter and outside
// handling. The helpers below take parameters by value, so they can be nested without changing a
// shared set.
RemapParams lens(float a, float b, float c, float d) {
  RemapParams p;
  apply_barrel(p, Barrel{a, b, c, d});
  return p;
}

RemapParams with(RemapParams p, RemapFilter f) {
  p.filter = f;
  return p;
}

// y is a display coordinate, counted from the top, so the height passed must be that of the
// picture being remapped or the centre lands on another row.
RemapParams centred(RemapParams p, float x, float y, std::int32_t height) {
  apply_center(p, DisplayPoint{x, y}, height);
  return p;
}

// One expected pixel in the remap's own bottom-up coordinates, with one value per channel. A
// negative x makes the samples apply to the whole picture.
struct Expect {
  std::int32_t x, y;
  std::vector<int> samples;
};

struct ExactCase {
  const char* name;
  Picture in;
  RemapParams params;
  std::vector<Expect> expect;  // (x, y) -1: every pixel
};

// The test framework finds this by its name and argument type and prints the case's name, where it
// would otherwise dump the object's raw bytes.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class RemapExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(RemapExact, GivesTheWorkedOutSamples) {
  const ExactCase& c = GetParam();
  const Picture out = c.in.remapped(c.params);
  for (const Expect& e : c.expect) {
    for (std::int32_t y = 0; y < c.in.h; ++y) {
      for (std::int32_t x = 0; x < c.in.w; ++x) {
        // A negative e.x disables the filter, so every pixel is compared; otherwise just the named
        // one is. Pixels that a case does not list go unchecked.
        if (e.x >= 0 && (x != e.x || y != e.y)) continue;
        std::vector<int> got;
        for (int k = 0; k < c.in.channels; ++k) got.push_back(out.sample(x, y, k));
        EXPECT_EQ(got, e.samples) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// Row 0 is the bottom row, so pixel (1, 1) is the fifth sample, 50.
const Picture grey3x2(3, 2, 1, 8, {10, 20, 30, 40, 50, 60});
// Multiplying by 257 maps the 8-bit levels onto 16 bits, so the halfway result scales likewise: 55
// * 257 = 14135.
const Picture grey3x2_16(3, 2, 1, 16, {10 * 257, 20 * 257, 30 * 257, 40 * 257, 50 * 257, 60 * 257});
// Columns 0, 0, 0, 255, 255 in every row.
const Picture step5x5(5, 5, 1, 8, [] {
  // i % 5 is the column. All rows are equal, so the vertical weights, which sum to one, leave the
  // result to the horizontal ones.
  std::vector<int> v;
  for (int i = 0; i < 25; ++i) v.push_back(i % 5 >= 3 ? 255 : 0);
  return v;
}());
// 4 x 3 RGB, pixel (x, y) = (x, y, 7).
const Picture rgb4x3(4, 3, 3, 8, [] {
  // Each pixel carries its own position, so an output pixel tells which source it was taken from.
  std::vector<int> v;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) v.insert(v.end(), {x, y, 7});
  return v;
}());
const Picture rgb4x1(4, 1, 3, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
const Picture rgba4x1(4, 1, 4, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
// An opaque red pixel beside a transparent green one.
const Picture red_clear(2, 1, 4, 8, {255, 0, 0, 255, 0, 255, 0, 0});
// 9 x 9 grey, pixel (x, y) = 10 * y + x.
const Picture grey9x9(9, 9, 1, 8, [] {
  std::vector<int> v;
  // i / 9 is the row and i % 9 the column; the centre pixel (4, 4) therefore holds 44.
  for (int i = 0; i < 81; ++i) v.push_back(10 * (i / 9) + i % 9);
  return v;
}());

// The fill is built for 8-bit samples in red, green, blue order, and channels must match the
// picture it is used with.
RemapParams filled(RemapParams p, const char* outside, int channels) {
  Outside o;
  std::string error;
  EXPECT_TRUE(parse_outside(outside, o, error)) << error;
  apply_outside(p, o, channels, 8, false);
  return p;
}

// f = 0 sends every pixel to the centre point; f = 0.5 to halfway there.
INSTANTIATE_TEST_SUITE_P(
    Options, RemapExact,
    ::testing::Values(
        // Centre (1.5, 1): nearest truncates to pixel (1, 1).
        ExactCase{"nearest_f0", grey3x2, lens(0, 0, 0, 0), {{-1, -1, {50}}}},
        // Halfway between (1, 1) and (2, 1): (50 + 60) / 2.
        ExactCase{"bilinear_f0", grey3x2, with(lens(0, 0, 0, 0), RemapFilter::bilinear),
                  {{-1, -1, {55}}}},
        ExactCase{"bilinear_f0_16bit", grey3x2_16, with(lens(0, 0, 0, 0), RemapFilter::bilinear),
                  {{-1, -1, {14135}}}},
        // Centre (2.5, 2.5), weights -1/16, 9/16, 9/16, -1/16 on columns 1..4, which hold
        // 0, 0, 255, 255: 255 * 8 / 16 = 127.5, rounded to 128.
        ExactCase{"bicubic_f0", step5x5, with(lens(0, 0, 0, 0), RemapFilter::bicubic),
                  {{-1, -1, {128}}}},
        // Display (1, 1) is cx = 1, cy = 3 - 1 = 2: pixel (1, 2), the top row's second.
        ExactCase{"off_centre_f0", rgb4x3, centred(lens(0, 0, 0, 0), 1, 1, 3),
                  {{-1, -1, {1, 2, 7}}}},
        ExactCase{"off_centre_f0_bilinear", rgb4x3,
                  with(centred(lens(0, 0, 0, 0), 1, 1, 3), RemapFilter::bilinear),
                  {{-1, -1, {1, 2, 7}}}},
        // f = 3 about (2, 0): pixels 0, 1 and 3 sample -4, -1 and 5, outside the row.
        ExactCase{"outside_colour", rgb4x1, filled(centred(lens(0, 0, 0, 3), 2, 1, 1), "#102030", 3),
                  {{0, 0, {0x10, 0x20, 0x30}},
                   {1, 0, {0x10, 0x20, 0x30}},
                   {2, 0, {7, 8, 9}},
                   {3, 0, {0x10, 0x20, 0x30}}}},
        ExactCase{"outside_keep", rgb4x1, centred(lens(0, 0, 0, 3), 2, 1, 1),
                  {{0, 0, {1, 2, 3}}, {1, 0, {4, 5, 6}}, {3, 0, {10, 11, 12}}}},
        ExactCase{"outside_transparent_bicubic", rgba4x1,
                  with(filled(centred(lens(0, 0, 0, 3), 2, 1, 1), "transparent", 4),
                       RemapFilter::bicubic),
                  {{0, 0, {0, 0, 0, 0}}, {2, 0, {9, 10, 11, 12}}, {3, 0, {0, 0, 0, 0}}}},
        // Halfway between an opaque red and a transparent green pixel: premultiplied, the
        // colour stays red and alpha is half; the transparent pixel, taken whole, keeps
        // its colour.
        ExactCase{"premultiplied_alpha", red_clear, with(lens(0, 0, 0, 0.5f), RemapFilter::bilinear),
                  {{0, 0, {255, 0, 0, 128}}, {1, 0, {0, 255, 0, 0}}}},
        // Radius 3 about (4, 4) (display (4, 5) of 9 rows): the circle of radius 3
        // collapses onto the centre; the centre samples itself.
        ExactCase{"radius", grey9x9,
                  [] {
                    RemapParams p = centred(RemapParams{}, 4, 5, 9);
                    // The default f is (1 - rho) squared, and distance 3 over radius 3 gives f =
                    // 0. With the default radius of 4.5, f would be 1/9 and pixel (1, 4) would
                    // sample x = 4 - 3/9 = 3.67, giving 43 instead of 44.
                    p.radius = 3;
                    return p;
                  }(),
                  {{7, 4, {44}}, {1, 4, {44}}, {4, 1, {44}}, {4, 7, {44}}, {4, 4, {44}}}}),
    [](const ::testing::TestParamInfo<ExactCase>& case_info) {
      // The name becomes part of the test's name, so it must be unique and hold only letters,
      // digits and underscores.
      return std::string(case_info.param.name);
    });

TEST(RemapOptions, WithFOneEveryFilterGivesEveryPixelItself) {
  // Random pixels with alpha 0 among them, 8 and 16 bits: a point on a pixel takes it
  // whole, colour included.
  std::mt19937 rng(5);
  for (int depth : {8, 16}) {
    for (int channels : {1, 2, 3, 4}) {
      std::vector<int> samples(static_cast<std::size_t>(13 * 7 * channels));
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const int max = depth == 16 ? 65535 : 255;
        // About one sample in four is forced to 0, which makes zero alpha common where a uniform
        // draw would rarely give it. The fixed seed repeats the same pictures on each run.
        samples[i] = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(max + 1));
      }
      const Picture in(13, 7, channels, depth, samples);
      for (RemapFilter f : {RemapFilter::nearest, RemapFilter::bilinear, RemapFilter::bicubic}) {
        // With f = 1 each point falls exactly on its own pixel and the neighbours weigh nothing.
        // Passing a pixel of alpha 0 through premultiplied blending would lose its colour, so an
        // exact match shows it was taken whole.
        const Picture out = in.remapped(with(lens(0, 0, 0, 1), f));
        EXPECT_EQ(out.bytes, in.bytes) << depth << " bits, " << channels << " channels, filter "
                                       << static_cast<int>(f);
      }
    }
  }
}

TEST(RemapOptions, DefaultCoefficientsAndCentreAreTheFixedMapping) {
  // Given explicitly, the default lens and centre must still be the BMP path's bytes.
  std::mt19937 rng(6);
  // The sizes cover odd and even sides, both of which move the centre on or off a pixel, a single
  // pixel, and a picture only two rows high.
  for (auto [w, h] : {std::pair{101, 99}, std::pair{64, 47}, std::pair{1, 1}, std::pair{300, 2}}) {
    std::vector<int> samples(static_cast<std::size_t>(w * h * 3));
    for (int& s : samples) s = static_cast<int>(rng() % 256);
    const Picture in(w, h, 3, 8, samples);
    RemapParams given;
    apply_barrel(given, Barrel{0, 1, -2, 1});
    // The display flip leaves the middle where it is: h - h / 2 = h / 2, so this equals the
    // default centre.
    apply_center(given, DisplayPoint{static_cast<float>(w) * 0.5f, static_cast<float>(h) * 0.5f}, h);
    // The default radius is half the shorter side: 23.5 for 64 x 47.
    given.radius = std::min(static_cast<float>(w) * 0.5f, static_cast<float>(h) * 0.5f);
    std::vector<std::uint8_t> bmp = in.bytes;  // tight rows, as a BMP of 4-byte multiples
    std::vector<std::uint8_t> block(static_cast<std::size_t>(in.stride() * h));
    // remap_rows is the reference here. It gets the tight stride, w * 3 bytes, so that its output
    // can be compared byte for byte with a Picture's, which has no padding.
    remap_rows(in.bytes.data(), block.data(),
               RemapGeometry{w, h, static_cast<std::int32_t>(in.stride())}, 0, h);
    // Both the spelled-out parameters and the untouched defaults must reproduce the reference
    // bytes; any rounding difference in one of them fails.
    EXPECT_EQ(in.remapped(given).bytes, block) << w << "x" << h;
    EXPECT_EQ(in.remapped(RemapParams{}).bytes, block) << w << "x" << h;
  }
}

// ---- Against a double-precision model --------------------------------------------------

struct Model {
  // inv is the reciprocal of the radius, so a distance times inv is 1 on the circle of that
  // radius.
  double cx, cy, inv, a, b, c, d;
  // Evaluates f = a * rho^3 + b * rho^2 + c * rho + d by nested multiplication, then scales the
  // pixel's offset from the centre. With the default lens, rho = 0.5 gives f = 0.25, a quarter of
  // the way out from the centre.
  void point(std::int32_t x, std::int32_t y, double& fx, double& fy) const {
    const double dx = x - cx, dy = y - cy;
    const double rho = std::sqrt(dx * dx + dy * dy) * inv;
    const double f = ((a * rho + b) * rho + c) * rho + d;
    fx = f * dx + cx;
    fy = f * dy + cy;
  }
};

// Fills in the defaults: the picture's middle without has_center, half the shorter side when
// radius is not above 0. Coefficients are widened from the stored floats, so the model shares
// their rounding. cy already counts from the bottom and is not flipped again.
Model model_of(const RemapParams& p, std::int32_t w, std::int32_t h) {
  const double cx = p.has_center ? static_cast<double>(p.cx) : w / 2.0;
  const double cy = p.has_center ? static_cast<double>(p.cy) : h / 2.0;
  const double r = p.radius > 0 ? static_cast<double>(p.radius) : std::min(w, h) / 2.0;
  return Model{cx, cy, 1.0 / r, static_cast<double>(p.a), static_cast<double>(p.b),
               static_cast<double>(p.c), static_cast<double>(p.d)};
}

TEST(RemapOptions, NearestAgreesWithTheModelButAtPixelBoundaries) {
  // 16-bit samples name each pixel's column and row; the remap's source for every pixel
  // must be the model's but for the few whose point lies within rounding of an edge.
  constexpr std::int32_t w = 611, h = 403;
  // Columns reach 610, too many for 8 bits, hence the 16-bit samples.
  std::vector<int> samples;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) samples.insert(samples.end(), {x, y});
  const Picture in(w, h, 2, 16, samples);
  // The set varies one thing at a time and then together: coefficients, centre, both, and a radius
  // of 150 in place of the default 201.5.
  const RemapParams cases[] = {
      lens(0.2f, 0.0f, 0.0f, 0.8f),
      lens(-0.1f, 0.3f, -0.7f, 1.2f),
      centred(RemapParams{}, 100.5f, 50.25f, h),
      centred(lens(0.05f, -0.2f, 0.1f, 1.0f), 400, 300, h),
      [] {
        RemapParams p = lens(0.0f, 0.0f, 0.4f, 0.6f);
        p.radius = 150.0f;
        return p;
      }(),
  };
  for (const RemapParams& p : cases) {
    const Model m = model_of(p, w, h);
    const Picture out = in.remapped(p);
    int differ = 0;
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        double fx, fy;
        m.point(x, y, fx, fy);
        // The lower bound is -1, not 0, because the cast below truncates toward zero: a point at
        // -0.6 still takes pixel 0. A point outside keeps the pixel's own position, as the default
        // outside mode is keep.
        const bool inside = fx > -1 && fx < w && fy > -1 && fy < h;
        const int sx = inside ? static_cast<int>(fx) : x, sy = inside ? static_cast<int>(fy) : y;
        if (out.sample(x, y, 0) != sx || out.sample(x, y, 1) != sy) ++differ;
      }
    }
    // Integer division makes the limit 611 * 403 / 500 = 492, about 0.2 percent of the pixels.
    EXPECT_LT(differ, w * h / 500) << "a " << p.a << " b " << p.b << " c " << p.c << " d " << p.d
                                   << " centre " << p.cx << "," << p.cy;
  }
}

TEST(RemapOptions, BilinearAgreesWithTheModelWithinOneLevel) {
  // A smooth picture, where a point's 1/256-pixel rounding moves a sample by well under
  // one level; the model weighs the four pixels by the point's exact fractions.
  constexpr std::int32_t w = 480, h = 320;
  // Values run from about 0.5 to 254.5 and so fit a byte. The steepest slope is about 127 * 0.07 =
  // 8.9 levels per pixel, so a shift of 1/256 pixel changes a sample by roughly 0.035.
  std::vector<int> samples;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x)
      samples.push_back(static_cast<int>(127.5 + 127.0 * std::sin(x * 0.05) * std::cos(y * 0.07)));
  const Picture in(w, h, 1, 8, samples);
  for (const RemapParams& shape :
       {RemapParams{}, lens(0.1f, -0.3f, 0.2f, 1.0f), centred(RemapParams{}, 200.5f, 100.0f, h)}) {
    const RemapParams p = with(shape, RemapFilter::bilinear);
    const Model m = model_of(p, w, h);
    const Picture out = in.remapped(p);
    int far = 0;
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        double fx, fy;
        m.point(x, y, fx, fy);
        // Stands as the expected value when the point lies outside and the pixel is kept.
        double want = in.sample(x, y, 0);
        if (fx > -1 && fx < w && fy > -1 && fy < h) {
          // floor is needed rather than a cast, since points between -1 and 0 count as inside:
          // -0.25 gives x0 = -1 and tx = 0.75, where truncation would give a negative fraction.
          const double x0 = std::floor(fx), y0 = std::floor(fy), tx = fx - x0, ty = fy - y0;
          // Neighbours beyond the picture repeat its edge pixel. For x0 = -1 both columns clamp to
          // 0, so the blend yields the edge value whatever tx is.
          auto at = [&](double px, double py) {
            const auto cx = static_cast<std::int32_t>(std::clamp(px, 0.0, w - 1.0));
            const auto cy = static_cast<std::int32_t>(std::clamp(py, 0.0, h - 1.0));
            return static_cast<double>(in.sample(cx, cy, 0));
          };
          // Blends along x in the two rows, then between the rows by ty; the four weights sum to
          // 1.
          want = (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
                 (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
        }
        // One level leaves room for the remap's rounding to a whole sample, while want keeps its
        // fraction.
        if (std::fabs(out.sample(x, y, 0) - want) > 1.0) ++far;
      }
    }
    // The limit is 480 * 320 / 500 = 307 pixels, for points that round to the other side of the
    // picture's boundary or otherwise stray.
    EXPECT_LT(far, w * h / 500);
  }
}

}  // namespace
}  // namespace quindra

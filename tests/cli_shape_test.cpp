// The options that shape the effect, through the tool: refused before any work when
// wrong, the fixed mapping's bytes when they spell the default, and applied when not,
// BMP to BMP included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "fisheye/fisheye.hpp"
#include "fisheye/remap_options.hpp"
#include "support/test_bmp.hpp"
#ifdef QUINDRA_CLI_TEST_CODECS
#include "cli_images.hpp"
#endif

namespace quindra::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

constexpr std::int32_t kWidth = 64;  // rows of 192 bytes: no fill bytes to tell apart
constexpr std::int32_t kHeight = 48;

class CliShape : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  TestImage image = make_image(kWidth, kHeight, 24, 33);

  ToolRun run(const Args& args) { return run_tool(args, dir); }
  // The tool's output for `input` with the options `args`.
  Bytes output(const Bytes& input, Args args, const std::string& name = "out.bmp") {
    write_file(dir / "in", input);
    args.push_back("in");
    args.push_back(name);
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return file_exists(dir / name) ? read_file(dir / name) : Bytes();
  }
};

RemapShape shape_of(const Args& args) {
  RemapShape s;
  std::string error;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    bool ok = false;
    if (name == "--barrel") {
      Barrel b;
      ok = parse_barrel(value, b, error);
      s.barrel = b;
    } else if (name == "--center") {
      DisplayPoint c;
      ok = parse_center(value, c, error);
      s.center = c;
    } else if (name == "--radius") {
      ok = parse_radius(value, s.radius, error);
    } else if (name == "--filter") {
      ok = parse_filter(value, s.filter, error);
    } else if (name == "--outside") {
      ok = parse_outside(value, s.outside, error);
    }
    EXPECT_TRUE(ok) << name << " " << value << ": " << error;
  }
  return s;
}

TEST_F(CliShape, WrongValuesAreUsageErrorsBeforeAnyWork) {
  // The input does not exist: a usage error must come first, and nothing is written.
  const struct {
    Args args;
    const char* named;
  } cases[] = {
      {{"--barrel", "1,2"}, "invalid --barrel: "},
      {{"--barrel", "1,2,3,4,5"}, "invalid --barrel: "},
      {{"--barrel", "1,x,3"}, "invalid --barrel: "},
      {{"--barrel", "1e39,0,0"}, "invalid --barrel: "},
      {{"--barrel="}, "invalid --barrel: "},
      {{"--center", "10"}, "invalid --center: "},
      {{"--center", "10,nan"}, "invalid --center: "},
      {{"--radius", "0"}, "invalid --radius: "},
      {{"--radius", "-3"}, "invalid --radius: "},
      {{"--radius", "5px"}, "invalid --radius: "},
      {{"--filter", "cubic"}, "invalid --filter: "},
      {{"--filter", "Nearest"}, "invalid --filter: "},
      {{"--outside", "red"}, "invalid --outside: "},
      {{"--outside", "#12345"}, "invalid --outside: "},
      {{"--outside", "#12345g"}, "invalid --outside: "},
      {{"--filter", "bicubic", "--radius", "inf"}, "invalid --radius: "},
  };
  for (const auto& c : cases) {
    Args args = c.args;
    args.insert(args.end(), {"missing.bmp", "out.bmp"});
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'quindra-fisheye --help'"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir / "out.bmp"));
  }
}

TEST_F(CliShape, GoodValuesAreTaken) {
  write_file(dir / "in.bmp", image.bytes());
  for (const Args& args : std::vector<Args>{
           {"--barrel", "1,2,3"},
           {"--barrel=-0.5,0,0.25,1.25"},
           {"--barrel", " 0.1 , 0 , -0.6 "},
           {"--center", "0,0"},
           {"--center=63.5,47.5"},
           {"--rad", "0.5"},  // an abbreviation
           {"--filter=bicubic"},
           {"--outside", "#A0b0C0"},
           {"--outside", "black"},
           {"--outside", "transparent"},
       }) {
    Args full = args;
    full.insert(full.end(), {"in.bmp", "out.bmp"});
    const ToolRun r = run(full);
    EXPECT_EQ(r.code, 0) << args[0] << " " << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The default, however it is spelled, is the library's pipeline: its headers, gap and
// trailer bytes kept, byte for byte.
TEST_F(CliShape, TheDefaultSpelledOutIsTheLibrarysBytes) {
  image.header.info.biXPelsPerMeter = 3780;
  image.trailer = {1, 2, 3, 4, 5};
  image.header.file.bfSize += 5;
  const Bytes input = image.bytes();
  const Bytes expected = processed(input);
  EXPECT_EQ(output(input, {}), expected);
  for (const Args& args : std::vector<Args>{
           {"--barrel", "0,1,-2,1"},
           {"--barrel=0,1.0,-2e0,+1", "--filter", "nearest", "--outside", "keep"},
       }) {
    EXPECT_EQ(output(input, args), expected) << args[0];
  }
}

// Each option changes the bytes, and gives those of the remap of the BMP's own rows with
// the same options (a different road from the tool's, through pictures).
TEST_F(CliShape, EachOptionIsAppliedBmpToBmp) {
  const Bytes input = image.bytes();
  const Bytes plain = output(input, {});
  for (const Args& args : std::vector<Args>{
           {"--center", "20,10"},
           {"--radius", "12"},
           {"--barrel", "0.1,0,-0.6"},
           {"--filter", "bilinear"},
           {"--filter", "bicubic", "--center", "40.25,30.5"},
           {"--barrel", "0,0,0.5", "--outside", "#ff8000"},
           {"--barrel", "0,0,0.5", "--outside", "transparent"},
       }) {
    const Bytes got = output(input, args);
    ASSERT_EQ(got.size(), input.size()) << args[0];
    EXPECT_NE(got, plain) << args[0];
    // A fresh 24-bit header; the rows of the remap.
    EXPECT_EQ(std::memcmp(got.data(), input.data(), 38), 0);
    Bytes expected = image.pixels;
    const RemapGeometry g{kWidth, kHeight, image.stride()};
    remap_rows(image.pixels.data(), expected.data(), g, 0, kHeight,
               shape_of(args).params(kHeight, 3, 8, true));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 54)) << args[0];
  }
  // Without alpha, transparent is black.
  EXPECT_EQ(output(input, {"--barrel", "0,0,0.5", "--outside", "transparent"}),
            output(input, {"--barrel", "0,0,0.5", "--outside", "black"}));
}

// Coordinates count in the picture as displayed, whichever way its rows are stored.
TEST_F(CliShape, ATopDownBmpIsShapedAsTheSamePictureStoredBottomUp) {
  TestImage top_down = image;
  top_down.header.info.biHeight = -kHeight;
  const auto stride = static_cast<std::size_t>(image.stride());
  for (std::size_t y = 0; y < static_cast<std::size_t>(kHeight); ++y) {
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>((kHeight - 1 - y) * stride),
                stride, top_down.pixels.begin() + static_cast<std::ptrdiff_t>(y * stride));
  }
  const Args args = {"--center", "20,12", "--filter", "bilinear", "--radius", "30"};
  EXPECT_EQ(output(top_down.bytes(), args), output(image.bytes(), args));
}

TEST_F(CliShape, ABmpOfOtherDepthsTakesOnlyTheDefault) {
  write_file(dir / "in.bmp", make_image(16, 16, 48, 3).bytes());
  EXPECT_EQ(run({"in.bmp", "out.bmp"}).code, 0);
  const ToolRun r = run({"--filter", "bilinear", "in.bmp", "out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("48-bit BMP takes only the default effect"), std::string::npos) << r.err;
}

#ifdef QUINDRA_CLI_TEST_CODECS
TEST_F(CliShape, TheDefaultSpelledOutIsTheDefaultsBytesPngToPng) {
  for (const int channels : {3, 4}) {
    const Bytes png = encode_png(pattern(50, 34, channels, 8, 5));
    const Bytes plain = output(png, {}, "out.png");
    EXPECT_EQ(output(png, {"--barrel", "0,1,-2,1"}, "out.png"), plain);
    EXPECT_NE(output(png, {"--barrel", "0,1,-2"}, "out.png"), plain);  // D = 2
  }
}

// 16-bit samples are interpolated as numbers, not as their stored bytes.
TEST_F(CliShape, SixteenBitSamplesAreInterpolatedByValue) {
  RawPicture p = pattern(40, 30, 3, 16, 8);
  const Bytes png = encode_png(p);
  const RawPicture got = decode_png(output(png, {"--filter", "bilinear"}, "out.png"));
  // The picture in host order through the remap, rows bottom first as the road walks them.
  std::vector<std::uint16_t> samples(p.pixels.size() / 2), expected(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint16_t>(p.pixels[2 * i] << 8 | p.pixels[2 * i + 1]);
  }
  const std::ptrdiff_t row = 40 * 6;
  const auto* src = reinterpret_cast<const std::uint8_t*>(samples.data());
  auto* dst = reinterpret_cast<std::uint8_t*>(expected.data());
  RemapShape shape;
  shape.filter = RemapFilter::bilinear;
  remap_pixels(ConstRows{src + 29 * row, -row}, Rows{dst + 29 * row, -row}, 40, 30, 3, 0, 30,
               shape.params(30, 3, 16, false), 16);
  ASSERT_EQ(got.depth, 16);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(got.pixels[2 * i] << 8 | got.pixels[2 * i + 1]);
    ASSERT_EQ(v, expected[i]) << "sample " << i;
  }
}
#endif

}  // namespace
}  // namespace quindra::test

// PNG and JPEG through the tool, as separate processes: every kind of input in, each
// output format out, the pixels those of the BMP path, and broken files refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp/bmp_header.hpp"
#include "cli_images.hpp"
#include "cli_run.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// A 24-bit bottom-up BMP whose three bytes per pixel are bytes [first, first + 3) of
// the picture's pixels (zero past its last byte), so that any pixel size can take the
// BMP path a few bytes at a time.
std::vector<std::uint8_t> bmp_of(const RawPicture& p, std::size_t first) {
  const std::size_t stride = (static_cast<std::size_t>(p.width) * 3 + 3) / 4 * 4;
  BmpHeaderBlock h;
  h.file.bfType = 0x4d42;
  h.file.bfSize = static_cast<std::uint32_t>(54 + stride * static_cast<std::size_t>(p.height));
  h.file.bfOffBits = 54;
  h.info.biSize = 40;
  h.info.biWidth = p.width;
  h.info.biHeight = p.height;
  h.info.biPlanes = 1;
  h.info.biBitCount = 24;
  h.info.biSizeImage = static_cast<std::uint32_t>(stride * static_cast<std::size_t>(p.height));
  std::vector<std::uint8_t> file = header_bytes(h);
  file.resize(h.file.bfSize, 0);
  const std::size_t bpp = p.bytes_per_pixel();
  for (int y = 0; y < p.height; ++y) {
    std::uint8_t* row = file.data() + 54 + stride * static_cast<std::size_t>(p.height - 1 - y);
    for (int x = 0; x < p.width; ++x) {
      for (std::size_t b = 0; b < 3; ++b) {
        const std::size_t from = first + b;
        const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                                static_cast<std::size_t>(x)) * bpp + from;
        row[static_cast<std::size_t>(x) * 3 + b] = from < bpp ? p.pixels[at] : 0;
      }
    }
  }
  return file;
}

// The picture a BMP shows: 24-bit or 32-bit rows, bottom-up or (negative height) top-down.
RawPicture picture_of_bmp(const std::vector<std::uint8_t>& file) {
  const auto w = static_cast<std::int32_t>(le32(file.data() + 18));
  const auto h = static_cast<std::int32_t>(le32(file.data() + 22));
  const int bits = file[28];
  const std::uint32_t offset = le32(file.data() + 10);
  const int height = h < 0 ? -h : h;
  const std::size_t step = static_cast<std::size_t>(bits / 8);
  const std::size_t stride = (static_cast<std::size_t>(w) * static_cast<std::size_t>(bits) + 31) / 32 * 4;
  RawPicture p{w, height, 3, 8, {}};
  for (int y = 0; y < height; ++y) {
    const int stored = h < 0 ? y : height - 1 - y;
    const std::uint8_t* row = file.data() + offset + stride * static_cast<std::size_t>(stored);
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* px = row + step * static_cast<std::size_t>(x);
      p.pixels.insert(p.pixels.end(), {px[2], px[1], px[0]});
    }
  }
  return p;
}

// What BMP and JPEG can hold: 8-bit samples (the high byte), no alpha; gray becomes
// three equal bytes for BMP and stays gray for JPEG.
RawPicture reduced(const RawPicture& p, bool gray_to_rgb) {
  const bool gray = p.channels <= 2;
  const int channels = gray && !gray_to_rgb ? 1 : 3;
  RawPicture r{p.width, p.height, channels, 8, {}};
  const std::size_t sample = static_cast<std::size_t>(p.depth / 8);
  for (std::size_t i = 0; i < p.pixels.size(); i += p.bytes_per_pixel()) {
    for (int c = 0; c < channels; ++c) {
      const std::size_t from = gray ? 0 : static_cast<std::size_t>(c) * sample;
      r.pixels.push_back(p.pixels[i + from]);
    }
  }
  return r;
}

class CliFormats : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());

  ToolRun run(const std::vector<std::string>& args) { return run_tool(args, dir); }
  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir / name, bytes);
  }

  // The BMP path, as separate runs of the tool: the picture as one or more 24-bit BMPs,
  // each distorted BMP to BMP, and their bytes put back together.
  RawPicture bmp_path(const RawPicture& p) {
    RawPicture out = p;
    const std::size_t bpp = p.bytes_per_pixel();
    for (std::size_t first = 0; first < bpp; first += 3) {
      put("part.bmp", bmp_of(p, first));
      const ToolRun r = run({"part.bmp", "part-out.bmp"});
      EXPECT_EQ(r.code, 0) << r.err;
      const RawPicture part = picture_of_bmp(read_file(dir / "part-out.bmp"));
      for (std::size_t px = 0; px * bpp < p.pixels.size(); ++px) {
        for (std::size_t b = 0; b < 3 && first + b < bpp; ++b) {
          // picture_of_bmp turned B, G, R into R, G, B.
          out.pixels[px * bpp + first + b] = part.pixels[px * 3 + (2 - b)];
        }
      }
    }
    return out;
  }

  // Runs INPUT to each output format and checks each against the BMP path.
  void check_every_output(const std::string& input, const RawPicture& decoded,
                          const std::string& quality_option) {
    const RawPicture distorted = bmp_path(decoded);
    const std::string dropped_bmp = decoded.channels == 2 || decoded.channels == 4
        ? input + ": warning: the transparency is dropped: BMP has no alpha channel\n" : "";
    const std::string dropped_jpeg = dropped_bmp.empty() ? ""
        : input + ": warning: the transparency is dropped: JPEG has no alpha channel\n";

    ToolRun r = run({input, "out.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(decode_png(read_file(dir / "out.png")), distorted);

    r = run({input, "out.BMP"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, dropped_bmp);
    RawPicture bgr = reduced(decoded, true);
    for (std::size_t i = 0; i < bgr.pixels.size(); i += 3) std::swap(bgr.pixels[i], bgr.pixels[i + 2]);
    put("rgb.bmp", bmp_of(bgr, 0));
    ASSERT_EQ(run({"rgb.bmp", "rgb-out.bmp"}).code, 0);
    EXPECT_EQ(read_file(dir / "out.BMP"), read_file(dir / "rgb-out.bmp"));

    std::vector<std::string> args = {input, "out.jpeg"};
    int quality = 90;
    if (!quality_option.empty()) {
      args.insert(args.begin(), quality_option);
      quality = std::stoi(quality_option.substr(quality_option.find('=') + 1));
    }
    r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, dropped_jpeg);
    // Lossy: the same pixels encoded at the same quality decode to the same pixels.
    const RawPicture expected_jpeg = decode_jpeg(encode_jpeg(reduced(distorted, false), quality));
    EXPECT_EQ(decode_jpeg(read_file(dir / "out.jpeg")), expected_jpeg);
  }
};

class CliPng : public CliFormats, public ::testing::WithParamInterface<PngCase> {};

TEST_P(CliPng, EveryOutputHasThePixelsOfTheBmpPath) {
  const PngCase& c = GetParam();
  put("in.png", c.file);
  // The tool reads the picture it should: a distortion of nothing but that picture.
  const RawPicture distorted = bmp_path(c.expected);
  ASSERT_EQ(run({"in.png", "straight.png"}).code, 0);
  EXPECT_EQ(decode_png(read_file(dir / "straight.png")), distorted) << c.name;
  check_every_output("in.png", c.expected, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CliPng, ::testing::ValuesIn(png_cases()),
                         [](const auto& p) { return p.param.name; });

TEST_F(CliFormats, JpegInputsBaselineProgressiveAndGray) {
  struct Case {
    const char* name;
    RawPicture picture;
    JpegKind kind;
  };
  for (const Case& c : {Case{"baseline", pattern(61, 45, 3, 8, 11), JpegKind::baseline},
                        Case{"progressive", pattern(50, 38, 3, 8, 12), JpegKind::progressive},
                        Case{"gray", pattern(47, 33, 1, 8, 13), JpegKind::baseline}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> file = encode_jpeg(c.picture, 85, c.kind);
    put("photo.jpg", file);
    check_every_output("photo.jpg", decode_jpeg(file), "--quality=75");
  }
}

TEST_F(CliFormats, FormatComesFromTheBytesAndTheOutputName) {
  const RawPicture p = pattern(20, 14, 3, 8, 21);
  put("looks-like.bmp", encode_png(p));  // a PNG, whatever its name says
  ToolRun r = run({"looks-like.bmp", "out.unknown"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decode_png(read_file(dir / "out.unknown")), bmp_path(p)) << "the input's format";
  r = run({"looks-like.bmp", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decode_png(std::vector<std::uint8_t>(r.out.begin(), r.out.end())), bmp_path(p));
}

TEST_F(CliFormats, StandardInputIsRecognisedByItsBytesToo) {
  const RawPicture p = pattern(26, 18, 4, 8, 22);
  const std::vector<std::uint8_t> png = encode_png(p);
  ToolRun r = run_tool({"-", "out.jpg"}, dir, with_stdin(png));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "standard input: warning: the transparency is dropped: JPEG has no alpha channel\n");
  EXPECT_EQ(decode_jpeg(read_file(dir / "out.jpg")),
            decode_jpeg(encode_jpeg(reduced(bmp_path(p), false), 90)));
  r = run_tool({"-", "-"}, dir, with_stdin(png));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decode_png(std::vector<std::uint8_t>(r.out.begin(), r.out.end())), bmp_path(p));
}

// Encoded outputs go through the same file layer: a failed write changes nothing.
TEST_F(CliFormats, AFailedPngOrJpegWriteLeavesTheTargetAsItWas) {
  put("noise.png", encode_png(pattern(300, 200, 3, 8, 23)));
  const std::vector<std::uint8_t> old(3000, 0x44);
  ToolSetup limited;
  limited.prefix = {"prlimit", "--fsize=20000"};
  for (const char* target : {"target.png", "target.jpg"}) {
    put(target, old);
    const ToolRun r = run_tool({"--quality=100", "noise.png", target}, dir, limited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(target) + ": write failed: File too large\n");
    EXPECT_EQ(read_file(dir / target), old);
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "noise.png" || name.rfind("target.", 0) == 0) << name;
  }
}

// Pictures taller than the band of rows an encoder is fed at a time (1 MiB of them):
// every band edge, rows walked both ways, with and without helper threads, and
// the last band short.
TEST_F(CliFormats, OutputsMadeBandByBandAsTheyAreEncodedAreTheWholeRemap) {
  const RawPicture deep = pattern(2048, 150, 4, 16, 41);  // 16 KiB rows: bands of 64
  put("deep.png", encode_png(deep));
  const RawPicture want = bmp_path(deep);
  // BMPs stored bottom-up and top-down: 9000-byte rows, bands of 116.
  const std::vector<std::uint8_t> bottom_up = bmp_of(pattern(3000, 300, 3, 8, 42), 0);
  std::vector<std::uint8_t> top_down = bottom_up;
  const std::size_t stride = 9000;
  for (std::size_t y = 0; y < 300; ++y) {
    std::copy_n(bottom_up.begin() + static_cast<std::ptrdiff_t>(54 + (299 - y) * stride), stride,
                top_down.begin() + static_cast<std::ptrdiff_t>(54 + y * stride));
  }
  const std::int32_t minus = -300;
  std::memcpy(top_down.data() + 22, &minus, 4);
  put("bottom-up.bmp", bottom_up);
  put("top-down.bmp", top_down);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    ToolRun r = run({"-j", jobs, "deep.png", "out.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(decode_png(read_file(dir / "out.png")) == want);
    for (const char* name : {"bottom-up", "top-down"}) {
      const std::string bmp = std::string(name) + ".bmp";
      ASSERT_EQ(run({bmp, "remapped.bmp"}).code, 0);
      r = run({"-j", jobs, bmp, "remapped.png"});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(decode_png(read_file(dir / "remapped.png")) ==
                  picture_of_bmp(read_file(dir / "remapped.bmp")))
          << name;
    }
  }
}

// A decoded picture written in any format, BMP included, is made a band at a time as it
// is encoded: the tool's peak memory is one picture and its own, not two pictures.
TEST_F(CliFormats, EveryOutputFormatHoldsOnePicture) {
  if (!kToolMemoryMeasurable) GTEST_SKIP() << "an emulator or sanitizer has memory of its own";
  put("large.jpg", encode_jpeg(pattern(4000, 3000, 3, 8, 43), 90));
  const long picture_kb = 4000L * 3000 * 3 / 1024;
  for (const char* out : {"out.bmp", "out.png", "out.jpg"}) {
    SCOPED_TRACE(out);
    const ToolRun r = run({"-j", "2", "large.jpg", out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_LT(r.max_rss_kb, picture_kb + picture_kb * 2 / 5);
  }
}

TEST_F(CliFormats, APhotoIsHeldOnlyWhereTheEffectSamplesIt) {
  // At 4:3 the effect samples a band of 44 % of the rows about the middle one: a JPEG or
  // PNG decoded for it keeps only that band (the rest is decoded through, not stored).
  if (!kToolMemoryMeasurable) GTEST_SKIP() << "an emulator or sanitizer has memory of its own";
  {
    // Gone before the tool starts, so as not to count in its peak.
    const RawPicture photo = pattern(4000, 3000, 3, 8, 44);
    put("large.jpg", encode_jpeg(photo, 90));
    put("large.png", encode_png(photo));
  }
  const long picture_kb = 4000L * 3000 * 3 / 1024;
  for (const auto& [in, out] : {std::pair{"large.jpg", "out.jpg"}, std::pair{"large.png", "out.png"}}) {
    SCOPED_TRACE(out);
    const ToolRun r = run({in, out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_LT(r.max_rss_kb, picture_kb * 3 / 4);
  }
}

// An encoded output written in place (a second hard link) or made through a dangling
// link gets the same bytes as a fresh file; on a full disk (here a size limit) the old
// file stays whole and the message says why, and a dangling link gets no empty file.
TEST_F(CliFormats, PngAndJpegOutputsWrittenInPlaceOrThroughADanglingLink) {
  put("noise.png", encode_png(pattern(120, 80, 3, 8, 31)));
  const std::vector<std::uint8_t> old(3000, 0x44);
  for (const char* ext : {"png", "jpg"}) {
    const std::string fresh = std::string("fresh.") + ext;
    ASSERT_EQ(run({"noise.png", fresh}).code, 0);
    const std::string linked = std::string("linked.") + ext;
    put(linked, old);
    fs::create_hard_link(dir / linked, dir / (std::string("alias.") + ext));
    ToolRun r = run({"noise.png", linked});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(dir / linked), read_file(dir / fresh));
    EXPECT_EQ(read_file(dir / (std::string("alias.") + ext)), read_file(dir / fresh));

    const std::string link = std::string("link.") + ext;
    fs::create_symlink(std::string("made.") + ext, dir / link);
    r = run({"noise.png", link});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(read_file(dir / (std::string("made.") + ext)), read_file(dir / fresh));

    ToolSetup limited;
    limited.prefix = {"prlimit", "--fsize=2000"};
    put(linked, old);
    r = run_tool({"noise.png", linked}, dir, limited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, linked + ": write failed: File too large\n");
    EXPECT_EQ(read_file(dir / linked), old);
    const std::string other = std::string("other.") + ext;
    fs::create_symlink(std::string("absent.") + ext, dir / other);
    r = run_tool({"noise.png", other}, dir, limited);
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(dir / (std::string("absent.") + ext))) << "an empty file was left";
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string().rfind(".quindra-", 0), 0u) << entry.path();
  }
}

TEST_F(CliFormats, BmpWrittenAsPngOrJpegIsThePictureOfTheLibrarysOutput) {
  struct Case {
    const char* name;
    TestImage image;
    const char* warning;
  };
  TestImage top_down = make_image(23, -17, 24, 4);
  for (const Case& c :
       {Case{"bottom-up", make_image(23, 17, 24, 3), ""},
        Case{"top-down", top_down, ""},
        Case{"32-bit", make_image(12, 9, 32, 5),
             "in.bmp: warning: a 32-bit BMP is processed as 3-byte pixels; the picture will "
             "come out garbled\n"}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = c.image.bytes();
    put("in.bmp", bytes);
    const RawPicture expected = picture_of_bmp(processed(bytes));
    ToolRun r = run({"in.bmp", "out.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(decode_png(read_file(dir / "out.png")), expected);
    r = run({"in.bmp", "out.jpg"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(decode_jpeg(read_file(dir / "out.jpg")), decode_jpeg(encode_jpeg(expected, 90)));
    // And as BMP, the library's bytes with the same warning.
    r = run({"in.bmp", "out.bmp"});
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(read_file(dir / "out.bmp"), processed(bytes));
  }
}

TEST_F(CliFormats, BrokenAndForeignFilesAreRefusedAndNothingIsWritten) {
  const std::vector<std::uint8_t> png = encode_png(pattern(40, 30, 3, 8, 31));
  const std::vector<std::uint8_t> jpeg = encode_jpeg(pattern(40, 30, 3, 8, 32), 90);
  std::vector<std::uint8_t> bad_crc = png;
  bad_crc[png.size() / 2] ^= 0x40;  // inside the image data
  std::vector<std::uint8_t> bad_jpeg = jpeg;
  // The frame header's component count: 0 is no valid frame.
  const std::uint8_t frame_marker[] = {0xff, 0xc0};
  const auto sof = std::search(bad_jpeg.begin(), bad_jpeg.end(), std::begin(frame_marker),
                               std::end(frame_marker));
  ASSERT_NE(sof, bad_jpeg.end());
  sof[9] = 0;
  const auto cut = [](const std::vector<std::uint8_t>& v, std::size_t n) {
    return std::vector<std::uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* starts;  // of the reason after "NAME: "
  };
  const std::vector<Case> cases = {
      {"truncated.png", cut(png, png.size() * 2 / 3), "corrupt PNG: "},
      {"signature-only.png", cut(png, 8), "corrupt PNG: "},
      {"bad-crc.png", bad_crc, "corrupt PNG: "},
      {"truncated.jpg", cut(jpeg, jpeg.size() * 2 / 3), "corrupt JPEG: "},
      {"header-only.jpg", cut(jpeg, 200), "corrupt JPEG: "},
      {"bad-frame.jpg", bad_jpeg, "corrupt JPEG: "},
      {"anim.gif", text("GIF89a\x10\0\x10\0"), "GIF images are not supported (this build reads BMP, PNG, JPEG"},
#if QUINDRA_CLI_TEST_FORMATS
      {"scan.tif", text(std::string("II*\0\x08\0\0\0", 8)), "not a readable TIFF file: "},
      {"web.webp", text(std::string("RIFF\x24\0\0\0WEBPVP8 ", 16)), "truncated WebP: "},
#else
      {"scan.tif", text(std::string("II*\0\x08\0\0\0", 8)), "TIFF images are not supported"},
      {"web.webp", text(std::string("RIFF\x24\0\0\0WEBPVP8 ", 16)), "WebP images are not supported"},
#endif
  };
  const std::vector<std::uint8_t> old(64, 0x77);
  for (const Case& c : cases) {
    put(c.name, c.bytes);
    for (const char* output : {"out.png", "out.bmp", "out.jpg"}) {
      put(output, old);
      const ToolRun r = run({c.name, output});
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.err.rfind(std::string(c.name) + ": " + c.starts, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(read_file(dir / output), old) << c.name << " -> " << output;
    }
  }
}

}  // namespace
}  // namespace quindra::test

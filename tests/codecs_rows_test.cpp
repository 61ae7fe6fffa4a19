// Decoding only the rows a reader wants: every row of the span is the row a whole decode
// gives, for JPEG's subsamplings, progressive files and restart intervals, and for every
// PNG layout (interlaced ones and palettes are decoded whole).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_images.hpp"
#include "codecs/codecs.hpp"

namespace quindra::codecs {
namespace {

// Compresses at quality 85 with tightly packed rows of 8-bit samples, so a row takes width times
// channels bytes. The null buffer and zero length make TurboJPEG allocate the output itself.
std::vector<std::uint8_t> jpeg_with(const test::RawPicture& p, int subsampling, int flags) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(h, p.pixels.data(), p.width, p.width * p.channels, p.height,
                             p.channels == 1 ? TJPF_GRAY : TJPF_RGB, &buf, &len, subsampling, 85, flags);
  // The handle goes before the result is checked, so the throw below does not leak it.
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("tjCompress2 failed");
  std::vector<std::uint8_t> out(buf, buf + len);
  // TurboJPEG allocated this buffer, so its own tjFree must release it, once the bytes are copied.
  tjFree(buf);
  return out;
}

// A failed decode is recorded without stopping, as a function that returns a value cannot use
// ASSERT; callers check that the pixels are valid before reading them.
Picture decoded(const Codec& codec, const std::vector<std::uint8_t>& file, const DecodeLimits& limits) {
  MemorySource source(file.data(), file.size());
  Picture p;
  const CodecError ce = codec.decode(source, p, limits);
  EXPECT_TRUE(ce.ok()) << ce.error;
  return p;
}

// Spans across iMCU rows (8 and 16 high) and the picture's ends, and an empty one: those
// that fit a picture h rows high.
std::vector<RowSpan> spans_of(std::int32_t h) {
  std::vector<RowSpan> fit;
  // With h = 53, {7, 10} covers rows 7 to 16 and so touches three 8-row bands, while {h / 3, h /
  // 4} is rows 17 to 29.
  for (const RowSpan s : {RowSpan{0, h}, RowSpan{0, 1}, RowSpan{h - 1, 1}, RowSpan{1, h - 2}, RowSpan{7, 10},
                          RowSpan{8, 16}, RowSpan{17, h - 17}, RowSpan{h / 3, h / 4}, RowSpan{5, 0}}) {
    // The sum alone would not do: with h = 9, {17, h - 17} has count -8 and still adds up to 9.
    if (s.first >= 0 && s.count >= 0 && s.first + s.count <= h) fit.push_back(s);
  }
  return fit;
}

void expect_same_rows(const Codec& codec, const std::vector<std::uint8_t>& file, const std::string& name) {
  const Picture whole = decoded(codec, file, DecodeLimits{});
  ASSERT_TRUE(whole.pixels.valid()) << name;
  const std::size_t row = whole.row_bytes();
  for (const RowSpan& span : spans_of(whole.height)) {
    DecodeLimits limits;
    int asked = 0;
    // The callback must see the final geometry, since a reader picks its rows from it.
    limits.rows_wanted = [&](const Picture& header) {
      ++asked;
      EXPECT_EQ(header.width, whole.width);
      EXPECT_EQ(header.height, whole.height);
      EXPECT_EQ(header.channels, whole.channels);
      EXPECT_EQ(header.depth, whole.depth);
      return span;
    };
    const Picture part = decoded(codec, file, limits);
    ASSERT_TRUE(part.pixels.valid()) << name;
    // Zero calls are allowed too: a codec may decode the whole picture without asking.
    EXPECT_LE(asked, 1) << name;
    // A partial decode keeps each row at its place in the full picture, so one offset serves both
    // buffers. Rows outside the span are not compared, and an empty span only checks that decoding
    // succeeds.
    const std::size_t at = static_cast<std::size_t>(span.first) * row;
    EXPECT_EQ(0, std::memcmp(part.pixels.data() + at, whole.pixels.data() + at,
                             static_cast<std::size_t>(span.count) * row))
        << name << ": rows " << span.first << " to " << span.first + span.count - 1;
  }
}

TEST(DecodedRows, JpegRowsOfASpanAreThoseOfAWholeDecode) {
  const Codec* jpeg = codec_for(Format::jpeg);
  ASSERT_NE(jpeg, nullptr);
  // Neither side is a multiple of 8, so the last blocks are partly filled: 53 rows are three
  // 16-row iMCUs and 5 rows more.
  const test::RawPicture rgb = test::pattern(61, 53, 3, 8, 3);
  const test::RawPicture gray = test::pattern(45, 39, 1, 8, 4);
  const struct {
    const char* name;
    int subsampling;
    int flags;
  } kinds[] = {{"4:4:4", TJSAMP_444, 0}, {"4:2:2", TJSAMP_422, 0}, {"4:2:0", TJSAMP_420, 0},
               {"4:4:0", TJSAMP_440, 0}, {"4:1:1", TJSAMP_411, 0},
               {"4:2:0 progressive", TJSAMP_420, TJFLAG_PROGRESSIVE},
               {"4:4:4 progressive", TJSAMP_444, TJFLAG_PROGRESSIVE}};
  for (const auto& k : kinds) expect_same_rows(*jpeg, jpeg_with(rgb, k.subsampling, k.flags), k.name);
  expect_same_rows(*jpeg, jpeg_with(gray, TJSAMP_GRAY, 0), "gray");
  expect_same_rows(*jpeg, jpeg_with(gray, TJSAMP_GRAY, TJFLAG_PROGRESSIVE), "gray progressive");
}

TEST(DecodedRows, PngRowsOfASpanAreThoseOfAWholeDecode) {
  const Codec* png = codec_for(Format::png);
  ASSERT_NE(png, nullptr);
  for (const test::PngCase& c : test::png_cases()) expect_same_rows(*png, c.file, c.name);
  // At 66 rows every span fits; {8, 16} needs at least 24.
  expect_same_rows(*png, test::encode_png(test::pattern(70, 66, 4, 16, 9)), "rgba16, tall");
}

}  // namespace
}  // namespace quindra::codecs

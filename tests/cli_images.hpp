// PNG and JPEG files and EXIF blocks made and read in tests, with libspng, TurboJPEG and
// libexif directly (not through the tool's own codec code), and the pictures they hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _ExifData;  // libexif's ExifData

namespace quindra::test {

// Rows top first, packed; 16-bit samples big-endian. channels: 1 gray, 2 gray+alpha,
// 3 RGB, 4 RGBA.
struct RawPicture {
  int width = 0;
  int height = 0;
  int channels = 0;
  int depth = 8;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::size_t bytes_per_pixel() const {
    return static_cast<std::size_t>(channels * depth / 8);
  }
  bool operator==(const RawPicture&) const = default;
};

// One kind of PNG the tool must read, and what it must read from it.
struct PngCase {
  std::string name;
  std::vector<std::uint8_t> file;
  RawPicture expected;  // as decoded: palette expanded, low depths scaled, tRNS as alpha
};
std::vector<PngCase> png_cases();

// A picture with a smooth pattern and some detail, for the encoders.
RawPicture pattern(int width, int height, int channels, int depth, unsigned seed);

std::vector<std::uint8_t> encode_png(const RawPicture& picture, bool interlaced = false);
// Decodes with the file's own colour type and depth (no expansion).
RawPicture decode_png(const std::vector<std::uint8_t>& file);

enum class JpegKind { baseline, progressive };
// 8-bit gray (TJSAMP_GRAY) or RGB (4:2:0).
std::vector<std::uint8_t> encode_jpeg(const RawPicture& picture, int quality,
                                      JpegKind kind = JpegKind::baseline);
// Accurate defaults; gray files to gray, others to RGB.
RawPicture decode_jpeg(const std::vector<std::uint8_t>& file);

// An EXIF block as a camera writes it, made with libexif: tags added one by one, then
// saved. ifd and tag are libexif's ExifIfd and ExifTag values.
class ExifBlock {
 public:
  explicit ExifBlock(bool big_endian = false);
  ~ExifBlock();
  ExifBlock(const ExifBlock&) = delete;
  ExifBlock& operator=(const ExifBlock&) = delete;

  void add_short(int ifd, int tag, unsigned value);
  void add_rational(int ifd, int tag, unsigned numerator, unsigned denominator);
  void add_text(int ifd, int tag, const char* value);
  void set_thumbnail(const std::vector<std::uint8_t>& jpeg);
  // With the "Exif\0\0" prefix of a JPEG's APP1 segment, or from the TIFF header on.
  std::vector<std::uint8_t> save(bool with_prefix) const;

 private:
  ::_ExifData* data_;
};

}  // namespace quindra::test

/*
 * Recognises image formats from leading bytes or a file name, reads the dimensions from PNG and
 * JPEG headers without decoding, and allocates the pixel block for a decoded picture. Sniffing
 * comes before the header readers, which rely on the signature having been matched and do not test
 * it again. The sizes they report are upper estimates for PNG, where the header alone does not
 * settle the channel count.
 */
#include "image_formats.hpp"

#include <cstring>
#include <limits>

namespace quindra::cli {

const char* format_name(Format f) {
  switch (f) {
    case Format::bmp:
      return "BMP";
    case Format::png:
      return "PNG";
    case Format::jpeg:
      return "JPEG";
  }
  return "BMP";
}

bool format_built_in(Format f) {
#ifdef QUINDRA_HAVE_CODECS
  (void)f;
  return true;
#else
  return f == Format::bmp;
#endif
}

std::string built_in_formats() {
  return format_built_in(Format::png) ? "BMP, PNG and JPEG" : "BMP";
}

namespace {

bool starts_with(const std::uint8_t* data, std::size_t size, const char* magic,
                 std::size_t n, std::size_t at = 0) {
  // The size is tested first, so memcmp does not read past a short input; such an input simply
  // does not match.
  return size >= at + n && std::memcmp(data + at, magic, n) == 0;
}

}  // namespace

Sniffed sniff(const std::uint8_t* d, std::size_t n) {
  if (starts_with(d, n, "\x89PNG\r\n\x1a\n", 8)) return {Sniffed::png, "PNG"};
  if (starts_with(d, n, "\xff\xd8\xff", 3)) return {Sniffed::jpeg, "JPEG"};
  if (starts_with(d, n, "BM", 2)) return {Sniffed::bmp, "BMP"};
  // Formats people are likely to try, named so that the refusal says what the file is.
  struct Magic {
    const char* bytes;
    std::size_t size;
    std::size_t at;
    const char* name;
  };
  // Sizes are spelled out because several signatures contain zero bytes, where strlen would stop
  // early. A new entry needs its exact size and offset.
  static const Magic kOthers[] = {
      {"GIF87a", 6, 0, "GIF"},
      {"GIF89a", 6, 0, "GIF"},
      {"II*\0", 4, 0, "TIFF"},
      {"MM\0*", 4, 0, "TIFF"},
      {"II+\0", 4, 0, "BigTIFF"},
      {"MM\0+", 4, 0, "BigTIFF"},
      {"WEBP", 4, 8, "WebP"},  // after "RIFF" and a length
      {"ftypavif", 8, 4, "AVIF"},
      {"ftypavis", 8, 4, "AVIF"},
      {"ftypheic", 8, 4, "HEIF"},
      {"ftypheix", 8, 4, "HEIF"},
      {"ftypmif1", 8, 4, "HEIF"},
      {"ftypmsf1", 8, 4, "HEIF"},
      {"\0\0\0\x0cjP  ", 8, 0, "JPEG 2000"},
      {"\xff\x4f\xff\x51", 4, 0, "JPEG 2000"},
      {"\xff\x0a", 2, 0, "JPEG XL"},
      {"\0\0\0\x0cJXL ", 8, 0, "JPEG XL"},
      {"qoif", 4, 0, "QOI"},
      {"8BPS", 4, 0, "Photoshop"},
      {"\x76\x2f\x31\x01", 4, 0, "OpenEXR"},
      {"#?RADIANCE", 10, 0, "Radiance HDR"},
      {"\0\0\1\0", 4, 0, "ICO"},
      {"\0\0\2\0", 4, 0, "CUR"},
      {"%PDF", 4, 0, "PDF"},
      {"%!PS", 4, 0, "PostScript"},
      {"<svg", 4, 0, "SVG"},
      {"<?xml", 5, 0, "XML (perhaps SVG)"},
      {"DDS ", 4, 0, "DDS"},
      {"gimp xcf", 8, 0, "GIMP XCF"},
      {"\x59\xa6\x6a\x95", 4, 0, "Sun raster"},
      {"\x0a\x05\x01", 3, 0, "PCX"},
  };
  for (const Magic& m : kOthers) {
    if (starts_with(d, n, m.bytes, m.size, m.at)) {
      // "WEBP" at offset 8 counts only inside a RIFF container; otherwise the search goes on with
      // the remaining entries.
      if (std::strcmp(m.name, "WebP") == 0 && !starts_with(d, n, "RIFF", 4)) continue;
      return {Sniffed::other, m.name};
    }
  }
  // Netpbm: "P1" to "P7" and a white-space character.
  if (n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7' &&
      (d[2] == ' ' || d[2] == '\n' || d[2] == '\r' || d[2] == '\t')) {
    return {Sniffed::other, "Netpbm"};
  }
  return {Sniffed::unrecognised, ""};
}

std::optional<Format> format_for_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: in a.png/photo the name has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) {
    // Lowered by hand for ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "bmp") return Format::bmp;
  if (ext == "png") return Format::png;
  if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
  return {};
}

// The old pixels are released before any check, so after a false return the picture has no usable
// block, while its size fields keep their former values. They are set only once the new block is
// valid.
bool allocate_picture(Picture& p, std::int32_t width, std::int32_t height, int channels,
                      int depth) {
  p.pixels.reset();
  if (width < 0 || height < 0 || channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
    return false;
  }
  const auto bpp = static_cast<std::size_t>(channels * depth / 8);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Both products are tested by division before they are formed, since a wrapped size would yield
  // a block smaller than the rows written into it. Zero is excluded first because it would be the
  // divisor.
  if (w != 0 && bpp > kMax / w) return false;
  const std::size_t row = w * bpp;
  if (h != 0 && row > kMax / h) return false;
  // An empty picture still gets a block of its own, so that data() is never null.
  const std::size_t size = row * h;
  p.pixels = PixelBlock::allocate(size == 0 ? 1 : size);
  if (!p.pixels.valid()) return false;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.depth = depth;
  return true;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

// Fills info only on success. The 26 bytes needed run from the signature to the colour type at
// offset 25.
bool png_info(const std::uint8_t* d, std::size_t n, PictureInfo& info) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height, depth, colour type.
  if (n < 26 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
  const std::uint32_t w = be32(d + 16);
  const std::uint32_t h = be32(d + 20);
  if (w > 0x7fffffffu || h > 0x7fffffffu) return false;
  // Depths below 16 count as one byte per sample, so 1-bit gray is sized like 8-bit.
  const int depth = d[24] == 16 ? 2 : 1;
  int channels = 4;  // a palette or a tRNS chunk may give four
  // The tRNS chunk comes after the header and cannot be seen here, so room for alpha is counted:
  // 16-bit gray gives 2 channels of 2 bytes, 4 in all.
  if (d[25] == 0) channels = 2;  // gray, perhaps with tRNS
  if (d[25] == 4) channels = 2;
  info.width = static_cast<std::int32_t>(w);
  info.height = static_cast<std::int32_t>(h);
  info.bytes_per_pixel = channels * depth;
  return true;
}

// Walks the marker segments through the read callback, skipping their contents, until a frame
// header gives the size. A failed read, a missing 0xff or a length below 2 ends the walk with
// false.
bool jpeg_info(ReadAt read, void* context, PictureInfo& info) {
  std::uint64_t at = 2;  // after SOI
  // Bounds the work on a file made of endless small segments; each fill byte uses up a round too.
  for (int segments = 0; segments < 4096; ++segments) {
    std::uint8_t m[2];
    if (!read(context, at, m, 2)) return false;
    if (m[0] != 0xff) return false;
    if (m[1] == 0xff) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (m[1] == 0x01 || (m[1] >= 0xd0 && m[1] <= 0xd8)) continue;  // no length
    std::uint8_t len[2];
    if (!read(context, at, len, 2)) return false;
    const unsigned length = (unsigned{len[0]} << 8) | len[1];
    if (length < 2) return false;
    // C4, C8 and CC lie in the range of frame markers but do not start a frame: they are Huffman
    // tables, a reserved code and arithmetic conditioning.
    const bool sof = m[1] >= 0xc0 && m[1] <= 0xcf && m[1] != 0xc4 && m[1] != 0xc8 && m[1] != 0xcc;
    if (sof) {
      std::uint8_t f[6];  // precision, height, width, components
      if (!read(context, at + 2, f, 6)) return false;
      // Big-endian pairs: the bytes 04 38 give 1080.
      info.height = (f[1] << 8) | f[2];
      info.width = (f[3] << 8) | f[4];
      info.bytes_per_pixel = f[5] == 1 ? 1 : 3;
      return true;
    }
    // The length counts its own two bytes and at still points to them, so this lands on the next
    // marker.
    at += length;
  }
  return false;
}

}  // namespace quindra::cli

/*
 * Maps formats to their codec tables and holds helpers for reading sources and allocating
 * pictures. codec_for is the centre: its switch has the tables this build was configured with, and
 * the read and write queries and the lists in messages go through it. Names, paths and first bytes
 * are turned into a Format without asking it, so a recognised format may still have no codec.
 * SourceReader carries its position and its first failure from one read to the next, and
 * allocate_picture sets the size fields that row_bytes() is worked out from.
 */
#include "codecs/codecs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quindra::codecs {

#if QUINDRA_HAVE_PNG
extern const Codec kPngCodec;
#endif
#if QUINDRA_HAVE_JPEG
extern const Codec kJpegCodec;
#endif
#if QUINDRA_HAVE_WEBP
extern const Codec kWebpCodec;
#endif
#if QUINDRA_HAVE_TIFF
extern const Codec kTiffCodec;
#endif
#if QUINDRA_HAVE_HEIF
extern const Codec kHeifCodec;
#endif
#if QUINDRA_HAVE_HEIF  // AVIF comes through the same library
extern const Codec kAvifCodec;
#endif
// Outside the conditionals, because BMP needs no library and is in each build.
extern const Codec kBmpCodec;

namespace {

// The order here is the order in which messages list the formats.
constexpr Format kAll[] = {Format::bmp,  Format::png,  Format::jpeg, Format::webp,
                           Format::tiff, Format::heif, Format::avif};

// Joins the names that pass `has`: "BMP", then "BMP and PNG", then "BMP, PNG and JPEG".
std::string list_of(bool (*has)(Format)) {
  std::vector<const char*> names;
  for (Format f : kAll) {
    if (has(f)) names.push_back(format_name(f));
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The length is tested before the bytes, so short input is a mismatch and not a read past its end.
// `n` is passed in because some magics contain zero bytes.
bool starts_with(const std::uint8_t* data, std::size_t size, const char* magic, std::size_t n,
                 std::size_t at = 0) {
  return size >= at + n && std::memcmp(data + at, magic, n) == 0;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const char* format_name(Format f) {
  switch (f) {
    case Format::bmp: return "BMP";
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::webp: return "WebP";
    case Format::tiff: return "TIFF";
    case Format::heif: return "HEIF";
    case Format::avif: return "AVIF";
  }
  // Reached only by a value outside the enum.
  return "BMP";
}

const char* format_extension(Format f) {
  switch (f) {
    case Format::bmp: return ".bmp";
    case Format::png: return ".png";
    case Format::jpeg: return ".jpg";
    case Format::webp: return ".webp";
    case Format::tiff: return ".tif";
    case Format::heif: return ".heic";
    case Format::avif: return ".avif";
  }
  return ".bmp";
}

// A format whose library is not in the build has no case and falls to the null default, so callers
// must test the result.
const Codec* codec_for(Format f) {
  switch (f) {
    case Format::bmp: return &kBmpCodec;
#if QUINDRA_HAVE_PNG
    case Format::png: return &kPngCodec;
#endif
#if QUINDRA_HAVE_JPEG
    case Format::jpeg: return &kJpegCodec;
#endif
#if QUINDRA_HAVE_WEBP
    case Format::webp: return &kWebpCodec;
#endif
#if QUINDRA_HAVE_TIFF
    case Format::tiff: return &kTiffCodec;
#endif
#if QUINDRA_HAVE_HEIF
    case Format::heif: return &kHeifCodec;
#endif
#if QUINDRA_HAVE_HEIF  // AVIF comes through the same library
    case Format::avif: return &kAvifCodec;
#endif
    default: return nullptr;
  }
}

bool format_reads(Format f) {
  const Codec* c = codec_for(f);
  return c != nullptr && c->decode != nullptr;
}
// A codec can exist with a null `encode`: such a format is read but not written.
bool format_writes(Format f) {
  const Codec* c = codec_for(f);
  return c != nullptr && c->encode != nullptr;
}
bool format_animates(Format f) { return f == Format::webp; }

// sysconf gives -1 when it cannot tell, and the bound is then the address space alone. 4194304
// pages of 4096 bytes give 16 GiB.
std::uint64_t picture_bytes_bound() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t bound = std::numeric_limits<std::size_t>::max();
  if (pages > 0 && page > 0) {
    bound = std::min<std::uint64_t>(bound, static_cast<std::uint64_t>(pages) *
                                               static_cast<std::uint64_t>(page));
  }
  return bound;
}

std::string formats_read() { return list_of(format_reads); }
std::string formats_written() { return list_of(format_writes); }

std::optional<Format> format_for_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "a.b/photo" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  const std::string ext = lower(path.substr(dot + 1));
  // format_extension knows one spelling for each format, so these longer ones are looked up as
  // names.
  if (ext == "jpeg" || ext == "tiff" || ext == "heif") return format_for_name(ext);
  for (Format f : kAll) {
    // The + 1 steps over the dot, so "jpg" is compared with "jpg".
    if (ext == format_extension(f) + 1) return f;
  }
  return {};
}

// Short aliases come first; the other names are the display names in lower case, so "webp" matches
// "WebP".
std::optional<Format> format_for_name(std::string_view name) {
  const std::string n = lower(name);
  if (n == "jpg") return Format::jpeg;
  if (n == "tif") return Format::tiff;
  if (n == "heic") return Format::heif;
  for (Format f : kAll) {
    if (n == lower(format_name(f))) return f;
  }
  return {};
}

// Compares the formats that have a Format value first, then those that can only be named. Input
// too short for a magic fails that test.
Sniffed sniff(const std::uint8_t* d, std::size_t n) {
  if (starts_with(d, n, "\x89PNG\r\n\x1a\n", 8)) return {Sniffed::known, Format::png, "PNG"};
  if (starts_with(d, n, "\xff\xd8\xff", 3)) return {Sniffed::known, Format::jpeg, "JPEG"};
  if (starts_with(d, n, "BM", 2)) return {Sniffed::known, Format::bmp, "BMP"};
  // A RIFF file has a 4-byte length after its tag, so the form type starts at byte 8.
  if (starts_with(d, n, "RIFF", 4) && starts_with(d, n, "WEBP", 4, 8)) {
    return {Sniffed::known, Format::webp, "WebP"};
  }
  if (starts_with(d, n, "II*\0", 4) || starts_with(d, n, "MM\0*", 4)) {
    return {Sniffed::known, Format::tiff, "TIFF"};
  }
  // ISO base media files: "ftyp" and a brand.
  static const char* const kAvif[] = {"avif", "avis"};
  static const char* const kHeif[] = {"heic", "heix", "mif1", "msf1", "heim", "heis", "hevc"};
  // A 4-byte box size comes first, so "ftyp" is at byte 4 and the major brand at byte 8. The
  // compatible brands further on are not looked at.
  if (starts_with(d, n, "ftyp", 4, 4)) {
    for (const char* b : kAvif) {
      if (starts_with(d, n, b, 4, 8)) return {Sniffed::known, Format::avif, "AVIF"};
    }
    for (const char* b : kHeif) {
      if (starts_with(d, n, b, 4, 8)) return {Sniffed::known, Format::heif, "HEIF"};
    }
  }
  // Formats people are likely to try, named so that the refusal says what the file is.
  struct Magic {
    const char* bytes;
    // Given by hand, since strlen would stop at the zero bytes some entries hold.
    std::size_t size;
    std::size_t at;
    const char* name;
  };
  static const Magic kOthers[] = {
      {"GIF87a", 6, 0, "GIF"},
      {"GIF89a", 6, 0, "GIF"},
      {"II+\0", 4, 0, "BigTIFF"},
      {"MM\0+", 4, 0, "BigTIFF"},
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
    // The format is a filler here; for `other`, the name is what counts.
    if (starts_with(d, n, m.bytes, m.size, m.at)) return {Sniffed::other, Format::bmp, m.name};
  }
  // Netpbm: "P1" to "P7" and a white-space character.
  if (n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7' &&
      (d[2] == ' ' || d[2] == '\n' || d[2] == '\r' || d[2] == '\t')) {
    return {Sniffed::other, Format::bmp, "Netpbm"};
  }
  return {};
}

// The old pixels go first, so they are lost even when the new size is refused. The size and layout
// fields change only on success.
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
  // Dividing the maximum finds an overflow before the multiplication could wrap; the zero tests
  // keep the divisor from being 0.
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

// Does not test for overflow: `like` must have a size that allocate_picture accepted. The caller
// has to check valid() on the result.
PixelBlock allocate_frame(const Picture& like) {
  const std::size_t size = like.row_bytes() * static_cast<std::size_t>(like.height);
  return PixelBlock::allocate(size == 0 ? 1 : size);
}

// Once a read has failed, later calls fail at once, so error_ keeps the first cause. Reaching the
// end is no failure: it returns true with a smaller `got`.
bool SourceReader::read_some(std::uint8_t* dst, std::size_t n, std::size_t& got) {
  got = 0;
  if (failed_) return false;
  if (!source_.read_at(position_, dst, n, got, error_)) {
    failed_ = true;
    return false;
  }
  position_ += got;
  // What a decoder has taken it never asks for again: a stream may let it go.
  if (release_) source_.release_before(position_);
  return true;
}

// A short read has still moved the position on and filled part of `dst`; ended_ records that the
// data ran out.
bool SourceReader::read(std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  if (!read_some(dst, n, got)) return false;
  if (got != n) {
    ended_ = true;
    return false;
  }
  return true;
}

// Meant for use after a failed read: without an I/O error, it takes the data to have ended early.
CodecError SourceReader::failure(const char* format) const {
  if (failed_) return {describe(error_), false, true};
  return {std::string("corrupt ") + format + ": the file ends before the image does"};
}

RowSpan rows_to_decode(const DecodeLimits& limits, const Picture& header) {
  const RowSpan all{0, header.height};
  if (!limits.rows_wanted) return all;
  const RowSpan r = limits.rows_wanted(header);
  // A span outside the picture is replaced by the whole of it, so a decoder can use the result as
  // row bounds without testing it again.
  return r.within(header.height) ? r : all;
}

}  // namespace quindra::codecs

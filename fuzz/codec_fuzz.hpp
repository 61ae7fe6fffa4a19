// What the codec fuzz targets share. For WebP, TIFF and HEIF: a decoder over arbitrary
// bytes never fails unsafely, refuses what exceeds its bound, and a picture that decodes
// agrees with its header peek, survives the remap and, for the lossless writers, a round
// trip intact. For PNG and JPEG: a picture decoded again for the effect's band alone.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/codecs.hpp"
#include "fisheye/fisheye.hpp"
#include "fuzz_support.hpp"

// Debian's libheif loses 1168 bytes inside x265 on every HEIC it writes, and dav1d a few
// on some damaged AV1 streams; those are the libraries', not faults of the code under test
// (the sanitizer looks the hook up by name).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libdav1d.so\n";
}

namespace quindra::fuzz {

// The same bytes decoded again for only the rows the fixed effect samples, as the tool
// asks for them: that succeeds too, and those rows are the whole decode's.
inline void check_band_decode(const codecs::Codec& codec, const std::uint8_t* data, std::size_t size,
                              const codecs::Picture& whole, codecs::DecodeLimits limits) {
  using namespace codecs;
  const RowSpan band = remap_source_rows(whole.width, whole.height).flipped(whole.height);  // top first
  limits.rows_wanted = [band](const Picture&) { return band; };
  Picture part;
  MemorySource source(data, size);
  QUINDRA_FUZZ_CHECK(codec.decode(source, part, limits).ok());
  const std::size_t row = whole.row_bytes();
  QUINDRA_FUZZ_CHECK(part.width == whole.width && part.height == whole.height && part.row_bytes() == row);
  const std::size_t at = static_cast<std::size_t>(band.first) * row;
  const std::size_t n = static_cast<std::size_t>(band.count) * row;
  QUINDRA_FUZZ_CHECK(std::memcmp(part.pixels.data() + at, whole.pixels.data() + at, n) == 0);
  check_initialised(std::vector<std::uint8_t>(part.pixels.data() + at, part.pixels.data() + at + n));
}

// Large enough for every interesting header, small enough to keep each run quick.
inline constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{16} << 20;

// `round_trip`: the format's writer at quality 100 keeps every sample of what it reads.
inline int decode_one(codecs::Format format, bool round_trip, const std::uint8_t* data,
                      std::size_t size) {
  using namespace codecs;
  const Codec* codec = codec_for(format);
  QUINDRA_FUZZ_CHECK(codec != nullptr);
  PictureInfo info;
  MemorySource peek_source(data, size);
  const bool peeked = codec->info(peek_source, info).ok();
  Picture picture;
  DecodeLimits limits;
  limits.max_bytes = kMaxPixelBytes;
  MemorySource source(data, size);
  if (!codec->decode(source, picture, limits).ok()) {
    QUINDRA_FUZZ_CHECK(!picture.pixels.valid());
    QUINDRA_FUZZ_CHECK(picture.more_frames.empty());
    return 0;
  }
  // What the memory plan saw is what was decoded, within the bytes it allowed.
  QUINDRA_FUZZ_CHECK(peeked && info.width == picture.width && info.height == picture.height);
  QUINDRA_FUZZ_CHECK(picture.bytes_per_pixel() <= info.channels * info.depth / 8);
  QUINDRA_FUZZ_CHECK(info.frames == picture.more_frames.size() + 1);
  QUINDRA_FUZZ_CHECK(picture.channels >= 1 && picture.channels <= 4);
  QUINDRA_FUZZ_CHECK(picture.depth == 8 || picture.depth == 16);
  const std::size_t bytes = picture.row_bytes() * static_cast<std::size_t>(picture.height);
  QUINDRA_FUZZ_CHECK(bytes * (picture.more_frames.size() + 1) <= kMaxPixelBytes);
  QUINDRA_FUZZ_CHECK(picture.pixels.size() >= bytes);
  check_initialised(std::vector<std::uint8_t>(picture.pixels.data(), picture.pixels.data() + bytes));
  for (const Picture::Frame& frame : picture.more_frames) {
    QUINDRA_FUZZ_CHECK(frame.pixels.size() >= bytes);
    check_initialised(std::vector<std::uint8_t>(frame.pixels.data(), frame.pixels.data() + bytes));
  }
  if (!round_trip) return 0;

  Picture distorted;
  QUINDRA_FUZZ_CHECK(allocate_picture(distorted, picture.width, picture.height, picture.channels,
                                      picture.depth));
  distorted.width = picture.width;
  distorted.height = picture.height;
  distorted.channels = picture.channels;
  distorted.depth = picture.depth;
  const auto row = static_cast<std::ptrdiff_t>(picture.row_bytes());
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(picture.height - 1) * row;
  remap_pixels(ConstRows{picture.pixels.data() + last, -row},
               Rows{distorted.pixels.data() + last, -row}, picture.width, picture.height,
               picture.bytes_per_pixel(), 0, picture.height);
  for (Picture::Frame& frame : picture.more_frames) distorted.more_frames.push_back(std::move(frame));
  distorted.first_duration_ms = picture.first_duration_ms;
  distorted.loop_count = picture.loop_count;

  EncodeOptions options;
  options.lossless = true;
  Encoded encoded;
  const CodecError written = codec->encode(distorted, options, encoded);
  // An animation's canvas may be wider than one WebP image can be: refused by name.
  if (!written.ok() && written.unsupported) return 0;
  QUINDRA_FUZZ_CHECK(written.ok());
  Picture back;
  MemorySource back_source(encoded.data(), encoded.size());
  QUINDRA_FUZZ_CHECK(codec->decode(back_source, back, {}).ok());
  // The writer may leave out an alpha channel that is opaque everywhere, and merge an
  // animation's identical frames: compare the first frame's samples that were kept.
  QUINDRA_FUZZ_CHECK(back.width == distorted.width && back.height == distorted.height &&
                     back.depth == distorted.depth);
  QUINDRA_FUZZ_CHECK(back.more_frames.size() <= distorted.more_frames.size());
  if (back.channels == distorted.channels) {
    QUINDRA_FUZZ_CHECK(std::memcmp(back.pixels.data(), distorted.pixels.data(), bytes) == 0);
    return 0;
  }
  QUINDRA_FUZZ_CHECK(back.channels == 3 && distorted.channels == 4 && back.depth == 8);
  const std::size_t pixels = std::size_t(back.width) * std::size_t(back.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* d = distorted.pixels.data() + 4 * i;
    QUINDRA_FUZZ_CHECK(d[3] == 255 && std::memcmp(back.pixels.data() + 3 * i, d, 3) == 0);
  }
  return 0;
}

}  // namespace quindra::fuzz

// The JPEG codec over arbitrary bytes: the header read and the decoder never fail
// unsafely, and a picture that decodes can be encoded and decoded again at its size.
#include <cstdint>
#include <cstring>

#include "codec_fuzz.hpp"

using namespace quindra;
using namespace quindra::codecs;

namespace {

constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{16} << 20;

// Kept out of line so that its stack frame is gone when the entry macro clears the stack marks.
__attribute__((noinline)) int jpeg_one(const std::uint8_t* data, std::size_t size) {
  const Codec& jpeg = *codec_for(Format::jpeg);
  MemorySource peek_source(data, size);
  PictureInfo info;
  // A refused header is no failure, and the decoder still gets the input. JPEG stores each
  // dimension in 16 bits, hence 65535.
  if (jpeg.info(peek_source, info).ok()) {
    QUINDRA_FUZZ_CHECK(info.width >= 0 && info.width <= 65535);
    QUINDRA_FUZZ_CHECK(info.height >= 0 && info.height <= 65535);
  }
  Picture picture;
  DecodeLimits limits;
  limits.max_bytes = kMaxPixelBytes;
  MemorySource source(data, size);
  if (!jpeg.decode(source, picture, limits).ok()) {
    // A failed decode must not leave a pixel buffer behind.
    QUINDRA_FUZZ_CHECK(!picture.pixels.valid());
    return 0;
  }
  QUINDRA_FUZZ_CHECK(picture.depth == 8 && (picture.channels == 1 || picture.channels == 3));
  const std::size_t n = picture.row_bytes() * static_cast<std::size_t>(picture.height);
  // Must hold before the next line copies `n` bytes out of the buffer.
  QUINDRA_FUZZ_CHECK(picture.pixels.size() >= n);
  fuzz::check_initialised(std::vector<std::uint8_t>(picture.pixels.data(), picture.pixels.data() + n));
  fuzz::check_band_decode(jpeg, data, size, picture, limits);

  Encoded encoded;
  // Whatever decoded must also encode, so a refusal here aborts.
  QUINDRA_FUZZ_CHECK(jpeg.encode(picture, EncodeOptions{}, encoded).ok());
  Picture back;
  MemorySource again(encoded.data(), encoded.size());
  QUINDRA_FUZZ_CHECK(jpeg.decode(again, back, DecodeLimits{}).ok());
  // JPEG is lossy, so only the dimensions and channel count are compared, not the samples.
  QUINDRA_FUZZ_CHECK(back.width == picture.width && back.height == picture.height &&
                     back.channels == picture.channels);
  return 0;
}

}  // namespace

QUINDRA_FUZZ_ENTRY(jpeg_one)

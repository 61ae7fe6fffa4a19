// The tool's JPEG path over arbitrary bytes: the header scan and the decoder never fail
// unsafely, and a picture that decodes can be encoded and decoded again at its size.
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "image_formats.hpp"

using namespace quindra;
using namespace quindra::cli;

namespace {

constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{16} << 20;

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
};

bool read_bytes(void* context, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  const Bytes& b = *static_cast<const Bytes*>(context);
  if (offset > b.size || n > b.size - offset) return false;
  std::memcpy(dst, b.data + offset, n);
  return true;
}

__attribute__((noinline)) int jpeg_one(const std::uint8_t* data, std::size_t size) {
  Bytes bytes{data, size};
  PictureInfo info;
  if (jpeg_info(read_bytes, &bytes, info)) {
    QUINDRA_FUZZ_CHECK(info.width >= 0 && info.width <= 65535);
    QUINDRA_FUZZ_CHECK(info.height >= 0 && info.height <= 65535);
  }
  Picture picture;
  DecodeLimits limits;
  limits.max_bytes = kMaxPixelBytes;
  if (!jpeg_decode(data, size, picture, limits).ok()) {
    QUINDRA_FUZZ_CHECK(!picture.pixels.valid());
    return 0;
  }
  QUINDRA_FUZZ_CHECK(picture.depth == 8 && (picture.channels == 1 || picture.channels == 3));
  const std::size_t n = picture.row_bytes() * static_cast<std::size_t>(picture.height);
  QUINDRA_FUZZ_CHECK(picture.pixels.size() >= n);
  fuzz::check_initialised(std::vector<std::uint8_t>(picture.pixels.data(), picture.pixels.data() + n));

  Encoded encoded;
  QUINDRA_FUZZ_CHECK(jpeg_encode(picture, 90, encoded).ok());
  Picture back;
  QUINDRA_FUZZ_CHECK(jpeg_decode(encoded.data(), encoded.size(), back).ok());
  QUINDRA_FUZZ_CHECK(back.width == picture.width && back.height == picture.height &&
                     back.channels == picture.channels);
  return 0;
}

}  // namespace

QUINDRA_FUZZ_ENTRY(jpeg_one)

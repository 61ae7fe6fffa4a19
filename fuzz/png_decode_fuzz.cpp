// The PNG codec over arbitrary bytes: the header peek and the decoder never fail
// unsafely, and a picture that decodes survives the remap and a PNG round trip intact,
// its metadata included.
#include <cstdint>
#include <cstring>

#include "codec_fuzz.hpp"

using namespace quindra;
using namespace quindra::codecs;

namespace {

// Large enough for every interesting header, small enough to keep each run quick.
constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{16} << 20;

bool same_picture(const Picture& a, const Picture& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         a.depth == b.depth &&
         std::memcmp(a.pixels.data(), b.pixels.data(),
                     a.row_bytes() * static_cast<std::size_t>(a.height)) == 0;
}

__attribute__((noinline)) int png_one(const std::uint8_t* data, std::size_t size) {
  const Codec& png = *codec_for(Format::png);
  MemorySource peek_source(data, size);
  PictureInfo info;
  const bool peeked = png.info(peek_source, info).ok();
  Picture picture;
  DecodeLimits limits;
  limits.max_bytes = kMaxPixelBytes;
  limits.verify_checksums = (size & 1) == 0;  // half the inputs get past the CRCs
  MemorySource source(data, size);
  if (!png.decode(source, picture, limits).ok()) {
    QUINDRA_FUZZ_CHECK(!picture.pixels.valid());
    return 0;
  }
  // What the batch's estimate saw is what was decoded, at most the bytes it allowed.
  QUINDRA_FUZZ_CHECK(peeked && info.width == picture.width && info.height == picture.height);
  QUINDRA_FUZZ_CHECK(picture.bytes_per_pixel() <= info.channels * info.depth / 8);
  QUINDRA_FUZZ_CHECK(picture.channels >= 1 && picture.channels <= 4);
  QUINDRA_FUZZ_CHECK(picture.depth == 8 || picture.depth == 16);
  const std::size_t bytes = picture.row_bytes() * static_cast<std::size_t>(picture.height);
  QUINDRA_FUZZ_CHECK(picture.pixels.size() >= bytes);
  fuzz::check_initialised(std::vector<std::uint8_t>(picture.pixels.data(), picture.pixels.data() + bytes));
  fuzz::check_band_decode(png, data, size, picture, limits);

  Picture distorted;
  QUINDRA_FUZZ_CHECK(allocate_picture(distorted, picture.width, picture.height, picture.channels,
                                      picture.depth));
  const auto row = static_cast<std::ptrdiff_t>(picture.row_bytes());
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(picture.height - 1) * row;
  remap_pixels(ConstRows{picture.pixels.data() + last, -row},
               Rows{distorted.pixels.data() + last, -row}, picture.width, picture.height,
               picture.bytes_per_pixel(), 0, picture.height);
  distorted.metadata = picture.metadata;

  Encoded encoded;
  if (!png.encode(distorted, EncodeOptions{}, encoded).ok()) {
    // Only metadata libspng will not write back (a keyword it refuses) may stop it.
    QUINDRA_FUZZ_CHECK(png.encode(distorted, EncodeOptions{90, false}, encoded).ok());
  }
  Picture back;
  MemorySource again(encoded.data(), encoded.size());
  QUINDRA_FUZZ_CHECK(png.decode(again, back, DecodeLimits{}).ok());
  QUINDRA_FUZZ_CHECK(same_picture(back, distorted));
  return 0;
}

}  // namespace

QUINDRA_FUZZ_ENTRY(png_one)

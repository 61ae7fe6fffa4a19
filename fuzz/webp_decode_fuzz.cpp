// The WebP decoder (stills and animations) over arbitrary bytes.
#include "codec_fuzz.hpp"

namespace {
__attribute__((noinline)) int webp_one(const std::uint8_t* data, std::size_t size) {
  return quindra::fuzz::decode_one(quindra::codecs::Format::webp, true, data, size);
}
}  // namespace

QUINDRA_FUZZ_ENTRY(webp_one)

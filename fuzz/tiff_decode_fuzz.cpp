// The TIFF decoder over arbitrary bytes.
#include "codec_fuzz.hpp"

namespace {
__attribute__((noinline)) int tiff_one(const std::uint8_t* data, std::size_t size) {
  return quindra::fuzz::decode_one(quindra::codecs::Format::tiff, true, data, size);
}
}  // namespace

QUINDRA_FUZZ_ENTRY(tiff_one)

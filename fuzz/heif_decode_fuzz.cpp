// The HEIF and AVIF decoder over arbitrary bytes.
#include "codec_fuzz.hpp"

namespace {
__attribute__((noinline)) int heif_one(const std::uint8_t* data, std::size_t size) {
  return quindra::fuzz::decode_one(quindra::codecs::Format::heif, false, data, size);
}
}  // namespace

QUINDRA_FUZZ_ENTRY(heif_one)

// A build without libspng and TurboJPEG: the tool reads and writes BMP only, and never
// reaches these (formats it lacks are refused before decoding).
#include "image_formats.hpp"

namespace quindra::cli {

CodecError png_decode(const std::uint8_t*, std::size_t, Picture&, const DecodeLimits&) {
  return {"PNG is not supported by this build"};
}
CodecError png_encode(const Picture&, Encoded&) { return {"PNG is not supported by this build"}; }
CodecError jpeg_decode(const std::uint8_t*, std::size_t, Picture&, const DecodeLimits&) {
  return {"JPEG is not supported by this build"};
}
CodecError jpeg_encode(const Picture&, int, Encoded&) {
  return {"JPEG is not supported by this build"};
}

}  // namespace quindra::cli

// The reader, the remap and the writer over an in-memory input. Whatever the bytes, the
// result is a defined status; a refusal never opens the output; a success writes only
// set bytes, in the frame the header announces, and the streamed (chunked) pipeline and
// the in-place ApplyFishEye agree byte for byte.
#include <cstdint>
#include <vector>

#include "bmp/bmp_io.hpp"
#include "fisheye/fisheye.hpp"
#include "fuzz_support.hpp"

using namespace quindra;

namespace {

__attribute__((noinline)) int read_remap_one(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> streamed;
  bool opened = false;
  const Error err = fuzz::run_in_memory(data, size, streamed, opened);
  QUINDRA_FUZZ_CHECK(fuzz::known_status(err.status));
  if (!err.ok()) {
    QUINDRA_FUZZ_CHECK(is_input_failure(err.status));
    QUINDRA_FUZZ_CHECK(!opened);
    return 0;
  }
  QUINDRA_FUZZ_CHECK(opened);
  fuzz::check_initialised(streamed);
  fuzz::check_frame(data, size, streamed);

  MemorySource source(data, size);
  BmpImage image;
  QUINDRA_FUZZ_CHECK(read_bmp(source, image).ok());
  const ImageGeometry& g = image.geometry;
  QUINDRA_FUZZ_CHECK(image.pixels.size() == static_cast<std::size_t>(g.pixel_block_size) ||
                     (g.pixel_block_size == 0 && image.pixels.size() == 0));
  QUINDRA_FUZZ_CHECK(ApplyFishEye(image.pixels.data(), g.width, g.height, g.RowStride).ok());
  MemorySink sink;
  QUINDRA_FUZZ_CHECK(write_bmp(sink, image.header, g, image.pixels, &image.trailer).ok());
  fuzz::check_initialised(sink.bytes());
  QUINDRA_FUZZ_CHECK(sink.bytes() == streamed);
  return 0;
}

}  // namespace

QUINDRA_FUZZ_ENTRY(read_remap_one)

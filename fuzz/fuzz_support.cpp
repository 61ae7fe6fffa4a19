#include "fuzz_support.hpp"

#include "bmp/bmp_io.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "bmp/bmp_header.hpp"
#include "io/byte_io.hpp"
#include "pipeline/pipeline.hpp"

namespace quindra::fuzz {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

Error run_in_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                    bool& opened) {
  return fisheye_in_memory(data, size, out, &opened);
}

bool known_status(Status s) { return static_cast<int>(s) < kStatusCount; }

void check_frame(const std::uint8_t* in, std::size_t in_size, const std::vector<std::uint8_t>& out) {
  QUINDRA_FUZZ_CHECK(in_size >= kHeaderBlockSize);
  std::uint8_t raw[kHeaderBlockSize];
  std::memcpy(raw, in, sizeof raw);
  const BmpHeaderBlock header = decode_header(raw);
  ImageGeometry g;
  QUINDRA_FUZZ_CHECK(compute_geometry(header, g).ok());

  const std::uint64_t offset = header.file.bfOffBits;
  const auto block = static_cast<std::uint64_t>(g.pixel_block_size);
  // A skip at the very end writes nothing, so an empty pixel block adds no length.
  const std::uint64_t length =
      block == 0 ? kHeaderBlockSize : std::max<std::uint64_t>(kHeaderBlockSize, offset + block);
  // Bytes after the pixel data that bfSize counts are carried where the input has them;
  // otherwise the written bfSize is the length written.
  const std::uint64_t claimed = header.file.bfSize;
  const bool carried = claimed > length && claimed <= in_size && claimed - length <= kMaxTrailer;
  QUINDRA_FUZZ_CHECK(out.size() == (carried ? claimed : length));
  if (carried) {
    QUINDRA_FUZZ_CHECK(std::memcmp(out.data() + length, in + length,
                                   static_cast<std::size_t>(claimed - length)) == 0);
  }
  const bool size_covered = offset < 6 && offset + block > 2;
  if (!size_covered) QUINDRA_FUZZ_CHECK(le32(out.data() + 2) <= out.size() || claimed <= length);
  // An empty block reads nothing, so its bfOffBits may lie past the end of the input.
  QUINDRA_FUZZ_CHECK(block == 0 || offset + block <= in_size);

  // Header bytes not covered by the pixel block are the input's, biSizeImage excepted.
  for (std::size_t i = 0; i < kHeaderBlockSize; ++i) {
    const bool pixel = i >= offset && i < offset + block;
    if (pixel || (i >= 34 && i < 38) || (i >= 2 && i < 6)) continue;
    QUINDRA_FUZZ_CHECK(out[i] == in[i]);
  }
  const bool size_field_covered = offset < 38 && offset + block > 34;
  if (!size_field_covered) {
    QUINDRA_FUZZ_CHECK(le32(out.data() + 34) == static_cast<std::uint32_t>(g.pixel_block_size));
  }
  // Nothing of the input between the header and bfOffBits is carried over (an empty
  // image has no such stretch: a carried trailer follows its header).
  for (std::uint64_t i = kHeaderBlockSize; i < offset && i < length; ++i) {
    QUINDRA_FUZZ_CHECK(out[static_cast<std::size_t>(i)] == 0);
  }
  // Each row's fill bytes are never written, and a pixel is either kept or copied from
  // somewhere in the input's block: check the fill bytes exactly.
  const auto stride = static_cast<std::uint64_t>(g.RowStride);
  const std::uint64_t fill_from = 3 * static_cast<std::uint64_t>(g.width);
  for (std::int64_t y = 0; fill_from < stride && y < g.height; ++y) {
    for (std::uint64_t x = fill_from; x < stride; ++x) {
      const std::uint64_t at = offset + static_cast<std::uint64_t>(y) * stride + x;
      QUINDRA_FUZZ_CHECK(out[static_cast<std::size_t>(at)] == in[static_cast<std::size_t>(at)]);
    }
  }
}

}  // namespace quindra::fuzz

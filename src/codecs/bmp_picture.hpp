// The picture a BMP's pixel block shows, for the codec road's BMP inputs.
#pragma once

#include <cstdint>

#include "bmp/bmp_io.hpp"
#include "codecs/codecs.hpp"

namespace quindra::codecs {

// Fills `out` (width x height, 3 channels, 8 bits) with the picture that `block`, laid
// out as `image`'s pixel block (24 or 32 bits a pixel, either row order), shows.
void picture_rows_of_bmp(const BmpImage& image, const std::uint8_t* block, Picture& out);

}  // namespace quindra::codecs

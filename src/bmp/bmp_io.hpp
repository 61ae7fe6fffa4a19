// The read and write procedures: header block and pixel block between a file and memory.
#pragma once

#include <cstdint>
#include <functional>

#include "bmp/bmp_header.hpp"
#include "bmp/pixel_block.hpp"
#include "common/status.hpp"
#include "io/byte_io.hpp"

namespace quindra {

struct BmpImage {
  BmpHeaderBlock header;  // biSizeImage already replaced by the pixel-block size
  ImageGeometry geometry;
  PixelBlock pixels;
};

// Reads and checks the headers, then the pixel data. Everything the remap would trip
// over is refused before the pixel block is allocated; a short read after that (the
// file shrank) is refused too, so no unset byte is ever used.
Error read_bmp(ByteSource& source, BmpImage& image);

// Fills rows [first, first + count) of the output pixel data into `dst`.
using RowProducer =
    std::function<void(std::int32_t first, std::int32_t count, std::uint8_t* dst)>;

// Writes the output file: the header block at offset 0, the pixel data at bfOffBits
// (over the tail of the header when bfOffBits < 54), nothing written in between.
// Pixel rows are produced in chunks into `chunk`, one small reused buffer of
// rows_per_chunk() rows, allocated by the caller before the output is opened.
Error write_bmp(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                const RowProducer& produce, PixelBlock& chunk);
std::size_t rows_per_chunk(const ImageGeometry& geometry);

// Same, for a pixel block already in its final state.
Error write_bmp(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                const PixelBlock& pixels);

}  // namespace quindra

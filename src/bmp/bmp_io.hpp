// The read and write procedures: header block and pixel block between a file and memory.
#pragma once

#include <cstdint>
#include <functional>

#include "bmp/bmp_header.hpp"
#include "bmp/pixel_block.hpp"
#include "common/row_span.hpp"
#include "common/status.hpp"
#include "io/byte_io.hpp"

namespace quindra {

struct BmpImage {
  BmpHeaderBlock header;  // biSizeImage already replaced by the pixel-block size
  ImageGeometry geometry;
  PixelBlock pixels;
  // The pixel data in the source's own view of the file, when it was read that way
  // (`pixels` then stays empty): valid while the source lives.
  const std::uint8_t* viewed = nullptr;
  // The rows of the pixel block (as stored) that were read, or made ready in the view;
  // the others are unset.
  RowSpan rows;
  // Bytes after the pixel data that bfSize counts (a colour profile), carried into the
  // output so that its bfSize stays true; empty when there are none.
  PixelBlock trailer;
};

// The most bytes after the pixel data that are carried; beyond it (or where the file
// lacks them) the output's bfSize is made the length written instead.
inline constexpr std::size_t kMaxTrailer = std::size_t{16} << 20;

// Where the written file ends before any trailer: the header block, or the pixel data.
std::uint64_t written_length(const BmpHeaderBlock& header, const ImageGeometry& geometry);

// The rows of an image of geometry `g` (as stored) that its reader will use.
using RowsWanted = std::function<RowSpan(const ImageGeometry& g)>;

// Reads and checks the headers, then the pixel data. Everything the remap would trip
// over is refused before the pixel block is allocated; a short read after that (the
// file shrank) is refused too, so no unset byte is ever used. With `may_view`, pixel
// data the source can show in place is not copied (image.viewed). The pixels go into
// `into`, a block the caller owns and keeps from image to image, when given (image.pixels
// then stays as it was), else into image.pixels; either is used again when large enough.
// With `wanted`, only the rows it names are read into the block (the whole pixel data
// must still be there), and the caller must use no other (image.rows): the others'
// pages are never touched.
Error read_bmp(ByteSource& source, BmpImage& image, bool may_view = false,
               PixelBlock* into = nullptr, const RowsWanted& wanted = nullptr);

// Output rows [first, first + count), ready in memory; null (with `err` set) stops the
// write. They go to the sink as a detached write (ByteSink::write_detached): the caller
// keeps them as they are until the sink has settled them.
using RowChunks = std::function<const std::uint8_t*(std::int32_t first, std::int32_t count,
                                                    Error& err)>;

// Writes the output file: the header block at offset 0, the pixel data at bfOffBits
// (over the tail of the header when bfOffBits < 54), nothing written in between. Pixel
// rows come from `next`, `rows_per_chunk` rows at a time (the last chunk may be shorter).
Error write_bmp(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                std::size_t rows_per_chunk, const RowChunks& next,
                const PixelBlock* trailer = nullptr);
// Rows in a chunk of about `chunk_bytes`: at least one, at most the image's; 0 when rows
// hold no bytes.
std::size_t rows_per_chunk(const ImageGeometry& geometry, std::size_t chunk_bytes);

// Same, for a pixel block already in its final state.
Error write_bmp(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                const PixelBlock& pixels, const PixelBlock* trailer = nullptr);

}  // namespace quindra

// The 54-byte header block of a BMP file and the sizes derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.hpp"

namespace quindra {

struct BitmapFileHeader {  // 14 bytes at file offset 0
  std::uint16_t bfType = 0;
  std::uint32_t bfSize = 0;
  std::uint16_t bfReserved1 = 0;
  std::uint16_t bfReserved2 = 0;
  std::uint32_t bfOffBits = 0;
};

struct BitmapInfoHeader {  // 40 bytes at file offset 14
  std::uint32_t biSize = 0;
  std::int32_t biWidth = 0;
  std::int32_t biHeight = 0;
  std::uint16_t biPlanes = 0;
  std::uint16_t biBitCount = 0;
  std::uint32_t biCompression = 0;
  std::uint32_t biSizeImage = 0;
  std::int32_t biXPelsPerMeter = 0;
  std::int32_t biYPelsPerMeter = 0;
  std::uint32_t biClrUsed = 0;
  std::uint32_t biClrImportant = 0;
};

struct BmpHeaderBlock {
  BitmapFileHeader file;
  BitmapInfoHeader info;
};

inline constexpr std::size_t kHeaderBlockSize = 54;

// Little-endian, field by field: no struct is ever read or written as raw memory.
BmpHeaderBlock decode_header(const std::uint8_t (&bytes)[kHeaderBlockSize]);
void encode_header(const BmpHeaderBlock& header, std::uint8_t (&bytes)[kHeaderBlockSize]);

// Width, height and row layout of the pixel block, all known to fit in int32.
struct ImageGeometry {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t RowStride = 0;
  std::int32_t pixel_block_size = 0;  // RowStride * height
};

// Derives the geometry, refusing what cannot be processed safely:
// INT32_MIN dimensions, size products beyond int32, rows narrower than 3 bytes a pixel.
Error compute_geometry(const BmpHeaderBlock& header, ImageGeometry& geometry);

}  // namespace quindra

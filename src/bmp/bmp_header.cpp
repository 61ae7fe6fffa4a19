/*
 * Converts the 54 header bytes to and from named fields, then derives the row and block sizes from
 * them. Reader and Writer each advance a bare pointer by the width of every access, so the order
 * of calls in decode_header and encode_header is itself the file layout. Neither checks for an
 * end; the array size in those two signatures is what bounds them. compute_geometry takes the
 * decoded fields and does its arithmetic in 64 bits before narrowing.
 */
#include "bmp/bmp_header.hpp"

#include <limits>

namespace quindra {
namespace {

class Reader {
 public:
  explicit Reader(const std::uint8_t* p) : p_(p) {}
  std::uint16_t u16() {
    const auto v = static_cast<std::uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit. Bytes 36 00 00 00 (hex) give 54.
    const std::uint32_t v = std::uint32_t{p_[0]} | (std::uint32_t{p_[1]} << 8) |
                            (std::uint32_t{p_[2]} << 16) | (std::uint32_t{p_[3]} << 24);
    p_ += 4;
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

 private:
  const std::uint8_t* p_;
};

class Writer {
 public:
  explicit Writer(std::uint8_t* p) : p_(p) {}
  void u16(std::uint16_t v) {
    *p_++ = static_cast<std::uint8_t>(v);
    *p_++ = static_cast<std::uint8_t>(v >> 8);
  }
  void u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) *p_++ = static_cast<std::uint8_t>(v >> shift);
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }

 private:
  std::uint8_t* p_;
};

}  // namespace

BmpHeaderBlock decode_header(const std::uint8_t (&bytes)[kHeaderBlockSize]) {
  Reader r(bytes);
  BmpHeaderBlock h;
  // The widths add up to 14 bytes here and 40 for info; a call dropped or swapped for another
  // width would misplace the fields after it.
  h.file.bfType = r.u16();
  h.file.bfSize = r.u32();
  h.file.bfReserved1 = r.u16();
  h.file.bfReserved2 = r.u16();
  h.file.bfOffBits = r.u32();
  h.info.biSize = r.u32();
  h.info.biWidth = r.i32();
  h.info.biHeight = r.i32();
  h.info.biPlanes = r.u16();
  h.info.biBitCount = r.u16();
  h.info.biCompression = r.u32();
  h.info.biSizeImage = r.u32();
  h.info.biXPelsPerMeter = r.i32();
  h.info.biYPelsPerMeter = r.i32();
  h.info.biClrUsed = r.u32();
  h.info.biClrImportant = r.u32();
  return h;
}

// Must mirror the call order of decode_header, so that a decoded block encodes back to the same
// bytes.
void encode_header(const BmpHeaderBlock& h, std::uint8_t (&bytes)[kHeaderBlockSize]) {
  Writer w(bytes);
  w.u16(h.file.bfType);
  w.u32(h.file.bfSize);
  w.u16(h.file.bfReserved1);
  w.u16(h.file.bfReserved2);
  w.u32(h.file.bfOffBits);
  w.u32(h.info.biSize);
  w.i32(h.info.biWidth);
  w.i32(h.info.biHeight);
  w.u16(h.info.biPlanes);
  w.u16(h.info.biBitCount);
  w.u32(h.info.biCompression);
  w.u32(h.info.biSizeImage);
  w.i32(h.info.biXPelsPerMeter);
  w.i32(h.info.biYPelsPerMeter);
  w.u32(h.info.biClrUsed);
  w.u32(h.info.biClrImportant);
}

// On an error g is left untouched.
Error compute_geometry(const BmpHeaderBlock& header, ImageGeometry& g) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // |INT32_MIN| has no int32 value.
  if (header.info.biWidth == kMin) return make_error(Status::bad_dimension, 0);
  if (header.info.biHeight == kMin) return make_error(Status::bad_dimension, 1);

  const std::int64_t width = header.info.biWidth < 0 ? -std::int64_t{header.info.biWidth}
                                                     : std::int64_t{header.info.biWidth};
  // The sign is dropped here; only header.info still tells a negative height from a positive one.
  const std::int64_t height = header.info.biHeight < 0 ? -std::int64_t{header.info.biHeight}
                                                       : std::int64_t{header.info.biHeight};
  const std::int64_t bits = header.info.biBitCount;

  // Every product in 64 bits, then checked against the int32 range the format's sizes live in.
  const std::int64_t row_bits = width * bits + 31;
  if (row_bits > kMax) return make_error(Status::too_large, width, height);
  // Rounds up to whole 4-byte units: width 3 at 24 bits gives 103 / 32 = 3, so 12 bytes for 9 of
  // pixels. Width 0 gives 0.
  const std::int64_t stride = (row_bits / 32) * 4;
  const std::int64_t size = stride * height;
  if (size > kMax) return make_error(Status::too_large, width, height);
  // The remap addresses 3 bytes per pixel; narrower rows would let it leave the block.
  if (stride < 3 * width) return make_error(Status::unsupported_depth, bits);

  g.width = static_cast<std::int32_t>(width);
  g.height = static_cast<std::int32_t>(height);
  g.RowStride = static_cast<std::int32_t>(stride);
  g.pixel_block_size = static_cast<std::int32_t>(size);
  return {};
}

}  // namespace quindra

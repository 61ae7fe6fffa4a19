// BMP as one codec among the others: the picture a 24-bit or 32-bit BMP shows, and a
// picture written as the 24-bit bottom-up BMP the library itself would write. BMP holds
// no metadata. (BMP to BMP with the default effect never comes here: it keeps the
// library's own pipeline.)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bmp/bmp_io.hpp"
#include "codecs/bmp_picture.hpp"

namespace quindra::codecs {

// Walks the picture's rows top first and finds the stored row for each. bmp_decode calls it after
// allocating `out` at the image's own size, because no bounds are checked here.
void picture_rows_of_bmp(const BmpImage& image, const std::uint8_t* block, Picture& out) {
  const ImageGeometry& g = image.geometry;
  // 3 bytes for 24 bits, 4 for 32. The fourth byte is stepped over, so a 32-bit BMP gives no
  // alpha.
  const std::size_t step = image.header.info.biBitCount / 8u;
  const bool top_down = image.header.info.biHeight < 0;
  const auto stride = static_cast<std::size_t>(g.RowStride);
  for (std::int32_t row = 0; row < g.height; ++row) {
    // A negative biHeight means the file's rows run top first. Otherwise they are bottom first:
    // with height 4, row 0 comes from stored row 3.
    const std::int32_t stored = top_down ? row : g.height - 1 - row;
    const std::uint8_t* from = block + static_cast<std::size_t>(stored) * stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(row) * out.row_bytes();
    for (std::int32_t x = 0; x < g.width; ++x, from += step, dst += 3) {
      // BMP stores blue, green, red; the picture wants red first.
      dst[0] = from[2];
      dst[1] = from[1];
      dst[2] = from[0];
    }
  }
}

namespace {

// `unsupported` stays false here; read_failed is set only for that one status, which keeps an I/O
// error apart from bad bytes.
CodecError from_status(const Error& err) {
  return {describe(err), false, err.status == Status::read_failed};
}

// Reads no further than the header block. The 3 channels of 8 bits are the layout bmp_decode makes
// of both 24-bit and 32-bit files.
CodecError bmp_info(ByteSource& source, PictureInfo& info) {
  std::uint8_t raw[kHeaderBlockSize];
  std::size_t got = 0;
  Error err;
  if (!source.read_at(0, raw, sizeof raw, got, err)) return from_status(err);
  // A read can succeed and still be short, which would leave the end of `raw` unset for
  // decode_header.
  if (got < sizeof raw) {
    return from_status(make_error(Status::short_header, static_cast<std::int64_t>(got)));
  }
  ImageGeometry g;
  err = compute_geometry(decode_header(raw), g);
  if (!err.ok()) return from_status(err);
  info.width = g.width;
  info.height = g.height;
  info.channels = 3;
  info.depth = 8;
  info.frames = 1;
  return {};
}

// The BMP's own block stays in `image` until the return, so it and the new picture are in memory
// together while the rows are converted.
CodecError bmp_decode(ByteSource& source, Picture& out, const DecodeLimits& limits) {
  out.pixels.reset();
  out.metadata = Metadata{};
  BmpImage image;
  const Error err = read_bmp(source, image);
  if (!err.ok()) return from_status(err);
  const unsigned bits = image.header.info.biBitCount;
  if (bits != 24 && bits != 32) {
    return {"a " + std::to_string(bits) + "-bit BMP can be written only as BMP", true};
  }
  const ImageGeometry& g = image.geometry;
  // Worked out in 64 bits: two 31-bit sizes times 3 stay below 2^64, so the product cannot wrap
  // past the limit.
  if (std::uint64_t{3} * static_cast<std::uint64_t>(g.width) * static_cast<std::uint64_t>(g.height) >
      limits.max_bytes) {
    return {"BMP is too large: " + std::to_string(g.width) + " x " + std::to_string(g.height) +
            " pixels"};
  }
  if (!allocate_picture(out, g.width, g.height, 3, 8)) {
    return from_status(make_error(Status::out_of_memory,
                                  static_cast<std::int64_t>(3) * g.width * g.height));
  }
  picture_rows_of_bmp(image, image.pixels.data(), out);
  return {};
}

// A 24-bit BMP of the picture's size: its row stride and whole length, or an error when
// it cannot be held.
struct BmpLayout {
  // Bytes from one row to the next, padding included.
  std::uint64_t stride = 0;
  // Header block and pixel rows together.
  std::uint64_t total = 0;
};
CodecError layout_of(const Picture& picture, BmpLayout& l) {
  const auto w = static_cast<std::uint64_t>(picture.width);
  const auto h = static_cast<std::uint64_t>(picture.height);
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes, and (15 + 3) / 4 * 4 =
  // 16.
  l.stride = (w * 3 + 3) / 4 * 4;
  // Keeping the pixel bytes within 2147483647 also lets the total fit the header's 32-bit size
  // fields, so the casts in header_of lose nothing.
  if (l.stride * h > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return {describe(make_error(Status::too_large, picture.width, picture.height))};
  }
  l.total = kHeaderBlockSize + l.stride * h;
  return {};
}

// Needs a layout that layout_of has accepted.
void header_of(const Picture& picture, const BmpLayout& l, std::uint8_t (&raw)[kHeaderBlockSize]) {
  BmpHeaderBlock header;
  header.file.bfType = 0x4d42;  // "BM"
  header.file.bfSize = static_cast<std::uint32_t>(l.total);
  header.file.bfOffBits = kHeaderBlockSize;
  header.info.biSize = 40;
  header.info.biWidth = picture.width;
  // A positive height declares bottom-up rows, the order in which both encoders place them.
  header.info.biHeight = picture.height;
  header.info.biPlanes = 1;
  header.info.biBitCount = 24;
  header.info.biSizeImage = static_cast<std::uint32_t>(l.stride * static_cast<std::uint64_t>(picture.height));
  encode_header(header, raw);
}

// One of the picture's rows as a BMP row, padding included. Gray becomes three equal
// samples, 16-bit samples their high byte, alpha is dropped.
void bmp_row(const Picture& picture, const BmpLayout& l, const std::uint8_t* s, std::uint8_t* d) {
  const std::size_t sample = static_cast<std::size_t>(picture.depth / 8);
  const auto bpp = static_cast<std::size_t>(picture.bytes_per_pixel());
  const bool gray = picture.channels <= 2;
  const auto w = static_cast<std::size_t>(picture.width);
  // The target may be fresh malloc memory or a reused buffer, so the padding has to be cleared: 1
  // byte for a width of 5.
  std::memset(d + w * 3, 0, static_cast<std::size_t>(l.stride) - w * 3);
  for (std::size_t x = 0; x < w; ++x, s += bpp, d += 3) {
    // Samples are big-endian, so the first byte of each is its high byte. In 16-bit RGB, blue
    // starts at byte 4 and green at byte 2.
    d[0] = gray ? s[0] : s[2 * sample];
    d[1] = gray ? s[0] : s[sample];
    d[2] = s[0];
  }
}

CodecError bmp_encode(const Picture& picture, const EncodeOptions&, Encoded& out) {
  BmpLayout l;
  if (CodecError e = layout_of(picture, l); !e.ok()) return e;
  // Must come from malloc, since Encoded gives it back through std::free.
  auto* file = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(l.total)));
  if (file == nullptr) {
    return {describe(make_error(Status::out_of_memory, static_cast<std::int64_t>(l.total)))};
  }
  std::uint8_t raw[kHeaderBlockSize];
  header_of(picture, l, raw);
  std::memcpy(file, raw, sizeof raw);
  // Row 0 lands in the last slot of the file, the last row right after the header.
  for (std::int32_t row = 0; row < picture.height; ++row) {
    bmp_row(picture, l,
            picture.pixels.data() + static_cast<std::size_t>(row) * picture.row_bytes(),
            file + kHeaderBlockSize +
                static_cast<std::size_t>(picture.height - 1 - row) * static_cast<std::size_t>(l.stride));
  }
  out = Encoded(file, static_cast<std::size_t>(l.total), std::free);
  return {};
}

// The same, the rows taken bottom first as they are made and written as they come, a
// stretch of rows at a time: neither the picture nor the file is held whole.
CodecError bmp_encode_streamed(const Picture& picture, RowFeed& rows, const EncodeOptions&,
                               const EncodedSinkOpener& open, std::unique_ptr<ByteSink>& sink,
                               Error& sink_err) {
  BmpLayout l;
  if (CodecError e = layout_of(picture, l); !e.ok()) return e;
  const auto stride = static_cast<std::size_t>(l.stride);
  constexpr std::size_t kStretch = std::size_t{256} << 10;
  // For a width of 1000 the stride is 3000 and 262144 / 3000 gives 87 rows a write. A row longer
  // than the stretch still gets one.
  const std::size_t per_write =
      std::max<std::size_t>(1, std::min<std::size_t>(kStretch / std::max<std::size_t>(stride, 1),
                                                      static_cast<std::size_t>(picture.height)));
  PixelBlock buffer = PixelBlock::allocate(std::max<std::size_t>(per_write * stride, 1));
  if (!buffer.valid()) return {"not enough memory for the BMP encoder"};
  std::uint8_t raw[kHeaderBlockSize];
  header_of(picture, l, raw);
  // Opened after the layout and the buffer have been settled, so those failures leave no output
  // behind.
  sink = open(sink_err);
  if (!sink) return {"cannot open the output"};
  // BMP is not compressed, so the exact length is known before the first row.
  if (!sink->reserve(l.total, sink_err) || !sink->write(raw, sizeof raw, sink_err)) {
    return {"cannot write the output"};
  }
  std::size_t held = 0;
  for (std::int32_t y = picture.height - 1; y >= 0; --y) {
    // The row is valid until the next call, so it is converted into the buffer at once.
    const std::uint8_t* s = rows.row(y);
    if (s == nullptr) return {"not enough memory for the picture"};
    bmp_row(picture, l, s, buffer.data() + held * stride);
    // y == 0 flushes a partly filled buffer: 100 rows at 87 a write go out as 87 and then 13.
    if (++held == per_write || y == 0) {
      if (!sink->write(buffer.data(), held * stride, sink_err)) return {"cannot write the output"};
      held = 0;
    }
  }
  return {};
}

}  // namespace

// A const at namespace scope is private to its file unless declared extern, and codec_for needs
// its address.
extern const Codec kBmpCodec;
const Codec kBmpCodec{Format::bmp, bmp_info, bmp_decode, bmp_encode, bmp_encode_streamed, true};

}  // namespace quindra::codecs

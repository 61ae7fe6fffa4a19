#include "bmp/bmp_io.hpp"

#include <algorithm>
#include <cstring>

namespace quindra {

namespace {

// A bfSize beyond what is written would make the output claim bytes it lacks, which
// readers refuse: those bytes are carried when the file has them, else bfSize is made
// the length written. A smaller bfSize is kept as read. Completes `image`.
Error read_trailer(ByteSource& source, BmpHeaderBlock& header, const ImageGeometry& geometry,
                   BmpImage& image) {
  Error err;
  std::size_t got = 0;
  image.trailer.reset();
  const std::uint64_t written = written_length(header, geometry);
  if (header.file.bfSize > written) {
    const std::uint64_t n = header.file.bfSize - written;
    bool carried = false;
    std::uint64_t present = 0;
    if (n <= kMaxTrailer && source.available(header.file.bfSize, present, err) &&
        present == header.file.bfSize) {
      PixelBlock trailer = PixelBlock::allocate(static_cast<std::size_t>(n));
      if (trailer.valid() &&
          source.read_at(written, trailer.data(), static_cast<std::size_t>(n), got, err) &&
          got == n) {
        image.trailer = std::move(trailer);
        carried = true;
      }
    }
    if (!carried) header.file.bfSize = static_cast<std::uint32_t>(written);
  }
  image.header = header;
  image.geometry = geometry;
  return {};
}

}  // namespace

Error read_bmp(ByteSource& source, BmpImage& image, bool may_view, PixelBlock* into,
               const RowsWanted& wanted) {
  Error err;
  std::uint8_t raw[kHeaderBlockSize];
  std::size_t got = 0;
  if (!source.read_at(0, raw, sizeof raw, got, err)) return err;
  if (got < sizeof raw) return make_error(Status::short_header, static_cast<std::int64_t>(got));

  BmpHeaderBlock header = decode_header(raw);
  ImageGeometry geometry;
  err = compute_geometry(header, geometry);
  if (!err.ok()) return err;

  const std::uint64_t offset = header.file.bfOffBits;
  const auto size = static_cast<std::uint64_t>(geometry.pixel_block_size);
  const std::uint64_t end = offset + size;

  source.will_read_from(offset);  // a stream need not keep the bytes before the pixels
  // Measure before allocating: a 54-byte file must not cost a 2 GiB block. An empty
  // image reads nothing, so where its bfOffBits points does not matter.
  if (size != 0) {
    std::uint64_t present = 0;
    if (!source.available(end, present, err)) return err;
    if (present < end) {
      return make_error(Status::truncated, static_cast<std::int64_t>(size),
                        static_cast<std::int64_t>(present > offset ? present - offset : 0));
    }
  }

  // Only the rows wanted, when that is fewer than all.
  image.rows = {0, geometry.height};
  if (wanted && size != 0) {
    const RowSpan rows = wanted(geometry);
    if (rows.within(geometry.height)) image.rows = rows;
  }
  const auto stride = static_cast<std::uint64_t>(geometry.RowStride);
  const std::uint64_t from = static_cast<std::uint64_t>(image.rows.first) * stride;
  const std::uint64_t length = image.rows.count == geometry.height
                                   ? size
                                   : static_cast<std::uint64_t>(image.rows.count) * stride;

  image.viewed = may_view && size != 0 ? source.view(offset, size, offset + from, length) : nullptr;
  if (image.viewed != nullptr) {
    header.info.biSizeImage = static_cast<std::uint32_t>(geometry.pixel_block_size);
    return read_trailer(source, header, geometry, image);
  }

  // The caller's block (or the one it left in `image`) is used again when large enough.
  PixelBlock& pixels = into != nullptr ? *into : image.pixels;
  if (!pixels.reuse_or_allocate(static_cast<std::size_t>(size))) {
    return make_error(Status::out_of_memory, static_cast<std::int64_t>(size));
  }

  // The file may have shrunk since it was measured: only a full read counts.
  if (!source.read_at(offset + from, pixels.data() + from, static_cast<std::size_t>(length), got, err)) {
    return err;
  }
  if (got != length) {
    return make_error(Status::truncated, static_cast<std::int64_t>(size),
                      static_cast<std::int64_t>(from + got));
  }
  // Rows past the ones wanted are not read, but the file must still hold them: a file
  // that shrank since it was measured is refused, whichever rows it lost.
  if (from + length < size) {
    std::uint8_t last = 0;
    if (!source.read_at(offset + size - 1, &last, 1, got, err)) return err;
    if (got != 1) {
      return make_error(Status::truncated, static_cast<std::int64_t>(size),
                        static_cast<std::int64_t>(from + length));
    }
  }

  header.info.biSizeImage = static_cast<std::uint32_t>(geometry.pixel_block_size);
  return read_trailer(source, header, geometry, image);
}

std::uint64_t written_length(const BmpHeaderBlock& header, const ImageGeometry& geometry) {
  const auto size = static_cast<std::uint64_t>(geometry.pixel_block_size);
  return std::max<std::uint64_t>(kHeaderBlockSize,
                                 size == 0 ? 0 : std::uint64_t{header.file.bfOffBits} + size);
}

namespace {

template <typename Body>
Error write_framed(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                   const PixelBlock* trailer, Body&& body) {
  Error err;
  std::uint8_t raw[kHeaderBlockSize];
  encode_header(header, raw);

  const std::uint64_t offset = header.file.bfOffBits;
  const auto size = static_cast<std::uint64_t>(geometry.pixel_block_size);
  // Header bytes before the pixel data; pixel data at bfOffBits overwrites the rest.
  const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kHeaderBlockSize));
  // The final length, announced first: a file written in place reserves it.
  const std::size_t extra = trailer != nullptr && trailer->valid() ? trailer->size() : 0;
  if (!sink.reserve(written_length(header, geometry) + extra, err)) return err;
  if (!sink.write(raw, head, err)) return err;
  // An empty image has no pixel data to place: a skip to its bfOffBits would only push a
  // carried trailer out to wherever that points.
  if (size != 0 && offset > kHeaderBlockSize && !sink.skip(offset - kHeaderBlockSize, err)) {
    return err;
  }
  if (!body(err)) return err;
  // Pixel data shorter than the header stretch it overlaps leaves the header's tail.
  if (offset + size < kHeaderBlockSize) {
    const auto from = static_cast<std::size_t>(offset + size);
    if (!sink.write(raw + from, kHeaderBlockSize - from, err)) return err;
  }
  if (extra != 0 && !sink.write(trailer->data(), extra, err)) return err;
  return {};
}

}  // namespace

std::size_t rows_per_chunk(const ImageGeometry& geometry, std::size_t chunk_bytes) {
  if (geometry.RowStride <= 0 || geometry.height <= 0) return 0;
  const auto stride = static_cast<std::size_t>(geometry.RowStride);
  const std::size_t rows = std::max<std::size_t>(1, chunk_bytes / stride);
  return std::min(rows, static_cast<std::size_t>(geometry.height));
}

Error write_bmp(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                std::size_t per_chunk, const RowChunks& next, const PixelBlock* trailer) {
  const auto stride = static_cast<std::size_t>(geometry.RowStride);
  return write_framed(sink, header, geometry, trailer, [&](Error& err) {
    // Rows of zero bytes (width 0) leave nothing to write and no chunk to step by.
    if (per_chunk == 0 || stride == 0) return true;
    for (std::int32_t y = 0; y < geometry.height;) {
      const auto count = static_cast<std::int32_t>(
          std::min<std::size_t>(per_chunk, static_cast<std::size_t>(geometry.height - y)));
      const std::uint8_t* rows = next(y, count, err);
      if (rows == nullptr) return false;
      if (!sink.write_detached(rows, static_cast<std::size_t>(count) * stride, err)) return false;
      y += count;
    }
    return true;
  });
}

Error write_bmp(ByteSink& sink, const BmpHeaderBlock& header, const ImageGeometry& geometry,
                const PixelBlock& pixels, const PixelBlock* trailer) {
  return write_framed(sink, header, geometry, trailer, [&](Error& err) {
    return sink.write(pixels.data(), static_cast<std::size_t>(geometry.pixel_block_size), err);
  });
}

}  // namespace quindra

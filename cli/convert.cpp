#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "bmp/bmp_io.hpp"
#include "export/fisheye_file.hpp"
#include "fisheye/fisheye.hpp"
#include "helpers.hpp"
#include "image_formats.hpp"
#include "io/byte_io.hpp"

namespace quindra::cli {

std::string shown_input(const std::string& input) {
  return input == "-" ? "standard input" : input;
}
std::string shown_output(const std::string& output) {
  return output == "-" ? "standard output" : output;
}

namespace {

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::unique_ptr<ByteSource> open_source(const std::string& input, Error& err) {
  return input == "-" ? open_standard_input(err) : open_input_file(input, err);
}

std::unique_ptr<ByteSink> open_sink(const std::string& output, const ConvertOptions& options,
                                    Error& err) {
  if (output == "-") return open_standard_output(err);
  OutputOptions o;
  o.durable = options.sync;
  return open_output_file(output, err, o);
}

class Converter {
 public:
  Converter(const std::string& input, const std::string& output, const ConvertOptions& options,
            const Resources& resources)
      : input_(input), output_(output), options_(options), resources_(resources) {}

  Outcome run();

 private:
  Outcome& fail_input(const std::string& reason) {
    out_.ok = false;
    out_.culprit = shown_input(input_);
    out_.reason = reason;
    return out_;
  }
  Outcome& fail_output(const std::string& reason) {
    out_.ok = false;
    out_.culprit = shown_output(output_);
    out_.reason = reason;
    return out_;
  }
  Outcome& fail(const Error& err) {
    return is_input_failure(err.status) ? fail_input(describe(err)) : fail_output(describe(err));
  }

  void bmp_warnings(ByteSource& source, bool signed_bm);
  Outcome& bmp_to_picture(std::unique_ptr<ByteSource> source, Format to);
  Outcome& decoded_input(std::unique_ptr<ByteSource> source, Format from, Format to);
  Outcome& picture_to_bmp(const Picture& picture);
  Outcome& remap_and_write(Picture& picture, Format to);
  Outcome& encode_and_write(Picture& picture, Format to);
  [[nodiscard]] PipelineOptions pipeline() const {
    PipelineOptions o;
    o.workspace = resources_.workspace;
    o.executor = resources_.executor;
    return o;
  }

  const std::string& input_;
  const std::string& output_;
  const ConvertOptions& options_;
  const Resources& resources_;
  Outcome out_;
};

Outcome Converter::run() {
  Error err;
  std::unique_ptr<ByteSource> source = open_source(input_, err);
  if (!source) return fail(err);
  std::uint8_t head[kSniffBytes];
  std::size_t got = 0;
  if (!source->read_at(0, head, sizeof head, got, err)) return fail(err);
  const Sniffed sniffed = sniff(head, got);
  if (sniffed.kind == Sniffed::other) {
    return fail_input(std::string(sniffed.name) + " images are not supported (this build reads " +
                      built_in_formats() + ")");
  }
  const Format from = sniffed.kind == Sniffed::png    ? Format::png
                      : sniffed.kind == Sniffed::jpeg ? Format::jpeg
                                                      : Format::bmp;
  if (!format_built_in(from)) {
    return fail_input(std::string(format_name(from)) +
                      " images are not supported by this build (it reads BMP only)");
  }
  const Format to = output_ == "-" ? from : format_for_name(output_).value_or(from);
  if (!format_built_in(to)) {
    return fail_output(std::string("cannot write ") + format_name(to) +
                       ": this build writes BMP only");
  }

  if (from != Format::bmp) return decoded_input(std::move(source), from, to);
  bmp_warnings(*source, sniffed.kind == Sniffed::bmp);
  if (to != Format::bmp) return bmp_to_picture(std::move(source), to);
  // BMP to BMP: the library's own pipeline, byte for byte.
  err = fisheye(std::move(source), [this](Error& e) { return open_sink(output_, options_, e); },
                pipeline());
  if (!err.ok()) return fail(err);
  return out_;
}

// The library processes any BMP as 3-byte pixels; say so where that is not the picture.
void Converter::bmp_warnings(ByteSource& source, bool signed_bm) {
  std::uint8_t raw[kHeaderBlockSize];
  std::size_t got = 0;
  Error err;
  if (!source.read_at(0, raw, sizeof raw, got, err) || got < sizeof raw) return;
  if (!signed_bm) {
    out_.warnings.emplace_back(
        "no BMP signature ('BM') and no other known format; read as a BMP anyway");
  }
  const unsigned bits = le16(raw + 28);
  const std::uint32_t compression = le32(raw + 30);
  if (bits > 24) {
    out_.warnings.push_back("a " + std::to_string(bits) +
                            "-bit BMP is processed as 3-byte pixels; the picture will come out "
                            "garbled");
  }
  const bool bitfields32 = compression == 3 && bits == 32;
  if (compression != 0 && !bitfields32 && bits >= 24) {
    out_.warnings.push_back("compressed pixel data (biCompression " +
                            std::to_string(compression) +
                            ") is processed as uncompressed rows; the picture will come out "
                            "garbled");
  }
}

// A BMP written as PNG or JPEG: distorted exactly as the library does it, in the stored
// row order, then taken as the picture that BMP shows.
Outcome& Converter::bmp_to_picture(std::unique_ptr<ByteSource> source, Format to) {
  BmpImage image;
  Error err = read_bmp(*source, image);
  source.reset();
  if (!err.ok()) return fail(err);
  const unsigned bits = image.header.info.biBitCount;
  if (bits != 24 && bits != 32) {
    return fail_input("a " + std::to_string(bits) + "-bit BMP can be written only as BMP");
  }
  const ImageGeometry& g = image.geometry;
  // Remapped into a second block in row ranges that threads may share; the rows' fill
  // bytes (which the picture drops) are copied as the pipeline copies them.
  PixelBlock remapped = PixelBlock::allocate(image.pixels.size());
  if (!remapped.valid()) {
    return fail(make_error(Status::out_of_memory, static_cast<std::int64_t>(image.pixels.size())));
  }
  const RemapGeometry rg{g.width, g.height, g.RowStride};
  const auto stride = static_cast<std::size_t>(g.RowStride);
  for_row_parts(resources_.executor, g.height, [&](std::int32_t first, std::int32_t count) {
    remap_rows(image.pixels.data(), remapped.data() + static_cast<std::size_t>(first) * stride, rg,
               first, count);
  });
  image.pixels = std::move(remapped);

  Picture picture;
  if (!allocate_picture(picture, g.width, g.height, 3, 8)) {
    return fail_input("not enough memory for the picture");
  }
  const std::size_t step = bits / 8;
  const bool top_down = image.header.info.biHeight < 0;
  for (std::int32_t row = 0; row < g.height; ++row) {
    const std::int32_t stored = top_down ? row : g.height - 1 - row;
    const std::uint8_t* from =
        image.pixels.data() + static_cast<std::size_t>(stored) * static_cast<std::size_t>(g.RowStride);
    std::uint8_t* dst = picture.pixels.data() + static_cast<std::size_t>(row) * picture.row_bytes();
    for (std::int32_t x = 0; x < g.width; ++x, from += step, dst += 3) {
      dst[0] = from[2];
      dst[1] = from[1];
      dst[2] = from[0];
    }
  }
  image.pixels.reset();

  return encode_and_write(picture, to);
}

// The picture with only what `to` can hold: 8-bit samples for BMP and JPEG (the high
// byte of a 16-bit sample), no alpha. Gray stays gray.
bool reduce(const Picture& from, Picture& to, bool keep_alpha, bool keep_depth) {
  const bool drop_alpha = from.has_alpha() && !keep_alpha;
  const bool narrow = from.depth == 16 && !keep_depth;
  if (!drop_alpha && !narrow) return false;
  const int channels = drop_alpha ? from.channels - 1 : from.channels;
  const int depth = narrow ? 8 : from.depth;
  if (!allocate_picture(to, from.width, from.height, channels, depth)) return true;
  const std::size_t in_bytes = static_cast<std::size_t>(from.depth / 8);
  const std::size_t out_bytes = static_cast<std::size_t>(depth / 8);
  const std::size_t pixels =
      static_cast<std::size_t>(from.width) * static_cast<std::size_t>(from.height);
  const std::uint8_t* s = from.pixels.data();
  std::uint8_t* d = to.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < channels; ++c) {
      std::memcpy(d, s + static_cast<std::size_t>(c) * in_bytes, out_bytes);  // big-endian
      d += out_bytes;
    }
    s += static_cast<std::size_t>(from.channels) * in_bytes;
  }
  return true;
}

Outcome& Converter::decoded_input(std::unique_ptr<ByteSource> source, Format from, Format to) {
  Error err;
  std::uint64_t size = 0;
  if (!source->available(std::numeric_limits<std::uint64_t>::max(), size, err)) return fail(err);
  if (size > std::numeric_limits<std::size_t>::max() / 2) {
    return fail_input("file is too large to read: " + std::to_string(size) + " bytes");
  }
  PixelBlock bytes = PixelBlock::allocate(size == 0 ? 1 : static_cast<std::size_t>(size));
  if (!bytes.valid()) return fail(make_error(Status::out_of_memory, static_cast<std::int64_t>(size)));
  std::size_t got = 0;
  if (!source->read_at(0, bytes.data(), static_cast<std::size_t>(size), got, err)) return fail(err);
  source.reset();

  Picture picture;
  const CodecError ce = from == Format::png ? png_decode(bytes.data(), got, picture)
                                            : jpeg_decode(bytes.data(), got, picture);
  bytes.reset();
  if (!ce.ok()) return fail_input(ce.error);

  if (picture.has_alpha() && to != Format::png) {
    out_.warnings.push_back(std::string("the transparency is dropped: ") + format_name(to) +
                            " has no alpha channel");
  }
  if (to == Format::bmp) return picture_to_bmp(picture);
  Picture reduced;
  if (to == Format::jpeg && reduce(picture, reduced, false, false)) {
    if (!reduced.pixels.valid()) return fail_input("not enough memory for the picture");
    picture = std::move(reduced);
  }
  return remap_and_write(picture, to);
}

// A picture written as BMP goes through the library's own pipeline, as the 24-bit
// bottom-up BMP it would be stored as: the BMP path's pixels by construction.
Outcome& Converter::picture_to_bmp(const Picture& picture) {
  const auto w = static_cast<std::uint64_t>(picture.width);
  const auto h = static_cast<std::uint64_t>(picture.height);
  const std::uint64_t stride = (w * 3 + 3) / 4 * 4;
  if (stride * h > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail_input(describe(make_error(Status::too_large, picture.width, picture.height)));
  }
  const std::uint64_t total = kHeaderBlockSize + stride * h;
  PixelBlock file = PixelBlock::allocate(static_cast<std::size_t>(total));
  if (!file.valid()) {
    return fail(make_error(Status::out_of_memory, static_cast<std::int64_t>(total)));
  }
  BmpHeaderBlock header;
  header.file.bfType = 0x4d42;  // "BM"
  header.file.bfSize = static_cast<std::uint32_t>(total);
  header.file.bfOffBits = kHeaderBlockSize;
  header.info.biSize = 40;
  header.info.biWidth = picture.width;
  header.info.biHeight = picture.height;
  header.info.biPlanes = 1;
  header.info.biBitCount = 24;
  header.info.biSizeImage = static_cast<std::uint32_t>(stride * h);
  std::uint8_t raw[kHeaderBlockSize];
  encode_header(header, raw);
  std::memcpy(file.data(), raw, sizeof raw);

  const std::size_t sample = static_cast<std::size_t>(picture.depth / 8);
  const auto bpp = static_cast<std::size_t>(picture.bytes_per_pixel());
  const bool gray = picture.channels <= 2;
  for (std::int32_t row = 0; row < picture.height; ++row) {
    const std::uint8_t* s = picture.pixels.data() + static_cast<std::size_t>(row) * picture.row_bytes();
    std::uint8_t* d = file.data() + kHeaderBlockSize +
                      static_cast<std::size_t>(picture.height - 1 - row) * static_cast<std::size_t>(stride);
    std::memset(d + w * 3, 0, static_cast<std::size_t>(stride - w * 3));
    for (std::int32_t x = 0; x < picture.width; ++x, s += bpp, d += 3) {
      const std::uint8_t r = s[0];
      const std::uint8_t g = gray ? s[0] : s[sample];
      const std::uint8_t b = gray ? s[0] : s[2 * sample];
      d[0] = b;
      d[1] = g;
      d[2] = r;
    }
  }
  const Error err = fisheye(std::make_unique<MemorySource>(file.data(), static_cast<std::size_t>(total)),
                            [this](Error& e) { return open_sink(output_, options_, e); },
                            pipeline());
  if (!err.ok()) return fail(err);
  return out_;
}

// PNG and JPEG rows are stored top first; the remap's rows count as a BMP stores them,
// bottom first, so the picture is walked from its last row with a negative stride.
Outcome& Converter::remap_and_write(Picture& picture, Format to) {
  Picture result;
  if (!allocate_picture(result, picture.width, picture.height, picture.channels, picture.depth)) {
    return fail_input("not enough memory for the picture");
  }
  const auto row = static_cast<std::ptrdiff_t>(picture.row_bytes());
  const auto last = static_cast<std::ptrdiff_t>(picture.height > 0 ? picture.height - 1 : 0) * row;
  const ConstRows from{picture.pixels.data() + last, -row};
  const Rows to_rows{result.pixels.data() + last, -row};
  for_row_parts(resources_.executor, picture.height, [&](std::int32_t first, std::int32_t count) {
    remap_pixels(from, to_rows, picture.width, picture.height, picture.bytes_per_pixel(), first,
                 count);
  });
  picture.pixels.reset();

  return encode_and_write(result, to);
}

// Encoded in memory first: the output is opened only once there is something to write,
// and nothing of it is final before commit(). The picture's pixels are given back before
// the encoded bytes are written.
Outcome& Converter::encode_and_write(Picture& picture, Format to) {
  Encoded encoded;
  const CodecError ce = to == Format::png ? png_encode(picture, encoded)
                                          : jpeg_encode(picture, options_.quality, encoded);
  if (!ce.ok()) return fail_output(ce.error);
  picture.pixels.reset();
  Error err;
  std::unique_ptr<ByteSink> sink = open_sink(output_, options_, err);
  if (!sink) return fail(err);
  // The size is known now: a file written in place reserves it before any byte changes.
  if (!sink->reserve(encoded.size(), err) || !sink->write(encoded.data(), encoded.size(), err) ||
      !sink->commit(err)) {
    return fail(err);
  }
  return out_;
}

struct SourceReader {
  ByteSource* source;
};

bool read_exact(void* context, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  ByteSource& source = *static_cast<SourceReader*>(context)->source;
  std::size_t got = 0;
  Error err;
  return source.read_at(offset, dst, n, got, err) && got == n;
}

}  // namespace

Outcome convert_file(const std::string& input, const std::string& output,
                     const ConvertOptions& options, const Resources& resources) {
  return Converter(input, output, options, resources).run();
}

std::uint64_t bmp_block_bytes(const std::string& input, const std::string& output) {
  Error err;
  std::unique_ptr<ByteSource> source = open_input_file(input, err);
  if (!source) return 0;
  std::uint8_t head[kHeaderBlockSize] = {};
  std::size_t got = 0;
  if (!source->read_at(0, head, sizeof head, got, err) || got != sizeof head) return 0;
  const Sniffed sniffed = sniff(head, got);
  if (sniffed.kind != Sniffed::bmp && sniffed.kind != Sniffed::unrecognised) return 0;
  if (format_for_name(output).value_or(Format::bmp) != Format::bmp) return 0;
  const BmpHeaderBlock header = decode_header(head);
  ImageGeometry g;
  if (!compute_geometry(header, g).ok()) return 0;
  // Only a block the file can fill: a header may claim any size.
  const auto block = static_cast<std::uint64_t>(g.pixel_block_size);
  std::uint64_t size = 0;
  if (!source->available(std::numeric_limits<std::uint64_t>::max(), size, err)) return 0;
  if (size < header.file.bfOffBits || size - header.file.bfOffBits < block) return 0;
  return block;
}

std::uint64_t estimate_memory(const std::string& input, const std::string& output) {
  Error err;
  std::unique_ptr<ByteSource> source = open_input_file(input, err);
  if (!source) return 1;
  std::uint64_t file_size = 0;
  if (!source->available(std::numeric_limits<std::uint64_t>::max(), file_size, err)) return 1;
  std::uint8_t head[kHeaderBlockSize] = {};
  std::size_t got = 0;
  if (!source->read_at(0, head, sizeof head, got, err)) return 1;
  const Sniffed sniffed = sniff(head, got);
  const Format from = sniffed.kind == Sniffed::png    ? Format::png
                      : sniffed.kind == Sniffed::jpeg ? Format::jpeg
                                                      : Format::bmp;
  const Format to = format_for_name(output).value_or(from);
  PictureInfo info;
  std::uint64_t estimate = file_size;
  if (from == Format::bmp && got == sizeof head) {
    BmpHeaderBlock header = decode_header(head);
    ImageGeometry g;
    if (compute_geometry(header, g).ok()) {
      const auto block = static_cast<std::uint64_t>(g.pixel_block_size);
      // The pixel block and the output row buffers (four chunks when threads help); as
      // a picture, its snapshot, the picture and the encoded bytes besides.
      const std::uint64_t chunk =
          std::clamp<std::uint64_t>(block / 64, std::uint64_t{256} << 10, std::uint64_t{4} << 20);
      estimate = to == Format::bmp ? block + 4 * chunk : 4 * block;
    }
  } else if (from != Format::bmp) {
    SourceReader reader{source.get()};
    const bool known = from == Format::png ? png_info(head, got, info)
                                           : jpeg_info(read_exact, &reader, info);
    if (known) {
      const std::uint64_t decoded = static_cast<std::uint64_t>(info.width) *
                                    static_cast<std::uint64_t>(info.height) *
                                    static_cast<std::uint64_t>(info.bytes_per_pixel);
      // The file's bytes and the decoded picture; then its remapped copy and the encoded
      // output, or for a BMP output the BMP in memory and the library's pixel block.
      const std::uint64_t as_bmp = static_cast<std::uint64_t>(info.width) *
                                   static_cast<std::uint64_t>(info.height) * 3;
      estimate = file_size + decoded + (to == Format::bmp ? 2 * as_bmp : 2 * decoded);
    }
  }
  return estimate == 0 ? 1 : estimate;
}

}  // namespace quindra::cli

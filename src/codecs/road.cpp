#include "codecs/road.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "bmp/bmp_io.hpp"
#include "codecs/bmp_picture.hpp"
#include "codecs/metadata.hpp"
#include "fisheye/fisheye.hpp"

namespace quindra::codecs {

namespace {

std::string what_this_build(std::string (*list)()) {
  const std::string formats = list();
  return formats == "BMP" ? "BMP only" : formats;
}

}  // namespace

bool holds_metadata(Format f) { return f != Format::bmp; }
bool holds_exif(Format f) { return f != Format::bmp; }

std::optional<std::string> unwritable_name(std::string_view path) {
  // Image formats known by name but read and written by no codec here.
  static constexpr const char* kImageExtensions[] = {
      "gif", "psd", "jp2", "j2k", "jpx", "jxl", "ico", "cur", "exr", "hdr", "tga", "ppm",
      "pgm", "pbm", "pnm", "pam", "qoi", "svg", "pdf", "dds", "pcx", "xcf", "eps", "ps",
      "jxr", "dng", "raw", "cr2", "nef", "arw", "bpg", "flif", "apng"};
  if (const auto f = format_for_path(path)) {
    if (format_writes(*f)) return {};
    return std::string("cannot write ") + format_name(*f) + ": this build writes " +
           what_this_build(formats_written);
  }
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* known : kImageExtensions) {
    if (ext == known) {
      return "cannot write '." + ext + "' files: this build writes " +
             what_this_build(formats_written);
    }
  }
  return {};
}

Probe probe_input(std::unique_ptr<ByteSource> source) {
  Probe p;
  p.source = std::move(source);
  ByteSource& s = *p.source;
  p.stream = dynamic_cast<StreamSource*>(&s) != nullptr;
  Error err;
  if (!p.stream && !s.available(std::numeric_limits<std::uint64_t>::max(), p.file_size, err)) {
    p.refusal = describe(err);
    return p;
  }
  std::uint8_t head[kHeaderBlockSize] = {};
  std::size_t got = 0;
  if (!s.read_at(0, head, sizeof head, got, err)) {
    p.refusal = describe(err);
    return p;
  }
  p.sniffed = sniff(head, got);
  if (p.sniffed.kind == Sniffed::other) {
    p.refusal = std::string(p.sniffed.name) + " images are not supported (this build reads " +
                formats_read() + ")";
    return p;
  }
  if (p.sniffed.kind == Sniffed::known && !format_reads(p.sniffed.format)) {
    p.refusal = std::string(p.sniffed.name) + " images are not supported by this build (it reads " +
                what_this_build(formats_read) + ")";
    return p;
  }
  p.format = p.sniffed.kind == Sniffed::known ? p.sniffed.format : Format::bmp;
  if (p.format != Format::bmp) {
    if (!p.stream) p.info_known = codec_for(p.format)->info(s, p.info).ok();
    return p;
  }
  if (got < sizeof head) return p;  // the read says what is short
  p.has_header = true;
  p.header = decode_header(head);
  p.geometry_ok = compute_geometry(p.header, p.geometry).ok();
  if (p.sniffed.kind == Sniffed::unrecognised) {
    // Read as a BMP, as the library reads any file, where its first bytes could be a BMP
    // header; other files are no image this build knows of.
    if (!p.geometry_ok) {
      std::string formats = formats_read();
      if (const auto last = formats.rfind(" and "); last != std::string::npos) {
        formats.replace(last, 5, " or ");
      }
      p.refusal = "not an image this build reads (its first bytes are those of no " + formats +
                  " file)";
      return p;
    }
    p.warnings.emplace_back(
        "no BMP signature ('BM') and no other known format; read as a BMP anyway");
  }
  // The library processes any BMP as 3-byte pixels; say so where that is not the picture.
  const unsigned bits = p.header.info.biBitCount;
  const std::uint32_t compression = p.header.info.biCompression;
  if (bits > 24) {
    p.warnings.push_back("a " + std::to_string(bits) +
                         "-bit BMP is processed as 3-byte pixels; the picture will come out "
                         "garbled");
  }
  const bool bitfields32 = compression == 3 && bits == 32;
  if (compression != 0 && !bitfields32 && bits >= 24) {
    p.warnings.push_back("compressed pixel data (biCompression " + std::to_string(compression) +
                         ") is processed as uncompressed rows; the picture will come out "
                         "garbled");
  }
  return p;
}

std::uint64_t bmp_block_bytes(const Probe& p, Format to) {
  if (p.format != Format::bmp || to != Format::bmp || !p.geometry_ok || p.stream) return 0;
  // Only a block the file can fill: a header may claim any size.
  const auto block = static_cast<std::uint64_t>(p.geometry.pixel_block_size);
  const std::uint64_t offset = p.header.file.bfOffBits;
  if (p.file_size < offset || p.file_size - offset < block) return 0;
  return block;
}

std::uint64_t memory_needed(const Probe& p, Format to) {
  std::uint64_t estimate = p.file_size;
  if (p.format == Format::bmp && p.geometry_ok) {
    const ImageGeometry& g = p.geometry;
    const auto block = static_cast<std::uint64_t>(g.pixel_block_size);
    if (to == Format::bmp) {
      // The pixel block, the row buffers (more of them when threads help) and the bytes
      // after the pixels that bfSize counts.
      const std::uint64_t rows =
          std::max(pipeline_row_buffer_bytes(g, 0), pipeline_row_buffer_bytes(g, 1));
      const std::uint64_t written = written_length(p.header, g);
      const std::uint64_t trailer =
          p.header.file.bfSize > written
              ? std::min<std::uint64_t>(p.header.file.bfSize - written, kMaxTrailer)
              : 0;
      estimate = block + rows + trailer;
    } else {
      // The pixel block (and its remapped copy for a 32-bit one), the picture and the
      // encoded bytes.
      const std::uint64_t picture =
          std::uint64_t{3} * static_cast<std::uint64_t>(g.width) * static_cast<std::uint64_t>(g.height);
      estimate = (p.header.info.biBitCount == 24 ? block : 2 * block) + 2 * picture;
    }
  } else if (p.format != Format::bmp && p.info_known) {
    const std::uint64_t decoded = static_cast<std::uint64_t>(p.info.width) *
                                  static_cast<std::uint64_t>(p.info.height) *
                                  static_cast<std::uint64_t>(p.info.channels * p.info.depth / 8) *
                                  std::max<std::uint64_t>(1, p.info.frames);
    // The decoded picture, its remapped copy and the encoded bytes (where the encoder
    // takes rows as they are made, the plan still counts them: it also sets how many
    // threads help); a JPEG decoder holds a progressive file's coefficients besides.
    estimate = 3 * decoded + (p.format == Format::jpeg ? 2 * decoded : 0);
  }
  return estimate == 0 ? 1 : estimate;
}

namespace {

// The output picture made a band of rows at a time as the encoder asks for them: the
// remap reads the whole source and writes only the band, so no second picture-sized
// block exists. With helper threads there are two bands: the helpers make the next one
// while the encoder takes the rows of this one, so that the remap costs the encoder no
// time. `from` is the source as the remap counts rows (bottom first); with `flipped`,
// output row t (top first) is remap row height - 1 - t, else remap row t.
// Output rows made at a time where the encoder takes them as they come.
constexpr std::size_t kBandBytes = std::size_t{256} << 10;

class BandFeed final : public RowFeed {
 public:
  // The remap sees pixels of `channels` samples of `depth` bits, shaped by `params`; the
  // encoder takes the rows top first, or bottom first with `bottom_first`.
  BandFeed(ConstRows from, const Picture& layout, bool flipped, const RemapParams& params,
           int channels, int depth, RowExecutor* executor, bool bottom_first)
      : from_(from), layout_(layout), flipped_(flipped), bottom_first_(bottom_first),
        params_(params), channels_(channels), depth_(depth),
        row_(static_cast<std::ptrdiff_t>(std::max<std::size_t>(layout.row_bytes(), 1))) {
    const unsigned helpers = executor != nullptr ? executor->helpers() : 0;
    const auto height = static_cast<std::size_t>(std::max(layout.height, 1));
    // Two bands take the memory of one.
    const std::size_t bytes = helpers > 0 ? kBandBytes / 2 : kBandBytes;
    band_rows_ = static_cast<std::int32_t>(
        std::clamp<std::size_t>(bytes / static_cast<std::size_t>(row_), 16, height));
    executor_ = executor;
    if (helpers > 0 && layout.height > band_rows_) {
      slots_ = 2;
      // The helpers share the band ahead; the encoder's thread takes parts only of the
      // band it waits for. A band is whole parts, so that each band's end is where a
      // part ends.
      const auto n = static_cast<std::int32_t>(std::min<unsigned>(helpers, 64));
      part_rows_ = std::max<std::int32_t>(1, (band_rows_ + n - 1) / n);
      band_rows_ = part_rows_ * n;
    } else {
      part_rows_ = band_rows_;  // one band, its rows still shared
    }
  }

  const std::uint8_t* row(std::int32_t y) override {
    if (!started_ && !start()) return nullptr;
    // Rows are counted in the order the encoder takes them; one before this band is gone.
    const std::int32_t k = bottom_first_ ? layout_.height - 1 - y : y;
    if (k < first_) return nullptr;
    if (k >= end_) {
      const std::int32_t band = k / band_rows_;
      first_ = band * band_rows_;
      end_ = std::min(layout_.height, first_ + band_rows_);
      if (!parts_) {
        make(first_, end_);
      } else {
        parts_->finish(end_);
        // The band after it goes where the one before it was, all taken by now.
        parts_->open(std::int64_t{band + slots_} * band_rows_);
      }
    }
    return slot_of(k / band_rows_) + static_cast<std::ptrdiff_t>(k - first_) * row_;
  }

 private:
  bool start() {
    const std::size_t bytes =
        static_cast<std::size_t>(slots_) * static_cast<std::size_t>(band_rows_) *
        static_cast<std::size_t>(row_);
    ring_ = PixelBlock::allocate(bytes);
    if (!ring_.valid()) return false;
    started_ = true;
    if (slots_ == 1) return true;
    try {
      parts_.emplace(layout_.height, part_rows_,
                     [this](std::int64_t a, std::int64_t b) { make_parts(a, b); }, executor_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    parts_->open(std::int64_t{slots_} * band_rows_);
    return true;
  }

  std::uint8_t* slot_of(std::int32_t band) {
    return ring_.data() + static_cast<std::ptrdiff_t>(band % slots_) * band_rows_ * row_;
  }

  // Rows [a, b) in the encoder's order, band by band, into their slots.
  void make_parts(std::int64_t a, std::int64_t b) {
    while (a < b) {
      const auto band = static_cast<std::int32_t>(a / band_rows_);
      const std::int64_t stop = std::min<std::int64_t>(b, std::int64_t{band + 1} * band_rows_);
      remap_ordered(band * band_rows_, static_cast<std::int32_t>(a), static_cast<std::int32_t>(stop));
      a = stop;
    }
  }

  // One band made at once, its rows shared with the helpers.
  void make(std::int32_t first, std::int32_t end) {
    parallel_for(executor_, end - first, static_cast<std::int64_t>(row_),
                 [&](std::int64_t a, std::int64_t b) {
                   remap_ordered(first, static_cast<std::int32_t>(first + a),
                                 static_cast<std::int32_t>(first + b));
                 });
  }

  // Rows [k0, k1) in the encoder's order, of the band that starts at `band_first`.
  void remap_ordered(std::int32_t band_first, std::int32_t k0, std::int32_t k1) {
    std::uint8_t* const at_k0 = slot_of(band_first / band_rows_) +
                                static_cast<std::ptrdiff_t>(k0 - band_first) * row_;
    if (!bottom_first_) {
      remap_top_rows(at_k0, row_, k0, k1);
    } else {
      // Top rows h - k1 .. h - k0 - 1, the last of them (k0) at `at_k0`, going up.
      const std::int32_t h = layout_.height;
      remap_top_rows(at_k0 + static_cast<std::ptrdiff_t>(k1 - k0 - 1) * row_, -row_, h - k1, h - k0);
    }
  }

  // Top rows [t0, t1), row t at `at` + (t - t0) * step.
  void remap_top_rows(std::uint8_t* at, std::ptrdiff_t step, std::int32_t t0, std::int32_t t1) {
    const std::int32_t h = layout_.height;
    const std::int32_t n = t1 - t0;
    if (flipped_) {
      // Top rows t0 .. t1 - 1 are remap rows h - t1 .. h - t0 - 1, the first of them at
      // top row t1 - 1.
      remap_pixels_at(from_, Rows{at + static_cast<std::ptrdiff_t>(n - 1) * step, -step},
                      layout_.width, h, channels_, h - t1, n, params_, depth_);
    } else {
      remap_pixels_at(from_, Rows{at, step}, layout_.width, h, channels_, t0, n, params_, depth_);
    }
  }

  ConstRows from_;
  const Picture& layout_;
  bool flipped_;
  bool bottom_first_;
  RemapParams params_;
  int channels_;
  int depth_;
  std::ptrdiff_t row_;
  RowExecutor* executor_ = nullptr;
  std::int32_t band_rows_ = 16;
  std::int32_t part_rows_ = 16;
  int slots_ = 1;
  PixelBlock ring_;
  bool started_ = false;
  std::optional<RowParts> parts_;  // two bands: the helpers' share of the one ahead
  std::int32_t first_ = 0;  // the band held, in the encoder's order
  std::int32_t end_ = 0;
};

// A sink that must know its final length first gets the encoded bytes once they are
// all made (the old file's bytes change only then); any other is written as they come.
class HoldingSink final : public ByteSink {
 public:
  explicit HoldingSink(std::unique_ptr<ByteSink> to) : to_(std::move(to)) {}
  bool write(const std::uint8_t* data, std::size_t n, Error& err) override {
    return held_.write(data, n, err);
  }
  bool skip(std::uint64_t n, Error& err) override { return held_.skip(n, err); }
  bool commit(Error& err) override {
    if (!held_.commit(err)) return false;
    const std::vector<std::uint8_t>& bytes = held_.bytes();
    return to_->reserve(bytes.size(), err) && to_->write(bytes.data(), bytes.size(), err) &&
           to_->commit(err);
  }

 private:
  std::unique_ptr<ByteSink> to_;
  MemorySink held_;
};

class Road {
 public:
  Road(Probe& probe, const SinkOpener& open_sink, const RoadOptions& options)
      : probe_(probe), open_sink_(open_sink), options_(options) {}

  RoadResult run();

 private:
  RoadResult& fail_input(const std::string& reason, Status status = Status::read_failed) {
    out_.ok = false;
    out_.input_at_fault = true;
    out_.status = status;
    out_.reason = reason;
    return out_;
  }
  RoadResult& fail_output(const std::string& reason, Status status = Status::cannot_write) {
    out_.ok = false;
    out_.input_at_fault = false;
    out_.status = status;
    out_.reason = reason;
    return out_;
  }
  RoadResult& fail(const Error& err) {
    return is_input_failure(err.status) ? fail_input(describe(err), err.status)
                                        : fail_output(describe(err), err.status);
  }

  RoadResult& bmp_to_picture();
  RoadResult& decoded_input();
  void remap(ConstRows from, Rows to, std::int32_t width, std::int32_t height, int channels,
             int depth, bool bgr);
  void remap_picture(const Picture& like, std::uint8_t* pixels, std::uint8_t* to);
  RoadResult& encode_and_write(Picture& picture);
  bool can_stream() const { return codec_for(options_.to)->encode_streamed != nullptr; }
  // 16-bit samples that are interpolated are turned to the machine's order first.
  bool needs_host_order(const Picture& p) const {
    return p.depth == 16 && options_.shape.filter != RemapFilter::nearest &&
           std::endian::native != std::endian::big;
  }
  RowSpan rows_remapped(const Picture& header) const;
  RemapParams remap_params(const Picture& layout) const {
    return options_.shape.is_default()
               ? RemapParams{}
               : options_.shape.params(layout.height, layout.channels, layout.depth, false);
  }
  RoadResult& remap_encode_and_write(Picture& layout, ConstRows from, bool flipped);

  Probe& probe_;
  const SinkOpener& open_sink_;
  const RoadOptions& options_;
  RoadResult out_;
};

RoadResult Road::run() {
  if (!probe_.refusal.empty()) return fail_input(probe_.refusal);
  if (!format_writes(options_.to)) {
    return fail_output(std::string("cannot write ") + format_name(options_.to) +
                       ": this build writes " + what_this_build(formats_written));
  }
  out_.warnings = probe_.warnings;
  if (probe_.format != Format::bmp) return decoded_input();
  if (options_.to != Format::bmp || !options_.shape.is_default()) return bmp_to_picture();
  // BMP to BMP with the fixed mapping: the library's own pipeline, byte for byte.
  const Error err = fisheye(std::move(probe_.source), open_sink_, options_.pipeline);
  if (!err.ok()) return fail(err);
  return out_;
}

// Every remap of the road: rows shared with the helper threads. The fixed mapping takes
// the same source pixels for any pixel size; a shaped one needs the samples' layout
// (for the alpha, the fill colour and the weights of interpolation).
void Road::remap(ConstRows from, Rows to, std::int32_t width, std::int32_t height, int channels,
                 int depth, bool bgr) {
  const RemapShape& shape = options_.shape;
  const int bytes_per_pixel = channels * depth / 8;
  const std::int64_t row_cost = std::int64_t{width} * bytes_per_pixel;
  if (shape.is_default()) {
    parallel_for(options_.pipeline.executor, height, row_cost,
                 [&](std::int64_t first, std::int64_t end) {
                   remap_pixels(from, to, width, height, bytes_per_pixel,
                                static_cast<std::int32_t>(first),
                                static_cast<std::int32_t>(end - first));
                 });
    return;
  }
  const RemapParams params = shape.params(height, channels, depth, bgr);
  parallel_for(options_.pipeline.executor, height, row_cost,
               [&](std::int64_t first, std::int64_t end) {
                 remap_pixels(from, to, width, height, channels,
                              static_cast<std::int32_t>(first),
                              static_cast<std::int32_t>(end - first), params, depth);
               });
}

// A BMP written in another format, or with a shaped effect: distorted as the library does
// it (its stored rows, 3-byte pixels), then taken as the picture that BMP shows. A shaped
// effect walks a top-down BMP's rows from the last, so that its centre and every other
// coordinate count from the bottom of the picture as displayed, as for any other input.
RoadResult& Road::bmp_to_picture() {
  BmpImage image;
  Error err = read_bmp(*probe_.source, image);
  probe_.source.reset();
  if (!err.ok()) return fail(err);
  const unsigned bits = image.header.info.biBitCount;
  if (bits != 24 && bits != 32) {
    if (options_.to == Format::bmp) {
      return fail_input("a " + std::to_string(bits) +
                        "-bit BMP takes only the default effect (the options that shape it "
                        "need 24 or 32 bits a pixel)");
    }
    return fail_input("a " + std::to_string(bits) + "-bit BMP can be written only as BMP");
  }
  const ImageGeometry& g = image.geometry;
  const auto stride = static_cast<std::ptrdiff_t>(g.RowStride);
  Picture picture;
  if (!allocate_picture(picture, g.width, g.height, 3, 8)) {
    return fail(make_error(Status::out_of_memory, std::int64_t{3} * g.width * g.height));
  }
  std::uint8_t* block = image.pixels.data();
  if (bits == 24) {
    // Red and blue trade places in the block, which is then remapped straight into the
    // picture's rows, walked in the stored order.
    for (std::int32_t y = 0; y < g.height; ++y) {
      std::uint8_t* px = block + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      for (std::int32_t x = 0; x < g.width; ++x, px += 3) std::swap(px[0], px[2]);
    }
    const auto row = static_cast<std::ptrdiff_t>(picture.row_bytes());
    const bool top_down = image.header.info.biHeight < 0;
    if (can_stream()) {
      // Only its layout is needed: the rows are made as they are encoded.
      picture.pixels.reset();
      if (!top_down) return remap_encode_and_write(picture, ConstRows{block, stride}, true);
      if (options_.shape.is_default()) {
        return remap_encode_and_write(picture, ConstRows{block, stride}, false);
      }
      return remap_encode_and_write(
          picture, ConstRows{block + static_cast<std::ptrdiff_t>(g.height - 1) * stride, -stride},
          true);
    }
    std::uint8_t* last = picture.pixels.data() + static_cast<std::ptrdiff_t>(g.height - 1) * row;
    if (!top_down) {
      remap(ConstRows{block, stride}, Rows{last, -row}, g.width, g.height, 3, 8, false);
    } else if (options_.shape.is_default()) {
      remap(ConstRows{block, stride}, Rows{picture.pixels.data(), row}, g.width, g.height, 3, 8,
            false);
    } else {
      const ConstRows bottom_up{block + static_cast<std::ptrdiff_t>(g.height - 1) * stride, -stride};
      remap(bottom_up, Rows{last, -row}, g.width, g.height, 3, 8, false);
    }
  } else {
    // 32-bit rows remapped as the library does, as 3-byte pixels (garbled), then read
    // as 4-byte ones.
    PixelBlock remapped = PixelBlock::allocate(image.pixels.size());
    if (!remapped.valid()) {
      return fail(make_error(Status::out_of_memory, static_cast<std::int64_t>(image.pixels.size())));
    }
    std::memcpy(remapped.data(), block, image.pixels.size());
    if (image.header.info.biHeight < 0 && !options_.shape.is_default()) {
      const auto back = static_cast<std::ptrdiff_t>(g.height - 1) * stride;
      remap(ConstRows{block + back, -stride}, Rows{remapped.data() + back, -stride}, g.width,
            g.height, 3, 8, true);
    } else {
      remap(ConstRows{block, stride}, Rows{remapped.data(), stride}, g.width, g.height, 3, 8, true);
    }
    picture_rows_of_bmp(image, remapped.data(), picture);
  }
  image.pixels.reset();
  return encode_and_write(picture);
}

// The picture with only what JPEG can hold: 8-bit samples (the high byte of a 16-bit
// one), no alpha. Gray stays gray. False when there was nothing to do.
bool reduce_for_jpeg(const Picture& from, Picture& to) {
  const bool drop_alpha = from.has_alpha();
  const bool narrow = from.depth == 16;
  if (!drop_alpha && !narrow) return false;
  const int channels = drop_alpha ? from.channels - 1 : from.channels;
  if (!allocate_picture(to, from.width, from.height, channels, 8)) return true;
  const std::size_t in_bytes = static_cast<std::size_t>(from.depth / 8);
  const std::size_t pixels =
      static_cast<std::size_t>(from.width) * static_cast<std::size_t>(from.height);
  const std::uint8_t* s = from.pixels.data();
  std::uint8_t* d = to.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < channels; ++c) *d++ = s[static_cast<std::size_t>(c) * in_bytes];
    s += static_cast<std::size_t>(from.channels) * in_bytes;
  }
  return true;
}

// Each 16-bit sample's two bytes trade places.
void swap_sample_bytes(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

// Turns every frame upright, the later ones first: the first frame's turn changes the
// picture's size, which the others are read with.
bool orient_frames(Picture& picture, int orientation) {
  for (Picture::Frame& frame : picture.more_frames) {
    Picture one;
    one.width = picture.width;
    one.height = picture.height;
    one.channels = picture.channels;
    one.depth = picture.depth;
    one.pixels = std::move(frame.pixels);
    const bool turned = orient_upright(one, orientation);
    frame.pixels = std::move(one.pixels);
    if (!turned) return false;
  }
  return orient_upright(picture, orientation);
}

RoadResult& Road::decoded_input() {
  Picture picture;
  DecodeLimits limits = options_.limits;
  limits.rows_wanted = [this](const Picture& header) { return rows_remapped(header); };
  const CodecError ce = codec_for(probe_.format)->decode(*probe_.source, picture, limits);
  probe_.source.reset();
  if (!ce.ok()) return fail_input(ce.error);
  const Format to = options_.to;
  Metadata& md = picture.metadata;
  if (!options_.encode.metadata) md = Metadata{};

  // A still format takes the first frame of an animation, and says what is left out.
  if (!picture.more_frames.empty() && !format_animates(to)) {
    out_.warnings.push_back("only the first of the animation's " +
                            std::to_string(picture.more_frames.size() + 1) +
                            " frames is written: " + format_name(to) + " holds one picture");
    picture.more_frames.clear();
  }

  // The picture must display as the original did: an output that cannot record the
  // orientation gets the pixels turned upright, as --auto-orient does.
  const int orientation = exif_orientation(md.exif);
  const bool turn = orientation != 1 && (options_.auto_orient || !holds_exif(to));
  if (turn && !orient_frames(picture, orientation)) {
    return fail(make_error(Status::out_of_memory,
                           static_cast<std::int64_t>(picture.row_bytes()) * picture.height));
  }
  if (!md.exif.empty() && holds_exif(to) &&
      !refresh_exif(md.exif, turn, picture.width, picture.height)) {
    md.exif.clear();
    out_.warnings.emplace_back("the EXIF block cannot be read; it is left out");
  }
  if (!holds_metadata(to) && (!md.exif.empty() || !md.icc.empty() || !md.xmp.empty())) {
    out_.warnings.push_back(std::string("the metadata (EXIF, colour profile, XMP) is dropped: ") +
                            format_name(to) + " holds none");
  }

  if (picture.has_alpha() && (to == Format::bmp || to == Format::jpeg)) {
    out_.warnings.push_back(std::string("the transparency is dropped: ") + format_name(to) +
                            " has no alpha channel");
  }
  Picture reduced;
  if (to == Format::jpeg && reduce_for_jpeg(picture, reduced)) {
    if (!reduced.pixels.valid()) return fail_input("not enough memory for the picture");
    reduced.metadata = std::move(picture.metadata);
    picture = std::move(reduced);
  }

  // A still picture whose samples the remap takes as they are is made as it is encoded
  // (16-bit samples that are interpolated are turned to the machine's order first).
  if (can_stream() && picture.more_frames.empty() && !needs_host_order(picture)) {
    // Rows are held top first; the remap counts rows as a BMP stores them, bottom first,
    // so the picture is walked from its last row with a negative stride.
    const auto row_bytes = static_cast<std::ptrdiff_t>(picture.row_bytes());
    const std::ptrdiff_t bottom =
        static_cast<std::ptrdiff_t>(picture.height > 0 ? picture.height - 1 : 0) * row_bytes;
    return remap_encode_and_write(picture, ConstRows{picture.pixels.data() + bottom, -row_bytes},
                                  true);
  }
  // Every frame through the same coordinates, each source frame given back once its
  // remapped copy is made.
  Picture result;
  if (!allocate_picture(result, picture.width, picture.height, picture.channels, picture.depth)) {
    return fail_input("not enough memory for the picture");
  }
  remap_picture(picture, picture.pixels.data(), result.pixels.data());
  picture.pixels.reset();
  for (Picture::Frame& frame : picture.more_frames) {
    Picture::Frame remapped;
    remapped.pixels = allocate_frame(picture);
    if (!remapped.pixels.valid()) return fail_input("not enough memory for the animation's frames");
    remapped.duration_ms = frame.duration_ms;
    remap_picture(picture, frame.pixels.data(), remapped.pixels.data());
    frame.pixels.reset();
    result.more_frames.push_back(std::move(remapped));
  }
  result.first_duration_ms = picture.first_duration_ms;
  result.loop_count = picture.loop_count;
  result.lossy = picture.lossy;
  result.tiff_compression = picture.tiff_compression;
  result.metadata = std::move(picture.metadata);
  return encode_and_write(result);
}

// Rows are held top first; the remap counts rows as a BMP stores them, bottom first,
// so a frame is walked from its last row with a negative stride.
void Road::remap_picture(const Picture& like, std::uint8_t* pixels, std::uint8_t* to) {
  const auto row = static_cast<std::ptrdiff_t>(like.row_bytes());
  const auto last = static_cast<std::ptrdiff_t>(like.height > 0 ? like.height - 1 : 0) * row;
  const std::size_t n = like.row_bytes() * static_cast<std::size_t>(like.height);
  // Interpolation does arithmetic on 16-bit samples, which the remap takes in the
  // machine's byte order; every other remap only moves or fills whole pixels (a fill
  // colour's 16-bit samples are 257 times a byte: the same either way round). The source
  // is not used again, so it is turned in place.
  const bool host_order = like.depth == 16 && options_.shape.filter != RemapFilter::nearest &&
                          std::endian::native != std::endian::big;
  if (host_order) swap_sample_bytes(pixels, n);
  remap(ConstRows{pixels + last, -row}, Rows{to + last, -row}, like.width, like.height,
        like.channels, like.depth, false);
  if (host_order) swap_sample_bytes(to, n);
}

// Encoded in memory first: the output is opened only once there is something to write,
// its whole size is reserved before the first byte, and nothing of it is final before
// commit(). The picture's pixels are given back before the encoded bytes are written.
RoadResult& Road::encode_and_write(Picture& picture) {
  EncodeOptions encode = options_.encode;
  if (options_.lossless_from_source && !picture.lossy) encode.lossless = true;
  Encoded encoded;
  const CodecError ce = codec_for(options_.to)->encode(picture, encode, encoded);
  if (!ce.ok()) return fail_output(ce.error);
  picture.pixels.reset();
  Error err;
  std::unique_ptr<ByteSink> sink = open_sink_(err);
  if (!sink) return fail(err);
  if (!sink->reserve(encoded.size(), err) || !sink->write(encoded.data(), encoded.size(), err) ||
      !sink->commit(err)) {
    return fail(err);
  }
  return out_;
}

// The rows of a decoded still picture (top first) that its remap will read: what the
// remap samples when the picture goes to it as decoded, streamed, else all. (A picture
// turned upright, narrowed for JPEG or turned to the machine's order is read whole.)
RowSpan Road::rows_remapped(const Picture& header) const {
  const RowSpan all{0, header.height};
  const Format to = options_.to;
  const bool may_turn = options_.auto_orient || !holds_exif(to);
  const bool narrowed = to == Format::jpeg && (header.has_alpha() || header.depth == 16);
  if (may_turn || narrowed || !can_stream() || needs_host_order(header)) return all;
  // The remap counts rows bottom first.
  return remap_source_rows(header.width, header.height, remap_params(header)).flipped(header.height);
}

// The output made as it is encoded, the encoded bytes written as they come: the output
// is opened once the encoder has checked the picture, and only committed when whole.
// `layout` has the output's size, layout and metadata; `from` stays valid throughout.
RoadResult& Road::remap_encode_and_write(Picture& layout, ConstRows from, bool flipped) {
  // As Road::remap shapes every remap: the default moves whole pixels, any other shape
  // sees the samples.
  const bool plain = options_.shape.is_default();
  const RemapParams params = remap_params(layout);
  const Codec* codec = codec_for(options_.to);
  BandFeed feed(from, layout, flipped, params, plain ? layout.bytes_per_pixel() : layout.channels,
                plain ? 8 : layout.depth, options_.pipeline.executor, codec->rows_bottom_first);
  std::unique_ptr<ByteSink> sink;
  Error err;
  const CodecError ce = codec->encode_streamed(
      layout, feed, options_.encode,
      [&](Error& e) -> std::unique_ptr<ByteSink> {
        std::unique_ptr<ByteSink> to = open_sink_(e);
        if (to && to->needs_final_size()) return std::make_unique<HoldingSink>(std::move(to));
        return to;
      },
      sink, err);
  if (!err.ok()) return fail(err);
  if (!ce.ok()) return fail_output(ce.error);
  if (!sink->commit(err)) return fail(err);
  return out_;
}

}  // namespace

RoadResult run_road(Probe& probe, const SinkOpener& open_sink, const RoadOptions& options) {
  return Road(probe, open_sink, options).run();
}

}  // namespace quindra::codecs

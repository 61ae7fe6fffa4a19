// The codec room: every image format the tool and the Python module read and write, each
// through the library made for it, with the metadata a photo carries. The exported
// library and the DLLs link none of this; they stay BMP-only.
//
// Each format lives in a file of its own (png.cpp, jpeg.cpp, bmp_codec.cpp, webp.cpp, ...)
// that defines one `Codec` table; codecs.cpp lists the tables this build has. A format
// whose library was not found at configure time has no table and is refused by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmp/pixel_block.hpp"
#include "common/status.hpp"
#include "fisheye/fisheye.hpp"
#include "io/byte_io.hpp"

namespace quindra::codecs {

enum class Format { bmp, png, jpeg, webp, tiff, heif, avif };

const char* format_name(Format f);       // "BMP", "PNG", "JPEG", "WebP", "TIFF", "HEIF", "AVIF"
const char* format_extension(Format f);  // ".bmp", ".png", ".jpg", ".webp", ".tif", ".heic", ".avif"

// Whether this build reads, and writes, `f` (BMP always).
bool format_reads(Format f);
bool format_writes(Format f);
// For messages, --help and --version: "BMP, PNG and JPEG".
std::string formats_read();
std::string formats_written();

// The output format a file name's extension asks for (any case; .jpg/.jpeg, .tif/.tiff,
// .heic/.heif); nothing for an extension no format of any build has.
std::optional<Format> format_for_path(std::string_view path);
// The format --format names ("bmp", "png", "jpeg" or "jpg", "webp", "tiff" or "tif", ...).
std::optional<Format> format_for_name(std::string_view name);

// What a file's first bytes say it is: one of the formats, or another format named so
// that the refusal can say what the file is, or nothing known.
struct Sniffed {
  enum Kind { known, other, unrecognised } kind = unrecognised;
  Format format = Format::bmp;  // for `known`
  const char* name = "";        // for `known` and `other`: the format's usual name
};
inline constexpr std::size_t kSniffBytes = 32;
Sniffed sniff(const std::uint8_t* data, std::size_t size);

// What a photo carries besides its pixels. Each codec fills what its format holds and
// writes what its format can hold; the tool decides what is kept (--strip drops it all).
struct Metadata {
  // The EXIF block from its TIFF header on ("II*\0" or "MM\0*"), without JPEG's
  // "Exif\0\0" prefix.
  std::vector<std::uint8_t> exif;
  std::vector<std::uint8_t> icc;  // the ICC colour profile, whole
  std::vector<std::uint8_t> xmp;  // the XMP packet (UTF-8 XML)
  // Text: PNG tEXt/zTXt/iTXt by keyword, a JPEG comment as "Comment".
  struct Text {
    std::string key;
    std::string value;  // UTF-8
  };
  std::vector<Text> text;
  // PNG's colour and size chunks, kept where the output is PNG too.
  std::optional<std::uint8_t> srgb_intent;  // sRGB
  std::optional<std::uint32_t> gamma;       // gAMA, times 100000
  std::optional<std::vector<std::uint32_t>> chromaticities;  // cHRM: 8 values, times 100000
  struct Density {
    std::uint32_t x = 0, y = 0;
    std::uint8_t unit = 0;  // 0: aspect only, 1: per metre (PNG); JPEG's dpi converted
  };
  std::optional<Density> density;

  [[nodiscard]] bool empty() const {
    return exif.empty() && icc.empty() && xmp.empty() && text.empty() && !srgb_intent &&
           !gamma && !chromaticities && !density;
  }
};

// A decoded picture: rows top first, packed, samples in the order the formats use (gray;
// gray, alpha; red, green, blue; red, green, blue, alpha). 16-bit samples are held
// big-endian, as PNG stores them.
struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int channels = 0;  // 1 to 4
  int depth = 8;     // bits per sample: 8 or 16
  PixelBlock pixels;
  Metadata metadata;
  // The source was compressed with loss (JPEG, lossy WebP, HEIF and AVIF, a TIFF of JPEG
  // strips): an output that may be lossy need not keep every sample of it.
  bool lossy = false;
  // A TIFF source's compression scheme, which a TIFF output keeps where its writer has
  // it; 0 (any other source) leaves the writer's default.
  std::uint16_t tiff_compression = 0;

  // An animation's frames after the first (same size and layout as `pixels`), with
  // every frame's duration; empty for a still picture.
  struct Frame {
    PixelBlock pixels;
    std::int32_t duration_ms = 0;
  };
  std::vector<Frame> more_frames;
  std::int32_t first_duration_ms = 0;
  std::int32_t loop_count = 0;  // 0: for ever

  [[nodiscard]] int bytes_per_pixel() const { return channels * depth / 8; }
  [[nodiscard]] std::size_t row_bytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes_per_pixel());
  }
  [[nodiscard]] bool has_alpha() const { return channels == 2 || channels == 4; }
};

// Allocates the pixels of a width x height picture; false (and nothing allocated) when
// its size does not fit in memory's address range or the allocation fails.
bool allocate_picture(Picture& p, std::int32_t width, std::int32_t height, int channels,
                      int depth);
PixelBlock allocate_frame(const Picture& like);

// A codec's result: an empty `error` on success. `unsupported` marks a valid file of a
// kind this build does not handle (a 12-bit JPEG), as opposed to a damaged one.
struct CodecError {
  std::string error;
  bool unsupported = false;
  bool read_failed = false;  // the source itself failed (an I/O error), not its bytes
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// Encoded bytes owned by the codec that made them (freed with `release`).
class Encoded {
 public:
  Encoded() = default;
  Encoded(std::uint8_t* data, std::size_t size, void (*release)(void*))
      : data_(data), size_(size), release_(release) {}
  Encoded(Encoded&& o) noexcept : data_(o.data_), size_(o.size_), release_(o.release_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Encoded& operator=(Encoded&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = o.data_;
      size_ = o.size_;
      release_ = o.release_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;
  ~Encoded() { reset(); }
  void reset() {
    if (data_ != nullptr && release_ != nullptr) release_(data_);
    data_ = nullptr;
    size_ = 0;
  }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void (*release_)(void*) = nullptr;
};

// What a header says, for the memory plan: no pixel is decoded.
struct PictureInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int channels = 0;
  int depth = 8;
  std::uint32_t frames = 1;
};

struct DecodeLimits {
  // A picture of more pixel bytes (all frames) is refused before its pixels are allocated.
  std::uint64_t max_bytes = ~std::uint64_t{0};
  // Off only for fuzzing, so that mutated files reach past the checksums.
  bool verify_checksums = true;
  // A progressive JPEG of more scans is refused (careful decoders bound the work).
  int max_jpeg_scans = 100;
  // The rows (top first) its reader will use of a still picture, asked once the size and
  // layout are known (`header` has them, and no pixels). A decoder may then leave every
  // other row unset and its memory untouched; JPEG skips their decoding too. Null: all.
  std::function<RowSpan(const Picture& header)> rows_wanted;
};

// The rows a decoder must store: limits.rows_wanted's answer, or all of them when there
// is none or it is not a span of the picture.
RowSpan rows_to_decode(const DecodeLimits& limits, const Picture& header);

struct EncodeOptions {
  int quality = 90;       // lossy formats, 1 to 100
  bool lossless = false;  // WebP: every sample kept (quality is then not used)
  bool metadata = true;   // false: write none (--strip)
};

// A picture given to an encoder row by row, as it asks: rows top first (bottom first for
// a codec whose `rows_bottom_first` says so), each row computed when it is first asked
// for (and valid until the next call). `picture` holds
// the size, layout and metadata; its pixels may be empty.
class RowFeed {
 public:
  virtual ~RowFeed() = default;
  // Row y (top first), or null when it cannot be made (out of memory).
  virtual const std::uint8_t* row(std::int32_t y) = 0;
};

// Where a streaming encoder puts its bytes: opened once the encoder has checked what it
// can before the first byte; `err` says why not when it returns null.
using EncodedSinkOpener = std::function<std::unique_ptr<ByteSink>(Error& err)>;

// Whether `f` holds an animation's frames (WebP only); the others take one picture.
bool format_animates(Format f);

// The most pixel bytes a decoded picture may have: the machine's physical memory (and
// the address space, on a 32-bit system). A header that asks for more is a
// decompression bomb, refused before anything is allocated.
std::uint64_t picture_bytes_bound();

// One format's entry points. Decoders read the source from offset 0 as a stream, and
// stop at the end of the image: trailing bytes are never read.
struct Codec {
  Format format;
  CodecError (*info)(ByteSource& source, PictureInfo& info);
  CodecError (*decode)(ByteSource& source, Picture& out, const DecodeLimits& limits);
  // Null where this build cannot write the format.
  CodecError (*encode)(const Picture& picture, const EncodeOptions& options, Encoded& out);
  // The same with the rows made as they are encoded and the bytes written as they come
  // (committed by the caller): neither the output picture nor the encoded file is held
  // whole. Null where the codec has no such encoder. On a failure of the sink, `sink_err`
  // holds its error and the result says so too.
  CodecError (*encode_streamed)(const Picture& picture, RowFeed& rows,
                                const EncodeOptions& options, const EncodedSinkOpener& open,
                                std::unique_ptr<ByteSink>& sink, Error& sink_err) = nullptr;
  // Whether encode_streamed asks for the rows bottom first (BMP stores them that way).
  bool rows_bottom_first = false;
};

// The table of `f` in this build, or null.
const Codec* codec_for(Format f);

// How a decoder reads its source: in order from offset 0, each byte once, telling the
// source after each read that what lies behind will not be asked for again (a pipe then
// keeps nothing of it). A read that fails or ends early is remembered for the message.
class SourceReader {
 public:
  // `release`: false to keep what is read for a later reader (a header peek).
  explicit SourceReader(ByteSource& source, bool release = true)
      : source_(source), release_(release) {}
  // Up to n bytes; `got` is short only at the end of the data. False on an I/O error.
  bool read_some(std::uint8_t* dst, std::size_t n, std::size_t& got);
  // Exactly n bytes; false at the end of the data or on an error.
  bool read(std::uint8_t* dst, std::size_t n);
  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool ended() const { return ended_; }
  // The error for a read that stopped the decoder: the I/O error, or a file cut short.
  [[nodiscard]] CodecError failure(const char* format) const;

 private:
  ByteSource& source_;
  bool release_;
  std::uint64_t position_ = 0;
  Error error_;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace quindra::codecs

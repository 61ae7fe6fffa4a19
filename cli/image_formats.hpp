// Image formats as the tool meets them: recognised by their first bytes, chosen for
// output by the file name's extension, and the decoded picture the codecs exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bmp/pixel_block.hpp"

namespace quindra::cli {

enum class Format { bmp, png, jpeg };

const char* format_name(Format f);  // "BMP", "PNG", "JPEG"

// Whether this build has the codec for `f` (BMP always).
bool format_built_in(Format f);

// The formats this build reads, for --help and --version: "BMP, PNG and JPEG" or "BMP".
std::string built_in_formats();

// What a file's first bytes say it is.
struct Sniffed {
  enum Kind { bmp, png, jpeg, other, unrecognised } kind = unrecognised;
  const char* name = "";  // for `other`: the format's usual name, e.g. "GIF"
};
inline constexpr std::size_t kSniffBytes = 16;
Sniffed sniff(const std::uint8_t* data, std::size_t size);

// .bmp, .png, .jpg and .jpeg, in any case; anything else has no format of its own.
std::optional<Format> format_for_name(const std::string& path);

// A decoded picture: rows top first, packed, samples in the order the formats use
// (gray; gray, alpha; red, green, blue; red, green, blue, alpha). 16-bit samples are
// held big-endian, as PNG stores them.
struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int channels = 0;  // 1 to 4
  int depth = 8;     // bits per sample: 8 or 16
  PixelBlock pixels;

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

// A codec's result: an empty `error` on success.
struct CodecError {
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// Encoded bytes owned by the codec that made them.
class Encoded {
 public:
  Encoded() = default;
  Encoded(std::uint8_t* data, std::size_t size, void (*release)(void*))
      : data_(data), size_(size), release_(release) {}
  Encoded(Encoded&& o) noexcept : data_(o.data_), size_(o.size_), release_(o.release_) {
    o.data_ = nullptr;
  }
  Encoded& operator=(Encoded&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = o.data_;
      size_ = o.size_;
      release_ = o.release_;
      o.data_ = nullptr;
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

// What a header says, for the batch's memory estimate: no pixel is decoded.
struct PictureInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int bytes_per_pixel = 0;
};

// The codecs (png.cpp, jpeg.cpp; stubs in builds without them).
bool png_info(const std::uint8_t* data, std::size_t size, PictureInfo& info);
struct DecodeLimits {
  // A picture of more pixel bytes is refused before its pixels are allocated.
  std::uint64_t max_bytes = ~std::uint64_t{0};
  // Off only for fuzzing, so that mutated files reach past the checksums.
  bool verify_checksums = true;
};
CodecError png_decode(const std::uint8_t* data, std::size_t size, Picture& out,
                      const DecodeLimits& limits = {});
CodecError png_encode(const Picture& picture, Encoded& out);

// A JPEG's header may lie behind large metadata segments: `read` fetches bytes at an
// offset, and the scan follows the segment lengths instead of reading the file.
using ReadAt = bool (*)(void* context, std::uint64_t offset, std::uint8_t* dst, std::size_t n);
bool jpeg_info(ReadAt read, void* context, PictureInfo& info);
CodecError jpeg_decode(const std::uint8_t* data, std::size_t size, Picture& out,
                       const DecodeLimits& limits = {});
// 8-bit gray or RGB only.
CodecError jpeg_encode(const Picture& picture, int quality, Encoded& out);

}  // namespace quindra::cli

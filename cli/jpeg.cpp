// JPEG through TurboJPEG with the library's accurate defaults (no fast DCT, no fast
// upsampling), so that the pixels are the ones other tools decode. Any warning the
// decoder gives (a truncated or damaged file) refuses the file: nothing half-decoded
// is written.
#include <turbojpeg.h>

#include <climits>
#include <memory>

#include "image_formats.hpp"

namespace quindra::cli {
namespace {

// TurboJPEG's handle is a plain void pointer, so unique_ptr needs this deleter to close it. Each
// early return below then destroys the codec instance without a call of its own.
struct HandleDeleter {
  void operator()(void* h) const { tjDestroy(static_cast<tjhandle>(h)); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// The text is copied into a string because the library owns it, so the result outlives the handle.
std::string message(tjhandle h) {
  const char* text = tjGetErrorStr2(h);
  return text != nullptr ? text : "unknown error";
}

// Has the signature Encoded expects of its release function. The buffer comes from TurboJPEG's
// allocator, so it must go back through tjFree, not std::free.
void release_jpeg(void* p) { tjFree(static_cast<unsigned char*>(p)); }

}  // namespace

CodecError jpeg_decode(const std::uint8_t* data, std::size_t size, Picture& out,
                       const DecodeLimits& limits) {
  // The library takes the length as unsigned long, which has 32 bits on some platforms; the casts
  // below would cut a larger size short.
  if (size > ULONG_MAX) return {"JPEG file is too large"};
  Handle h(tjInitDecompress());
  if (!h) return {"not enough memory for the JPEG decoder"};
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(h.get(), data, static_cast<unsigned long>(size), &width, &height,
                          &subsamp, &colorspace) != 0) {
    return {"corrupt JPEG: " + message(h.get())};
  }
  // TurboJPEG does not convert these colour spaces to the gray or RGB pixels requested below.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    return {"CMYK JPEG images are not supported"};
  }
  const bool gray = colorspace == TJCS_GRAY;
  // Counted in 64 bits from the header alone, so the limit applies before any allocation: 4000 x
  // 3000 in colour needs 36,000,000 bytes.
  const std::uint64_t need = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                             (gray ? 1u : 3u);
  if (need > limits.max_bytes) {
    return {"JPEG is too large: " + std::to_string(need) + " bytes of pixel data"};
  }
  if (!allocate_picture(out, width, height, gray ? 1 : 3, 8)) {
    return {"not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) +
            " picture"};
  }
  // tjDecompress2 takes the row pitch as an int.
  if (out.row_bytes() > static_cast<std::size_t>(INT_MAX)) {
    out.pixels.reset();
    return {"JPEG is too large: " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels"};
  }
  // TJFLAG_LIMITSCANS bounds the time a progressive file with a huge number of scans can take.
  if (tjDecompress2(h.get(), data, static_cast<unsigned long>(size), out.pixels.data(), width,
                    static_cast<int>(out.row_bytes()), height, gray ? TJPF_GRAY : TJPF_RGB,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    out.pixels.reset();
    return {"corrupt JPEG: " + message(h.get())};
  }
  return {};
}

CodecError jpeg_encode(const Picture& picture, int quality, Encoded& out) {
  if (picture.depth != 8 || (picture.channels != 1 && picture.channels != 3)) {
    return {"cannot encode JPEG from this picture"};
  }
  if (picture.row_bytes() > static_cast<std::size_t>(INT_MAX) || picture.width > 65535 ||
      picture.height > 65535) {
    return {"image is too large for JPEG: " + std::to_string(picture.width) + " x " +
            std::to_string(picture.height) + " pixels (at most 65535 x 65535)"};
  }
  Handle h(tjInitCompress());
  if (!h) return {"not enough memory for the JPEG encoder"};
  const bool gray = picture.channels == 1;
  // A null buffer with length 0 lets tjCompress2 allocate the output itself.
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  if (tjCompress2(h.get(), picture.pixels.data(), picture.width,
                  static_cast<int>(picture.row_bytes()), picture.height,
                  gray ? TJPF_GRAY : TJPF_RGB, &buffer, &length, gray ? TJSAMP_GRAY : TJSAMP_420,
                  quality, 0) != 0) {
    // Encoded does not own the buffer yet, so a failed call has to free it here.
    tjFree(buffer);
    return {"cannot encode JPEG: " + message(h.get())};
  }
  out = Encoded(buffer, length, release_jpeg);
  return {};
}

}  // namespace quindra::cli

// PNG through libspng: any colour type and depth in, decoded to the fewest channels
// that keep it (gray stays gray, transparency becomes alpha, 16-bit stays 16-bit).
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <memory>

#include "image_formats.hpp"

namespace quindra::cli {
namespace {

// Frees the context on each early return of the decoder and the encoder.
struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// Joins the stage that failed with libspng's text for the code.
CodecError failure(const char* what, int code) {
  return {std::string(what) + ": " + spng_strerror(code)};
}

// Looks at the first byte of a 16-bit 1 in memory: 01 00 on a little-endian machine, 00 01 on a
// big-endian one.
bool little_endian_host() {
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

}  // namespace

// The header and the tRNS chunk choose the output format, the size is checked against the limit,
// and only then are pixels allocated and decoded. A failure after the allocation releases them
// again.
CodecError png_decode(const std::uint8_t* data, std::size_t size, Picture& out,
                      const DecodeLimits& limits) {
  Context ctx(spng_ctx_new(limits.verify_checksums ? 0 : SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return {"not enough memory for the PNG decoder"};
  // Ancillary chunks are not used; keep a hostile file from making the decoder hold much.
  spng_set_chunk_limits(ctx.get(), std::size_t{1} << 24, std::size_t{1} << 26);
  if (limits.verify_checksums) {
    // A bad checksum in a critical chunk refuses the file; in an ancillary chunk it only drops
    // that chunk.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  } else {
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  }
  // libspng reads from this buffer without copying it, so `data` must stay valid until decoding
  // ends.
  int rc = spng_set_png_buffer(ctx.get(), data, size);
  if (rc != 0) return failure("corrupt PNG", rc);

  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return failure("corrupt PNG", rc);
  // Picture keeps its sides as signed 32-bit numbers, and a larger value would turn negative in
  // the casts below.
  if (ihdr.width > 0x7fffffffu || ihdr.height > 0x7fffffffu) {
    return {"PNG is too large: " + std::to_string(ihdr.width) + " x " +
            std::to_string(ihdr.height) + " pixels"};
  }
  spng_trns trns{};
  // A file without the chunk gives a non-zero code here, which means no added alpha and is not an
  // error.
  const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
  const bool wide = ihdr.bit_depth == 16;

  int fmt = SPNG_FMT_RAW;  // the file's own samples, big-endian at 16 bits
  int channels = 0;
  int flags = 0;
  bool swap16 = false;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (has_trns) {
        fmt = wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        channels = 2;
        flags = SPNG_DECODE_TRNS;
        // Formats that add alpha come back in host byte order, while SPNG_FMT_RAW keeps PNG's
        // big-endian order. Only the former may need the swap.
        swap16 = wide;
      } else {
        // Raw samples of 1, 2 or 4 bits would stay packed several to a byte; G8 gives each pixel
        // the whole byte that row_bytes counts on.
        fmt = wide ? SPNG_FMT_RAW : SPNG_FMT_G8;
        channels = 1;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) {
        fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        channels = 4;
        flags = SPNG_DECODE_TRNS;
        swap16 = wide;
      } else {
        channels = 3;
      }
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      // Palette indexes are replaced by their colours, 8 bits a sample, so no byte swap arises.
      fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      channels = has_trns ? 4 : 3;
      flags = has_trns ? SPNG_DECODE_TRNS : 0;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      channels = 4;
      break;
    default:
      return {"corrupt PNG: colour type " + std::to_string(ihdr.color_type)};
  }
  const int depth = wide && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED ? 16 : 8;
  // A big-endian host already holds the samples in the order Picture wants.
  swap16 = swap16 && little_endian_host();

  std::size_t need = 0;
  // The decoder's own count for the chosen format: 100 x 50 pixels in RGBA16 take 100 * 8 * 50 =
  // 40000 bytes.
  rc = spng_decoded_image_size(ctx.get(), fmt, &need);
  if (rc != 0) return failure("PNG cannot be decoded", rc);
  if (need > limits.max_bytes) {
    return {"PNG is too large: " + std::to_string(need) + " bytes of pixel data"};
  }
  // The decoder will write `need` bytes, so the picture's own size must match exactly; a mismatch
  // is refused like a failed allocation.
  if (!allocate_picture(out, static_cast<std::int32_t>(ihdr.width),
                        static_cast<std::int32_t>(ihdr.height), channels, depth) ||
      out.row_bytes() * static_cast<std::size_t>(out.height) != need) {
    out.pixels.reset();
    return {"not enough memory for " + std::to_string(need) + " bytes of pixel data"};
  }
  rc = spng_decode_image(ctx.get(), out.pixels.data(), need, fmt, flags);
  if (rc != 0) {
    out.pixels.reset();
    return failure("corrupt PNG", rc);
  }
  if (swap16) {  // spng gives host-endian samples where it adds alpha
    std::uint8_t* p = out.pixels.data();
    // Swaps each pair in place: a sample 0x1234 held as 34 12 becomes 12 34.
    for (std::size_t i = 0; i + 1 < need; i += 2) std::swap(p[i], p[i + 1]);
  }
  return {};
}

CodecError png_encode(const Picture& picture, Encoded& out) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {"not enough memory for the PNG encoder"};
  // Has to be set before encoding, so that libspng collects the file in memory.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(picture.width);
  ihdr.height = static_cast<std::uint32_t>(picture.height);
  ihdr.bit_depth = static_cast<std::uint8_t>(picture.depth);
  // Indexed by the channel count, so slot 0 only fills the place before 1. The picture must have 1
  // to 4 channels.
  static const std::uint8_t kColour[] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                         SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                         SPNG_COLOR_TYPE_TRUECOLOR,
                                         SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  ihdr.color_type = kColour[picture.channels];
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return failure("cannot encode PNG", rc);
  const std::size_t size = picture.row_bytes() * static_cast<std::size_t>(picture.height);
  // SPNG_FMT_RAW takes 16-bit samples big-endian, just as Picture holds them, so no swap is
  // needed. The finalize flag also writes the closing chunk.
  rc = spng_encode_image(ctx.get(), picture.pixels.data(), size, SPNG_FMT_RAW,
                         SPNG_ENCODE_FINALIZE);
  if (rc != 0) return failure("cannot encode PNG", rc);
  std::size_t length = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
  if (buffer == nullptr) return failure("cannot encode PNG", rc);
  // The buffer now belongs to the caller, not the context, and comes from malloc; hence std::free
  // as the release function.
  out = Encoded(static_cast<std::uint8_t*>(buffer), length, std::free);
  return {};
}

}  // namespace quindra::cli

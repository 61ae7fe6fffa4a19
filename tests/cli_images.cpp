/*
 * Makes and reads the pictures that the format tests compare: seeded pixels, PNG files through
 * libspng, JPEG files through TurboJPEG, and EXIF blocks through libexif. Pixels travel as
 * interleaved rows, top to bottom without padding, with 16-bit samples high byte first, the order
 * libspng's raw format takes and gives. A PNG case pairs an encoded file with the pixels a reader
 * should get from it, worked out here apart from any decoder. A nonzero result checked from
 * libspng or TurboJPEG becomes a std::runtime_error. An EXIF block is built up by its add and set
 * calls and then serialised by save().
 */
#include "cli_images.hpp"

#include <libexif/exif-data.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quindra::test {

// The same arguments give the same bytes, so a test can rebuild its picture instead of storing it.
// Even channels rise from left to right and odd ones from top to bottom.
RawPicture pattern(int width, int height, int channels, int depth, unsigned seed) {
  RawPicture p{width, height, channels, depth, {}};
  p.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                  p.bytes_per_pixel());
  // Unsigned 32-bit arithmetic wraps by definition, so the sequence does not depend on the
  // platform.
  std::uint32_t state = seed * 2654435761u + 12345u;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1664525u + 1013904223u;
        // Gradients (so JPEG has something smooth) plus a little noise.
        const unsigned base = static_cast<unsigned>((x * 255) / (width > 1 ? width - 1 : 1) * (c % 2 == 0) +
                                                    (y * 255) / (height > 1 ? height - 1 : 1) * (c % 2 == 1));
        // The top four bits of the state add 0 to 15, and the mask lets the sum wrap: base 250
        // plus noise 10 is 260, stored as 4. Light areas therefore contain some dark pixels.
        const unsigned v = (base + (state >> 28)) & 0xff;
        // The gradient goes in the high byte and noise in the low one, so a reader that swaps or
        // drops the low byte gives different pixels.
        if (depth == 16) {
          p.pixels[i++] = static_cast<std::uint8_t>(v);
          p.pixels[i++] = static_cast<std::uint8_t>(state >> 16);
        } else {
          p.pixels[i++] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return p;
}

namespace {

// Ties the libspng context to a scope, so that it is freed on the way out when check() throws as
// well.
struct Ctx {
  spng_ctx* ctx;
  explicit Ctx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~Ctx() { spng_ctx_free(ctx); }
};

// libspng returns 0 for success; `what` names the failed step at the front of the message.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + spng_strerror(rc));
}

// Rows must already be laid out as the header says, samples below 8 bits packed, because the raw
// format converts nothing. A null palette or transparency pointer leaves that chunk out.
std::vector<std::uint8_t> encode_raw(const spng_ihdr& ihdr, const std::vector<std::uint8_t>& rows,
                                     const spng_plte* plte, const spng_trns* trns) {
  Ctx e(SPNG_CTX_ENCODER);
  check(spng_set_option(e.ctx, SPNG_ENCODE_TO_BUFFER, 1), "option");
  // The setters take pointers to non-const, hence the local copies here and below.
  spng_ihdr h = ihdr;
  check(spng_set_ihdr(e.ctx, &h), "ihdr");
  if (plte != nullptr) {
    spng_plte p = *plte;
    check(spng_set_plte(e.ctx, &p), "plte");
  }
  if (trns != nullptr) {
    spng_trns t = *trns;
    check(spng_set_trns(e.ctx, &t), "trns");
  }
  // Header, palette and transparency have to be set before this call, since they are written ahead
  // of the image data. Finalizing adds the end of the file.
  check(spng_encode_image(e.ctx, rows.data(), rows.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE),
        "encode");
  std::size_t len = 0;
  int rc = 0;
  // The buffer now belongs to the caller, so it is copied and then released with free().
  void* buf = spng_get_png_buffer(e.ctx, &len, &rc);
  check(rc, "buffer");
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

// Zeroing the struct sets the compression and filter methods to 0, the one value PNG defines for
// each.
spng_ihdr ihdr_for(int w, int h, int depth, int colour, bool interlaced) {
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(w);
  ihdr.height = static_cast<std::uint32_t>(h);
  ihdr.bit_depth = static_cast<std::uint8_t>(depth);
  ihdr.color_type = static_cast<std::uint8_t>(colour);
  ihdr.interlace_method = interlaced ? 1 : 0;
  return ihdr;
}

// Channels must be 1 to 4: the count indexes the table directly, and slot 0 is filler.
int colour_of(int channels) {
  static const int kColour[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  return kColour[channels];
}

// Gray samples of 1, 2 or 4 bits, packed high bits first, each row starting on a byte.
PngCase low_gray(int bits) {
  const int w = 37;
  const int h = 23;
  const int levels = (1 << bits) - 1;
  RawPicture expected{w, h, 1, 8, {}};
  // Rounded up to whole bytes: 37 samples of 2 bits are 74 bits, so 10 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(w) * static_cast<std::size_t>(bits) + 7) / 8;
  std::vector<std::uint8_t> rows(row_bytes * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = (x * 7 + y * 3 + (x * y) % 5) % (levels + 1);
      const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bits);
      // ORs each sample into a zeroed byte. With 2 bits and x = 5, the sample starts at bit 10,
      // which is byte 1, shifted left by 8 - 2 - 2 = 4.
      rows[static_cast<std::size_t>(y) * row_bytes + bit / 8] |=
          static_cast<std::uint8_t>(v << (8 - bits - static_cast<int>(bit % 8)));
      // Scales to the full 8-bit range without rounding, as 255 divides by 1, 3 and 15: a 2-bit
      // sample of 2 becomes 170.
      expected.pixels.push_back(static_cast<std::uint8_t>(v * 255 / levels));
    }
  }
  return {"gray" + std::to_string(bits), encode_raw(ihdr_for(w, h, bits, 0, false), rows, nullptr, nullptr),
          expected};
}

PngCase palette(bool with_trns) {
  const int w = 29;
  const int h = 31;
  spng_plte plte{};
  plte.n_entries = 16;
  spng_trns trns{};
  trns.n_type3_entries = 10;  // entries 10-15 stay opaque
  // The formulas stay within a byte up to i = 15 (red 240, green 120, blue 225), and red differs
  // for each entry, so a wrong index shows in the pixels.
  for (std::uint32_t i = 0; i < 16; ++i) {
    plte.entries[i] = {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 9),
                       static_cast<std::uint8_t>(i * i), 0};
    if (i < 10) trns.type3_alpha[i] = static_cast<std::uint8_t>(i * 25);
  }
  RawPicture expected{w, h, with_trns ? 4 : 3, 8, {}};
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // One byte per index at depth 8. Each row starts two entries further on than the one above:
      // x = 3, y = 7 gives 17 % 16 = 1.
      const auto idx = static_cast<std::uint8_t>((x + 2 * y) % 16);
      rows.push_back(idx);
      expected.pixels.push_back(plte.entries[idx].red);
      expected.pixels.push_back(plte.entries[idx].green);
      expected.pixels.push_back(plte.entries[idx].blue);
      if (with_trns) expected.pixels.push_back(idx < 10 ? trns.type3_alpha[idx] : 255);
    }
  }
  return {with_trns ? "palette_trns" : "palette",
          encode_raw(ihdr_for(w, h, 8, SPNG_COLOR_TYPE_INDEXED, false), rows, &plte,
                     with_trns ? &trns : nullptr),
          expected};
}

// The key is taken from the picture itself, so at least one pixel turns transparent. Transparent
// pixels keep their gray value and just get alpha 0.
PngCase gray_trns() {
  RawPicture gray = pattern(33, 19, 1, 8, 7);
  spng_trns trns{};
  trns.gray = gray.pixels[5];  // this value becomes transparent wherever it occurs
  RawPicture expected{gray.width, gray.height, 2, 8, {}};
  for (const std::uint8_t v : gray.pixels) {
    expected.pixels.push_back(v);
    expected.pixels.push_back(v == trns.gray ? 0 : 255);
  }
  return {"gray_trns", encode_raw(ihdr_for(gray.width, gray.height, 8, 0, false), gray.pixels,
                                  nullptr, &trns),
          expected};
}

// 16-bit RGB with a tRNS colour: alpha at 16 bits, samples still big-endian.
PngCase rgb16_trns() {
  RawPicture rgb = pattern(21, 15, 3, 16, 17);
  spng_trns trns{};
  // Counts in samples, not bytes or pixels: pixel 4 is samples 12 to 14. It reads the pixels by
  // reference, so it also sees the copy made below.
  const auto sample = [&](std::size_t i) {
    return static_cast<std::uint16_t>((rgb.pixels[2 * i] << 8) | rgb.pixels[2 * i + 1]);
  };
  // The colour of pixel 4, and of one more pixel made equal to it.
  trns.red = sample(12);
  trns.green = sample(13);
  trns.blue = sample(14);
  // Bytes 24 to 29 are pixel 4 at 6 bytes a pixel; they overwrite pixel 10. This must come before
  // both the expected pixels and the file are made.
  std::copy(rgb.pixels.begin() + 24, rgb.pixels.begin() + 30, rgb.pixels.begin() + 60);
  RawPicture expected{rgb.width, rgb.height, 4, 16, {}};
  for (std::size_t px = 0; px * 6 < rgb.pixels.size(); ++px) {
    // All 16 bits of all three samples must match; a colour equal in its high bytes alone stays
    // opaque.
    const bool clear = sample(3 * px) == trns.red && sample(3 * px + 1) == trns.green &&
                       sample(3 * px + 2) == trns.blue;
    expected.pixels.insert(expected.pixels.end(), rgb.pixels.begin() + static_cast<std::ptrdiff_t>(6 * px),
                           rgb.pixels.begin() + static_cast<std::ptrdiff_t>(6 * px + 6));
    // Two equal bytes make the 16-bit alpha, 0x0000 or 0xffff.
    expected.pixels.insert(expected.pixels.end(), 2, clear ? 0 : 255);
  }
  return {"rgb16_trns", encode_raw(ihdr_for(rgb.width, rgb.height, 16, SPNG_COLOR_TYPE_TRUECOLOR, false),
                                   rgb.pixels, nullptr, &trns),
          expected};
}

// For kinds whose stored samples are already what a reader should return, so the input doubles as
// the expected picture. Interlacing changes the order in the file, not the pixels.
PngCase direct(const std::string& name, RawPicture p, bool interlaced = false) {
  return {name, encode_png(p, interlaced), p};
}

}  // namespace

std::vector<std::uint8_t> encode_png(const RawPicture& p, bool interlaced) {
  return encode_raw(ihdr_for(p.width, p.height, p.depth, colour_of(p.channels), interlaced),
                    p.pixels, nullptr, nullptr);
}

// Gives the samples as stored, without applying a transparency chunk or expanding low bit depths.
// An indexed file is refused, since its raw bytes would be indices rather than colours.
RawPicture decode_png(const std::vector<std::uint8_t>& file) {
  Ctx d(0);
  check(spng_set_png_buffer(d.ctx, file.data(), file.size()), "buffer");
  spng_ihdr ihdr{};
  check(spng_get_ihdr(d.ctx, &ihdr), "ihdr");
  RawPicture p;
  p.width = static_cast<int>(ihdr.width);
  p.height = static_cast<int>(ihdr.height);
  p.depth = ihdr.bit_depth;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: p.channels = 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: p.channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: p.channels = 3; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: p.channels = 4; break;
    default: throw std::runtime_error("unexpected PNG colour type");
  }
  std::size_t size = 0;
  check(spng_decoded_image_size(d.ctx, SPNG_FMT_RAW, &size), "size");
  p.pixels.resize(size);
  check(spng_decode_image(d.ctx, p.pixels.data(), size, SPNG_FMT_RAW, 0), "decode");
  return p;
}

// The names become test name suffixes, so each must be unique and made of letters, digits and
// underscores.
std::vector<PngCase> png_cases() {
  std::vector<PngCase> cases;
  cases.push_back(low_gray(1));
  cases.push_back(low_gray(2));
  cases.push_back(low_gray(4));
  cases.push_back(direct("gray8", pattern(41, 27, 1, 8, 1)));
  cases.push_back(gray_trns());
  cases.push_back(palette(false));
  cases.push_back(palette(true));
  cases.push_back(direct("gray_alpha", pattern(35, 22, 2, 8, 2)));
  cases.push_back(direct("rgb", pattern(64, 48, 3, 8, 3)));
  cases.push_back(direct("rgba", pattern(45, 30, 4, 8, 4)));
  cases.push_back(direct("gray16", pattern(26, 21, 1, 16, 5)));
  cases.push_back(direct("rgb16", pattern(31, 17, 3, 16, 6)));
  cases.push_back(direct("rgba16", pattern(25, 25, 4, 16, 7)));
  cases.push_back(rgb16_trns());
  cases.push_back(direct("interlaced", pattern(39, 28, 3, 8, 8), true));
  cases.push_back(direct("interlaced_gray_alpha16", pattern(19, 13, 2, 16, 9), true));
  return cases;
}

// Needs 8-bit samples in one or three channels; alpha or 16-bit pictures have to be reduced first.
// The tests compare the tool's JPEGs with ones made here, so changing the subsampling changes what
// they expect.
std::vector<std::uint8_t> encode_jpeg(const RawPicture& p, int quality, JpegKind kind) {
  tjhandle h = tjInitCompress();
  // Starting from null lets TurboJPEG allocate the output, which must then go back through tjFree.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const bool gray = p.channels == 1;
  const int flags = kind == JpegKind::progressive ? TJFLAG_PROGRESSIVE : 0;
  const int rc = tjCompress2(h, p.pixels.data(), p.width, p.width * p.channels, p.height,
                             gray ? TJPF_GRAY : TJPF_RGB, &buf, &len,
                             gray ? TJSAMP_GRAY : TJSAMP_420, quality, flags);
  // Released before the result is looked at, so the handle is not lost when the call failed.
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("tjCompress2 failed");
  std::vector<std::uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

RawPicture decode_jpeg(const std::vector<std::uint8_t>& file) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, file.data(), file.size(), &w, &ht, &sub, &cs) != 0) {
    tjDestroy(h);
    throw std::runtime_error("not a JPEG");
  }
  // Gray files stay at one channel; other colour spaces are decoded to RGB.
  RawPicture p{w, ht, cs == TJCS_GRAY ? 1 : 3, 8, {}};
  p.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(ht) * p.bytes_per_pixel());
  const int rc = tjDecompress2(h, file.data(), file.size(), p.pixels.data(), w, w * p.channels, ht,
                               p.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("tjDecompress2 failed");
  return p;
}

// The byte order chosen here is the one the add functions later read back to store their numbers.
ExifBlock::ExifBlock(bool big_endian) : data_(exif_data_new()) {
  if (data_ == nullptr) throw std::runtime_error("exif_data_new failed");
  exif_data_set_byte_order(data_, big_endian ? EXIF_BYTE_ORDER_MOTOROLA : EXIF_BYTE_ORDER_INTEL);
  // Only the tags a test adds: libexif would otherwise add the ones it deems required.
  exif_data_unset_option(data_, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
}

ExifBlock::~ExifBlock() { exif_data_unref(data_); }

namespace {

// A new entry of `tag`'s own format and size, added to the directory.
ExifEntry* add_entry(ExifData* data, int ifd, int tag) {
  // The entry must join the directory before it is initialised, because libexif finds the byte
  // order through the entry's parent.
  ExifEntry* e = exif_entry_new();
  exif_content_add_entry(data->ifd[ifd], e);
  exif_entry_initialize(e, static_cast<ExifTag>(tag));
  exif_entry_unref(e);  // the directory holds it
  return e;
}

}  // namespace

// The tag must be one libexif sets up with room for a 16-bit value. Larger values are cut to their
// low 16 bits: 65537 is stored as 1.
void ExifBlock::add_short(int ifd, int tag, unsigned value) {
  exif_set_short(add_entry(data_, ifd, tag)->data, exif_data_get_byte_order(data_),
                 static_cast<ExifShort>(value));
}

// Writes 8 bytes, two 32-bit numbers, so the tag must be one that libexif initialises as a
// rational.
void ExifBlock::add_rational(int ifd, int tag, unsigned numerator, unsigned denominator) {
  exif_set_rational(add_entry(data_, ifd, tag)->data, exif_data_get_byte_order(data_),
                    ExifRational{numerator, denominator});
}

// Fills the entry by hand because its size depends on the text. The count includes the closing
// zero byte, so "Hi" takes 3.
void ExifBlock::add_text(int ifd, int tag, const char* value) {
  ExifEntry* e = exif_entry_new();
  const std::size_t n = std::strlen(value) + 1;
  // Allocated with malloc because libexif releases the entry's data itself.
  e->data = static_cast<unsigned char*>(std::malloc(n));
  std::memcpy(e->data, value, n);
  e->size = static_cast<unsigned>(n);
  e->components = n;
  e->format = EXIF_FORMAT_ASCII;
  e->tag = static_cast<ExifTag>(tag);
  exif_content_add_entry(data_->ifd[ifd], e);
  exif_entry_unref(e);
}

// The block keeps its own copy, and a second call replaces the first thumbnail.
void ExifBlock::set_thumbnail(const std::vector<std::uint8_t>& jpeg) {
  std::free(data_->data);
  data_->data = static_cast<unsigned char*>(std::malloc(jpeg.size()));
  std::memcpy(data_->data, jpeg.data(), jpeg.size());
  data_->size = static_cast<unsigned>(jpeg.size());
}

std::vector<std::uint8_t> ExifBlock::save(bool with_prefix) const {
  unsigned char* out = nullptr;
  unsigned size = 0;
  exif_data_save_data(data_, &out, &size);
  // The size check also keeps the 6-byte skip below inside the buffer.
  if (out == nullptr || size < 6) throw std::runtime_error("exif_data_save_data failed");
  // libexif puts the 6-byte "Exif" marker first; without it the block starts at the TIFF header,
  // so 100 saved bytes become 94.
  std::vector<std::uint8_t> block(out + (with_prefix ? 0 : 6), out + size);
  std::free(out);
  return block;
}

}  // namespace quindra::test

// PNG through libspng: any colour type and depth in, decoded to the fewest channels that
// keep it (gray stays gray, transparency becomes alpha, 16-bit stays 16-bit), read from
// the source chunk by chunk up to IEND, with every checksum checked; the colour, size,
// EXIF and text chunks are carried in Metadata.
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "codecs/codecs.hpp"

namespace quindra::codecs {
namespace {

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// XMP in PNG: an iTXt chunk of this keyword.
constexpr const char* kXmpKeyword = "XML:com.adobe.xmp";

bool little_endian_host() {
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// decode_indexed's own code for a palette index past the end of PLTE.
constexpr int kBadIndex = -1000;

// The stream libspng reads, watched chunk by chunk on its way through for what libspng
// lets pass: a second PLTE.
struct Stream {
  explicit Stream(ByteSource& source) : reader(source) {}
  SourceReader reader;
  std::uint64_t skip = 8;  // the signature, then each chunk's data and CRC
  std::uint8_t head[8] = {};
  int head_got = 0;
  int plte_chunks = 0;

  void watch(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (skip > 0) {
        const std::size_t k = skip < n ? static_cast<std::size_t>(skip) : n;
        skip -= k;
        p += k;
        n -= k;
        continue;
      }
      head[head_got++] = *p++;
      --n;
      if (head_got == 8) {
        head_got = 0;
        skip = std::uint64_t{be32(head)} + 4;
        if (std::memcmp(head + 4, "PLTE", 4) == 0) ++plte_chunks;
      }
    }
  }
};

int read_stream(spng_ctx*, void* user, void* dst, std::size_t length) {
  auto& stream = *static_cast<Stream*>(user);
  auto* bytes = static_cast<std::uint8_t*>(dst);
  if (!stream.reader.read(bytes, length)) return SPNG_IO_EOF;
  stream.watch(bytes, length);
  // Refused as soon as it is seen.
  return stream.plte_chunks > 1 ? SPNG_IO_ERROR : 0;
}

// What was damaged, in words; the reader's own failure (an I/O error, a file cut short)
// first, since libspng sees both only as the end of its stream.
CodecError decode_failure(int code, const Stream& stream) {
  const SourceReader& reader = stream.reader;
  if (stream.plte_chunks > 1) return {"corrupt PNG: two PLTE chunks"};
  if (code == SPNG_IO_EOF || code == SPNG_IO_ERROR || code == SPNG_EOF) {
    if (reader.failed() || reader.ended()) return reader.failure("PNG");
  }
  std::string what;
  switch (code) {
    case SPNG_ECHUNK_CRC:
      what = "a chunk's checksum (CRC) is wrong";
      break;
    case SPNG_EIDAT_STREAM:
    case SPNG_EZLIB:
    case SPNG_EIDAT_TOO_SHORT:
    case SPNG_EFILTER:
      what = std::string("the image data is damaged (") + spng_strerror(code) + ")";
      break;
    case SPNG_EDUP_PLTE:
      what = "two PLTE chunks";
      break;
    case kBadIndex:
    case SPNG_EPLTE_IDX:
      what = "a pixel's palette index is past the end of PLTE";
      break;
    case SPNG_EOF:
      what = "no IEND chunk: the file ends before the image does";
      break;
    default:
      what = spng_strerror(code);
  }
  return {"corrupt PNG: " + what};
}

// A palette picture through its indices, so that one past the end of PLTE is refused
// rather than painted black; then expanded to RGB, or RGBA with tRNS.
int decode_indexed(spng_ctx* ctx, const spng_ihdr& ihdr, const spng_trns* trns, Picture& out) {
  std::size_t raw_size = 0;
  int rc = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &raw_size);
  if (rc != 0) return rc;
  PixelBlock raw = PixelBlock::allocate(raw_size == 0 ? 1 : raw_size);
  if (!raw.valid()) return SPNG_EMEM;
  rc = spng_decode_image(ctx, raw.data(), raw_size, SPNG_FMT_RAW, 0);
  if (rc != 0) return rc;
  spng_plte plte{};
  rc = spng_get_plte(ctx, &plte);
  if (rc != 0) return rc;
  const unsigned bits = ihdr.bit_depth;
  const std::size_t raw_row = ihdr.height == 0 ? 0 : raw_size / ihdr.height;
  const auto channels = static_cast<std::size_t>(out.channels);
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const std::uint8_t* r = raw.data() + y * raw_row;
    std::uint8_t* d = out.pixels.data() + y * out.row_bytes();
    for (std::uint32_t x = 0; x < ihdr.width; ++x, d += channels) {
      const std::size_t bit = std::size_t{x} * bits;
      const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
      const unsigned index = (r[bit / 8] >> shift) & ((1u << bits) - 1u);
      if (index >= plte.n_entries) return kBadIndex;
      d[0] = plte.entries[index].red;
      d[1] = plte.entries[index].green;
      d[2] = plte.entries[index].blue;
      if (channels == 4) {
        d[3] = index < trns->n_type3_entries ? trns->type3_alpha[index] : 255;
      }
    }
  }
  return 0;
}

bool ascii(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void read_metadata(spng_ctx* ctx, Metadata& m) {
  spng_iccp iccp{};
  if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile != nullptr) {
    m.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
  }
  std::uint8_t intent = 0;
  if (spng_get_srgb(ctx, &intent) == 0) m.srgb_intent = intent;
  std::uint32_t gamma = 0;
  if (spng_get_gama_int(ctx, &gamma) == 0) m.gamma = gamma;
  spng_chrm_int chrm{};
  if (spng_get_chrm_int(ctx, &chrm) == 0) {
    m.chromaticities = std::vector<std::uint32_t>{
        chrm.white_point_x, chrm.white_point_y, chrm.red_x,  chrm.red_y,
        chrm.green_x,       chrm.green_y,       chrm.blue_x, chrm.blue_y};
  }
  spng_phys phys{};
  if (spng_get_phys(ctx, &phys) == 0) {
    m.density = Metadata::Density{phys.ppu_x, phys.ppu_y, phys.unit_specifier};
  }
  spng_exif exif{};
  if (spng_get_exif(ctx, &exif) == 0 && exif.data != nullptr) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(exif.data);
    std::size_t n = exif.length;
    // Some writers keep JPEG's "Exif\0\0" before the TIFF header.
    if (n >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0) {
      d += 6;
      n -= 6;
    }
    m.exif.assign(d, d + n);
  }
  std::uint32_t count = 0;
  if (spng_get_text(ctx, nullptr, &count) == 0 && count > 0) {
    std::vector<spng_text> texts(count);
    if (spng_get_text(ctx, texts.data(), &count) == 0) {
      for (const spng_text& t : texts) {
        if (t.text == nullptr) continue;
        std::string value(t.text, t.length);
        if (std::strcmp(t.keyword, kXmpKeyword) == 0) {
          m.xmp.assign(value.begin(), value.end());
        } else {
          m.text.push_back({t.keyword, std::move(value)});
        }
      }
    }
  }
}

CodecError png_info(ByteSource& source, PictureInfo& info) {
  // The signature, then IHDR: length, "IHDR", width, height, depth, colour type. Read
  // where it stands, so that a stream keeps it for the decoder.
  std::uint8_t d[26];
  std::size_t got = 0;
  Error err;
  if (!source.read_at(0, d, sizeof d, got, err)) return {describe(err), false, true};
  if (got < sizeof d || std::memcmp(d + 12, "IHDR", 4) != 0) {
    return {"corrupt PNG: no IHDR chunk"};
  }
  const std::uint32_t w = be32(d + 16);
  const std::uint32_t h = be32(d + 20);
  if (w > 0x7fffffffu || h > 0x7fffffffu) {
    return {"PNG is too large: " + std::to_string(w) + " x " + std::to_string(h) + " pixels"};
  }
  info.width = static_cast<std::int32_t>(w);
  info.height = static_cast<std::int32_t>(h);
  info.depth = d[24] == 16 && d[25] != 3 ? 16 : 8;
  // The most a colour type decodes to: a tRNS chunk may add alpha.
  info.channels = d[25] == 0 || d[25] == 4 ? 2 : 4;
  info.frames = 1;
  return {};
}

// Row by row: the rows in `rows` into the picture, the others through a scratch row (a
// PNG row is unfiltered from the one before, so every row is decoded), so that only the
// wanted rows' memory is touched.
int decode_rows(spng_ctx* ctx, Picture& out, int fmt, int flags, const RowSpan& rows) {
  const std::size_t row = out.row_bytes();
  PixelBlock scratch = PixelBlock::allocate(row);
  if (!scratch.valid()) return SPNG_EMEM;
  int rc = spng_decode_image(ctx, nullptr, 0, fmt, flags | SPNG_DECODE_PROGRESSIVE);
  while (rc == 0) {
    spng_row_info info{};
    rc = spng_get_row_info(ctx, &info);
    if (rc != 0) break;
    const bool kept = rows.contains(static_cast<std::int32_t>(info.row_num));
    rc = spng_decode_row(ctx, kept ? out.pixels.data() + info.row_num * row : scratch.data(), row);
  }
  return rc == SPNG_EOI ? 0 : rc;
}

CodecError png_decode(ByteSource& source, Picture& out, const DecodeLimits& limits) {
  out.pixels.reset();
  Stream reader(source);
  Context ctx(spng_ctx_new(limits.verify_checksums ? 0 : SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return {"not enough memory for the PNG decoder"};
  // Keep a hostile file from making the decoder hold much besides the picture.
  spng_set_chunk_limits(ctx.get(), std::size_t{1} << 26, std::size_t{1} << 26);
  if (limits.verify_checksums) {
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  } else {
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  }
  int rc = spng_set_png_stream(ctx.get(), read_stream, &reader);
  if (rc != 0) return decode_failure(rc, reader);

  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return decode_failure(rc, reader);
  if (ihdr.width > 0x7fffffffu || ihdr.height > 0x7fffffffu) {
    return {"PNG is too large: " + std::to_string(ihdr.width) + " x " +
            std::to_string(ihdr.height) + " pixels"};
  }
  spng_trns trns{};
  rc = spng_get_trns(ctx.get(), &trns);
  const bool has_trns = rc == 0;
  if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return decode_failure(rc, reader);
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
        swap16 = wide;
      } else {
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
  swap16 = swap16 && little_endian_host();

  std::size_t need = 0;
  rc = spng_decoded_image_size(ctx.get(), fmt, &need);
  if (rc != 0) return decode_failure(rc, reader);
  if (need > limits.max_bytes) {
    return {"PNG is too large: " + std::to_string(need) + " bytes of pixel data"};
  }
  if (!allocate_picture(out, static_cast<std::int32_t>(ihdr.width),
                        static_cast<std::int32_t>(ihdr.height), channels, depth) ||
      out.row_bytes() * static_cast<std::size_t>(out.height) != need) {
    out.pixels.reset();
    return {"not enough memory for " + std::to_string(need) + " bytes of pixel data"};
  }
  // Interlaced rows come a pass at a time, and palettes through decoding of their own:
  // both are decoded whole.
  const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
  const RowSpan rows = !indexed && ihdr.interlace_method == SPNG_INTERLACE_NONE
                           ? rows_to_decode(limits, out)
                           : RowSpan{0, out.height};
  if (indexed) {
    rc = decode_indexed(ctx.get(), ihdr, has_trns ? &trns : nullptr, out);
  } else if (rows.count < out.height) {
    rc = decode_rows(ctx.get(), out, fmt, flags, rows);
  } else {
    rc = spng_decode_image(ctx.get(), out.pixels.data(), need, fmt, flags);
  }
  // The chunks after the image, up to IEND: their checksums and their metadata. Nothing
  // after IEND is read.
  if (rc == 0) rc = spng_decode_chunks(ctx.get());
  if (rc != 0) {
    out.pixels.reset();
    return decode_failure(rc, reader);
  }
  if (swap16) {  // spng gives host-endian samples where it adds alpha
    std::uint8_t* p = out.pixels.data() + static_cast<std::size_t>(rows.first) * out.row_bytes();
    const std::size_t n = static_cast<std::size_t>(rows.count) * out.row_bytes();
    for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
  }
  out.metadata = Metadata{};
  read_metadata(ctx.get(), out.metadata);
  return {};
}

CodecError encode_failure(int code) { return {std::string("cannot encode PNG: ") + spng_strerror(code)}; }

// libspng keeps pointers to the texts until the image is encoded: `values` holds them.
int write_metadata(spng_ctx* ctx, const Metadata& m, std::vector<std::string>& values) {
  int rc = 0;
  if (!m.icc.empty()) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "ICC profile");
    iccp.profile_len = m.icc.size();
    iccp.profile = const_cast<char*>(reinterpret_cast<const char*>(m.icc.data()));
    if ((rc = spng_set_iccp(ctx, &iccp)) != 0) return rc;
  } else if (m.srgb_intent) {
    // sRGB and an ICC profile are exclusive; the profile says more.
    if ((rc = spng_set_srgb(ctx, *m.srgb_intent)) != 0) return rc;
  }
  if (m.gamma && (rc = spng_set_gama_int(ctx, *m.gamma)) != 0) return rc;
  if (m.chromaticities && m.chromaticities->size() == 8) {
    const std::vector<std::uint32_t>& c = *m.chromaticities;
    spng_chrm_int chrm{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
    if ((rc = spng_set_chrm_int(ctx, &chrm)) != 0) return rc;
  }
  if (m.density && m.density->unit <= 1) {
    spng_phys phys{m.density->x, m.density->y, m.density->unit};
    if ((rc = spng_set_phys(ctx, &phys)) != 0) return rc;
  }
  if (!m.exif.empty()) {
    spng_exif exif{m.exif.size(), const_cast<char*>(reinterpret_cast<const char*>(m.exif.data()))};
    if ((rc = spng_set_exif(ctx, &exif)) != 0) return rc;
  }
  std::vector<spng_text> texts;
  values.clear();
  values.reserve(m.text.size() + 1);  // never moved once pointed to
  const auto add = [&](const std::string& key, std::string value, bool itxt) {
    spng_text t{};
    // PNG keywords are 1 to 79 Latin-1 characters.
    std::strncpy(t.keyword, key.c_str(), sizeof t.keyword - 1);
    t.type = itxt ? SPNG_ITXT : SPNG_TEXT;
    values.push_back(std::move(value));
    t.length = values.back().size();
    t.text = values.back().data();
    t.language_tag = const_cast<char*>("");
    t.translated_keyword = const_cast<char*>("");
    texts.push_back(t);
  };
  for (const Metadata::Text& t : m.text) {
    if (t.key.empty() || t.key.size() > 79) continue;
    add(t.key, t.value, !ascii(t.value));
  }
  if (!m.xmp.empty()) add(kXmpKeyword, std::string(m.xmp.begin(), m.xmp.end()), true);
  if (!texts.empty()) {
    if ((rc = spng_set_text(ctx, texts.data(), static_cast<std::uint32_t>(texts.size()))) != 0) {
      return rc;
    }
  }
  return 0;
}

// How rows are filtered and deflated. libspng's default tries all five filters on every
// row: most of an encode's time. This tool's outputs are remapped pictures, whose
// magnified middle repeats pixels along rows and whole rows: unfiltered rows deflated at
// zlib's level 6 find those repeats, and measured on remapped photo-like 4000 x 3000
// pictures were 3-4x faster than the default and 9-12 % smaller (Paeth or Up rows with
// run-length deflate, fastest on photos as taken, were 15-20 % larger there). The same
// choice as libvips' default, so the files are no larger than its own.
int set_encode_choices(spng_ctx* ctx) {
  int rc = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
  if (rc == 0) rc = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
  return rc;
}

// An encoder for `picture`'s size and layout, with its metadata; rows still to come.
int start_encoder(spng_ctx* ctx, const Picture& picture, const EncodeOptions& options,
                  std::vector<std::string>& texts) {
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(picture.width);
  ihdr.height = static_cast<std::uint32_t>(picture.height);
  ihdr.bit_depth = static_cast<std::uint8_t>(picture.depth);
  static const std::uint8_t kColour[] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                         SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                         SPNG_COLOR_TYPE_TRUECOLOR,
                                         SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  ihdr.color_type = kColour[picture.channels];
  int rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0) rc = set_encode_choices(ctx);
  if (rc == 0 && options.metadata) rc = write_metadata(ctx, picture.metadata, texts);
  return rc;
}

CodecError png_encode(const Picture& picture, const EncodeOptions& options, Encoded& out) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {"not enough memory for the PNG encoder"};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  std::vector<std::string> texts;
  int rc = start_encoder(ctx.get(), picture, options, texts);
  if (rc != 0) return encode_failure(rc);
  const std::size_t size = picture.row_bytes() * static_cast<std::size_t>(picture.height);
  rc = spng_encode_image(ctx.get(), picture.pixels.data(), size, SPNG_FMT_RAW,
                         SPNG_ENCODE_FINALIZE);
  if (rc != 0) return encode_failure(rc);
  std::size_t length = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
  if (buffer == nullptr) return encode_failure(rc);
  out = Encoded(static_cast<std::uint8_t*>(buffer), length, std::free);
  return {};
}

struct StreamOut {
  ByteSink* sink = nullptr;
  Error* err = nullptr;
  bool failed = false;
};

int write_stream(spng_ctx*, void* user, void* data, std::size_t length) {
  auto& out = *static_cast<StreamOut*>(user);
  if (out.failed || !out.sink->write(static_cast<const std::uint8_t*>(data), length, *out.err)) {
    out.failed = true;
    return SPNG_IO_ERROR;
  }
  return 0;
}

CodecError png_encode_streamed(const Picture& picture, RowFeed& rows, const EncodeOptions& options,
                               const EncodedSinkOpener& open, std::unique_ptr<ByteSink>& sink,
                               Error& sink_err) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {"not enough memory for the PNG encoder"};
  std::vector<std::string> texts;
  int rc = start_encoder(ctx.get(), picture, options, texts);
  if (rc != 0) return encode_failure(rc);
  sink = open(sink_err);
  if (!sink) return {"cannot open the output"};
  StreamOut out{sink.get(), &sink_err};
  if ((rc = spng_set_png_stream(ctx.get(), write_stream, &out)) != 0) return encode_failure(rc);
  rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_RAW,
                         SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const std::size_t length = picture.row_bytes();
  for (std::int32_t y = 0; rc == 0 && y < picture.height; ++y) {
    const std::uint8_t* row = rows.row(y);
    if (row == nullptr) return {"not enough memory for the picture"};
    rc = spng_encode_row(ctx.get(), row, length);
  }
  if (out.failed) return {"cannot write the output"};
  if (rc != SPNG_EOI && rc != 0) return encode_failure(rc);
  return {};
}

}  // namespace

extern const Codec kPngCodec;
const Codec kPngCodec{Format::png, png_info, png_decode, png_encode, png_encode_streamed};

}  // namespace quindra::codecs

// JPEG through the libjpeg API of libjpeg-turbo. Decoding uses the accurate defaults
// (the slow integer DCT, fancy upsampling), so that the pixels are the ones other tools
// decode; encoding makes the bytes TurboJPEG's defaults make. The source is read as the decoder asks for it and never past the end of the
// image. Any warning (a truncated or damaged file) refuses the file: nothing
// half-decoded is written. Markers carry the metadata: APP1 (EXIF, XMP), APP2 (the ICC
// profile, over as many segments as it takes), COM, and JFIF's density.
//
// libjpeg reports errors by longjmp: the functions that call it hold nothing with a
// destructor between setjmp and the calls, and the callbacks hold nothing either.
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "codecs/codecs.hpp"

namespace quindra::codecs {
namespace {

constexpr std::int32_t kMaxSide = 65500;  // JPEG_MAX_DIMENSION
constexpr const char kExifPrefix[] = "Exif\0\0";  // 6 bytes
constexpr const char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";  // and a NUL: 29 bytes

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int code;
  int scans_limit;
  bool too_many_scans;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  e->code = e->base.msg_code;
  (*e->base.format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // A warning (level -1) is a damaged file; trace messages are ignored.
  if (level < 0) on_error(cinfo);
}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (d->input_scan_number > e->scans_limit) {
    e->too_many_scans = true;
    std::longjmp(e->jump, 1);
  }
}

void init_errors(ErrorManager& e, int scans_limit) {
  jpeg_std_error(&e.base);
  e.base.error_exit = on_error;
  e.base.emit_message = on_message;
  e.message[0] = '\0';
  e.code = 0;
  e.scans_limit = scans_limit;
  e.too_many_scans = false;
}

// The source manager: a buffer refilled from the reader.
struct Source {
  jpeg_source_mgr base;
  SourceReader* reader;
  JOCTET buffer[65536];
  bool at_end;
};

void source_init(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  std::size_t got = 0;
  if (!s->reader->read_some(s->buffer, sizeof s->buffer, got) || got == 0) {
    // The end of the data (or an I/O error) inside the image: libjpeg warns, which
    // refuses the file, and is given an EOI so that it never reads on.
    s->at_end = true;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xff;
    s->buffer[1] = JPEG_EOI;
    got = 2;
  }
  s->base.next_input_byte = s->buffer;
  s->base.bytes_in_buffer = got;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  while (n > s->base.bytes_in_buffer) {
    n -= s->base.bytes_in_buffer;
    s->base.bytes_in_buffer = 0;
    source_fill(cinfo);
  }
  s->base.next_input_byte += n;
  s->base.bytes_in_buffer -= n;
}

void source_term(j_decompress_ptr) {}

bool has_prefix(const jpeg_saved_marker_ptr m, const char* prefix, std::size_t n) {
  return m->data_length >= n && std::memcmp(m->data, prefix, n) == 0;
}

// Everything but the pixels and the ICC profile, which libjpeg puts together itself.
void read_markers(j_decompress_ptr cinfo, Metadata& md) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && has_prefix(m, kExifPrefix, 6) && md.exif.empty()) {
      md.exif.assign(m->data + 6, m->data + m->data_length);
    } else if (m->marker == JPEG_APP0 + 1 && has_prefix(m, kXmpPrefix, sizeof kXmpPrefix) &&
               md.xmp.empty()) {
      md.xmp.assign(m->data + sizeof kXmpPrefix, m->data + m->data_length);
    } else if (m->marker == JPEG_COM) {
      md.text.push_back({"Comment", std::string(reinterpret_cast<const char*>(m->data),
                                                m->data_length)});
    }
  }
  if (cinfo->saw_JFIF_marker && cinfo->X_density != 0 && cinfo->Y_density != 0) {
    // As PNG holds it: per metre, or only the aspect ratio.
    if (cinfo->density_unit == 1) {
      md.density = Metadata::Density{
          static_cast<std::uint32_t>(cinfo->X_density * 10000u / 254u),
          static_cast<std::uint32_t>(cinfo->Y_density * 10000u / 254u), 1};
    } else if (cinfo->density_unit == 2) {
      md.density = Metadata::Density{cinfo->X_density * 100u, cinfo->Y_density * 100u, 1};
    } else if (cinfo->X_density != 1 || cinfo->Y_density != 1) {
      md.density = Metadata::Density{cinfo->X_density, cinfo->Y_density, 0};
    }
  }
}

CodecError failure(const ErrorManager& e, const Source& s, const DecodeLimits& limits) {
  if (e.too_many_scans) {
    return {"a progressive JPEG of more than " + std::to_string(limits.max_jpeg_scans) +
                " scans is not supported",
            true};
  }
  if (s.at_end && s.reader->failed()) return s.reader->failure("JPEG");
  switch (e.code) {
    case JERR_BAD_PRECISION:
      return {std::to_string(e.base.msg_parm.i[0]) + "-bit JPEG images are not supported", true};
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
      return {std::string("JPEG images of this kind are not supported: ") + e.message, true};
    default:
      return {std::string("corrupt JPEG: ") + e.message};
  }
}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  Source source;
  jpeg_progress_mgr progress;
  JOCTET* icc;  // here rather than a local: a longjmp may come back while it is held
};

void skip_rows(j_decompress_ptr cinfo, JDIMENSION n) {
  while (n > 0) {
    const JDIMENSION done = jpeg_skip_scanlines(cinfo, n);
    if (done == 0) break;
    n -= done;
  }
}

// The part that libjpeg may jump out of; `d` outlives it.
CodecError run_decoder(Decoder& d, Picture& out, const DecodeLimits& limits, bool header_only,
                       PictureInfo* info) {
  j_decompress_ptr cinfo = &d.cinfo;
  d.icc = nullptr;
  if (setjmp(d.errors.jump) != 0) {
    std::free(d.icc);
    jpeg_destroy_decompress(cinfo);
    out.pixels.reset();
    return failure(d.errors, d.source, limits);
  }
  jpeg_create_decompress(cinfo);
  cinfo->src = &d.source.base;
  d.progress.progress_monitor = on_progress;
  cinfo->progress = &d.progress;
  if (!header_only) {
    jpeg_save_markers(cinfo, JPEG_COM, 0xffff);
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xffff);
  }
  jpeg_read_header(cinfo, TRUE);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    jpeg_destroy_decompress(cinfo);
    return {"CMYK JPEG images are not supported", true};
  }
  const bool gray = cinfo->jpeg_color_space == JCS_GRAYSCALE;
  const auto width = static_cast<std::int32_t>(cinfo->image_width);
  const auto height = static_cast<std::int32_t>(cinfo->image_height);
  if (header_only) {
    info->width = width;
    info->height = height;
    info->channels = gray ? 1 : 3;
    info->depth = 8;
    info->frames = 1;
    jpeg_destroy_decompress(cinfo);
    return {};
  }
  const std::uint64_t need = std::uint64_t{cinfo->image_width} * cinfo->image_height * (gray ? 1u : 3u);
  if (need > limits.max_bytes) {
    jpeg_destroy_decompress(cinfo);
    return {"JPEG is too large: " + std::to_string(need) + " bytes of pixel data"};
  }
  cinfo->out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = TRUE;
  if (!allocate_picture(out, width, height, gray ? 1 : 3, 8)) {
    jpeg_destroy_decompress(cinfo);
    return {"not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) +
            " picture"};
  }
  read_markers(cinfo, out.metadata);
  unsigned icc_size = 0;
  if (jpeg_read_icc_profile(cinfo, &d.icc, &icc_size)) {
    out.metadata.icc.assign(d.icc, d.icc + icc_size);
  }
  std::free(d.icc);
  d.icc = nullptr;
  const RowSpan rows = rows_to_decode(limits, out);
  jpeg_start_decompress(cinfo);
  const std::size_t row = out.row_bytes();
  // Rows no one reads are passed over: still entropy-decoded (so damage is found where
  // it was), but not transformed, upsampled or stored.
  skip_rows(cinfo, static_cast<JDIMENSION>(rows.first));
  const auto end = static_cast<JDIMENSION>(rows.end());
  while (cinfo->output_scanline < end) {
    JSAMPROW line = out.pixels.data() + static_cast<std::size_t>(cinfo->output_scanline) * row;
    jpeg_read_scanlines(cinfo, &line, 1);
  }
  skip_rows(cinfo, cinfo->output_height - cinfo->output_scanline);
  // Up to EOI: a warning there (data after the last scan) still refuses the file.
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return {};
}

CodecError decode_or_info(ByteSource& source, Picture* out, PictureInfo* info,
                          const DecodeLimits& limits) {
  // The header alone is read without letting go of it: the decoder reads it again.
  SourceReader reader(source, out != nullptr);
  auto d = std::make_unique<Decoder>();
  std::memset(&d->cinfo, 0, sizeof d->cinfo);
  init_errors(d->errors, limits.max_jpeg_scans);
  d->cinfo.err = &d->errors.base;
  d->source.base.init_source = source_init;
  d->source.base.fill_input_buffer = source_fill;
  d->source.base.skip_input_data = source_skip;
  d->source.base.resync_to_restart = jpeg_resync_to_restart;
  d->source.base.term_source = source_term;
  d->source.base.bytes_in_buffer = 0;
  d->source.base.next_input_byte = nullptr;
  d->source.reader = &reader;
  d->source.at_end = false;
  Picture scratch;
  return run_decoder(*d, out != nullptr ? *out : scratch, limits, out == nullptr, info);
}

CodecError jpeg_info(ByteSource& source, PictureInfo& info) {
  return decode_or_info(source, nullptr, &info, DecodeLimits{});
}

CodecError jpeg_decode(ByteSource& source, Picture& out, const DecodeLimits& limits) {
  out.metadata = Metadata{};
  out.lossy = true;
  return decode_or_info(source, &out, nullptr, limits);
}

struct Encoder {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  unsigned char* data = nullptr;
  unsigned long size = 0;
};

void write_segment(j_compress_ptr cinfo, int marker, const char* prefix, std::size_t prefix_size,
                   const std::vector<std::uint8_t>& body) {
  jpeg_write_m_header(cinfo, marker, static_cast<unsigned>(prefix_size + body.size()));
  for (std::size_t i = 0; i < prefix_size; ++i) jpeg_write_m_byte(cinfo, static_cast<unsigned char>(prefix[i]));
  for (const std::uint8_t b : body) jpeg_write_m_byte(cinfo, b);
}

// Encoded bytes straight to the output through a small buffer. A failed write is kept
// (libjpeg has no way to stop for it) and the rest is dropped.
struct SinkDestination {
  jpeg_destination_mgr base{};
  ByteSink* sink = nullptr;
  Error* err = nullptr;
  bool failed = false;
  JOCTET buffer[1 << 16];

  void put(std::size_t n) {
    if (!failed && n > 0 && !sink->write(buffer, n, *err)) failed = true;
    base.next_output_byte = buffer;
    base.free_in_buffer = sizeof buffer;
  }
  static void init(j_compress_ptr cinfo) { of(cinfo).put(0); }
  static boolean empty(j_compress_ptr cinfo) {
    of(cinfo).put(sizeof buffer);
    return TRUE;
  }
  static void term(j_compress_ptr cinfo) {
    SinkDestination& d = of(cinfo);
    d.put(sizeof d.buffer - d.base.free_in_buffer);
  }
  static SinkDestination& of(j_compress_ptr cinfo) {
    return *reinterpret_cast<SinkDestination*>(cinfo->dest);
  }
};

// The rows of a whole picture in memory.
class PictureRows final : public RowFeed {
 public:
  explicit PictureRows(const Picture& p) : p_(p) {}
  const std::uint8_t* row(std::int32_t y) override {
    return p_.pixels.data() + static_cast<std::size_t>(y) * p_.row_bytes();
  }

 private:
  const Picture& p_;
};

// `dest`: null for a buffer in memory (e.data, e.size), else the sink's.
CodecError run_encoder(Encoder& e, const Picture& p, RowFeed& rows, const EncodeOptions& options,
                       SinkDestination* dest) {
  j_compress_ptr cinfo = &e.cinfo;
  if (setjmp(e.errors.jump) != 0) {
    jpeg_destroy_compress(cinfo);
    std::free(e.data);
    e.data = nullptr;
    return {std::string("cannot encode JPEG: ") + e.errors.message};
  }
  jpeg_create_compress(cinfo);
  if (dest != nullptr) {
    dest->base.init_destination = SinkDestination::init;
    dest->base.empty_output_buffer = SinkDestination::empty;
    dest->base.term_destination = SinkDestination::term;
    cinfo->dest = &dest->base;
  } else {
    jpeg_mem_dest(cinfo, &e.data, &e.size);
  }
  const bool gray = p.channels == 1;
  cinfo->image_width = static_cast<JDIMENSION>(p.width);
  cinfo->image_height = static_cast<JDIMENSION>(p.height);
  cinfo->input_components = gray ? 1 : 3;
  cinfo->in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);  // 4:2:0 for colour
  jpeg_set_quality(cinfo, options.quality, TRUE);
  // The forward DCT as TurboJPEG chooses it by default: the fast one below quality 96,
  // where its error is lost in the quantisation anyway.
  cinfo->dct_method = options.quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
  const Metadata& m = p.metadata;
  if (options.metadata && m.density) {
    if (m.density->unit == 1) {
      cinfo->density_unit = 1;  // dots per inch, as readers expect
      cinfo->X_density = static_cast<UINT16>((m.density->x * 254u + 5000u) / 10000u);
      cinfo->Y_density = static_cast<UINT16>((m.density->y * 254u + 5000u) / 10000u);
    } else if (m.density->x <= 65535 && m.density->y <= 65535) {
      cinfo->density_unit = 0;
      cinfo->X_density = static_cast<UINT16>(m.density->x);
      cinfo->Y_density = static_cast<UINT16>(m.density->y);
    }
  }
  jpeg_start_compress(cinfo, TRUE);
  if (options.metadata) {
    // A segment holds at most 65533 bytes; what does not fit is left out rather than cut.
    constexpr std::size_t kSegment = 65533;
    if (!m.exif.empty() && m.exif.size() + 6 <= kSegment) {
      write_segment(cinfo, JPEG_APP0 + 1, kExifPrefix, 6, m.exif);
    }
    if (!m.xmp.empty() && m.xmp.size() + sizeof kXmpPrefix <= kSegment) {
      write_segment(cinfo, JPEG_APP0 + 1, kXmpPrefix, sizeof kXmpPrefix, m.xmp);
    }
    if (!m.icc.empty()) {
      jpeg_write_icc_profile(cinfo, m.icc.data(), static_cast<unsigned>(m.icc.size()));
    }
    for (const Metadata::Text& t : m.text) {
      const std::string value = t.key == "Comment" ? t.value : t.key + ": " + t.value;
      if (value.size() > kSegment) continue;
      jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(value.data()),
                        static_cast<unsigned>(value.size()));
    }
  }
  while (cinfo->next_scanline < cinfo->image_height) {
    const std::uint8_t* made = rows.row(static_cast<std::int32_t>(cinfo->next_scanline));
    if (made == nullptr) {
      jpeg_destroy_compress(cinfo);
      return {"not enough memory for the picture"};
    }
    auto line = const_cast<JSAMPROW>(made);
    jpeg_write_scanlines(cinfo, &line, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return {};
}

void release_jpeg(void* p) { std::free(p); }

CodecError check_encodable(const Picture& picture) {
  if (picture.depth != 8 || (picture.channels != 1 && picture.channels != 3)) {
    return {"cannot encode JPEG from this picture"};
  }
  if (picture.width > kMaxSide || picture.height > kMaxSide) {
    return {"image is too large for JPEG: " + std::to_string(picture.width) + " x " +
            std::to_string(picture.height) + " pixels (at most 65500 x 65500)"};
  }
  return {};
}

std::unique_ptr<Encoder> new_encoder() {
  auto e = std::make_unique<Encoder>();
  std::memset(&e->cinfo, 0, sizeof e->cinfo);
  init_errors(e->errors, 0);
  // Encoder warnings are not about damaged input: only errors stop it.
  e->errors.base.emit_message = [](j_common_ptr, int) {};
  e->cinfo.err = &e->errors.base;
  return e;
}

CodecError jpeg_encode(const Picture& picture, const EncodeOptions& options, Encoded& out) {
  if (CodecError ce = check_encodable(picture); !ce.ok()) return ce;
  auto e = new_encoder();
  PictureRows rows(picture);
  const CodecError ce = run_encoder(*e, picture, rows, options, nullptr);
  if (!ce.ok()) return ce;
  out = Encoded(e->data, e->size, release_jpeg);
  return {};
}

CodecError jpeg_encode_streamed(const Picture& picture, RowFeed& rows,
                                const EncodeOptions& options, const EncodedSinkOpener& open,
                                std::unique_ptr<ByteSink>& sink, Error& sink_err) {
  if (CodecError ce = check_encodable(picture); !ce.ok()) return ce;
  auto e = new_encoder();
  auto dest = std::make_unique<SinkDestination>();
  sink = open(sink_err);
  if (!sink) return {"cannot open the output"};
  dest->sink = sink.get();
  dest->err = &sink_err;
  const CodecError ce = run_encoder(*e, picture, rows, options, dest.get());
  if (!ce.ok()) return ce;
  if (dest->failed) return {"cannot write the output"};
  return {};
}

}  // namespace

extern const Codec kJpegCodec;
const Codec kJpegCodec{Format::jpeg, jpeg_info, jpeg_decode, jpeg_encode, jpeg_encode_streamed};

}  // namespace quindra::codecs

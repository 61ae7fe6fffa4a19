// WebP through libwebp: lossy, lossless and alpha stills, and animations with every
// frame, its duration and the loop count (WebPAnimDecoder, WebPAnimEncoder); EXIF, ICC
// and XMP through the mux. The source is read as far as the RIFF size says, no further.
// Lossless is asked for by the options, not by a quality. An alpha channel that is
// opaque everywhere is left out (libwebp does so for stills; an animation's is dropped
// when read), so such a picture reads back as RGB; the animation writer merges a frame identical to the one before
// into it, adding up their durations.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"

namespace quindra::codecs {
namespace {

constexpr std::size_t kRiffHeader = 12;     // "RIFF", size, "WEBP"
constexpr std::size_t kReadStep = 1 << 20;  // the file grows in memory as it arrives

// Each byte is widened to 32 unsigned bits before its shift; a plain p[3] << 24 would work on a
// signed int and go wrong from 0x80 up. Bytes 1A 00 00 00 give 26.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Reads the whole RIFF container from offset 0, in steps, so that a size field larger
// than the file costs no more memory than the file itself.
CodecError read_container(ByteSource& source, std::vector<std::uint8_t>& file) {
  file.resize(kRiffHeader);
  std::size_t got = 0;
  Error err;
  if (!source.read_at(0, file.data(), kRiffHeader, got, err)) {
    return {"cannot read the WebP file: " + describe(err)};
  }
  // The length is tested first, so the tags are compared against bytes that were really read.
  // Bytes 4 to 7, between the two tags, hold the size.
  if (got < kRiffHeader || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WEBP", 4) != 0) {
    return {"not a WebP file"};
  }
  const std::uint32_t riff_size = le32(file.data() + 4);
  // The size counts the "WEBP" tag, hence at least 4. The upper bound keeps the total within 32
  // bits: 0xfffffff6 + 8 is 0xfffffffe, and the odd 0xfffffff5 + 8 + 1 comes to the same.
  if (riff_size < 4 || riff_size > 0xfffffff6u) return {"corrupt WebP: RIFF size " +
                                                         std::to_string(riff_size)};
  // The chunk payload is padded to an even length; the padding belongs to the file.
  const std::uint64_t total = std::uint64_t{8} + riff_size + (riff_size & 1u);
  // The header is already in the buffer and counts towards the total. A RIFF size of 27 gives 8 +
  // 27 + 1 = 36 bytes, so 24 are left to read; a size of 4 gives 12 and the loop does not run.
  std::uint64_t have = kRiffHeader;
  while (have < total) {
    // The last step is cut to what remains, so the buffer ends at exactly the total and bytes
    // after the container are not taken in. The minimum is found in 64 bits, before the cast.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(total - have,
                                                                              kReadStep));
    file.resize(static_cast<std::size_t>(have) + step);
    // The data pointer is fetched again on each turn, because the resize above may have moved the
    // buffer.
    if (!source.read_at(have, file.data() + have, step, got, err)) {
      return {"cannot read the WebP file: " + describe(err)};
    }
    have += got;
    // A short read means the source has ended early. The partial bytes are already added, so the
    // message gives the real length.
    if (got < step) {
      return {"truncated WebP: " + std::to_string(have) + " of " + std::to_string(total) +
              " bytes"};
    }
    source.will_read_from(have);
  }
  return {};
}

// These deleters let unique_ptr release the libwebp objects on each early return; unique_ptr does
// not call them for a null pointer.
struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct AnimEncoderDeleter {
  void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};
struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};
// A picture the encoder fills; freed however the encode ends.
struct OwnedPicture {
  WebPPicture pic;
  bool ready;
  // The picture is zeroed before libwebp sets it up, so the destructor can free it even when the
  // setup fails. Members are initialised in the order they are declared, so pic must stay ahead of
  // ready, or the zeroing would wipe out the setup.
  OwnedPicture() : pic{}, ready(WebPPictureInit(&pic) != 0) {}
  // A copy would hold the same buffers, and they would be freed twice.
  OwnedPicture(const OwnedPicture&) = delete;
  OwnedPicture& operator=(const OwnedPicture&) = delete;
  ~OwnedPicture() { WebPPictureFree(&pic); }
};

// The container's shape, from the demuxer: canvas, alpha, frames.
struct Layout {
  // After read_layout succeeds all three are above zero, and frames is 1 for a still.
  std::uint32_t width = 0, height = 0, frames = 0;
  bool animated = false;
  bool lossy = false;  // any frame is VP8 (lossy) rather than VP8L
  int channels = 3;
};

// Hands over the demuxer before the later checks, so the caller must take ownership of it even
// when an error comes back. The demuxer points into the file's bytes instead of copying them: the
// vector must outlive it and must not be resized meanwhile.
CodecError read_layout(const std::vector<std::uint8_t>& file, WebPDemuxer*& demux_out,
                       Layout& layout) {
  const WebPData data{file.data(), file.size()};
  demux_out = WebPDemux(&data);
  if (demux_out == nullptr) return {"corrupt WebP: the container cannot be parsed"};
  layout.width = WebPDemuxGetI(demux_out, WEBP_FF_CANVAS_WIDTH);
  layout.height = WebPDemuxGetI(demux_out, WEBP_FF_CANVAS_HEIGHT);
  layout.frames = WebPDemuxGetI(demux_out, WEBP_FF_FRAME_COUNT);
  const std::uint32_t flags = WebPDemuxGetI(demux_out, WEBP_FF_FORMAT_FLAGS);
  layout.animated = (flags & ANIMATION_FLAG) != 0;
  // An animation's canvas may stay transparent where no frame covers it, whatever the
  // flags say: it is decoded with alpha, which is dropped afterwards if opaque everywhere.
  bool alpha = true;
  if (!layout.animated) {
    // A plain lossless file says whether it has alpha in its own header, not in flags.
    WebPBitstreamFeatures features;
    // For a still, the answer decides between three and four channels and so which decoder
    // decode_still calls; failing here comes before any pixel memory is asked for.
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) {
      return {"corrupt WebP: the image header cannot be read"};
    }
    alpha = features.has_alpha != 0;
    layout.frames = 1;
  }
  // This must follow the still branch, which sets the frame count to 1. An animation without
  // frames is refused here, so the decoders can rely on a first frame.
  if (layout.width == 0 || layout.height == 0 || layout.frames == 0) {
    return {"corrupt WebP: no image"};
  }
  layout.channels = alpha ? 4 : 3;
  WebPIterator it;
  // Frame numbers start at 1. The search stops at the first lossy frame, since one is enough to
  // set the flag; a frame whose header cannot be read is passed over without an error.
  if (WebPDemuxGetFrame(demux_out, 1, &it)) {
    do {
      WebPBitstreamFeatures features;
      if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) == VP8_STATUS_OK &&
          features.format == 1) {
        layout.lossy = true;
      }
    } while (!layout.lossy && WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
  }
  return {};
}

// The first factor is widened so that the product is formed in 64 bits: 1000 x 500 pixels, 4
// channels and 10 frames give 20,000,000 bytes.
std::uint64_t pixel_bytes(const Layout& l) {
  return std::uint64_t{l.width} * l.height * static_cast<std::uint64_t>(l.channels) * l.frames;
}

// An EXIF chunk holds the block from its TIFF header on; some writers put JPEG's
// "Exif\0\0" before it.
void assign_exif(const WebPData& chunk, std::vector<std::uint8_t>& exif) {
  const std::uint8_t* p = chunk.bytes;
  std::size_t n = chunk.size;
  // The size test guards the comparison against chunks shorter than the prefix. A chunk that is
  // just the prefix leaves an empty block.
  if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
    p += 6;
    n -= 6;
  }
  exif.assign(p, p + n);
}

// Copies the chunks, since the iterators point into the file buffer, which is gone once
// webp_decode returns. The 1 asks for the first chunk of a kind, and later duplicates are ignored.
// Fields without a chunk are left as they were.
void read_metadata(WebPDemuxer* demux, Metadata& metadata) {
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    metadata.icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    assign_exif(it.chunk, metadata.exif);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "XMP ", 1, &it)) {
    metadata.xmp.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
}

// Alpha is the fourth byte of each pixel. The scan ends at the first value below 255, so a
// transparent picture is usually settled early.
bool opaque(const std::uint8_t* rgba, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    if (rgba[4 * i + 3] != 255) return false;
  }
  return true;
}

// Drops the alpha of RGBA samples in place.
void to_rgb(std::uint8_t* p, std::size_t pixels) {
  // The order must be ascending: pixel 1 is read from bytes 4 to 6 and written to 3 to 5, so a
  // write does not reach a pixel still to be read. Going backwards would overwrite unread pixels.
  // The buffer keeps its size, with old bytes left behind the packed samples.
  for (std::size_t i = 0; i < pixels; ++i) {
    p[3 * i] = p[4 * i];
    p[3 * i + 1] = p[4 * i + 1];
    p[3 * i + 2] = p[4 * i + 2];
  }
}

// Expects the first frame's pixels to be allocated for four channels, which read_layout ensures by
// giving every animation an alpha. Frame 1 goes into the picture itself, the others into
// more_frames.
CodecError decode_animation(const std::vector<std::uint8_t>& file, const Layout& layout,
                            Picture& out) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return {"libwebp version mismatch"};
  options.color_mode = MODE_RGBA;  // straight alpha, as every picture holds it
  options.use_threads = 0;
  const WebPData data{file.data(), file.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> dec(WebPAnimDecoderNew(&data, &options));
  if (!dec) return {"corrupt WebP: the animation cannot be decoded"};
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return {"corrupt WebP animation"};
  // Zero stands for endless looping in WebP and passes through unchanged. The cap matches the
  // range encode_animation writes.
  out.loop_count = static_cast<std::int32_t>(std::min<std::uint32_t>(info.loop_count, 0xffff));
  const std::size_t pixels = std::size_t{layout.width} * layout.height;
  // The decoder reports when a frame ends, not how long it lasts, so each duration is the
  // difference from the previous end: timestamps 100 and 250 give 100 ms and 150 ms.
  int previous = 0;
  for (std::uint32_t i = 0; i < layout.frames; ++i) {
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    // Each call yields the whole composed canvas, not just the changed rectangle. The canvas
    // belongs to the decoder and is reused by the next call, so it has to be copied out before
    // then.
    if (!WebPAnimDecoderHasMoreFrames(dec.get()) ||
        !WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp)) {
      return {"corrupt WebP: frame " + std::to_string(i + 1) + " of " +
              std::to_string(layout.frames) + " cannot be decoded"};
    }
    const std::int32_t duration = timestamp - previous;
    previous = timestamp;
    if (i == 0) {
      std::memcpy(out.pixels.data(), canvas, pixels * 4);
      out.first_duration_ms = duration;
      continue;
    }
    Picture::Frame frame;
    frame.pixels = allocate_frame(out);
    if (!frame.pixels.valid()) return {"not enough memory for the WebP animation's frames"};
    std::memcpy(frame.pixels.data(), canvas, pixels * 4);
    frame.duration_ms = duration;
    out.more_frames.push_back(std::move(frame));
  }
  // This can be decided only after the last frame, because one channel count serves the whole
  // picture: a single pixel that is not opaque in any frame keeps alpha in all of them.
  bool all_opaque = opaque(out.pixels.data(), pixels);
  for (std::size_t i = 0; all_opaque && i < out.more_frames.size(); ++i) {
    all_opaque = opaque(out.more_frames[i].pixels.data(), pixels);
  }
  if (all_opaque) {
    to_rgb(out.pixels.data(), pixels);
    for (Picture::Frame& frame : out.more_frames) to_rgb(frame.pixels.data(), pixels);
    out.channels = 3;
  }
  return {};
}

CodecError decode_still(const std::vector<std::uint8_t>& file, const Layout& layout,
                        Picture& out) {
  // The stride comes from the picture, so its width, channels and depth must be set before this
  // call. libwebp checks the buffer size against it and returns null if the image does not fit.
  const std::size_t stride = out.row_bytes();
  const std::size_t size = stride * layout.height;
  const std::uint8_t* done =
      layout.channels == 4
          ? WebPDecodeRGBAInto(file.data(), file.size(), out.pixels.data(), size,
                               static_cast<int>(stride))
          : WebPDecodeRGBInto(file.data(), file.size(), out.pixels.data(), size,
                              static_cast<int>(stride));
  if (done == nullptr) return {"corrupt WebP: the image data cannot be decoded"};
  return {};
}

using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

// The file read whole, its demuxer and what it holds.
CodecError open_file(ByteSource& source, std::vector<std::uint8_t>& file, Demuxer& demux,
                     Layout& layout) {
  CodecError e = read_container(source, file);
  if (!e.ok()) return e;
  WebPDemuxer* raw = nullptr;
  // The raw pointer is given to the owner before the result is looked at, so the demuxer is
  // released even if read_layout fails after creating it.
  e = read_layout(file, raw, layout);
  demux.reset(raw);
  return e;
}

// Needs the whole file but decodes no pixels. An animation is therefore reported with 4 channels,
// even where webp_decode later finds it opaque and returns 3.
CodecError webp_info(ByteSource& source, PictureInfo& info) {
  std::vector<std::uint8_t> file;
  Demuxer demux;
  Layout layout;
  CodecError e = open_file(source, file, demux, layout);
  if (!e.ok()) return e;
  info.width = static_cast<std::int32_t>(layout.width);
  info.height = static_cast<std::int32_t>(layout.height);
  info.channels = layout.channels;
  info.depth = 8;
  info.frames = layout.frames;
  return {};
}

CodecError webp_decode(ByteSource& source, Picture& out, const DecodeLimits& limits) {
  // The file is declared before the demuxer, so it is destroyed after it; the demuxer still points
  // into these bytes.
  std::vector<std::uint8_t> file;
  Demuxer demux;
  Layout layout;
  CodecError e = open_file(source, file, demux, layout);
  if (!e.ok()) return e;
  // Every frame is held whole; the animation decoder's own canvas comes on top.
  const std::uint64_t need = pixel_bytes(layout);
  // The limit is tested before the pixel memory is allocated. An animation counts with four
  // channels even if its alpha is dropped later: 1000 x 1000 pixels and 30 frames need 120,000,000
  // bytes.
  if (need > limits.max_bytes) {
    return {"WebP is too large: " + std::to_string(layout.width) + " x " +
            std::to_string(layout.height) + " pixels, " + std::to_string(layout.frames) +
            (layout.frames == 1 ? " frame" : " frames")};
  }
  if (!allocate_picture(out, static_cast<std::int32_t>(layout.width),
                        static_cast<std::int32_t>(layout.height), layout.channels, 8)) {
    return {"not enough memory for " + std::to_string(need) + " bytes of pixel data"};
  }
  // These must be set before decoding: decode_still takes its stride from the picture, and
  // decode_animation may lower the channels to 3 afterwards.
  out.width = static_cast<std::int32_t>(layout.width);
  out.height = static_cast<std::int32_t>(layout.height);
  out.channels = layout.channels;
  out.depth = 8;
  e = layout.animated ? decode_animation(file, layout, out) : decode_still(file, layout, out);
  // An animation can fail midway with earlier frames already stored, so both the first picture and
  // the rest are dropped and no partial result is left.
  if (!e.ok()) {
    out.pixels.reset();
    out.more_frames.clear();
    return e;
  }
  out.lossy = layout.lossy;
  read_metadata(demux.get(), out.metadata);
  return {};
}

// WebP holds 8-bit RGB or RGBA: gray is spread to RGB, 16-bit samples rounded to 8.
std::vector<std::uint8_t> to_rgb8(const Picture& p, const std::uint8_t* src) {
  const int out_channels = p.has_alpha() ? 4 : 3;
  const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
  std::vector<std::uint8_t> rgb(pixels * static_cast<std::size_t>(out_channels));
  // Bytes per sample, 1 or 2. The index passed to the lambda counts samples, not bytes.
  const int step = p.depth / 8;
  auto sample = [&](std::size_t index) -> std::uint8_t {
    const std::uint8_t* s = src + index * static_cast<std::size_t>(step);
    if (step == 1) return s[0];
    // The high byte comes first. The division rounds to nearest instead of cutting off the low
    // byte: 255 gives (65025 + 32767) / 65535 = 1, where the high byte alone would give 0. The
    // largest value, 65535, gives 255, and the product fits in 32 bits.
    const unsigned v = unsigned{s[0]} << 8 | s[1];
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
  };
  const auto c = static_cast<std::size_t>(p.channels);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* d = rgb.data() + i * static_cast<std::size_t>(out_channels);
    // One or two channels mean gray, the second being alpha. In a gray and alpha picture, pixel 5
    // takes samples 10 and 11.
    if (p.channels <= 2) {
      d[0] = d[1] = d[2] = sample(i * c);
      if (p.channels == 2) d[3] = sample(i * c + 1);
    } else {
      for (std::size_t k = 0; k < c; ++k) d[k] = sample(i * c + k);
    }
  }
  return rgb;
}

bool setup_config(WebPConfig& config, const EncodeOptions& options) {
  // Lossless keeps every pixel, the colour under transparent ones too.
  const bool lossless = options.lossless;
  // The preset fills in the whole config, so it has to come before the lossless settings or it
  // would undo them. A quality of 0 is raised to 1, and 150 is lowered to 100.
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT,
                        static_cast<float>(std::clamp(options.quality, 1, 100)))) {
    return false;
  }
  if (lossless) {
    config.lossless = 1;
    // Without this the encoder may change the colour of fully transparent pixels to save space.
    config.exact = 1;
    config.quality = 75;  // the effort, for lossless
    config.method = 4;
  }
  return WebPValidateConfig(&config) != 0;
}

bool import_frame(WebPPicture& pic, const Picture& p, const std::uint8_t* pixels) {
  const std::vector<std::uint8_t> rgb = to_rgb8(p, pixels);
  pic.width = p.width;
  pic.height = p.height;
  // Must be set before the import, which looks at it to choose between ARGB and YUV storage; the
  // conversion to YUV would already lose colour before a lossless encode.
  pic.use_argb = 1;
  // The import copies the samples into buffers owned by the picture, so the temporary vector may
  // go when this returns. The last argument is the row length in bytes.
  return p.has_alpha() ? WebPPictureImportRGBA(&pic, rgb.data(), p.width * 4) != 0
                       : WebPPictureImportRGB(&pic, rgb.data(), p.width * 3) != 0;
}

// Reads the code libwebp left in the picture, so it must run while that picture still exists.
std::string encoder_message(const WebPPicture& pic) {
  switch (pic.error_code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "not enough memory for the WebP encoder";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP holds at most 16383 x 16383 pixels";
    default: return "cannot encode WebP (libwebp error " + std::to_string(pic.error_code) + ")";
  }
}

CodecError encode_still(const Picture& picture, const WebPConfig& config, WebPData& out) {
  OwnedPicture owned;
  WebPPicture& pic = owned.pic;
  if (!owned.ready) return {"libwebp version mismatch"};
  if (!import_frame(pic, picture, picture.pixels.data())) return {encoder_message(pic)};
  // The writer collects the output in a growing buffer. It is a local that the picture points to,
  // which is enough because it is used only while WebPEncode runs.
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic)) {
    // A failed encode may have written part of its output, which is freed here. On success the
    // buffer passes to the caller instead, so it must not be cleared.
    WebPMemoryWriterClear(&writer);
    return {encoder_message(pic)};
  }
  out.bytes = writer.mem;
  out.size = writer.size;
  return {};
}

CodecError encode_animation(const Picture& picture, const WebPConfig& config, WebPData& out) {
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) return {"libwebp version mismatch"};
  options.anim_params.loop_count = std::clamp(picture.loop_count, 0, 0xffff);
  // With mixing allowed, the encoder could choose lossy or lossless for each frame itself;
  // switched off, the config decides.
  options.allow_mixed = 0;
  std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> enc(
      WebPAnimEncoderNew(picture.width, picture.height, &options));
  if (!enc) return {"cannot encode WebP: the animation's size is refused"};
  // The encoder wants the time at which each frame starts, the reverse of what decode_animation
  // receives. Durations of 100 and 150 ms give starts at 0 and 100, and an end at 250.
  int timestamp = 0;
  const std::size_t frames = picture.more_frames.size() + 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* pixels =
        i == 0 ? picture.pixels.data() : picture.more_frames[i - 1].pixels.data();
    const std::int32_t duration =
        i == 0 ? picture.first_duration_ms : picture.more_frames[i - 1].duration_ms;
    // Created anew on each turn, so a frame's buffers are freed before the next one is imported.
    OwnedPicture owned;
    WebPPicture& pic = owned.pic;
    if (!owned.ready) return {"libwebp version mismatch"};
    if (!import_frame(pic, picture, pixels)) return {encoder_message(pic)};
    if (!WebPAnimEncoderAdd(enc.get(), &pic, timestamp, &config)) {
      return {std::string("cannot encode WebP animation: ") + WebPAnimEncoderGetError(enc.get())};
    }
    timestamp += std::clamp(duration, 0, 0xffffff);
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  // The call without a frame marks the end and carries the end time. Without it libwebp would have
  // to estimate how long the last frame lasts.
  if (!WebPAnimEncoderAdd(enc.get(), nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(enc.get(), &assembled)) {
    return {std::string("cannot encode WebP animation: ") + WebPAnimEncoderGetError(enc.get())};
  }
  out = assembled;
  return {};
}

// Adds the metadata chunks; the mux writes the extended header they need.
CodecError add_metadata(const Metadata& metadata, WebPData& file) {
  if (metadata.icc.empty() && metadata.exif.empty() && metadata.xmp.empty()) return {};
  // The 1 makes the mux copy the data, so the encoded file stays independent of it and can be
  // freed below.
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&file, 1));
  if (!mux) return {"cannot add metadata to the WebP file"};
  const struct {
    const char* fourcc;
    const std::vector<std::uint8_t>& bytes;
  } chunks[] = {{"ICCP", metadata.icc}, {"EXIF", metadata.exif}, {"XMP ", metadata.xmp}};
  for (const auto& c : chunks) {
    if (c.bytes.empty()) continue;
    const WebPData data{c.bytes.data(), c.bytes.size()};
    if (WebPMuxSetChunk(mux.get(), c.fourcc, &data, 1) != WEBP_MUX_OK) {
      return {"cannot add metadata to the WebP file"};
    }
  }
  // The result is built apart from the input, which is replaced only on success. After a failure
  // the caller still owns the old file and frees it.
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    return {"cannot add metadata to the WebP file"};
  }
  WebPDataClear(&file);
  file = assembled;
  return {};
}

CodecError webp_encode(const Picture& picture, const EncodeOptions& options, Encoded& out) {
  if (picture.width > WEBP_MAX_DIMENSION || picture.height > WEBP_MAX_DIMENSION) {
    return {"WebP holds at most 16383 x 16383 pixels; this picture is " +
                std::to_string(picture.width) + " x " + std::to_string(picture.height),
            true};
  }
  WebPConfig config;
  if (!WebPConfigInit(&config) || !setup_config(config, options)) {
    return {"libwebp refuses the encoder settings"};
  }
  // Starts empty, so clearing it below does no harm when the encoder failed before producing
  // anything.
  WebPData file;
  WebPDataInit(&file);
  CodecError e = picture.more_frames.empty() ? encode_still(picture, config, file)
                                             : encode_animation(picture, config, file);
  if (e.ok() && options.metadata) e = add_metadata(picture.metadata, file);
  if (!e.ok()) {
    WebPDataClear(&file);
    return e;
  }
  // The bytes were allocated by libwebp, so they are handed on together with WebPFree to release
  // them. The cast removes the const of WebPData, although the memory is owned here. Clearing the
  // file after this would free it twice.
  out = Encoded(const_cast<std::uint8_t*>(file.bytes), file.size, WebPFree);
  return {};
}

}  // namespace

// A const object at namespace scope is private to its source file by default; this earlier
// declaration gives it external linkage, so that others can refer to it.
extern const Codec kWebpCodec;
const Codec kWebpCodec{Format::webp, webp_info, webp_decode, webp_encode};

}  // namespace quindra::codecs

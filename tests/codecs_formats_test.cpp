// WebP, TIFF, HEIC and AVIF through the codec tables: lossless round trips sample for
// sample, animations with their timing, metadata kept, files of other writers (libtiff
// used directly), bombs refused before their pixels exist, damaged files refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"
#include "codecs/metadata.hpp"

#ifdef QUINDRA_HAVE_TIFF
#include <tiffio.h>
#endif

// Debian's libheif loses 1168 bytes inside x265 on every HEIC it writes; that is the
// library's, not a fault of the code under test (the sanitizer looks the hook up by name).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // Each suppression is one line of the form leak:pattern, matched against the functions, files
  // and modules of a leak's allocation stack, so leaks that do not pass through x265 are still
  // reported.
  return "leak:libx265.so\n";
}

namespace quindra::codecs {
namespace {

// A picture with gradients, noise and, where it has alpha, fully transparent pixels
// whose colour must survive too.
Picture make_picture(int width, int height, int channels, int depth, unsigned seed) {
  Picture p;
  // ASSERT macros need a function that returns void, so the helpers that return a value check with
  // EXPECT. The size goes in as arguments and the fields are set afterwards, because has_alpha
  // below and the later comparisons read them.
  EXPECT_TRUE(allocate_picture(p, width, height, channels, depth));
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.depth = depth;
  // A linear congruential generator on wrapping unsigned arithmetic: the same seed always gives
  // the same picture, so a failure can be repeated. Only the top four bits of the state are used
  // below, as the low bits of such a generator repeat quickly.
  unsigned state = seed * 2654435761u + 1u;
  const std::size_t samples = std::size_t(width) * std::size_t(height) * std::size_t(channels);
  for (std::size_t i = 0; i < samples; ++i) {
    state = state * 1103515245u + 12345u;
    const std::size_t pixel = i / std::size_t(channels);
    const auto x = static_cast<unsigned>(pixel % std::size_t(width));
    const auto y = static_cast<unsigned>(pixel / std::size_t(width));
    // Every channel gets its own offset, so swapped channels show up. Pixel (2,1), channel 1 gives
    // 2*37 + 11 + 80 = 165, plus noise from 0 to 15.
    unsigned v = (x * 37u + y * 11u + static_cast<unsigned>(i % std::size_t(channels)) * 80u +
                  (state >> 28)) & 0xffffu;
    if (depth == 8) v &= 0xffu;
    // Alpha is the last sample of a pixel. It becomes 0 where (x + y) is a multiple of 5, as at
    // (0,0), (5,0) and (4,1), while the colour samples already written for that pixel stay.
    const bool alpha = p.has_alpha() && i % std::size_t(channels) == std::size_t(channels - 1);
    if (alpha && (x + y) % 5 == 0) v = 0;
    if (depth == 8) {
      p.pixels.data()[i] = static_cast<std::uint8_t>(v);
    } else {
      // Sixteen-bit samples are held high byte first. The low byte is derived separately so that
      // losing it or swapping the two is noticed: v = 0x0123 is stored as 01 F5. A v of 0 gives
      // two zero bytes, which keeps transparent alpha exactly 0.
      p.pixels.data()[2 * i] = static_cast<std::uint8_t>(v >> 8);
      p.pixels.data()[2 * i + 1] = static_cast<std::uint8_t>(v * 7u);
    }
  }
  return p;
}

// Gentle gradients in every channel, for the lossy encoders (4:2:0 chroma included).
Picture smooth_picture(int width, int height, int channels, int depth) {
  // make_picture is used here for its allocation and fields; the loops below overwrite every
  // sample, so its noise and transparent pixels do not remain.
  Picture p = make_picture(width, height, channels, depth, 0);
  const int bytes = depth / 8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < channels; ++k) {
        // Values wrap at 256, which would put a sharp edge into the gradient. The 64x48 RGB
        // picture of the lossy WebP test peaks at 40 + 126 + 47 + 40 = 253 and so stays below
        // that; check this sum before using larger sizes.
        const unsigned v8 = static_cast<unsigned>(40 + x * 2 + y + k * 20) & 0xffu;
        // Multiplying by 257 repeats the byte, 0x28 becoming 0x2828, so the high byte of a 16-bit
        // sample equals the 8-bit value. The HEIF test relies on this when it compares pictures of
        // different depths.
        const unsigned v = depth == 8 ? v8 : v8 * 257u;
        std::uint8_t* d = p.pixels.data() +
                          ((std::size_t(y) * std::size_t(width) + std::size_t(x)) *
                               std::size_t(channels) + std::size_t(k)) * std::size_t(bytes);
        if (bytes == 1) {
          d[0] = static_cast<std::uint8_t>(v);
        } else {
          d[0] = static_cast<std::uint8_t>(v >> 8);
          d[1] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return p;
}

std::size_t picture_bytes(const Picture& p) {
  // The size of one frame. The further frames of an animation have the same size, so this also
  // serves to copy and compare them.
  return p.row_bytes() * static_cast<std::size_t>(p.height);
}

::testing::AssertionResult same_pixels(const Picture& a, const Picture& b) {
  // The shapes must agree before any byte is compared: the loop below runs over the size of a
  // alone and would read past the end of a smaller b.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.depth != b.depth) {
    return ::testing::AssertionFailure()
           << a.width << "x" << a.height << "x" << a.channels << "@" << a.depth << " vs "
           << b.width << "x" << b.height << "x" << b.channels << "@" << b.depth;
  }
  const std::uint8_t* pa = a.pixels.data();
  const std::uint8_t* pb = b.pixels.data();
  for (std::size_t i = 0; i < picture_bytes(a); ++i) {
    if (pa[i] != pb[i]) {
      // The byte index is turned back into a position for the message. In an RGBA picture of 8
      // bits and width 37, byte 150 belongs to pixel 37, shown as 0,1.
      const std::size_t pixel = i / static_cast<std::size_t>(a.bytes_per_pixel());
      return ::testing::AssertionFailure()
             << "byte " << i << " (pixel " << pixel % std::size_t(a.width) << ","
             << pixel / std::size_t(a.width) << "): " << int(pa[i]) << " vs " << int(pb[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Peak signal-to-noise ratio over 8-bit samples of two same-sized pictures.
double psnr(const Picture& a, const Picture& b) {
  // Takes both pictures to be of 8 bits and of the same size without checking it, so callers
  // compare channels first.
  double sum = 0;
  const std::size_t n = picture_bytes(a);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a.pixels.data()[i]) - double(b.pixels.data()[i]);
    sum += d * d;
  }
  // Identical pictures would divide by zero below; 99 is a finite result above any threshold used.
  // For scale, a mean squared error of 65.025 gives 255 * 255 / 65.025 = 1000, which is 30 dB.
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A source over a buffer that remembers the furthest byte asked for.
class WatchedSource final : public ByteSource {
 public:
  // Only a reference is kept, so the vector must outlive the source and must not be resized while
  // it is read.
  explicit WatchedSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool available(std::uint64_t end, std::uint64_t& count, Error&) override {
    // The count is clamped to the buffer, and asking for availability already counts as reaching
    // that far, even if the bytes are never copied.
    count = std::min<std::uint64_t>(end, bytes_.size());
    furthest_ = std::max(furthest_, count);
    return true;
  }
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error&) override {
    // A read across the end is shortened and one that starts past the end yields zero bytes; both
    // still return true, so a caller learns of the end from got alone.
    got = offset >= bytes_.size() ? 0 : std::min<std::size_t>(n, bytes_.size() - offset);
    if (got > 0) std::memcpy(dst, bytes_.data() + offset, got);
    // A read that starts beyond the buffer copies nothing but still records its offset, so such an
    // attempt does not go unnoticed.
    furthest_ = std::max<std::uint64_t>(furthest_, offset + got);
    return true;
  }
  std::uint64_t furthest() const { return furthest_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::uint64_t furthest_ = 0;
};

const Codec& codec(Format f) {
  const Codec* c = codec_for(f);
  EXPECT_NE(c, nullptr) << format_name(f);
  return *c;
}

CodecError decode(Format f, const std::vector<std::uint8_t>& bytes, Picture& out,
                  const DecodeLimits& limits = {}) {
  // Callers pass temporaries straight from encode and look at the picture afterwards, so out has
  // to own its pixels and must not refer to the source or its bytes.
  MemorySource source(bytes.data(), bytes.size());
  return codec(f).decode(source, out, limits);
}

std::vector<std::uint8_t> encode(Format f, const Picture& p, int quality = 100,
                                 bool metadata = true) {
  EncodeOptions options;
  options.quality = quality;
  options.lossless = options.quality >= 100;  // 100 stands for lossless here
  options.metadata = metadata;
  Encoded encoded;
  const CodecError e = codec(f).encode(p, options, encoded);
  EXPECT_TRUE(e.ok()) << format_name(f) << ": " << e.error;
  // The bytes are copied into a vector because encoded ends with this function.
  return {encoded.data(), encoded.data() + encoded.size()};
}

// Metadata every format should carry: an EXIF block from its TIFF header on (one IFD
// with an orientation entry), a small ICC-like profile and an XMP packet.
Metadata sample_metadata() {
  Metadata m;
  // Twenty-six bytes, little-endian: the II mark, 42, the directory at offset 8, one entry, tag
  // 0x0112 (orientation) of type 3 (a 16-bit number), count 1, value 6, then a zero offset for no
  // further directory. The value 6 is what the metadata test looks for in TIFF.
  m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
            0, 0, 0, 0};
  // The smallest shape of a profile: a 128-byte header and a four-byte tag count of zero. The
  // signature acsp belongs at offset 36, and the size is a big-endian number in the first four
  // bytes, so setting byte 3 to 132 states the whole length.
  m.icc.assign(132, 0);
  std::memcpy(m.icc.data() + 36, "acsp", 4);
  m.icc[3] = 132;
  const std::string xmp =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>"
      "<?xpacket end=\"w\"?>";
  m.xmp.assign(xmp.begin(), xmp.end());
  return m;
}

std::string label(int channels, int depth, int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height) + " c" +
         std::to_string(channels) + " " + std::to_string(depth) + "-bit";
}

#ifdef QUINDRA_HAVE_WEBP

TEST(WebpCodec, LosslessKeepsEverySampleWithAndWithoutAlpha) {
  const struct {
    int width, height, channels;
  } cases[] = {{1, 1, 3}, {1, 1, 4}, {37, 23, 3}, {37, 23, 4}, {256, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.channels, 8, c.width, c.height));
    // The comparison below includes the colour under zero alpha, so an encoder that clears hidden
    // colour to save space fails this test.
    const Picture p = make_picture(c.width, c.height, c.channels, 8, 7);
    Picture back;
    const CodecError e = decode(Format::webp, encode(Format::webp, p), back);
    ASSERT_TRUE(e.ok()) << e.error;
    EXPECT_TRUE(same_pixels(back, p));
    // A still picture must not come back as an animation of one frame more.
    EXPECT_TRUE(back.more_frames.empty());
  }
}

// Two channels of 16 bits are gray and alpha, the layout furthest from what comes back, so one
// picture covers widening gray to RGB, reducing the depth and carrying alpha along.
TEST(WebpCodec, GrayAndSixteenBitBecomeEightBitRgb) {
  Picture gray = make_picture(9, 4, 2, 16, 3);
  Picture back;
  ASSERT_TRUE(decode(Format::webp, encode(Format::webp, gray), back).ok());
  ASSERT_EQ(back.channels, 4);
  ASSERT_EQ(back.depth, 8);
  // 36 is 9 x 4 pixels. Both pictures happen to use four bytes per pixel, two 16-bit samples
  // against four 8-bit ones, hence the same stride on both sides.
  for (std::size_t i = 0; i < 36; ++i) {
    const std::uint8_t* g = gray.pixels.data() + 4 * i;
    // The reduction to 8 bits must round to nearest, not drop the low byte. The sample 0x00FF
    // gives (255 * 255 + 32767) / 65535 = 1, where its high byte alone would be 0.
    const unsigned v = (unsigned(g[0] << 8 | g[1]) * 255u + 32767u) / 65535u;
    const unsigned a = (unsigned(g[2] << 8 | g[3]) * 255u + 32767u) / 65535u;
    const std::uint8_t* b = back.pixels.data() + 4 * i;
    ASSERT_EQ(b[0], v) << i;
    ASSERT_EQ(b[1], v) << i;
    ASSERT_EQ(b[2], v) << i;
    ASSERT_EQ(b[3], a) << i;
  }
}

TEST(WebpCodec, LossyIsClose) {
  const Picture p = smooth_picture(64, 48, 3, 8);
  const std::vector<std::uint8_t> lossy = encode(Format::webp, p, 90);
  Picture back;
  ASSERT_TRUE(decode(Format::webp, lossy, back).ok());
  ASSERT_EQ(back.channels, 3);
  // Thirty decibels allow a root mean square error of about 8 levels out of 255.
  EXPECT_GT(psnr(back, p), 30.0);
}

Picture make_animation(int channels, int frames) {
  Picture p = make_picture(33, 21, channels, 8, 1);
  p.first_duration_ms = 40;
  p.loop_count = 3;
  for (int i = 1; i < frames; ++i) {
    Picture next = make_picture(33, 21, channels, 8, 10u + unsigned(i));
    // A frame that repeats part of the last one, as animations do.
    std::memcpy(next.pixels.data(), (i == 1 ? p.pixels : p.more_frames.back().pixels).data(),
                next.row_bytes() * 10);
    // The durations are 100, 130, 160 and so on after the first frame's 40, all different, so a
    // time given to the wrong frame is noticed.
    p.more_frames.push_back({std::move(next.pixels), 30 * i + 70});
  }
  return p;
}

TEST(WebpCodec, AnimationKeepsEveryFrameItsTimingAndTheLoopCount) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const Picture p = make_animation(channels, 4);
    const std::vector<std::uint8_t> file = encode(Format::webp, p);
    Picture back;
    const CodecError e = decode(Format::webp, file, back);
    ASSERT_TRUE(e.ok()) << e.error;
    // same_pixels looks at the first frame only; the others are compared one by one below.
    EXPECT_TRUE(same_pixels(back, p));
    EXPECT_EQ(back.first_duration_ms, 40);
    EXPECT_EQ(back.loop_count, 3);
    ASSERT_EQ(back.more_frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(back.more_frames[i].duration_ms, p.more_frames[i].duration_ms) << i;
      EXPECT_EQ(std::memcmp(back.more_frames[i].pixels.data(), p.more_frames[i].pixels.data(),
                            picture_bytes(p)),
                0)
          << "frame " << i + 1;
    }
    MemorySource source(file.data(), file.size());
    PictureInfo info;
    ASSERT_TRUE(codec(Format::webp).info(source, info).ok());
    // The count in the info includes the first frame, unlike more_frames, which holds the three
    // that follow it.
    EXPECT_EQ(info.frames, 4u);
    EXPECT_EQ(info.channels, 4);  // the canvas is decoded with alpha, whatever is kept
  }
}

// Frames that change only in a small patch are written as sub-frames blended over the
// last, with transparency where nothing changed: what is read is still the opaque frames.
TEST(WebpCodec, AnOpaqueAnimationReadsBackAsRgb) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    Picture p = smooth_picture(64, 40, channels, 8);
    if (channels == 4) {
      // make_picture's alpha has been replaced by a gradient, so it is set to 255 throughout; only
      // then may the decoder drop alpha and return three channels for the four-channel input as
      // well.
      for (std::size_t i = 0; i < 64 * 40; ++i) p.pixels.data()[4 * i + 3] = 255;
    }
    p.first_duration_ms = 100;
    for (int f = 1; f < 3; ++f) {
      Picture::Frame frame{allocate_frame(p), 100};
      // Each frame starts from the first picture, not from the one before it, and differs in the
      // first channel of a 4x4 patch alone, set to 90 in frame 1 and 180 in frame 2.
      std::memcpy(frame.pixels.data(), p.pixels.data(), picture_bytes(p));
      for (std::size_t y = 10; y < 14; ++y) {
        for (std::size_t x = 20; x < 24; ++x) {
          frame.pixels.data()[(y * 64 + x) * std::size_t(channels)] = std::uint8_t(f * 90);
        }
      }
      p.more_frames.push_back(std::move(frame));
    }
    Picture back;
    ASSERT_TRUE(decode(Format::webp, encode(Format::webp, p), back).ok());
    ASSERT_EQ(back.channels, 3);
    ASSERT_EQ(back.more_frames.size(), 2u);
    for (std::size_t f = 0; f < 3; ++f) {
      const std::uint8_t* want = f == 0 ? p.pixels.data() : p.more_frames[f - 1].pixels.data();
      const std::uint8_t* got = f == 0 ? back.pixels.data() : back.more_frames[f - 1].pixels.data();
      for (std::size_t i = 0; i < 64 * 40; ++i) {
        // The strides differ when the source has alpha: three bytes a pixel in what was read, four
        // in what was written. Only the three colour bytes are compared.
        ASSERT_EQ(std::memcmp(got + 3 * i, want + std::size_t(channels) * i, 3), 0)
            << "frame " << f << ", pixel " << i;
      }
    }
  }
}

TEST(WebpCodec, ReadsNoByteAfterTheImage) {
  std::vector<std::uint8_t> file = encode(Format::webp, make_picture(5, 5, 4, 8, 2));
  const std::size_t size = file.size();
  // WatchedSource never reports more than its buffer holds, so without this padding a decoder
  // asking for availability beyond the image would be clamped to the file's end and look correct.
  file.resize(size + 4096, 0xee);
  WatchedSource source(file);
  Picture back;
  ASSERT_TRUE(codec(Format::webp).decode(source, back, {}).ok());
  // Equality checks both sides: the decoder has to reach the last byte of the image and may not
  // ask for one more.
  EXPECT_EQ(source.furthest(), size);
}

#endif  // QUINDRA_HAVE_WEBP

#ifdef QUINDRA_HAVE_TIFF

// One and two channels are gray without and with alpha, three and four RGB likewise. The info read
// from a fresh source has to agree with what decoding gave.
TEST(TiffCodec, EveryLayoutRoundTripsExactly) {
  for (int depth : {8, 16}) {
    for (int channels = 1; channels <= 4; ++channels) {
      for (const auto& [w, h] : {std::pair{1, 1}, std::pair{19, 7}, std::pair{300, 260}}) {
        SCOPED_TRACE(label(channels, depth, w, h));
        const Picture p = make_picture(w, h, channels, depth, unsigned(w + channels));
        const std::vector<std::uint8_t> file = encode(Format::tiff, p);
        Picture back;
        const CodecError e = decode(Format::tiff, file, back);
        ASSERT_TRUE(e.ok()) << e.error;
        EXPECT_TRUE(same_pixels(back, p));
        MemorySource source(file.data(), file.size());
        PictureInfo info;
        ASSERT_TRUE(codec(Format::tiff).info(source, info).ok());
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.depth, depth);
      }
    }
  }
}

// TIFFs as other writers lay them out, made with libtiff itself.
struct TiffLayout {
  // The layouts in ReadsOtherWritersLayouts are initialised by position, so moving or inserting a
  // field changes what those rows mean.
  const char* name;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  bool separate = false;
  bool white_is_zero = false;
  bool associated_alpha = false;
  // Used only for pictures with alpha, and only when associated_alpha is false, which takes
  // precedence in write_tiff.
  std::uint16_t extra_kind = EXTRASAMPLE_UNASSALPHA;
};

// The handle is a pair of the file's bytes and the current position. A write at an earlier
// position replaces bytes in place, which libtiff needs to fill in the directory offset in the
// header; one past the end first extends the vector, filling a gap with zeros.
tmsize_t grow(thandle_t h, void* data, tmsize_t n) {
  auto* s = static_cast<std::pair<std::vector<std::uint8_t>, std::uint64_t>*>(h);
  const auto at = static_cast<std::size_t>(s->second);
  if (s->first.size() < at + std::size_t(n)) s->first.resize(at + std::size_t(n));
  std::memcpy(s->first.data() + at, data, std::size_t(n));
  s->second += std::uint64_t(n);
  return n;
}
// These files are only ever written, so a read reports failure.
tmsize_t no_read(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_to(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<std::pair<std::vector<std::uint8_t>, std::uint64_t>*>(h);
  // Covers the start, the current position and the end in this order. The position may lie past
  // the end; the vector grows only when something is written there.
  s->second = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->second : s->first.size()) + off;
  return s->second;
}
// Nothing to release: the sink belongs to the caller, who takes the bytes after TIFFClose.
int no_close(thandle_t) { return 0; }
toff_t size_of(thandle_t h) {
  return static_cast<std::pair<std::vector<std::uint8_t>, std::uint64_t>*>(h)->first.size();
}

// Writes `stored` (samples as the file holds them) with the layout's tags.
std::vector<std::uint8_t> write_tiff(const Picture& stored, const TiffLayout& l) {
  std::pair<std::vector<std::uint8_t>, std::uint64_t> sink;
  // The callbacks cast the handle back to exactly this pair type, so the sink's type must change
  // together with theirs. Plain w mode writes the machine's own byte order.
  TIFF* t = TIFFClientOpen("test", "w", &sink, no_read, grow, seek_to, no_close, size_of,
                           nullptr, nullptr);
  EXPECT_NE(t, nullptr);
  const auto w = std::uint32_t(stored.width), h = std::uint32_t(stored.height);
  const auto spp = std::uint16_t(stored.channels);
  const bool gray = spp <= 2;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(stored.depth));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               gray ? (l.white_is_zero ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK)
                    : PHOTOMETRIC_RGB);
  // The tags that describe the layout have to be set before the first tile or row is written,
  // because libtiff fixes its buffers and offsets by them then.
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
  if (stored.has_alpha()) {
    const std::uint16_t kind[1] = {l.associated_alpha ? std::uint16_t(EXTRASAMPLE_ASSOCALPHA)
                                                      : l.extra_kind};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kind);
  }
  const std::size_t bps = std::size_t(stored.depth / 8);
  // Fetches sample k of one pixel from the interleaved picture. libtiff expects 16-bit samples in
  // the machine's order, so the two bytes, high one first, are joined into a number; memcpy is
  // used as dst has no guaranteed alignment.
  auto sample = [&](std::uint32_t x, std::uint32_t y, std::size_t k, std::uint8_t* dst) {
    const std::uint8_t* s = stored.pixels.data() + y * stored.row_bytes() +
                            (x * std::size_t(spp) + k) * bps;
    if (bps == 1) {
      dst[0] = s[0];
    } else {
      const auto v = std::uint16_t(s[0] << 8 | s[1]);
      std::memcpy(dst, &v, 2);
    }
  };
  // Separate planes turn RGBA into four passes of one sample per pixel; otherwise there is one
  // pass of four samples per pixel.
  const int planes = l.separate ? spp : 1;
  const std::size_t per = l.separate ? 1 : spp;
  if (l.tiled) {
    // TIFF requires tile sides to be multiples of 16, so this is the smallest tile. A 35x20
    // picture needs three across and two down.
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
    std::vector<std::uint8_t> tile(16 * 16 * per * bps);
    for (int plane = 0; plane < planes; ++plane) {
      for (std::uint32_t ty = 0; ty < h; ty += 16) {
        for (std::uint32_t tx = 0; tx < w; tx += 16) {
          // A tile is stored at full size even where it hangs over the picture. The last column of
          // a 35-wide picture has 3 real pixels out of 16, and without clearing the rest would
          // hold samples of the tile before.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t y = ty; y < std::min(h, ty + 16); ++y) {
            for (std::uint32_t x = tx; x < std::min(w, tx + 16); ++x) {
              for (std::size_t k = 0; k < per; ++k) {
                // The position is taken relative to the tile: pixel (33,17) lies in the tile at
                // (32,16), row 1 and column 1, so it is pixel 17 of the buffer.
                sample(x, y, l.separate ? std::size_t(plane) : k,
                       tile.data() + (((y - ty) * 16 + (x - tx)) * per + k) * bps);
              }
            }
          }
          TIFFWriteTile(t, tile.data(), tx, ty, 0, std::uint16_t(plane));
        }
      }
    }
  } else {
    // Three rows to a strip make a 20-row picture seven strips with only two rows in the last, so
    // a short final strip is covered too.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3u);
    std::vector<std::uint8_t> row(w * per * bps);
    for (int plane = 0; plane < planes; ++plane) {
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          for (std::size_t k = 0; k < per; ++k) {
            sample(x, y, l.separate ? std::size_t(plane) : k, row.data() + (x * per + k) * bps);
          }
        }
        // Rows go in order and one plane is finished before the next begins, since compressed
        // strips can only be written from their first row on.
        TIFFWriteScanline(t, row.data(), y, std::uint16_t(plane));
      }
    }
  }
  // Closing writes out the last strip and the directory through the callbacks, so the sink is a
  // complete file only after this call.
  TIFFClose(t);
  return std::move(sink.first);
}

TEST(TiffCodec, ReadsOtherWritersLayouts) {
  const TiffLayout layouts[] = {
      {"raw strips"},
      {"LZW strips", COMPRESSION_LZW},
      {"PackBits tiles", COMPRESSION_PACKBITS, true},
      {"Deflate tiles, separate planes", COMPRESSION_ADOBE_DEFLATE, true, true},
      {"separate planes", COMPRESSION_NONE, false, true},
      {"extra sample of no meaning", COMPRESSION_NONE, false, false, false, false,
       EXTRASAMPLE_UNSPECIFIED},
  };
  for (const TiffLayout& l : layouts) {
    for (int depth : {8, 16}) {
      for (int channels : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::string(l.name) + " " + label(channels, depth, 35, 20));
        const Picture p = make_picture(35, 20, channels, depth, 4);
        Picture back;
        const CodecError e = decode(Format::tiff, write_tiff(p, l), back);
        ASSERT_TRUE(e.ok()) << e.error;
        // Only two and four channels have an extra sample; with one or three this layout is plain
        // and falls through to the full comparison.
        if (l.extra_kind == EXTRASAMPLE_UNSPECIFIED && p.has_alpha()) {
          // Not alpha: the colour alone is read.
          ASSERT_EQ(back.channels, channels - 1);
          const std::size_t bpp = std::size_t(depth / 8);
          for (std::size_t i = 0; i < 35 * 20; ++i) {
            // The pictures have different strides: in 16-bit RGBA, pixel 10 starts at byte 60 of
            // what was read and byte 80 of the source.
            ASSERT_EQ(std::memcmp(back.pixels.data() + i * (std::size_t(channels) - 1) * bpp,
                                  p.pixels.data() + i * std::size_t(channels) * bpp,
                                  (std::size_t(channels) - 1) * bpp),
                      0);
          }
        } else {
          EXPECT_TRUE(same_pixels(back, p));
        }
      }
    }
  }
}

// A TIFF written again keeps its source's lossless compression; a lossy or unknown one,
// or a source of another format, is written Deflate-compressed.
TEST(TiffCodec, KeepsTheSourcesLosslessCompression) {
  const struct {
    std::uint16_t source;
    std::uint16_t written;
  } cases[] = {
      {COMPRESSION_NONE, COMPRESSION_NONE},
      {COMPRESSION_LZW, COMPRESSION_LZW},
      {COMPRESSION_PACKBITS, COMPRESSION_PACKBITS},
      {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
  };
  for (const auto& c : cases) {
    for (int depth : {8, 16}) {
      SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(depth));
      const Picture p = make_picture(23, 11, 3, depth, 9);
      TiffLayout layout{"strips"};
      layout.compression = c.source;
      // The compression travels inside the Picture: decoding notes it in tiff_compression and
      // encoding takes it from there, with no link to the first file.
      Picture read;
      ASSERT_TRUE(decode(Format::tiff, write_tiff(p, layout), read).ok());
      EXPECT_EQ(read.tiff_compression, c.source);
      Picture again;
      ASSERT_TRUE(decode(Format::tiff, encode(Format::tiff, read), again).ok());
      EXPECT_EQ(again.tiff_compression, c.written);
      EXPECT_TRUE(same_pixels(again, p));
    }
  }
  for (const std::uint16_t source : {std::uint16_t{0}, std::uint16_t{COMPRESSION_JPEG},
                                     std::uint16_t{COMPRESSION_CCITTFAX4}}) {
    SCOPED_TRACE(source);
    Picture p = make_picture(23, 11, 4, 8, 3);
    // Only the field is set and no file with such a compression is read; the value alone has to
    // make the encoder choose Deflate.
    p.tiff_compression = source;
    Picture back;
    ASSERT_TRUE(decode(Format::tiff, encode(Format::tiff, p), back).ok());
    EXPECT_EQ(back.tiff_compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_TRUE(same_pixels(back, p));
  }
}

TEST(TiffCodec, WhiteIsZeroAndAssociatedAlphaBecomeWhatPicturesHold) {
  // White-is-zero gray: stored 0 is white.
  Picture stored = make_picture(8, 3, 1, 8, 9);
  Picture back;
  TiffLayout white{"white is zero"};
  white.white_is_zero = true;
  ASSERT_TRUE(decode(Format::tiff, write_tiff(stored, white), back).ok());
  for (std::size_t i = 0; i < 24; ++i) ASSERT_EQ(back.pixels.data()[i], 255 - stored.pixels.data()[i]);

  // Premultiplied RGBA: colour divided by alpha again, rounded; transparent is black.
  Picture premultiplied = make_picture(6, 2, 4, 8, 1);
  const std::uint8_t rgba[][4] = {{100, 50, 0, 200}, {0, 0, 0, 0}, {255, 255, 255, 255},
                                  {1, 2, 3, 4}};
  for (std::size_t i = 0; i < 12; ++i) std::memcpy(premultiplied.pixels.data() + 4 * i, rgba[i % 4], 4);
  TiffLayout assoc{"associated alpha"};
  assoc.associated_alpha = true;
  ASSERT_TRUE(decode(Format::tiff, write_tiff(premultiplied, assoc), back).ok());
  // Colour times 255 over alpha, rounded: 100 * 255 / 200 = 127.5 gives 128 and 50 gives 63.75, so
  // 64. With alpha 4 the colours 1, 2 and 3 give 64, 128 and 191. Alpha 0 has nothing to divide by
  // and must stay black.
  const std::uint8_t expected[][4] = {{128, 64, 0, 200}, {0, 0, 0, 0}, {255, 255, 255, 255},
                                      {64, 128, 191, 4}};
  for (std::size_t i = 0; i < 12; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(back.pixels.data()[4 * i + k], expected[i % 4][k]) << i << "," << k;
    }
  }
}

TEST(TiffCodec, PaletteAndBilevelAreExpanded) {
  // Written by hand because write_tiff knows only gray and RGB.
  std::pair<std::vector<std::uint8_t>, std::uint64_t> sink;
  TIFF* t = TIFFClientOpen("test", "w", &sink, no_read, grow, seek_to, no_close, size_of,
                           nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  // An 8-bit palette needs all 256 entries, each of 16 bits. Multiplying by 257 makes them reduce
  // to exact 8-bit values, and the three different ramps reveal swapped channels: index 128 has to
  // become 128, 127, 128.
  std::vector<std::uint16_t> r(256), g(256), b(256);
  for (unsigned i = 0; i < 256; ++i) {
    r[i] = std::uint16_t(i * 257u);
    g[i] = std::uint16_t((255u - i) * 257u);
    b[i] = std::uint16_t((i * 3u % 256u) * 257u);
  }
  TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  const std::uint8_t rows[2][4] = {{0, 1, 2, 255}, {128, 7, 7, 9}};
  TIFFWriteScanline(t, const_cast<std::uint8_t*>(rows[0]), 0, 0);
  TIFFWriteScanline(t, const_cast<std::uint8_t*>(rows[1]), 1, 0);
  TIFFClose(t);
  Picture back;
  const CodecError e = decode(Format::tiff, sink.first, back);
  ASSERT_TRUE(e.ok()) << e.error;
  ASSERT_EQ(back.channels, 3);
  for (std::size_t i = 0; i < 8; ++i) {
    const unsigned index = rows[i / 4][i % 4];
    EXPECT_EQ(back.pixels.data()[3 * i], index);
    EXPECT_EQ(back.pixels.data()[3 * i + 1], 255 - index);
    EXPECT_EQ(back.pixels.data()[3 * i + 2], index * 3 % 256);
  }

  // Resets the position as well as the bytes; otherwise the second file would start at the offset
  // where the first one ended.
  sink = {};
  t = TIFFClientOpen("test", "w", &sink, no_read, grow, seek_to, no_close, size_of, nullptr,
                     nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 10u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(1));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // The first pixel is the highest bit of the first byte. Ten pixels fill one byte and two bits of
  // the next, whose other six bits are padding and must not appear in the picture.
  std::uint8_t bits[2] = {0xa5, 0xc0};  // 1010 0101 11
  TIFFWriteScanline(t, bits, 0, 0);
  TIFFClose(t);
  ASSERT_TRUE(decode(Format::tiff, sink.first, back).ok());
  ASSERT_EQ(back.channels, 1);
  const std::uint8_t expected[10] = {255, 0, 255, 0, 0, 255, 0, 255, 255, 255};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(back.pixels.data()[i], expected[i]) << i;
}

#endif  // QUINDRA_HAVE_TIFF

// The formats that keep EXIF, ICC and XMP, and the ones written here.
std::vector<Format> metadata_formats() {
  std::vector<Format> f;
#ifdef QUINDRA_HAVE_WEBP
  f.push_back(Format::webp);
#endif
#ifdef QUINDRA_HAVE_TIFF
  f.push_back(Format::tiff);
#endif
#ifdef QUINDRA_HAVE_HEIF
  // A format may be present for reading only, its encode then being null. The tests make their
  // files by encoding, so such a format is left out.
  if (codec_for(Format::heif)->encode != nullptr) f.push_back(Format::heif);
  if (codec_for(Format::avif)->encode != nullptr) f.push_back(Format::avif);
#endif
  return f;
}

TEST(FormatMetadata, ExifIccAndXmpAreKeptAndStrippedOnRequest) {
  for (Format f : metadata_formats()) {
    SCOPED_TRACE(format_name(f));
    Picture p = make_picture(16, 16, 3, 8, 2);
    p.metadata = sample_metadata();
    Picture back;
    // Quality 90 makes the formats with a lossy mode use it, so only the metadata is compared here
    // and not the pixels.
    const CodecError e = decode(f, encode(f, p, 90), back);
    ASSERT_TRUE(e.ok()) << e.error;
    EXPECT_EQ(back.metadata.icc, p.metadata.icc);
    EXPECT_EQ(back.metadata.xmp, p.metadata.xmp);
    if (f == Format::tiff) {
      // Rebuilt from the TIFF's own tags and its EXIF directory: the orientation is kept.
      EXPECT_EQ(exif_orientation(back.metadata.exif), 6);
    } else {
      EXPECT_EQ(back.metadata.exif, p.metadata.exif);
    }

    Picture bare;
    // The picture still carries its metadata; the option alone has to keep it out of the file.
    ASSERT_TRUE(decode(f, encode(f, p, 90, false), bare).ok());
    EXPECT_TRUE(bare.metadata.empty());
  }
}

#ifdef QUINDRA_HAVE_HEIF

TEST(HeifCodec, WrittenAndReadBackClose) {
  for (Format f : {Format::heif, Format::avif}) {
    if (codec_for(f)->encode == nullptr) continue;
    for (int channels : {1, 3, 4}) {
      for (int depth : {8, 16}) {
        SCOPED_TRACE(std::string(format_name(f)) + " " + label(channels, depth, 40, 30));
        const Picture p = smooth_picture(40, 30, channels, depth);
        Picture back;
        const std::vector<std::uint8_t> file = encode(f, p, 95);
        const CodecError e = decode(f, file, back);
        ASSERT_TRUE(e.ok()) << e.error;
        EXPECT_EQ(back.width, 40);
        EXPECT_EQ(back.height, 30);
        // Gray is not kept by these formats, so one channel comes back as three, while alpha still
        // makes four.
        EXPECT_EQ(back.channels, p.has_alpha() ? 4 : 3);
        // AVIF is written at 8 bits (see heif.cpp), HEIC at 10 read back as 16.
        const int written_depth = f == Format::avif ? 8 : depth;
        EXPECT_EQ(back.depth, written_depth);
        // Compare the high bytes of the first colour channel and, where there is one,
        // alpha; gray comes back as RGB.
        double error = 0;
        const std::size_t n = 40 * 30;
        const std::size_t step = std::size_t(depth / 8);
        const std::size_t back_step = std::size_t(written_depth / 8);
        // Indexing by whole samples lands on the high byte of each, so 8-bit and 16-bit pictures
        // are compared on the same scale of 0 to 255.
        for (std::size_t i = 0; i < n; ++i) {
          const double a = p.pixels.data()[i * std::size_t(channels) * step];
          const double b = back.pixels.data()[i * std::size_t(back.channels) * back_step];
          error += (a - b) * (a - b);
          if (p.has_alpha()) {
            const double pa = p.pixels.data()[(i * std::size_t(channels) + 3) * step];
            const double ba = back.pixels.data()[(i * 4 + 3) * back_step];
            error += (pa - ba) * (pa - ba);
          }
        }
        // The bound is on the squared error per pixel, and colour and alpha share it where both
        // exist. Without alpha it allows a root mean square error of about 7.7 levels.
        EXPECT_LT(error / double(n), 60.0);
        MemorySource source(file.data(), file.size());
        PictureInfo info;
        ASSERT_TRUE(codec(f).info(source, info).ok());
        EXPECT_EQ(info.width, 40);
        EXPECT_EQ(info.channels, back.channels);
        EXPECT_EQ(info.depth, written_depth);
      }
    }
  }
}

#endif  // QUINDRA_HAVE_HEIF

// Flat pictures compress to almost nothing: each file is a few hundred bytes that
// would take megabytes.
struct Bomb {
  Format format;
  // frames counts the first frame too, so 1 is a still picture.
  int width, height, frames, quality;
};

TEST(FormatBombs, RefusedBeforeTheirPixelsAreAllocated) {
  std::vector<Bomb> bombs;
#ifdef QUINDRA_HAVE_WEBP
  // The limit below is 1,048,576 bytes. This picture needs 2000 * 2000 * 3 = 12,000,000; the
  // animation after it needs 120,000 a frame as RGB but 4,800,000 for all 40, so the check must
  // add up the frames.
  bombs.push_back({Format::webp, 2000, 2000, 1, 100});
  bombs.push_back({Format::webp, 200, 200, 40, 100});  // each frame fits, all of them do not
#endif
#ifdef QUINDRA_HAVE_TIFF
  bombs.push_back({Format::tiff, 3000, 3000, 1, 100});
#endif
#ifdef QUINDRA_HAVE_HEIF
  if (codec_for(Format::avif)->encode != nullptr) bombs.push_back({Format::avif, 1024, 1024, 1, 50});
#endif
  for (const Bomb& b : bombs) {
    SCOPED_TRACE(std::string(format_name(b.format)) + " " + std::to_string(b.width) + "x" +
                 std::to_string(b.height) + "x" + std::to_string(b.frames));
    Picture p;
    ASSERT_TRUE(allocate_picture(p, b.width, b.height, 3, 8));
    p.width = b.width;
    p.height = b.height;
    p.channels = 3;
    p.depth = 8;
    std::memset(p.pixels.data(), 90, picture_bytes(p));
    for (int i = 1; i < b.frames; ++i) {
      Picture::Frame frame{allocate_frame(p), 50};
      // Steps of 37 modulo 256 give all 40 frames different values, for example 127 for frame 1
      // and 19 for frame 5, so no frame merely repeats another.
      std::memset(frame.pixels.data(), (90 + 37 * i) & 0xff, picture_bytes(p));
      p.more_frames.push_back(std::move(frame));
    }
    const std::vector<std::uint8_t> file = encode(b.format, p, b.quality);
    // The file itself is far below the limit, so a refusal can only come from the size of the
    // decoded pixels.
    EXPECT_LT(file.size(), 64u * 1024u);
    DecodeLimits limits;
    limits.max_bytes = 1u << 20;
    Picture back;
    const CodecError e = decode(b.format, file, back, limits);
    EXPECT_FALSE(e.ok());
    // The reason is checked too, as a file refused for being damaged would otherwise pass as well.
    EXPECT_NE(e.error.find("too large"), std::string::npos) << e.error;
    EXPECT_FALSE(back.pixels.valid());
    EXPECT_TRUE(back.more_frames.empty());
  }
}

TEST(FormatDamage, CutAndCorruptFilesAreRefusedCleanly) {
  std::vector<std::pair<Format, std::vector<std::uint8_t>>> files;
#ifdef QUINDRA_HAVE_WEBP
  files.emplace_back(Format::webp, encode(Format::webp, make_picture(30, 20, 4, 8, 1)));
  files.emplace_back(Format::webp, encode(Format::webp, make_animation(4, 3)));
#endif
#ifdef QUINDRA_HAVE_TIFF
  files.emplace_back(Format::tiff, encode(Format::tiff, make_picture(30, 20, 3, 16, 1)));
#endif
#ifdef QUINDRA_HAVE_HEIF
  if (codec_for(Format::avif)->encode != nullptr) {
    files.emplace_back(Format::avif, encode(Format::avif, make_picture(30, 20, 4, 8, 1), 60));
  }
  if (codec_for(Format::heif)->encode != nullptr) {
    files.emplace_back(Format::heif, encode(Format::heif, make_picture(30, 20, 3, 8, 1), 60));
  }
#endif
  for (const auto& [format, file] : files) {
    SCOPED_TRACE(format_name(format));
    // The lengths cover an empty file, cuts within the first bytes, cuts in the middle, and a file
    // that lacks just its last byte.
    for (std::size_t keep : {std::size_t{0}, std::size_t{7}, std::size_t{16}, file.size() / 3,
                             file.size() / 2, file.size() - 1}) {
      SCOPED_TRACE("first " + std::to_string(keep) + " bytes");
      const std::vector<std::uint8_t> cut(file.begin(), file.begin() + std::ptrdiff_t(keep));
      Picture back;
      const CodecError e = decode(format, cut, back);
      EXPECT_FALSE(e.ok());
      // A refused file must not leave a partly decoded picture behind.
      EXPECT_FALSE(back.pixels.valid());
    }
    std::vector<std::uint8_t> other(file);
    // Only the signature is replaced and the length stays the same. The format's own decoder is
    // called directly, so it has to check the signature itself and cannot rely on detection
    // beforehand.
    std::memcpy(other.data(), "GIF89a", 6);
    Picture back;
    EXPECT_FALSE(decode(format, other, back).ok());
    EXPECT_FALSE(back.pixels.valid());
  }
}

}  // namespace
}  // namespace quindra::codecs

// WebP, TIFF, HEIC and AVIF through the tool, as separate processes. The files are made
// and read with libwebp and libtiff directly (HEIC and AVIF with libheif's programs),
// and the lossless ones must give exactly the pixels of the BMP path.
#include <libexif/exif-data.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_images.hpp"
#include "cli_run.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more does
// not run into the sign bit of an int. Bytes are combined by value, so the host's own byte order
// plays no part.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
// Writes the low n bytes of v, lowest first, and drops any above them. The buffer must already
// reach at + n: nothing here grows it.
void put_le(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 24-bit bottom-up BMP of bytes [first, first + 3) of each of the picture's pixels
// (zero past its last byte): any pixel size takes the BMP path three bytes at a time.
Bytes bmp_slice(const RawPicture& p, std::size_t first) {
  // BMP rows are padded to a multiple of four bytes. A width of 37 gives 111 bytes of samples, and
  // (111 + 3) / 4 * 4 = 112 bytes stored.
  const std::size_t stride = (static_cast<std::size_t>(p.width) * 3 + 3) / 4 * 4;
  // 54 is the 14-byte file header plus the 40-byte info header; with 24 bits per pixel no palette
  // comes between them and the rows.
  const std::size_t size = 54 + stride * static_cast<std::size_t>(p.height);
  // Filled with zeros, which stand for the header fields not set below (compression 0 is plain
  // RGB), for the row padding, and for slice bytes past a pixel's end.
  Bytes file(size, 0);
  file[0] = 'B';
  file[1] = 'M';
  put_le(file, 2, static_cast<std::uint32_t>(size), 4);
  put_le(file, 10, 54, 4);
  put_le(file, 14, 40, 4);
  put_le(file, 18, static_cast<std::uint32_t>(p.width), 4);
  // A positive height declares the rows bottom-up, which is why the loop below stores picture row
  // y at height - 1 - y.
  put_le(file, 22, static_cast<std::uint32_t>(p.height), 4);
  put_le(file, 26, 1, 2);
  put_le(file, 28, 24, 2);
  put_le(file, 34, static_cast<std::uint32_t>(size - 54), 4);
  const std::size_t bpp = p.bytes_per_pixel();
  for (int y = 0; y < p.height; ++y) {
    std::uint8_t* row = file.data() + 54 + stride * static_cast<std::size_t>(p.height - 1 - y);
    for (int x = 0; x < p.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                              static_cast<std::size_t>(x)) * bpp;
      // The second condition stops at the pixel's last byte. For 8-bit RGBA, bpp is 4, so the
      // slice from first = 3 takes the alpha byte alone and leaves the other two bytes of each BMP
      // pixel zero.
      for (std::size_t b = 0; b < 3 && first + b < bpp; ++b) {
        row[static_cast<std::size_t>(x) * 3 + b] = p.pixels[at + first + b];
      }
    }
  }
  return file;
}

// The bytes of each pixel of a 24-bit BMP, bottom-up or top-down, in the stored order.
Bytes bmp_samples(const Bytes& file) {
  const auto w = static_cast<std::int32_t>(le32(file.data() + 18));
  // The height has to be read as signed: a negative one marks a top-down file, whose first stored
  // row is the top one.
  const auto h = static_cast<std::int32_t>(le32(file.data() + 22));
  const int height = h < 0 ? -h : h;
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
  Bytes out;
  for (int y = 0; y < height; ++y) {
    const int stored = h < 0 ? y : height - 1 - y;
    // The start of the rows comes from the header's offset field and not from a fixed 54, so a
    // file with a longer header is read correctly too.
    const std::uint8_t* row = file.data() + le32(file.data() + 10) + stride * static_cast<std::size_t>(stored);
    // Copies the samples without the row padding, so pixel i of the whole picture starts at i * 3
    // in the result. bmp_path indexes it that way.
    out.insert(out.end(), row, row + static_cast<std::size_t>(w) * 3);
  }
  return out;
}

// libwebp's lossless still, every sample kept (the colour under transparent pixels too).
Bytes webp_lossless(const RawPicture& p) {
  WebPConfig config;
  WebPPicture pic;
  // The init calls fill in libwebp's defaults, so they have to come before any field is set.
  EXPECT_TRUE(WebPConfigInit(&config) && WebPPictureInit(&pic));
  config.lossless = 1;
  config.exact = 1;
  pic.width = p.width;
  pic.height = p.height;
  // The size and use_argb must be set before the import: the import allocates the picture from
  // them, and lossless coding works on ARGB samples, not on YUV.
  pic.use_argb = 1;
  EXPECT_TRUE(p.channels == 4 ? WebPPictureImportRGBA(&pic, p.pixels.data(), p.width * 4)
                              : WebPPictureImportRGB(&pic, p.pixels.data(), p.width * 3));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  EXPECT_TRUE(WebPEncode(&config, &pic));
  // The writer's memory belongs to libwebp, so it is copied out before the clear frees it.
  Bytes out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return out;
}

// One canvas of an animation and how long it stays on screen. webp_animation and
// decode_webp_frames turn these durations into libwebp's timestamps and back.
struct Frame {
  RawPicture picture;  // RGBA
  int duration_ms;
};

Bytes webp_animation(const std::vector<Frame>& frames, int loop_count) {
  WebPAnimEncoderOptions options;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
  options.anim_params.loop_count = loop_count;
  // The first frame gives the canvas size, so the list must not be empty and the other frames are
  // expected to have the same size.
  const RawPicture& first = frames.front().picture;
  WebPAnimEncoder* enc = WebPAnimEncoderNew(first.width, first.height, &options);
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  config.lossless = 1;
  config.exact = 1;
  // libwebp takes the time at which each frame starts, not its length. Durations of 100, 250 and
  // 70 ms become starts at 0, 100 and 350.
  int timestamp = 0;
  for (const Frame& f : frames) {
    WebPPicture pic;
    EXPECT_TRUE(WebPPictureInit(&pic));
    pic.width = f.picture.width;
    pic.height = f.picture.height;
    pic.use_argb = 1;
    EXPECT_TRUE(WebPPictureImportRGBA(&pic, f.picture.pixels.data(), f.picture.width * 4));
    EXPECT_TRUE(WebPAnimEncoderAdd(enc, &pic, timestamp, &config));
    WebPPictureFree(&pic);
    timestamp += f.duration_ms;
  }
  WebPData data;
  WebPDataInit(&data);
  // A null frame ends the input, and its timestamp gives the last frame its length: with durations
  // 100, 250 and 70 it is 420, so the frame that starts at 350 lasts 70 ms.
  EXPECT_TRUE(WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr));
  EXPECT_TRUE(WebPAnimEncoderAssemble(enc, &data));
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

// Every frame of a WebP file as RGBA canvases, with their durations and the loop count.
struct Animation {
  std::vector<Frame> frames;
  // In a WebP file 0 means looping without end, so -1 is left to mean that no file was decoded.
  int loop_count = -1;
};
Animation decode_webp_frames(const Bytes& file) {
  Animation a;
  // This points at the caller's bytes without copying them, and the decoder goes on reading from
  // them, so file has to outlive dec.
  const WebPData data{file.data(), file.size()};
  WebPAnimDecoderOptions options;
  EXPECT_TRUE(WebPAnimDecoderOptionsInit(&options));
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
  if (dec == nullptr) {
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // one. The failure is recorded by hand, and the caller gets an animation with no frames.
    ADD_FAILURE() << "not a WebP file libwebp reads";
    return a;
  }
  WebPAnimInfo info;
  EXPECT_TRUE(WebPAnimDecoderGetInfo(dec, &info));
  a.loop_count = static_cast<int>(info.loop_count);
  int previous = 0;
  while (WebPAnimDecoderHasMoreFrames(dec)) {
    // The canvas belongs to the decoder and is drawn over by the next call, so its pixels are
    // copied into the frame within the same round.
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    EXPECT_TRUE(WebPAnimDecoderGetNext(dec, &canvas, &timestamp));
    RawPicture p{static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), 4, 8, {}};
    p.pixels.assign(canvas, canvas + std::size_t{info.canvas_width} * info.canvas_height * 4);
    // Here the timestamp is the time at which the frame ends, so the difference from the previous
    // end is its duration: ends at 100, 350 and 420 give 100, 250 and 70.
    a.frames.push_back({p, timestamp - previous});
    previous = timestamp;
  }
  WebPAnimDecoderDelete(dec);
  return a;
}

// A still WebP with its own channels: RGB, or RGBA where it has alpha.
RawPicture decode_webp(const Bytes& file) {
  WebPBitstreamFeatures f;
  EXPECT_EQ(WebPGetFeatures(file.data(), file.size(), &f), VP8_STATUS_OK);
  RawPicture p{f.width, f.height, f.has_alpha ? 4 : 3, 8, {}};
  // The decoder writes into memory given to it and returns null if that is too small, so the
  // buffer gets its full size first.
  p.pixels.resize(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) *
                  p.bytes_per_pixel());
  const int stride = f.width * p.channels;
  EXPECT_NE(f.has_alpha ? WebPDecodeRGBAInto(file.data(), file.size(), p.pixels.data(), p.pixels.size(), stride)
                        : WebPDecodeRGBInto(file.data(), file.size(), p.pixels.data(), p.pixels.size(), stride),
            nullptr);
  return p;
}

// libwebp reports format 2 for lossless data and 1 for lossy. A file whose header cannot be read
// gives false, the same as a lossy one.
bool webp_is_lossless(const Bytes& file) {
  WebPBitstreamFeatures f;
  return WebPGetFeatures(file.data(), file.size(), &f) == VP8_STATUS_OK && f.format == 2;
}

// A TIFF of the picture (gray, RGB or RGBA; 8 or 16 bits) through libtiff, uncompressed
// unless told.
void write_tiff(const fs::path& path, const RawPicture& p,
                std::uint16_t compression = COMPRESSION_NONE) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // A failed ASSERT in a helper returns from the helper alone: the failure is recorded, but the
  // calling test runs on.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.depth);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.channels);
  // With contiguous planes one scanline holds all the channels of its pixels side by side, the
  // layout RawPicture has, so a row can be written in one call.
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  if (p.channels == 2 || p.channels == 4) {
    // Tells readers that the extra channel is alpha and that the colours are not multiplied by it.
    // Without this tag it would be an extra sample of unknown meaning.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const std::size_t row = static_cast<std::size_t>(p.width) * p.bytes_per_pixel();
  Bytes line(row);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.pixels.data() + row * static_cast<std::size_t>(y);
    // On a little-endian host i ^ 1 swaps the two bytes of each 16-bit sample: bytes 0, 1, 2, 3
    // are taken from 1, 0, 3, 2. 8-bit rows are copied as they are.
    for (std::size_t i = 0; i < row; ++i) {
      // 16-bit samples are held big-endian; libtiff takes them in the machine's order.
      line[i] = p.depth == 16 ? src[i ^ (HOST_BIGENDIAN ? 0 : 1)] : src[i];
    }
    ASSERT_EQ(TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(y), 0), 1);
  }
  // Closing writes the TIFF's directory, so the file can be read only after this.
  TIFFClose(t);
}

RawPicture read_tiff(const fs::path& path) {
  RawPicture p;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) {
    ADD_FAILURE() << path << " is no TIFF libtiff reads";
    return p;
  }
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, spp = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // The defaulted getter fills in the standard's value, 1 for both of these tags, when a file
  // leaves the tag out; the plain getter would leave the variable untouched.
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  p = RawPicture{static_cast<int>(w), static_cast<int>(h), spp, bits, {}};
  const std::size_t row = static_cast<std::size_t>(w) * p.bytes_per_pixel();
  // Checks that a scanline is one packed row of whole pixels. In a file with separate planes a
  // scanline would hold one channel and be shorter.
  EXPECT_EQ(static_cast<std::size_t>(TIFFScanlineSize(t)), row);
  Bytes line(row);
  for (std::uint32_t y = 0; y < h; ++y) {
    EXPECT_EQ(TIFFReadScanline(t, line.data(), y, 0), 1);
    for (std::size_t i = 0; i < row; ++i) {
      // The same swap as in write_tiff, the other way: libtiff hands over 16-bit samples in the
      // host's order, and RawPicture holds them big-endian.
      p.pixels.push_back(bits == 16 ? line[i ^ (HOST_BIGENDIAN ? 0 : 1)] : line[i]);
    }
  }
  TIFFClose(t);
  return p;
}

// Sets the lowest bit of each alpha value, so 0 becomes 1 and 200 becomes 201. No pixel is then
// fully transparent, a case in which an animation's blending need not keep the colour. Works on
// 8-bit RGBA alone: it steps four bytes from index 3.
RawPicture with_alpha_from_one(RawPicture p) {
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] |= 1;
  return p;
}

class CliMoreFormats : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so temp_dir() is called again for each. The
  // tool runs in this directory, which lets the tests pass bare file names.
  fs::path dir = fs::path(temp_dir());
  ToolRun run(const std::vector<std::string>& args) { return run_tool(args, dir); }
  void put(const std::string& name, const Bytes& bytes) { write_file(dir / name, bytes); }
  Bytes get(const std::string& name) { return read_file(dir / name); }

  // What the tool's BMP path makes of the picture: its bytes three at a time through
  // 24-bit BMPs, put back together.
  RawPicture bmp_path(const RawPicture& p) {
    // The copy supplies size, channels and depth; the slices together then overwrite every byte of
    // its pixels.
    RawPicture out = p;
    const std::size_t bpp = p.bytes_per_pixel();
    // 8-bit RGB needs one slice, 8-bit RGBA two (from bytes 0 and 3) and 16-bit RGBA three (0, 3
    // and 6). The two bytes of a 16-bit sample are treated as unrelated values, so the result is a
    // valid reference only while the tool moves pixels whole: blending would need a carry from the
    // low byte to the high one.
    for (std::size_t first = 0; first < bpp; first += 3) {
      put("slice.bmp", bmp_slice(p, first));
      // Each slice reuses the same two file names, so the result has to be read back before the
      // next round.
      const ToolRun r = run({"slice.bmp", "slice-out.bmp"});
      EXPECT_EQ(r.code, 0) << r.err;
      const Bytes s = bmp_samples(get("slice-out.bmp"));
      for (std::size_t i = 0; i * bpp < out.pixels.size(); ++i) {
        for (std::size_t b = 0; b < 3 && first + b < bpp; ++b) {
          out.pixels[i * bpp + first + b] = s[i * 3 + b];
        }
      }
    }
    return out;
  }
};

TEST_F(CliMoreFormats, LosslessWebpGivesTheBmpPathsPixelsWithAndWithoutAlpha) {
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    // At 37 pixels a 24-bit row takes 111 bytes, so the reference BMPs have row padding to get
    // right.
    const RawPicture p = pattern(37, 26, channels, 8, 40 + static_cast<unsigned>(channels));
    put("in.webp", webp_lossless(p));
    const ToolRun r = run({"in.webp", "out.webp"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Bytes out = get("out.webp");
    EXPECT_TRUE(webp_is_lossless(out));
    // The comparison covers the channel count as well as the pixels, so an opaque source that came
    // out with an alpha channel would fail here.
    EXPECT_EQ(decode_webp(out), bmp_path(p));
  }
}

// WebP is lossless from a lossless source unless a quality is given, lossy from a lossy one.
TEST_F(CliMoreFormats, WebpOutputIsLosslessOnlyFromALosslessSource) {
  const RawPicture p = pattern(30, 20, 3, 8, 50);
  put("in.png", encode_png(p));
  put("in.jpg", encode_jpeg(p, 90));
  write_tiff(dir / "in.tif", p);
  put("in.bmp", bmp_slice(p, 0));
  struct Case {
    std::vector<std::string> args;
    bool lossless;
  };
  for (const Case& c : {Case{{"in.png", "out.webp"}, true}, Case{{"in.tif", "out.webp"}, true},
                        Case{{"in.bmp", "out.webp"}, true}, Case{{"in.jpg", "out.webp"}, false},
                        Case{{"--quality=80", "in.png", "out.webp"}, false}}) {
    SCOPED_TRACE(c.args.front());
    const ToolRun r = run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(webp_is_lossless(get("out.webp")), c.lossless);
  }
  // A lossy WebP in gives a lossy one out.
  ASSERT_EQ(run({"--quality=70", "in.png", "lossy.webp"}).code, 0);
  ASSERT_EQ(run({"lossy.webp", "again.webp"}).code, 0);
  EXPECT_FALSE(webp_is_lossless(get("again.webp")));
  // out.webp is still what the last case of the loop wrote, the one with --quality=80: an opaque
  // source has to stay without alpha in lossy output too.
  EXPECT_EQ(decode_webp(get("out.webp")).channels, 3);
}

TEST_F(CliMoreFormats, AnAnimatedWebpKeepsEveryFrameItsTimingAndLoopCount) {
  const std::vector<Frame> frames = {{with_alpha_from_one(pattern(24, 18, 4, 8, 61)), 100},
                                     {with_alpha_from_one(pattern(24, 18, 4, 8, 62)), 250},
                                     {with_alpha_from_one(pattern(24, 18, 4, 8, 63)), 70}};
  put("anim.webp", webp_animation(frames, 3));
  ToolRun r = run({"anim.webp", "out.webp"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Animation out = decode_webp_frames(get("out.webp"));
  EXPECT_EQ(out.loop_count, 3);
  // The loop below indexes the output by the source's frame count, so a different number of frames
  // has to end the test here.
  ASSERT_EQ(out.frames.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.frames[i].duration_ms, frames[i].duration_ms);
    EXPECT_EQ(out.frames[i].picture, bmp_path(frames[i].picture));
  }
  // A still format gets the first frame, and the user is told.
  r = run({"anim.webp", "first.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "anim.webp: warning: only the first of the animation's 3 frames is written: "
                   "PNG holds one picture\n");
  EXPECT_EQ(decode_png(get("first.png")), bmp_path(frames[0].picture));
}

TEST_F(CliMoreFormats, EightBitTiffGivesTheBmpPathsPixelsAndSixteenBitStaysSixteen) {
  // With 1, 3 and 4 bytes per pixel, bmp_path covers a slice that is partly filled, one that is
  // full, and a pixel split over two slices.
  for (const int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    const RawPicture p = pattern(29, 21, channels, 8, 70 + static_cast<unsigned>(channels));
    write_tiff(dir / "in.tif", p);
    const ToolRun r = run({"in.tif", "out.tif"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_tiff(dir / "out.tif"), bmp_path(p));
    // And as PNG, the same samples.
    ASSERT_EQ(run({"in.tif", "out.png"}).code, 0);
    EXPECT_EQ(decode_png(get("out.png")), bmp_path(p));
  }
  // These have 2, 6 and 8 bytes per pixel, so the reference is put together from one, two and
  // three BMP slices.
  for (const int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    const RawPicture p = pattern(19, 14, channels, 16, 80 + static_cast<unsigned>(channels));
    write_tiff(dir / "deep.tif", p);
    ASSERT_EQ(run({"deep.tif", "deep-out.tif"}).code, 0);
    const RawPicture tiff = read_tiff(dir / "deep-out.tif");
    EXPECT_EQ(tiff.depth, 16);
    EXPECT_EQ(tiff, bmp_path(p));
    ASSERT_EQ(run({"deep.tif", "deep-out.png"}).code, 0);
    EXPECT_EQ(decode_png(get("deep-out.png")), bmp_path(p));
  }
}

// A TIFF made again keeps the source's compression: LZW stays LZW, PackBits PackBits,
// an uncompressed one uncompressed; from another format it is Deflate.
TEST_F(CliMoreFormats, TiffToTiffKeepsTheCompression) {
  const auto compression_of = [](const fs::path& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // 0 is no TIFF compression scheme (uncompressed is 1), so a file that cannot be opened matches
    // none of the expected values.
    std::uint16_t c = 0;
    if (t != nullptr) {
      TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &c);
      TIFFClose(t);
    }
    return c;
  };
  const RawPicture p = pattern(31, 17, 3, 8, 41);
  for (const int c : {COMPRESSION_LZW, COMPRESSION_PACKBITS, COMPRESSION_NONE}) {
    SCOPED_TRACE(c);
    write_tiff(dir / "in.tif", p, static_cast<std::uint16_t>(c));
    // Checks the input first: if libtiff had stored it with another scheme, the comparison of the
    // output below would prove nothing.
    ASSERT_EQ(compression_of(dir / "in.tif"), c);
    const ToolRun r = run({"in.tif", "out.tif"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compression_of(dir / "out.tif"), c);
    EXPECT_EQ(read_tiff(dir / "out.tif"), bmp_path(p));
  }
  put("in.png", encode_png(p));
  ASSERT_EQ(run({"in.png", "from-png.tif"}).code, 0);
  EXPECT_EQ(compression_of(dir / "from-png.tif"), COMPRESSION_ADOBE_DEFLATE);
}

// EXIF, the colour profile and XMP go from WebP into TIFF and WebP, and --strip drops them.
TEST_F(CliMoreFormats, WebpMetadataGoesIntoTiffAndWebpUnlessStripped) {
  const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  Bytes icc(3000);
  // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. This is no real colour profile:
  // the test needs bytes that arrive unchanged, not ones that make sense.
  for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i * 7);
  const std::string xmp_text = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  const Bytes xmp(xmp_text.begin(), xmp_text.end());
  const Bytes plain = webp_lossless(pattern(20, 16, 3, 8, 90));
  WebPData data{plain.data(), plain.size()};
  // The 1 makes the mux copy the data, as it does for each chunk below, so it does not depend on
  // these buffers staying alive.
  WebPMux* mux = WebPMuxCreate(&data, 1);
  const WebPData chunks[] = {{icc.data(), icc.size()}, {exif.data(), exif.size()}, {xmp.data(), xmp.size()}};
  ASSERT_EQ(WebPMuxSetChunk(mux, "ICCP", &chunks[0], 1), WEBP_MUX_OK);
  ASSERT_EQ(WebPMuxSetChunk(mux, "EXIF", &chunks[1], 1), WEBP_MUX_OK);
  // Chunk names are four characters long, so the space after XMP is part of the name.
  ASSERT_EQ(WebPMuxSetChunk(mux, "XMP ", &chunks[2], 1), WEBP_MUX_OK);
  WebPData assembled;
  ASSERT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
  put("photo.webp", Bytes(assembled.bytes, assembled.bytes + assembled.size));
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);

  // Returns the first chunk of that name, or nothing if it is absent or the file cannot be parsed.
  // The bytes are copied because the iterator points into the file's own data.
  const auto webp_chunk = [](const Bytes& file, const char* fourcc) {
    const WebPData d{file.data(), file.size()};
    WebPDemuxer* demux = WebPDemux(&d);
    Bytes found;
    WebPChunkIterator it;
    if (demux != nullptr && WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
      found.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
      WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
    return found;
  };
  const auto tiff_tags = [](const fs::path& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    std::uint32_t n = 0;
    void* bytes = nullptr;
    // The slots are the colour profile, XMP and EXIF, in that order; an empty one means the tag is
    // absent. libtiff owns the memory behind bytes, so it is copied before the close.
    std::vector<Bytes> found(3);
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &bytes)) {
      found[0].assign(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + n);
    }
    if (TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &bytes)) {
      found[1].assign(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + n);
    }
    toff_t exif_at = 0;
    // The tag holds just the offset of the EXIF directory, so the single 1 is a mark that it
    // exists, not its content.
    if (TIFFGetField(t, TIFFTAG_EXIFIFD, &exif_at)) found[2] = {1};
    TIFFClose(t);
    return found;
  };

  ASSERT_EQ(run({"photo.webp", "out.webp"}).code, 0);
  EXPECT_EQ(webp_chunk(get("out.webp"), "ICCP"), icc);
  EXPECT_EQ(webp_chunk(get("out.webp"), "XMP "), xmp);
  // The profile and XMP must come through byte for byte, while for EXIF only its presence is
  // checked.
  EXPECT_FALSE(webp_chunk(get("out.webp"), "EXIF").empty());
  ToolRun r = run({"photo.webp", "out.tif"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<Bytes> kept = tiff_tags(dir / "out.tif");
  EXPECT_EQ(kept[0], icc);
  EXPECT_EQ(kept[1], xmp);
  EXPECT_FALSE(kept[2].empty());

  ASSERT_EQ(run({"--strip", "photo.webp", "bare.webp"}).code, 0);
  for (const char* fourcc : {"ICCP", "EXIF", "XMP "}) EXPECT_TRUE(webp_chunk(get("bare.webp"), fourcc).empty());
  ASSERT_EQ(run({"--strip", "photo.webp", "bare.tif"}).code, 0);
  for (const Bytes& b : tiff_tags(dir / "bare.tif")) EXPECT_TRUE(b.empty());
  r = run({"photo.webp", "out.bmp"});
  EXPECT_EQ(r.err, "photo.webp: warning: the metadata (EXIF, colour profile, XMP) is dropped: BMP holds none\n");
}

// A camera's JPEG into TIFF: the orientation, make and model go into the TIFF's own
// directory (the pixels are not turned), the EXIF tags into its EXIF directory.
TEST_F(CliMoreFormats, JpegExifGoesIntoTheTiff) {
  ExifBlock exif(true);
  exif.add_short(EXIF_IFD_0, EXIF_TAG_ORIENTATION, 6);
  exif.add_text(EXIF_IFD_0, EXIF_TAG_MAKE, "Quindra Optics");
  exif.add_text(EXIF_IFD_0, EXIF_TAG_MODEL, "Q-7 Wide");
  exif.add_rational(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, 1, 125);
  exif.add_short(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, 400);
  exif.add_text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2024:05:06 07:08:09");
  const Bytes block = exif.save(true);  // "Exif\0\0" on, as APP1 holds it
  Bytes jpeg = encode_jpeg(pattern(30, 20, 3, 8, 12), 90);
  // The segment's length field counts its own two bytes but not the two-byte marker before it, and
  // is stored high byte first.
  const std::size_t len = block.size() + 2;
  Bytes app1 = {0xff, 0xe1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  app1.insert(app1.end(), block.begin(), block.end());
  // Offset 2 is just after the start-of-image marker, which has to stay first in the file.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  put("camera.jpg", jpeg);

  const ToolRun r = run({"camera.jpg", "out.tif"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  TIFF* t = TIFFOpen((dir / "out.tif").c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint32_t w = 0, h = 0;
  std::uint16_t orientation = 0;
  const char* make = nullptr;
  const char* model = nullptr;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // Orientation 6 asks a viewer for a quarter turn. The size is still 30 x 20, which shows that
  // the tool passed the tag on and did not apply it.
  EXPECT_EQ(w, 30u);
  EXPECT_EQ(h, 20u);
  EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation));
  EXPECT_EQ(orientation, 6);
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &make));
  EXPECT_STREQ(make, "Quindra Optics");
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MODEL, &model));
  EXPECT_STREQ(model, "Q-7 Wide");
  toff_t exif_at = 0;
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif_at));
  // This makes the EXIF directory the current one, so the size, orientation, make and model had to
  // be read from the main directory before it.
  ASSERT_TRUE(TIFFReadEXIFDirectory(t, exif_at));
  float exposure = 0;  // libtiff keeps this rational as a float
  const char* taken = nullptr;
  std::uint16_t n = 0;
  std::uint16_t* iso = nullptr;
  EXPECT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
  EXPECT_FLOAT_EQ(exposure, 1.0f / 125);
  ASSERT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &taken));
  EXPECT_STREQ(taken, "2024:05:06 07:08:09");
  // This tag is an array: libtiff returns a count and a pointer to its own memory, and the count
  // is checked before the first value is read.
  ASSERT_TRUE(TIFFGetField(t, EXIFTAG_ISOSPEEDRATINGS, &n, &iso));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(iso[0], 400);
  TIFFClose(t);

  // Read back by the tool, the orientation still counts: made upright, it is 20 x 30.
  ASSERT_EQ(run({"--auto-orient", "out.tif", "upright.tif"}).code, 0);
  const RawPicture upright = read_tiff(dir / "upright.tif");
  EXPECT_EQ(upright.width, 20);
  EXPECT_EQ(upright.height, 30);
}

// libheif's programs make the files and decode them as a reference; heif-convert's PNG
// through the tool is what the tool must make of the HEIC or AVIF itself.
TEST_F(CliMoreFormats, HeicAndAvifReadAsLibheifDecodesThemAndAvifWrittenReadsBack) {
  const std::string enc = QUINDRA_HEIF_ENC;
  const std::string convert = QUINDRA_HEIF_CONVERT;
  ASSERT_FALSE(enc.empty() || convert.empty()) << "heif-enc and heif-convert (libheif-examples) are needed";
  // Runs a command in the test's directory with its output thrown away. A result of 0 means that
  // the cd and the command both succeeded.
  const auto sh = [&](const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str());
  };
  put("src.png", encode_png(pattern(64, 48, 3, 8, 95)));
  for (const char* kind : {"heic", "avif"}) {
    SCOPED_TRACE(kind);
    const std::string file = std::string("in.") + kind;
    // heif-enc writes HEIC by default; -A switches it to AV1 coding for the AVIF case.
    ASSERT_EQ(sh(enc + (kind[0] == 'a' ? " -A" : "") + " -q 80 -o " + file + " src.png"), 0);
    ASSERT_EQ(sh(convert + " " + file + " ref.png"), 0);
    ToolRun r = run({file, "out.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(run({"ref.png", "ref-out.png"}).code, 0);
    // Exact equality is possible although the files are lossy: the loss happened when they were
    // encoded, and both sides start from that same file and go through the same tool.
    EXPECT_EQ(decode_png(get("out.png")), decode_png(get("ref-out.png")));
  }
  // Written as AVIF, read by heif-convert: close to the PNG the tool makes of the same.
  ASSERT_EQ(run({"src.png", "out.avif"}).code, 0);
  ASSERT_EQ(run({"src.png", "expected.png"}).code, 0);
  ASSERT_EQ(sh(convert + " out.avif back.png"), 0);
  const RawPicture back = decode_png(get("back.png"));
  const RawPicture expected = decode_png(get("expected.png"));
  // The loop below walks both pictures by the size of the first, so they have to agree before it
  // starts.
  ASSERT_EQ(back.width, expected.width);
  ASSERT_EQ(back.height, expected.height);
  ASSERT_EQ(back.channels, 3);
  double error = 0;
  for (std::size_t i = 0; i < back.pixels.size(); ++i) {
    error += std::abs(int{back.pixels[i]} - int{expected.pixels[i]});
  }
  // The mean difference per 8-bit sample. A 64 x 48 RGB picture has 9216 samples, so the
  // differences may add up to just under 55296.
  EXPECT_LT(error / static_cast<double>(back.pixels.size()), 6.0);
}

// libheif and libtiff are opened only when one of their files comes: with broken
// libraries in their place, every other format still works, and a HEIC or a TIFF says
// what is missing and leaves no output.
TEST_F(CliMoreFormats, LibheifAndLibtiffAreOpenedOnlyForTheirFiles) {
  const std::string enc = QUINDRA_HEIF_ENC;
  ASSERT_FALSE(enc.empty()) << "heif-enc (libheif-examples) is needed";
  fs::create_directories(dir / "broken");
  // Each file carries the exact name the loader looks for but is no ELF library, so loading it
  // fails as soon as it is tried.
  for (const char* soname : {QUINDRA_HEIF_SONAME, QUINDRA_TIFF_SONAME}) {
    put(std::string("broken/") + soname, {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  }
  const RawPicture picture = pattern(40, 30, 3, 8, 96);
  put("src.png", encode_png(picture));
  write_tiff(dir / "in.tif", picture);
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && " + enc +
                         " -q 80 -o in.heic src.png >/dev/null 2>&1").c_str()), 0);
  ToolSetup broken;
  // Set for the runs given this setup alone; heif-enc above and the plain runs below use the
  // system's libraries.
  broken.env = {"LD_LIBRARY_PATH=" + (dir / "broken").string()};
  const ToolRun png = run_tool({"src.png", "out.png"}, dir, broken);
  EXPECT_EQ(png.code, 0) << png.err;
  for (const auto& [input, soname] : {std::pair{"in.heic", QUINDRA_HEIF_SONAME},
                                      std::pair{"in.tif", QUINDRA_TIFF_SONAME}}) {
    SCOPED_TRACE(input);
    const ToolRun r = run_tool({input, "failed.png"}, dir, broken);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(std::string("cannot open ") + soname), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "failed.png"));
    // The same input with the real libraries in place: this shows that the failure came from the
    // broken library and not from the file.
    EXPECT_EQ(run({input, "works.png"}).code, 0);
  }
}

}  // namespace
}  // namespace quindra::test

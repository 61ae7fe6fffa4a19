// TIFF through libtiff: the first image of a file, 8- and 16-bit gray, RGB and their
// alpha read sample for sample (strips or tiles, one plane or several, any compression
// libtiff has); other kinds (palette, bilevel, YCbCr, CMYK, ...) through libtiff's RGBA
// reader at 8 bits. Written with a TIFF source's own compression where it is lossless
// (none, LZW, Deflate, PackBits), otherwise Deflate, LZW and Deflate with the horizontal
// predictor, so that every sample comes back exactly; ICC profile and XMP packet as their
// tags. The EXIF directory (with the camera's tags and orientation of the main one) is
// read into an EXIF block built by libexif, and written from one.
#include <libexif/exif-data.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"
#include "codecs/lazy_library.hpp"

namespace quindra::codecs {
namespace {

// libtiff's functions, found when the first TIFF file comes (lazy_library.hpp).
struct TiffLibrary {
  // Each pointer takes its type from the declaration in tiffio.h, so a changed signature shows up
  // at compile time. The operand of decltype is not evaluated, so naming the function here makes
  // no reference for the linker to resolve. A function added here also needs its find() below, or
  // it stays null while loaded can still be true.
  decltype(&::TIFFClientOpenExt) ClientOpenExt = nullptr;
  decltype(&::TIFFClose) Close = nullptr;
  decltype(&::TIFFComputeStrip) ComputeStrip = nullptr;
  decltype(&::TIFFComputeTile) ComputeTile = nullptr;
  decltype(&::TIFFCreateDirectory) CreateDirectory = nullptr;
  decltype(&::TIFFCreateEXIFDirectory) CreateEXIFDirectory = nullptr;
  decltype(&::TIFFFieldDataType) FieldDataType = nullptr;
  decltype(&::TIFFFieldPassCount) FieldPassCount = nullptr;
  decltype(&::TIFFFieldReadCount) FieldReadCount = nullptr;
  decltype(&::TIFFFieldSetGetSize) FieldSetGetSize = nullptr;
  decltype(&::TIFFFieldWithTag) FieldWithTag = nullptr;
  decltype(&::TIFFFieldWriteCount) FieldWriteCount = nullptr;
  decltype(&::TIFFFlush) Flush = nullptr;
  decltype(&::TIFFFreeDirectory) FreeDirectory = nullptr;
  decltype(&::TIFFGetField) GetField = nullptr;
  decltype(&::TIFFGetFieldDefaulted) GetFieldDefaulted = nullptr;
  decltype(&::TIFFGetTagListCount) GetTagListCount = nullptr;
  decltype(&::TIFFGetTagListEntry) GetTagListEntry = nullptr;
  decltype(&::TIFFIsCODECConfigured) IsCODECConfigured = nullptr;
  decltype(&::TIFFIsTiled) IsTiled = nullptr;
  decltype(&::TIFFOpenOptionsAlloc) OpenOptionsAlloc = nullptr;
  decltype(&::TIFFOpenOptionsFree) OpenOptionsFree = nullptr;
  decltype(&::TIFFOpenOptionsSetErrorHandlerExtR) OpenOptionsSetErrorHandlerExtR = nullptr;
  decltype(&::TIFFOpenOptionsSetMaxSingleMemAlloc) OpenOptionsSetMaxSingleMemAlloc = nullptr;
  decltype(&::TIFFOpenOptionsSetWarningHandlerExtR) OpenOptionsSetWarningHandlerExtR = nullptr;
  decltype(&::TIFFRGBAImageOK) RGBAImageOK = nullptr;
  decltype(&::TIFFReadEXIFDirectory) ReadEXIFDirectory = nullptr;
  decltype(&::TIFFReadEncodedStrip) ReadEncodedStrip = nullptr;
  decltype(&::TIFFReadEncodedTile) ReadEncodedTile = nullptr;
  decltype(&::TIFFReadRGBAImageOriented) ReadRGBAImageOriented = nullptr;
  decltype(&::TIFFSetField) SetField = nullptr;
  decltype(&::TIFFStripSize64) StripSize64 = nullptr;
  decltype(&::TIFFTileSize64) TileSize64 = nullptr;
  decltype(&::TIFFWriteCustomDirectory) WriteCustomDirectory = nullptr;
  decltype(&::TIFFWriteScanline) WriteScanline = nullptr;
  // True only when the whole list of functions was found. The three codec functions at the end of
  // the file test it before they do anything else, and the helpers between rely on that and call
  // the pointers without a check.
  bool loaded = false;

  TiffLibrary() {
    const LazyLibrary so(QUINDRA_TIFF_SONAME);
    // The chain stops at the first name that is not found, which leaves the pointers after it
    // null. A libtiff lacking one function is therefore treated as not loaded at all, even for a
    // job that would not have used that function.
    loaded =
        so.find(ClientOpenExt, "TIFFClientOpenExt") &&
        so.find(Close, "TIFFClose") &&
        so.find(ComputeStrip, "TIFFComputeStrip") &&
        so.find(ComputeTile, "TIFFComputeTile") &&
        so.find(CreateDirectory, "TIFFCreateDirectory") &&
        so.find(CreateEXIFDirectory, "TIFFCreateEXIFDirectory") &&
        so.find(FieldDataType, "TIFFFieldDataType") &&
        so.find(FieldPassCount, "TIFFFieldPassCount") &&
        so.find(FieldReadCount, "TIFFFieldReadCount") &&
        so.find(FieldSetGetSize, "TIFFFieldSetGetSize") &&
        so.find(FieldWithTag, "TIFFFieldWithTag") &&
        so.find(FieldWriteCount, "TIFFFieldWriteCount") &&
        so.find(Flush, "TIFFFlush") &&
        so.find(FreeDirectory, "TIFFFreeDirectory") &&
        so.find(GetField, "TIFFGetField") &&
        so.find(GetFieldDefaulted, "TIFFGetFieldDefaulted") &&
        so.find(GetTagListCount, "TIFFGetTagListCount") &&
        so.find(GetTagListEntry, "TIFFGetTagListEntry") &&
        so.find(IsCODECConfigured, "TIFFIsCODECConfigured") &&
        so.find(IsTiled, "TIFFIsTiled") &&
        so.find(OpenOptionsAlloc, "TIFFOpenOptionsAlloc") &&
        so.find(OpenOptionsFree, "TIFFOpenOptionsFree") &&
        so.find(OpenOptionsSetErrorHandlerExtR, "TIFFOpenOptionsSetErrorHandlerExtR") &&
        so.find(OpenOptionsSetMaxSingleMemAlloc, "TIFFOpenOptionsSetMaxSingleMemAlloc") &&
        so.find(OpenOptionsSetWarningHandlerExtR, "TIFFOpenOptionsSetWarningHandlerExtR") &&
        so.find(RGBAImageOK, "TIFFRGBAImageOK") &&
        so.find(ReadEXIFDirectory, "TIFFReadEXIFDirectory") &&
        so.find(ReadEncodedStrip, "TIFFReadEncodedStrip") &&
        so.find(ReadEncodedTile, "TIFFReadEncodedTile") &&
        so.find(ReadRGBAImageOriented, "TIFFReadRGBAImageOriented") &&
        so.find(SetField, "TIFFSetField") &&
        so.find(StripSize64, "TIFFStripSize64") &&
        so.find(TileSize64, "TIFFTileSize64") &&
        so.find(WriteCustomDirectory, "TIFFWriteCustomDirectory") &&
        so.find(WriteScanline, "TIFFWriteScanline");
  }
};

// The one way to the function table for the rest of the file. The deleter of TiffHandle uses it
// too, so the table has to remain in place as long as a handle is open.
const TiffLibrary& lib() { return opened<TiffLibrary>(); }

CodecError not_loaded() { return not_opened(QUINDRA_TIFF_SONAME, "TIFF"); }


// What libtiff's callbacks work on: the source being read or the bytes being written,
// and the first error libtiff reported (it prints nothing itself).
struct Client {
  // Set for reading and null for writing; sink is the reverse. The callbacks test these two
  // pointers to know which way the file goes, so exactly one of them must be set before open_tiff
  // is called.
  ByteSource* source = nullptr;
  std::vector<std::uint8_t>* sink = nullptr;
  // The file position libtiff believes it is at. Reads and writes move it forward by the bytes
  // really handled, and seek_proc sets it; the source itself is addressed by absolute offset and
  // keeps no position for us.
  std::uint64_t position = 0;
  std::string message;
  Error io;
  // Once set it stays set, and read_proc then refuses further reads. It also makes failure()
  // report the read error instead of whatever libtiff concluded from the missing bytes.
  bool io_failed = false;
};

// Answers with the number of bytes read, which may be less than n, and leaves it to libtiff to
// judge a short read. Only an error of the source, or a call that cannot be served, gives -1.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<Client*>(h);
  if (c->source == nullptr || n < 0 || c->io_failed) return -1;
  std::size_t got = 0;
  if (!c->source->read_at(c->position, static_cast<std::uint8_t*>(buf),
                          static_cast<std::size_t>(n), got, c->io)) {
    c->io_failed = true;
    return -1;
  }
  // Moves by what arrived and not by what was asked for, so that a later SEEK_CUR counts from the
  // true place.
  c->position += got;
  return static_cast<tmsize_t>(got);
}

// Writes wherever the position stands, because libtiff goes back to fill in offsets once it knows
// them. With 100 bytes held, 8 bytes written at position 96 grow the vector to 104 and replace the
// last 4; the same write at position 10 changes no size. A gap left by a seek past the end is
// filled with zeros by resize.
tmsize_t write_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<Client*>(h);
  if (c->sink == nullptr || n < 0) return -1;
  const auto count = static_cast<std::size_t>(n);
  const auto at = static_cast<std::size_t>(c->position);
  if (c->sink->size() < at + count) c->sink->resize(at + count);
  std::memcpy(c->sink->data() + at, buf, count);
  c->position += count;
  return n;
}

// The size of the file for SEEK_END and for size_proc. When writing it is what the vector holds so
// far; when reading, the source is asked for the largest possible amount and the count it gives
// back is taken. A failure gives 0 and is remembered in the client, since a size has no value to
// spare for an error.
toff_t size_of(Client* c) {
  if (c->sink != nullptr) return c->sink->size();
  std::uint64_t count = 0;
  if (!c->source->available(~std::uint64_t{0}, count, c->io)) {
    c->io_failed = true;
    return 0;
  }
  return count;
}

// SEEK_SET is the case that leaves base at 0. The sum is unsigned and wraps, which is what makes
// backward seeks work: from position 100, an offset of -4 arrives as 2^64 - 4 and the sum is 96.
toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  auto* c = static_cast<Client*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = c->position;
  if (whence == SEEK_END) base = size_of(c);
  // libtiff passes negative offsets as their two's complement.
  c->position = base + offset;
  return c->position;
}

// Nothing is closed here, because the client and its source or vector belong to the function that
// opened the TIFF and are still used after the handle is gone.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return size_of(static_cast<Client*>(h)); }
// Answering 0 tells libtiff that the file cannot be mapped, so its data comes through read_proc,
// where the errors are caught.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps the first message only, since later ones tend to be consequences of it. The text is cut to
// 511 characters and a terminator by vsnprintf.
int error_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* c = static_cast<Client*>(user);
  if (c->message.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    c->message = text;
    (void)module;
  }
  // A nonzero answer tells libtiff that the message is dealt with; with 0 it would go on to its
  // global handlers, which print to standard error.
  return 1;
}
// Warnings are dropped in the same way, by claiming them as handled.
int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Lets the handle close itself on every early return. unique_ptr does not call the deleter for a
// null pointer, so a failed open needs no special care.
struct TiffCloser {
  void operator()(TIFF* t) const { lib().Close(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// The handle keeps the address of the client, and closing can still call the callbacks. The
// client, and the vector it may point to, must therefore be declared before the handle, so that
// they are destroyed after it.
TiffHandle open_tiff(Client& client, const char* mode, tmsize_t max_alloc) {
  TIFFOpenOptions* opts = lib().OpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  lib().OpenOptionsSetErrorHandlerExtR(opts, error_handler, &client);
  lib().OpenOptionsSetWarningHandlerExtR(opts, warning_handler, &client);
  // A bound of 0 means none is set, as for writing; reading passes one, because there the sizes
  // come from the file.
  if (max_alloc > 0) lib().OpenOptionsSetMaxSingleMemAlloc(opts, max_alloc);
  TIFF* tif = lib().ClientOpenExt("TIFF", mode, &client, read_proc, write_proc, seek_proc,
                                close_proc, size_proc, map_proc, unmap_proc, opts);
  // libtiff copies what it needs from the options while opening, so they are freed at once,
  // whether or not the open succeeded.
  lib().OpenOptionsFree(opts);
  return TiffHandle(tif);
}

// Picks the most telling cause: an error of the source first, then libtiff's first message with
// `what` before it, and `what` alone when neither is there.
CodecError failure(const Client& c, const char* what) {
  if (c.io_failed) return {"cannot read the TIFF file: " + describe(c.io)};
  if (!c.message.empty()) return {std::string(what) + ": " + c.message};
  return {what};
}

// How the first image is read, from its tags.
struct Plan {
  // Width and height are nonzero and fit a signed 32-bit integer once make_plan has succeeded,
  // which the conversions to int32_t further down rely on.
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  // Decides the whole route: read_direct and then normalise when true, read_rgba when false. It
  // also decides how many channels are allocated, since the RGBA route needs four while it works.
  bool direct = false;      // sample for sample; otherwise libtiff's RGBA reader
  // Filled in for the direct route only, where normalise divides the alpha out of the colour
  // again.
  bool associated = false;  // alpha premultiplied into the colour
  bool lossy = false;       // JPEG-compressed strips or tiles
  std::uint16_t compression = COMPRESSION_NONE;
  // What the finished picture has, alpha included, as opposed to spp, which counts every sample
  // stored in the file. A file with RGB, alpha and one more extra sample has spp 5 and channels 4.
  int channels = 0;
  int depth = 8;
};

// Looks at the first extra sample alone, the one that directly follows the colour. An extra sample
// of an unspecified kind is not alpha and is later skipped. When there are no extra samples
// `associated` is left as the caller set it, so the caller starts it at false.
bool first_extra_is_alpha(TIFF* tif, bool& associated) {
  std::uint16_t count = 0;
  std::uint16_t* kinds = nullptr;
  if (!lib().GetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0) {
    return false;
  }
  associated = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
  return kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA;
}

CodecError make_plan(TIFF* tif, Client& client, Plan& plan) {
  std::uint16_t sample_format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  // The size has no default in TIFF, so these two use GetField and a missing tag is an error. The
  // tags after them have defaults, which GetFieldDefaulted supplies when the file leaves them out.
  if (!lib().GetField(tif, TIFFTAG_IMAGEWIDTH, &plan.width) ||
      !lib().GetField(tif, TIFFTAG_IMAGELENGTH, &plan.height)) {
    return failure(client, "corrupt TIFF: no image size");
  }
  lib().GetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &plan.bits);
  lib().GetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &plan.spp);
  lib().GetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &plan.planar);
  lib().GetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  lib().GetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  plan.lossy = compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
  plan.compression = compression;
  // No default exists for this tag either. Rather than refuse the file, the kind is judged by the
  // samples per pixel: three or more are taken as RGB, fewer as gray with black at zero.
  if (!lib().GetField(tif, TIFFTAG_PHOTOMETRIC, &plan.photometric)) {
    plan.photometric = plan.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  if (plan.width == 0 || plan.height == 0) return {"corrupt TIFF: an image without pixels"};
  // Picture sizes are signed 32-bit. The limit also keeps the row and column loops of read_direct
  // from wrapping around 32 bits when they step past the last strip or tile.
  if (plan.width > 0x7fffffffu || plan.height > 0x7fffffffu) {
    return {"TIFF is too large: " + std::to_string(plan.width) + " x " +
            std::to_string(plan.height) + " pixels"};
  }
  // Samples of untyped data are let through and read as unsigned; signed and floating-point ones
  // would come out as wrong values if copied as they are.
  if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_VOID) {
    return {"TIFF with signed or floating-point samples is not supported", true};
  }
  if (plan.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // The JPEG codec converts to RGB itself, sample for sample.
    lib().SetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // From here on the image counts as RGB, so 8-bit YCbCr JPEG passes the test for the direct
    // route below. The colour mode has to be set before read_direct asks for the strip or tile
    // size, because with subsampled colour that size depends on it.
    plan.photometric = PHOTOMETRIC_RGB;
  }
  bool associated = false;
  const bool gray = plan.photometric == PHOTOMETRIC_MINISBLACK ||
                    plan.photometric == PHOTOMETRIC_MINISWHITE;
  // The number of colour samples, and so also the index of the first extra one.
  const int base = gray ? 1 : 3;
  if ((plan.bits == 8 || plan.bits == 16) && (gray || plan.photometric == PHOTOMETRIC_RGB) &&
      plan.spp >= base) {
    // Surplus samples do not rule out the direct route: 16-bit RGB with two extra samples, the
    // first of them alpha, has spp 5 and base 3, and gives 4 channels at depth 16. The fifth
    // sample is stepped over by the stride in place().
    plan.direct = true;
    const bool alpha = plan.spp > base && first_extra_is_alpha(tif, associated);
    plan.associated = alpha && associated;
    plan.channels = base + (alpha ? 1 : 0);
    plan.depth = plan.bits;
    return {};
  }
  // libtiff writes its reason into this buffer without being told its length; 1024 bytes is the
  // size its interface asks for.
  char why[1024] = "";
  if (!lib().RGBAImageOK(tif, why)) {
    return {std::string("TIFF of this kind is not supported: ") + why, true};
  }
  // A palette image stores one sample a pixel although it gives three colour channels, so its
  // alpha is looked for from the second sample on, as with gray. A palette file with spp 2 and
  // alpha thus ends with 4 channels.
  const bool alpha = plan.spp > (gray || plan.photometric == PHOTOMETRIC_PALETTE ? 1 : 3) &&
                     first_extra_is_alpha(tif, associated);
  plan.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
  plan.depth = 8;
  return {};
}

// Puts `count` pixels of `nch` samples (every `stride` samples in `src`) into the
// picture's row y from column x, channels from `first` on; 16-bit samples arrive in the
// host's order and are stored big-endian.
void place(Picture& p, const std::uint8_t* src, std::size_t stride, std::uint32_t x,
           std::uint32_t count, std::uint32_t y, int first, int nch) {
  // Both indices below count samples, not bytes; the 16-bit branch doubles them. Pixel i of a run
  // starting at column 64 in a 4-channel picture, with i = 2, `first` 0 and k = 3, goes to sample
  // (64 + 2) * 4 + 3 = 267 of the row.
  const auto channels = static_cast<std::size_t>(p.channels);
  std::uint8_t* row = p.pixels.data() + std::size_t{y} * p.row_bytes();
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int k = 0; k < nch; ++k) {
      const std::size_t from = std::size_t{i} * stride + static_cast<std::size_t>(k);
      const std::size_t to =
          (std::size_t{x} + i) * channels + static_cast<std::size_t>(first + k);
      if (p.depth == 8) {
        row[to] = src[from];
      } else {
        std::uint16_t v;
        // The copy goes through memcpy because the source is a plain byte buffer, and the shifts
        // below then give the same stored bytes on a host of either byte order.
        std::memcpy(&v, src + 2 * from, 2);
        row[2 * to] = static_cast<std::uint8_t>(v >> 8);
        row[2 * to + 1] = static_cast<std::uint8_t>(v);
      }
    }
  }
}

// Reads strip by strip or tile by tile into one buffer and lets place() spread the samples. The
// picture must already be allocated with the plan's channels and depth, because its own channel
// count is what steers the copying.
CodecError read_direct(TIFF* tif, Client& client, const Plan& plan, Picture& p,
                       std::uint64_t max_bytes) {
  const bool separate = plan.planar == PLANARCONFIG_SEPARATE && plan.spp > 1;
  // With separate planes each strip or tile holds one channel, so the image is walked once per
  // wanted channel, one sample at a time with stride 1. Interleaved data is walked once, taking
  // all wanted channels from every spp samples. Planes beyond the picture's channels are not read.
  const int planes = separate ? p.channels : 1;
  const int nch = separate ? 1 : p.channels;
  const std::size_t stride = separate ? 1 : plan.spp;
  const std::uint64_t unit = lib().IsTiled(tif) ? lib().TileSize64(tif) : lib().StripSize64(tif);
  if (unit == 0) return failure(client, "corrupt TIFF");
  // The size comes from tags in the file, so it is held against the caller's limit before the
  // buffer is allocated. One buffer of this size serves every strip or tile.
  if (unit > max_bytes) {
    return {"TIFF is too large: a strip or tile of " + std::to_string(unit) + " bytes"};
  }
  std::vector<std::uint8_t> buffer;
  buffer.resize(static_cast<std::size_t>(unit));
  const std::size_t bytes_per_sample = plan.bits / 8u;

  if (lib().IsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    lib().GetField(tif, TIFFTAG_TILEWIDTH, &tw);
    lib().GetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) return {"corrupt TIFF: tiles without a size"};
    const std::size_t tile_row = std::size_t{tw} * stride * bytes_per_sample;
    // place() is handed addresses worked out from tile_row, so the tile's rows must fit in the
    // size libtiff reported; a disagreement ends the read here instead of past the end of the
    // buffer.
    if (tile_row * th > buffer.size()) return {"corrupt TIFF: tile size"};
    for (int plane = 0; plane < planes; ++plane) {
      for (std::uint32_t ty = 0; ty < plan.height; ty += th) {
        for (std::uint32_t tx = 0; tx < plan.width; tx += tw) {
          const auto s = static_cast<std::uint16_t>(plane);
          const std::uint32_t tile = lib().ComputeTile(tif, tx, ty, 0, s);
          if (lib().ReadEncodedTile(tif, tile, buffer.data(), static_cast<tmsize_t>(unit)) < 0) {
            return failure(client, "corrupt TIFF");
          }
          // Tiles at the right and bottom edges are stored at full size with padding, and only the
          // part inside the image is copied. With a width of 100 and tiles of 64, the second
          // column gives 36 pixels a row, while the rows within the buffer are still 64 pixels
          // apart.
          const std::uint32_t rows = std::min(th, plan.height - ty);
          const std::uint32_t cols = std::min(tw, plan.width - tx);
          for (std::uint32_t r = 0; r < rows; ++r) {
            place(p, buffer.data() + r * tile_row, stride, tx, cols, ty + r, plane, nch);
          }
        }
      }
    }
    return {};
  }

  std::uint32_t rows_per_strip = plan.height;
  lib().GetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // The tag's default is the largest 32-bit number, meaning the whole image is one strip, and is
  // brought down to the height. A 0 is raised to 1, without which the loop over y would not
  // advance.
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, plan.height);
  const std::size_t row = std::size_t{plan.width} * stride * bytes_per_sample;
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y = 0; y < plan.height; y += rows_per_strip) {
      const std::uint32_t rows = std::min(rows_per_strip, plan.height - y);
      const std::uint32_t strip = lib().ComputeStrip(tif, y, static_cast<std::uint16_t>(plane));
      const tmsize_t got =
          lib().ReadEncodedStrip(tif, strip, buffer.data(), static_cast<tmsize_t>(unit));
      if (got < 0) return failure(client, "corrupt TIFF");
      // The last strip may hold fewer rows, so the need is worked out from `rows`: with 100 rows
      // in strips of 32, the fourth strip has to give only 4. Without this test a short strip
      // would leave the bytes of an earlier one in the picture.
      if (static_cast<std::uint64_t>(got) < std::uint64_t{rows} * row) {
        return {"truncated TIFF: strip " + std::to_string(strip) + " is short"};
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        place(p, buffer.data() + r * row, stride, 0, plan.width, y + r, plane, nch);
      }
    }
  }
  return {};
}

// Gray stored white-is-zero, and alpha premultiplied into the colour, become what every
// picture holds.
void normalise(const Plan& plan, Picture& p) {
  // Works on the picture in place and is called for the direct route only, after all samples are
  // stored. By then they are big-endian and interleaved, whatever the file's layout was.
  const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
  const auto channels = static_cast<std::size_t>(p.channels);
  const unsigned max = p.depth == 16 ? 65535u : 255u;
  // Takes the index of a sample, not of a byte, and puts a 16-bit sample together from its
  // big-endian pair; `set` is its counterpart.
  auto get = [&](std::size_t i) -> unsigned {
    const std::uint8_t* s = p.pixels.data() + i * static_cast<std::size_t>(p.depth / 8);
    return p.depth == 16 ? unsigned{s[0]} << 8 | s[1] : s[0];
  };
  auto set = [&](std::size_t i, unsigned v) {
    std::uint8_t* s = p.pixels.data() + i * static_cast<std::size_t>(p.depth / 8);
    if (p.depth == 16) {
      s[0] = static_cast<std::uint8_t>(v >> 8);
      s[1] = static_cast<std::uint8_t>(v);
    } else {
      s[0] = static_cast<std::uint8_t>(v);
    }
  };
  const bool invert = plan.photometric == PHOTOMETRIC_MINISWHITE;
  if (!invert && !plan.associated) return;
  // Alpha is the last channel and is neither inverted nor divided, so it keeps its value while the
  // colour samples of the same pixel are worked out from it.
  const std::size_t colour = p.has_alpha() ? channels - 1 : channels;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t k = 0; k < colour; ++k) {
      unsigned v = get(i * channels + k);
      if (invert) v = max - v;
      if (plan.associated) {
        const unsigned a = get(i * channels + colour);
        // Undoes the multiplication by alpha, rounding to nearest: at 8 bits, v = 64 with a = 128
        // gives (64 * 255 + 64) / 128 = 128. A colour larger than its alpha would pass the maximum
        // and is cut to it, and alpha 0 gives 0 instead of a division by zero. At 16 bits the
        // largest sum, 65535 * 65535 + 32767, still fits 32 bits unsigned.
        v = a == 0 ? 0 : std::min(max, (v * max + a / 2) / a);
      }
      set(i * channels + k, v);
    }
  }
}

// Uses the picture's own pixels as libtiff's raster, so no second buffer is needed. This is why
// tiff_decode allocates four channels at depth 8 for this route, whatever the plan's channel count
// is.
CodecError read_rgba(TIFF* tif, Client& client, const Plan& plan, Picture& p) {
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  lib().GetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  // Asked for in the file's own orientation, the rows come in the file's order, as the
  // sample-for-sample path gives them.
  auto* raster = reinterpret_cast<std::uint32_t*>(p.pixels.data());
  if (!lib().ReadRGBAImageOriented(tif, plan.width, plan.height, raster, orientation, 0)) {
    return failure(client, "corrupt TIFF");
  }
  const std::size_t pixels = std::size_t{plan.width} * plan.height;
  const auto channels = static_cast<std::size_t>(plan.channels);
  std::uint8_t* out = p.pixels.data();
  // Packs the pixels towards the front of the same buffer. Going upwards is what makes this work:
  // with 3 channels, pixel 10 is read from byte 40 and written to byte 30, so no pixel is
  // overwritten before it is read. The four values are taken out first because for pixel 0 both
  // places are the same.
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v;
    std::memcpy(&v, out + 4 * i, 4);  // the out bytes before i*4 are written already
    const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(TIFFGetR(v)),
                                  static_cast<std::uint8_t>(TIFFGetG(v)),
                                  static_cast<std::uint8_t>(TIFFGetB(v)),
                                  static_cast<std::uint8_t>(TIFFGetA(v))};
    std::uint8_t* d = out + i * channels;
    switch (channels) {
      // For gray images red, green and blue are equal, so red stands for the gray value.
      case 1: d[0] = rgba[0]; break;
      case 2: d[0] = rgba[0]; d[1] = rgba[3]; break;
      default: std::memcpy(d, rgba, channels);
    }
  }
  // Changed only now that the pixels are packed; until this line the picture describes the
  // four-channel raster. The allocation keeps its larger size.
  p.channels = plan.channels;
  return {};
}

// The data libtiff hands out stays its own and is copied here. This has to run while the image's
// directory is the current one, so before read_exif, which moves libtiff to another.
void read_metadata(TIFF* tif, Metadata& m) {
  std::uint32_t count = 0;
  void* data = nullptr;
  if (lib().GetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data != nullptr) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    m.icc.assign(b, b + count);
  }
  count = 0;
  data = nullptr;
  if (lib().GetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data != nullptr) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    m.xmp.assign(b, b + count);
  }
}

struct ExifDataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

// The simplest fraction with terms up to `limit` that is `v` to within the precision
// libtiff held it in (it hands rationals over as float or double).
void to_fraction(double v, double precision, std::int64_t limit, std::int64_t& num,
                 std::int64_t& den) {
  // Expands v as a continued fraction, with p1/q1 the latest approximation and p0/q0 the one
  // before. For 2.8 the whole parts are 2, 1 and 4, which give 2/1, 3/1 and then (4 * 3 + 2) / (4
  // * 1 + 1) = 14/5, exact enough to stop. The sign is set aside and put back at the end.
  const bool negative = v < 0;
  const double target = negative ? -v : v;
  // A value that is not a number has no fraction and is stored as 0/1.
  if (std::isnan(target)) {
    num = 0;
    den = 1;
    return;
  }
  double x = target;
  std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  for (int i = 0; i < 64 && x <= double(limit); ++i) {
    const double a = std::floor(x);
    const auto ai = static_cast<std::int64_t>(a);
    // The next terms, ai * p1 + p0 and ai * q1 + q0, without overflow.
    if ((p1 > 0 && ai > (limit - p0) / p1) || (q1 > 0 && ai > (limit - q0) / q1)) break;
    const std::int64_t p2 = ai * p1 + p0, q2 = ai * q1 + q0;
    if (p2 > limit || q2 > limit) break;
    p0 = p1; q0 = q1; p1 = p2; q1 = q2;
    // The second condition ends the loop when nothing is left after the whole part, which also
    // keeps the next line from dividing by zero. For v = 0 the first round already gives 0/1.
    if (std::fabs(double(p1) / double(q1) - target) <= precision * target || x - a <= 0) break;
    x = 1.0 / (x - a);
  }
  // q1 is still 0 only when not even the first whole part was accepted. With a limit of
  // 4294967295, a value of 5e9 or an infinity becomes 4294967295/1.
  if (q1 == 0) {  // too large for the terms: the largest there is
    p1 = limit;
    q1 = 1;
  }
  num = negative ? -p1 : p1;
  den = q1;
}

// One tag of libtiff's current directory as an entry of `ifd`, in the entry's byte order.
void add_entry(TIFF* tif, std::uint32_t tag, ExifData* ed, ExifIfd ifd) {
  const TIFFField* field = lib().FieldWithTag(tif, tag);
  if (field == nullptr) return;
  const TIFFDataType type = lib().FieldDataType(field);
  // The bytes one value takes in memory as libtiff hands it over, which is not its size in the
  // file: a rational is 8 bytes in the file but comes as a 4-byte float or an 8-byte double. Steps
  // through the input use this, steps through the entry use `unit`.
  const int size = lib().FieldSetGetSize(field);
  std::uint32_t count = 1;
  const void* values = nullptr;
  alignas(8) unsigned char scalar[16] = {};
  // GetField takes variable arguments, so the compiler checks none of them and the field's
  // description has to decide what is passed. Fields that report a count want a 32-bit or a 16-bit
  // variable for it, according to their read count; a count variable of the wrong width would be
  // filled wrongly.
  if (lib().FieldPassCount(field)) {
    if (lib().FieldReadCount(field) == TIFF_VARIABLE2) {
      if (!lib().GetField(tif, tag, &count, &values)) return;
    } else {
      std::uint16_t count16 = 0;
      if (!lib().GetField(tif, tag, &count16, &values)) return;
      count = count16;
    }
  } else if (type == TIFF_ASCII || lib().FieldReadCount(field) > 1) {
    if (!lib().GetField(tif, tag, &values) || values == nullptr) return;
    count = type == TIFF_ASCII
                ? static_cast<std::uint32_t>(std::strlen(static_cast<const char*>(values)) + 1)
                : static_cast<std::uint32_t>(lib().FieldReadCount(field));
  } else {
    // A field of one value is written straight into our memory instead of giving a pointer. The
    // buffer is large enough and aligned for the widest scalar, and `values` then points at it so
    // that the loop below needs no special case.
    if (!lib().GetField(tif, tag, scalar)) return;
    values = scalar;
  }
  // Bounds what a tag may take: at most 65536 values, which also keeps the entry's size, at no
  // more than 8 bytes each, far inside 32 bits.
  if (values == nullptr || count == 0 || count > (1u << 16) || size <= 0) return;
  // TIFF's types from BYTE to DOUBLE are EXIF's formats, number for number; the others
  // (BigTIFF's 64-bit ones, IFD offsets) have no EXIF form, and are no ExifFormat value.
  if (type < TIFF_BYTE || type > TIFF_DOUBLE) return;
  const auto format = static_cast<ExifFormat>(type);
  const unsigned char unit = exif_format_get_size(format);
  if (unit == 0) return;
  ExifEntry* entry = exif_entry_new();
  if (entry == nullptr) return;
  const ExifByteOrder order = exif_data_get_byte_order(ed);
  entry->tag = static_cast<ExifTag>(tag);
  entry->format = format;
  entry->components = count;
  entry->size = unit * count;
  // Allocated with calloc because the entry takes ownership, and libexif's default memory
  // functions release the data with free when the entry goes.
  entry->data = static_cast<unsigned char*>(std::calloc(entry->size, 1));
  if (entry->data == nullptr) {
    exif_entry_unref(entry);
    return;
  }
  const auto* in = static_cast<const unsigned char*>(values);
  // The tolerance for to_fraction follows the type the value was held in: a float carries about 7
  // decimal digits and a double about 15. A tighter bound for floats would turn their rounding
  // error into needlessly large terms.
  const double precision = size == 8 ? 1e-15 : 1e-7;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char* out = entry->data + std::size_t{i} * unit;
    const unsigned char* v = in + std::size_t{i} * static_cast<std::size_t>(size);
    double real = 0;
    if (type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT ||
        type == TIFF_DOUBLE) {
      if (size == 8) {
        std::memcpy(&real, v, 8);
      } else {
        float f;
        std::memcpy(&f, v, 4);
        real = static_cast<double>(f);
      }
    }
    switch (type) {
      case TIFF_SHORT:
      case TIFF_SSHORT: {
        std::uint16_t x;
        std::memcpy(&x, v, 2);
        exif_set_short(out, order, x);
        break;
      }
      case TIFF_LONG:
      case TIFF_SLONG: {
        std::uint32_t x;
        std::memcpy(&x, v, 4);
        exif_set_long(out, order, x);
        break;
      }
      case TIFF_RATIONAL: {
        std::int64_t n, d;
        to_fraction(real, precision, 0xffffffffLL, n, d);
        exif_set_rational(out, order, ExifRational{static_cast<ExifLong>(n), static_cast<ExifLong>(d)});
        break;
      }
      case TIFF_SRATIONAL: {
        std::int64_t n, d;
        to_fraction(real, precision, 0x7fffffffLL, n, d);
        exif_set_srational(out, order, ExifSRational{static_cast<ExifSLong>(n), static_cast<ExifSLong>(d)});
        break;
      }
      case TIFF_BYTE:
      case TIFF_SBYTE:
      case TIFF_UNDEFINED:
      case TIFF_ASCII:
        out[0] = v[0];
        break;
      default:  // floating point and 64-bit values have no place in EXIF
        // Dropping the only reference frees the entry with its data; it has not been added to the
        // directory yet, so nothing else points to it.
        exif_entry_unref(entry);
        return;
    }
  }
  exif_content_add_entry(ed->ifd[ifd], entry);
  // The directory holds a reference of its own after the add, so this gives back only the one from
  // exif_entry_new.
  exif_entry_unref(entry);
}

// The EXIF block of a TIFF: the camera's tags of the main directory and the EXIF
// directory's own. Leaves libtiff on the EXIF directory.
void read_exif(TIFF* tif, Metadata& m) {
  toff_t offset = 0;
  // Without an EXIF directory the metadata's block stays empty, even if the image's directory has
  // camera tags.
  if (!lib().GetField(tif, TIFFTAG_EXIFIFD, &offset) || offset == 0) return;
  std::unique_ptr<ExifData, ExifDataFree> ed(exif_data_new());
  if (!ed) return;
  // As found, without the tags libexif would otherwise add or drop.
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  // Fixes the byte order of everything written into the block. The orientation below names the
  // same order directly, while add_entry asks the ExifData for it, so the two have to agree.
  exif_data_set_byte_order(ed.get(), EXIF_BYTE_ORDER_INTEL);
  const std::uint32_t camera_tags[] = {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL,
                                       TIFFTAG_ORIENTATION, TIFFTAG_SOFTWARE, TIFFTAG_DATETIME,
                                       TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT};
  for (const std::uint32_t tag : camera_tags) {
    if (lib().FieldWithTag(tif, tag) != nullptr) {
      if (tag == TIFFTAG_ORIENTATION) {
        std::uint16_t orientation = 0;
        if (!lib().GetField(tif, tag, &orientation)) continue;
        ExifEntry* entry = exif_entry_new();
        if (entry == nullptr) continue;
        // The entry has to belong to a directory before it is initialized, because libexif finds
        // the data's byte order and memory functions through its parent. Only after that does
        // entry->data exist for the value to be written into.
        exif_content_add_entry(ed->ifd[EXIF_IFD_0], entry);
        exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
        exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, orientation);
        exif_entry_unref(entry);
        continue;
      }
      char* text = nullptr;
      // The pointer is fetched here only to see that the tag is present; add_entry fetches it
      // again along with the field's type.
      if (lib().GetField(tif, tag, &text) && text != nullptr) add_entry(tif, tag, ed.get(), EXIF_IFD_0);
    }
  }
  // From here the current directory is the EXIF one, so the camera tags had to be collected first.
  // If it cannot be read, the function leaves without saving and the picture has no EXIF block.
  if (!lib().ReadEXIFDirectory(tif, offset)) return;
  const int n = lib().GetTagListCount(tif);
  for (int i = 0; i < n; ++i) add_entry(tif, lib().GetTagListEntry(tif, i), ed.get(), EXIF_IFD_EXIF);
  unsigned char* block = nullptr;
  unsigned int size = 0;
  exif_data_save_data(ed.get(), &block, &size);
  // libexif writes JPEG's "Exif\0\0" before the block.
  if (block != nullptr && size > 6 && std::memcmp(block, "Exif\0\0", 6) == 0) {
    // The block is kept without the prefix, beginning at its TIFF header; load_exif puts the
    // prefix back before libexif reads it again.
    m.exif.assign(block + 6, block + size);
  }
  // libexif allocated the block and leaves it to the caller. This is reached also when the block
  // was not as expected, and free accepts null.
  std::free(block);
}

tmsize_t allocation_bound(const DecodeLimits& limits) {
  // libtiff's own buffers (a strip, a tile, a tag's values) stay within the memory bound.
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 31;
  // The caller's limit is held between 64 KiB and 2 GiB. A limit of 1000 bytes still lets libtiff
  // allocate 65536, enough for ordinary tags, and one of 8 GiB is brought down to 2^31.
  const std::uint64_t bound = std::clamp<std::uint64_t>(limits.max_bytes, 1 << 16, kCeiling);
  return static_cast<tmsize_t>(bound);
}

// Opens the file and makes the plan but reads no pixels. It goes through the same make_plan as
// tiff_decode, so a kind of TIFF refused there is refused here as well.
CodecError tiff_info(ByteSource& source, PictureInfo& info) {
  if (!lib().loaded) return not_loaded();
  Client client;
  client.source = &source;
  // The caller gives no limits here, so the default ones bound libtiff's buffers. The "m" in the
  // mode turns memory mapping off.
  TiffHandle tif = open_tiff(client, "rm", allocation_bound(DecodeLimits{}));
  if (!tif) return failure(client, "not a readable TIFF file");
  Plan plan;
  CodecError e = make_plan(tif.get(), client, plan);
  if (!e.ok()) return e;
  info.width = static_cast<std::int32_t>(plan.width);
  info.height = static_cast<std::int32_t>(plan.height);
  // The RGBA reader needs four bytes a pixel while it works.
  info.channels = plan.direct ? plan.channels : 4;
  info.depth = plan.depth;
  info.frames = 1;
  return {};
}

// Runs plan, size check, allocation, pixels and metadata in that order. Pixels come before
// metadata because read_exif leaves libtiff on a directory that holds no image.
CodecError tiff_decode(ByteSource& source, Picture& out, const DecodeLimits& limits) {
  if (!lib().loaded) return not_loaded();
  Client client;
  client.source = &source;
  TiffHandle tif = open_tiff(client, "rm", allocation_bound(limits));
  if (!tif) return failure(client, "not a readable TIFF file");
  Plan plan;
  CodecError e = make_plan(tif.get(), client, plan);
  if (!e.ok()) return e;
  const int channels = plan.direct ? plan.channels : 4;
  // The bytes of the picture as allocated, so with four channels on the RGBA route even if fewer
  // remain afterwards. An image of 4000 x 3000 with 3 channels at 16 bits needs 4000 * 3000 * 6 =
  // 72,000,000 bytes.
  const std::uint64_t need = std::uint64_t{plan.width} * plan.height *
                             static_cast<std::uint64_t>(channels * plan.depth / 8);
  if (need > limits.max_bytes) {
    return {"TIFF is too large: " + std::to_string(plan.width) + " x " +
            std::to_string(plan.height) + " pixels"};
  }
  if (!allocate_picture(out, static_cast<std::int32_t>(plan.width),
                        static_cast<std::int32_t>(plan.height), channels, plan.depth)) {
    return {"not enough memory for " + std::to_string(need) + " bytes of pixel data"};
  }
  out.width = static_cast<std::int32_t>(plan.width);
  out.height = static_cast<std::int32_t>(plan.height);
  out.channels = channels;
  out.depth = plan.depth;
  e = plan.direct ? read_direct(tif.get(), client, plan, out, limits.max_bytes)
                  : read_rgba(tif.get(), client, plan, out);
  if (!e.ok()) {
    // Part of the picture may have been filled before the error, so the pixels are let go and no
    // half-read image reaches the caller.
    out.pixels.reset();
    return e;
  }
  if (plan.direct) normalise(plan, out);
  out.lossy = plan.lossy;
  // Remembered so that output_compression can choose the same scheme if the picture is written as
  // TIFF again.
  out.tiff_compression = plan.compression;
  read_metadata(tif.get(), out.metadata);
  read_exif(tif.get(), out.metadata);
  return {};
}

// The scheme a TIFF is written with: the source's where it keeps every sample and this
// libtiff writes it, otherwise Deflate (JPEG and the other lossy or read-only schemes would
// lose samples or cannot be written), LZW or none, as this libtiff has them.
std::uint16_t output_compression(std::uint16_t source) {
  // A scheme outside this list, lossless or not, goes on to Deflate: an LZW source stays LZW if
  // this libtiff has it, while a JPEG source becomes Deflate. Uncompressed is the last resort.
  switch (source) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
      if (lib().IsCODECConfigured(source)) return source;
      break;
    default:
      break;
  }
  if (lib().IsCODECConfigured(COMPRESSION_ADOBE_DEFLATE)) return COMPRESSION_ADOBE_DEFLATE;
  if (lib().IsCODECConfigured(COMPRESSION_LZW)) return COMPRESSION_LZW;
  return COMPRESSION_NONE;
}

// The EXIF block as libexif reads it (JPEG's "Exif\0\0" before it), nothing added,
// dropped or "corrected"; null when it holds nothing libexif finds.
std::unique_ptr<ExifData, ExifDataFree> load_exif(const std::vector<std::uint8_t>& exif) {
  // Null is returned for a block too short to hold a TIFF header, or when libexif has no memory;
  // tiff_encode then writes no EXIF directory and keeps the default orientation.
  if (exif.size() < 8) return nullptr;
  std::unique_ptr<ExifData, ExifDataFree> ed(exif_data_new());
  if (!ed) return nullptr;
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  // libexif expects the prefix that read_exif took off, so the block is copied behind it.
  std::vector<unsigned char> bytes{'E', 'x', 'i', 'f', 0, 0};
  bytes.insert(bytes.end(), exif.begin(), exif.end());
  exif_data_load_data(ed.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  return ed;
}

// One EXIF entry as a tag of libtiff's current directory, where libtiff knows the tag with
// the entry's type and count; any other is left out.
void set_entry(TIFF* tif, const ExifEntry* e, ExifByteOrder order) {
  const TIFFField* field = lib().FieldWithTag(tif, e->tag);
  if (field == nullptr || e->data == nullptr || e->components == 0) return;
  const TIFFDataType type = lib().FieldDataType(field);
  const unsigned unit = exif_format_get_size(e->format);
  // The bytes are read below by the field's type, so the entry's own type has to be the same one.
  // The entry must also really hold as many bytes as its count claims, since the loop goes by the
  // count.
  if (static_cast<int>(type) != static_cast<int>(e->format) || unit == 0 ||
      e->size < unit * e->components || e->components > (1u << 16)) {
    return;
  }
  const auto count = static_cast<std::uint32_t>(e->components);
  if (type == TIFF_ASCII) {
    // EXIF text may lack its terminator, so the length is limited by the entry's size; the string
    // then supplies the terminator SetField needs. Text after an embedded zero is not carried
    // over.
    const std::string text(reinterpret_cast<const char*>(e->data),
                           strnlen(reinterpret_cast<const char*>(e->data), e->size));
    lib().SetField(tif, e->tag, text.c_str());
    return;
  }
  const int size = lib().FieldSetGetSize(field);
  const bool real = type == TIFF_RATIONAL || type == TIFF_SRATIONAL;
  // The array handed to libtiff must have elements of the size it expects. Rationals are passed as
  // float or double, so 4 and 8 are accepted; for other types the size in memory and in EXIF must
  // be equal, or the tag is left out.
  if (real ? size != 4 && size != 8 : size != static_cast<int>(unit)) return;
  std::vector<unsigned char> values(static_cast<std::size_t>(size) * count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* in = e->data + std::size_t{i} * unit;
    unsigned char* out = values.data() + std::size_t{i} * static_cast<std::size_t>(size);
    double ratio = 0;
    switch (type) {
      case TIFF_SHORT:
      case TIFF_SSHORT: {
        const std::uint16_t v = exif_get_short(in, order);
        std::memcpy(out, &v, 2);
        break;
      }
      case TIFF_LONG:
      case TIFF_SLONG: {
        const std::uint32_t v = exif_get_long(in, order);
        std::memcpy(out, &v, 4);
        break;
      }
      case TIFF_RATIONAL: {
        const ExifRational r = exif_get_rational(in, order);
        // A denominator of 0, which some cameras write for an unknown value, becomes 0 rather than
        // an infinity or not-a-number.
        ratio = r.denominator == 0 ? 0.0 : double(r.numerator) / double(r.denominator);
        break;
      }
      case TIFF_SRATIONAL: {
        const ExifSRational r = exif_get_srational(in, order);
        ratio = r.denominator == 0 ? 0.0 : double(r.numerator) / double(r.denominator);
        break;
      }
      case TIFF_BYTE:
      case TIFF_SBYTE:
      case TIFF_UNDEFINED:
        out[0] = in[0];
        break;
      default:  // no other type is EXIF's
        return;
    }
    if (real && size == 8) std::memcpy(out, &ratio, 8);
    if (real && size == 4) {
      const auto f = static_cast<float>(ratio);
      std::memcpy(out, &f, 4);
    }
  }
  // The mirror image of the cases in add_entry: the arguments of SetField are not checked by the
  // compiler, so the field's description decides whether a count, a pointer or a plain value is
  // passed.
  const int writes = lib().FieldWriteCount(field);
  if (lib().FieldPassCount(field)) {
    if (writes == TIFF_VARIABLE2) {
      lib().SetField(tif, e->tag, count, values.data());
    } else if (count <= 0xffff) {
      // These fields keep a 16-bit count, so a tag with more than 65535 values is left out instead
      // of being written with a wrapped count.
      lib().SetField(tif, e->tag, static_cast<int>(count), values.data());
    }
  } else if (writes > 1 && static_cast<std::uint32_t>(writes) == count) {
    // A field of fixed length takes no count and reads exactly that many values from the pointer,
    // hence the demand that the entry has just as many.
    lib().SetField(tif, e->tag, values.data());
  } else if (writes == 1 && count == 1) {  // a single value goes by value
    if (real) {  // rationals go as a double, whatever libtiff keeps
      double d = 0;
      if (size == 8) {
        std::memcpy(&d, values.data(), 8);
      } else {
        float f = 0;
        std::memcpy(&f, values.data(), 4);
        d = static_cast<double>(f);
      }
      lib().SetField(tif, e->tag, d);
    } else if (size == 1) {
      // Variable arguments smaller than int are promoted to int, which is how libtiff takes one-
      // and two-byte values back out.
      lib().SetField(tif, e->tag, static_cast<int>(values[0]));
    } else if (size == 2) {
      std::uint16_t v = 0;
      std::memcpy(&v, values.data(), 2);
      lib().SetField(tif, e->tag, static_cast<int>(v));
    } else {
      std::uint32_t v = 0;
      std::memcpy(&v, values.data(), 4);
      lib().SetField(tif, e->tag, v);
    }
  }
}

// Writes the EXIF directory of the block's EXIF tags, before the image's own (which
// TIFFCreateDirectory then begins); its offset, or 0 when it cannot be written. A block
// of only camera tags gets the directory's one required tag, the EXIF version: readers
// (this one too) look for the block where the directory is, and none takes it empty.
toff_t write_exif_directory(TIFF* tif, ExifData* ed) {
  // Here 0 means success, unlike most of the calls in this file. It replaces the handle's current
  // directory with an empty one that knows the EXIF tags.
  if (lib().CreateEXIFDirectory(tif) != 0) return 0;
  const ExifByteOrder order = exif_data_get_byte_order(ed);
  if (const ExifContent* exif = ed->ifd[EXIF_IFD_EXIF]; exif != nullptr) {
    for (unsigned i = 0; i < exif->count; ++i) set_entry(tif, exif->entries[i], order);
  }
  // Counts what was really set, so the version is also supplied when the block had EXIF tags but
  // set_entry could use none of them.
  if (lib().GetTagListCount(tif) == 0) {
    static const unsigned char kVersion[4] = {'0', '2', '3', '0'};
    lib().SetField(tif, EXIFTAG_EXIFVERSION, kVersion);
  }
  toff_t offset = 0;
  if (!lib().WriteCustomDirectory(tif, &offset)) offset = 0;
  // TIFFCreateDirectory does not free the tags it replaces.
  lib().FreeDirectory(tif);
  // Gives the handle a fresh image directory, which forgets any tag set before. That is why
  // tiff_encode calls this function ahead of its first image tag.
  lib().CreateDirectory(tif);
  return offset;
}

CodecError tiff_encode(const Picture& picture, const EncodeOptions& options, Encoded& out) {
  if (!lib().loaded) return not_loaded();
  // Declared ahead of the client and the handle on purpose: if an error ends the function early,
  // closing the handle may still write into this vector.
  std::vector<std::uint8_t> bytes;
  Client client;
  client.sink = &bytes;
  const std::uint64_t raw = picture.row_bytes() * static_cast<std::uint64_t>(picture.height);
  // Classic TIFF's offsets are 32 bits; beyond them the file is a BigTIFF.
  TiffHandle tif = open_tiff(client, raw > (std::uint64_t{3} << 30) ? "w8" : "w", 0);
  if (!tif) return failure(client, "cannot encode TIFF");
  TIFF* t = tif.get();
  // The EXIF block: its EXIF tags in a directory of their own, the camera's tags and the
  // orientation of its first directory in the image's.
  std::unique_ptr<ExifData, ExifDataFree> ed;
  if (options.metadata) ed = load_exif(picture.metadata.exif);
  const toff_t exif_offset = ed ? write_exif_directory(t, ed.get()) : 0;
  const bool gray = picture.channels <= 2;
  // A picture that did not come from a TIFF file goes through the same choice with whatever
  // tiff_compression holds.
  const std::uint16_t compression = output_compression(picture.tiff_compression);
  lib().SetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(picture.width));
  lib().SetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(picture.height));
  lib().SetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(picture.depth));
  lib().SetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(picture.channels));
  lib().SetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  lib().SetField(t, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  lib().SetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The orientation when the block has none; a valid one from the EXIF block replaces it in the
  // loop below.
  lib().SetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (ed && ed->ifd[EXIF_IFD_0] != nullptr) {
    const ExifByteOrder order = exif_data_get_byte_order(ed.get());
    const ExifTag camera_tags[] = {EXIF_TAG_IMAGE_DESCRIPTION, EXIF_TAG_MAKE,
                                   EXIF_TAG_MODEL,    EXIF_TAG_ORIENTATION,
                                   EXIF_TAG_SOFTWARE, EXIF_TAG_DATE_TIME,
                                   EXIF_TAG_ARTIST,   EXIF_TAG_COPYRIGHT};
    for (const ExifTag tag : camera_tags) {
      const ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], tag);
      if (e == nullptr) continue;
      if (tag == EXIF_TAG_ORIENTATION) {
        // The value is read as one short, so an entry of another format or count is passed over
        // before its data is touched. Values outside 1 to 8 are no orientation, and the default
        // set above then stays.
        if (e->format != EXIF_FORMAT_SHORT || e->components != 1) continue;
        const int o = exif_get_short(e->data, order);
        if (o >= 1 && o <= 8) lib().SetField(t, TIFFTAG_ORIENTATION, o);
        continue;
      }
      set_entry(t, e, order);
    }
  }
  // The tag is a 64-bit offset, and a variable argument must be passed at exactly that width. It
  // is set only when the directory was written, so the image never points to offset 0.
  if (exif_offset != 0) lib().SetField(t, TIFFTAG_EXIFIFD, std::uint64_t{exif_offset});
  // Must come before the predictor, because libtiff knows that tag only once a compression that
  // supports it has been chosen.
  lib().SetField(t, TIFFTAG_COMPRESSION, compression);
  // PackBits works on bytes as they are and has no predictor.
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS) {
    lib().SetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (picture.has_alpha()) {
    // The colour in a picture is not multiplied by alpha; normalise has undone that for TIFF
    // sources read directly. Readers have to be told so, or they would treat the colour as
    // premultiplied.
    const std::uint16_t kinds[1] = {EXTRASAMPLE_UNASSALPHA};
    lib().SetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  // Strips of about 256 KiB: small enough to stream, large enough to compress well.
  const std::size_t row_bytes = picture.row_bytes();
  // Rows of 12000 bytes give 262144 / 12000 = 21 rows a strip. Rows longer than 256 KiB would give
  // 0 and are raised to 1, and a small image gets one strip of its full height.
  const auto rows = static_cast<std::uint32_t>(
      std::clamp<std::size_t>((256 * 1024) / std::max<std::size_t>(row_bytes, 1), 1,
                              static_cast<std::size_t>(picture.height)));
  lib().SetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  if (options.metadata) {
    const Metadata& m = picture.metadata;
    if (!m.icc.empty()) {
      lib().SetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(m.icc.size()), m.icc.data());
    }
    if (!m.xmp.empty()) {
      lib().SetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(m.xmp.size()), m.xmp.data());
    }
  }
  // Each row goes through this copy, so the picture stays as it is even where libtiff changes the
  // buffer it is given.
  std::vector<std::uint8_t> row(row_bytes);
  for (std::int32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* src = picture.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
    if (picture.depth == 16) {  // libtiff takes samples in the host's order
      for (std::size_t i = 0; i + 1 < row_bytes; i += 2) {
        // Puts the sample together from its big-endian bytes, 0x12 and 0x34 giving 0x1234, and the
        // memcpy stores it in the host's order; place() does the opposite when reading.
        const auto v = static_cast<std::uint16_t>(src[i] << 8 | src[i + 1]);
        std::memcpy(row.data() + i, &v, 2);
      }
    } else {
      std::memcpy(row.data(), src, row_bytes);
    }
    if (lib().WriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) < 0) {
      return failure(client, "cannot encode TIFF");
    }
  }
  // Writes out the last strip and the directory while an error can still be reported, since
  // closing returns nothing.
  if (!lib().Flush(t)) return failure(client, "cannot encode TIFF");
  // Closed before the bytes are copied, because closing may still write through the client into
  // the vector.
  tif.reset();
  // At least one byte is asked for, since malloc(0) may return null and would look like a lack of
  // memory.
  auto* data = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes.size(), 1)));
  if (data == nullptr) return {"not enough memory for the TIFF file"};
  std::memcpy(data, bytes.data(), bytes.size());
  // The buffer now belongs to the Encoded, which is given free as the function matching the malloc
  // above.
  out = Encoded(data, bytes.size(), std::free);
  return {};
}

}  // namespace

// A const object at namespace scope is private to its source file unless it was first declared
// extern, so this line is what lets other files refer to the codec. The functions it points to
// stay private and are reached through it.
extern const Codec kTiffCodec;
const Codec kTiffCodec{Format::tiff, tiff_info, tiff_decode, tiff_encode};

}  // namespace quindra::codecs

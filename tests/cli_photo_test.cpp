// A photo through the tool as a whole: its metadata kept (or stripped, or made upright),
// the output format chosen, damaged and unsupported files named for what they are, and
// inputs that can be read only once (a FIFO, process substitution, a pipe that never
// ends after the image).
#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <spng.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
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

// ------------------------------------------------------------ making the inputs

// An EXIF block (TIFF header on) with orientation, make, model and a thumbnail.
Bytes make_exif(int orientation, bool thumbnail) {
  // Built through ExifBlock instead of being stored as bytes, so each test picks its own
  // orientation. save(false) gives the block without the "Exif\0\0" prefix: camera_jpeg adds that
  // for APP1, while a PNG's eXIf chunk takes the block as it is.
  ExifBlock exif;
  exif.add_short(EXIF_IFD_0, EXIF_TAG_ORIENTATION, static_cast<unsigned>(orientation));
  exif.add_text(EXIF_IFD_0, EXIF_TAG_MAKE, "Quindra Optics");
  exif.add_text(EXIF_IFD_0, EXIF_TAG_MODEL, "Q-7 Wide");
  if (thumbnail) exif.set_thumbnail(encode_jpeg(pattern(16, 12, 3, 8, 99), 80));
  return exif.save(false);
}

// A fake ICC profile of `n` bytes: only its bytes matter here.
Bytes make_profile(std::size_t n) {
  Bytes p(n);
  // 131 is odd, so the values run through 256 different bytes before they repeat: 7, 138, 13, 144
  // and so on. A piece that is lost, doubled or put in the wrong place therefore shows up in a
  // byte-for-byte comparison.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return p;
}

// Inserts one marker segment at `at` and moves `at` past it, so that calls in a row leave their
// segments in call order. The body may hold at most 65533 bytes, because the 16-bit length must
// also count its own two bytes.
void put_segment(Bytes& jpeg, std::size_t& at, std::uint8_t marker, const Bytes& body) {
  const std::size_t len = body.size() + 2;
  // The length is big-endian and leaves out the two marker bytes: a body of 65533 bytes gives
  // 65535, written ff ff.
  Bytes seg = {0xff, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  seg.insert(seg.end(), body.begin(), body.end());
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), seg.begin(), seg.end());
  at += seg.size();
}

// A camera's JPEG: EXIF in APP1, then the profile in as many APP2 segments as it takes.
Bytes camera_jpeg(const RawPicture& p, const Bytes& exif, const Bytes& icc) {
  Bytes jpeg = encode_jpeg(p, 90);
  std::size_t at = 2;  // after SOI
  Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), exif.begin(), exif.end());
  put_segment(jpeg, at, 0xe1, app1);
  // The largest piece of profile that fits: 65519 bytes, plus 14 of APP2 header, plus the 2 of the
  // length field make 65535.
  constexpr std::size_t kChunk = 65519;
  // Rounds up, so a profile of 150000 bytes takes three segments, the last with 18962 bytes. An
  // empty profile gives a count of zero and no APP2 at all.
  const std::size_t count = (icc.size() + kChunk - 1) / kChunk;
  for (std::size_t i = 0; i < count; ++i) {
    // The identifier with its closing zero takes 12 bytes, then come this piece's number, counted
    // from 1, and the number of pieces. Both are single bytes, so this layout ends at 255 pieces.
    Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                  static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(count)};
    const auto from = icc.begin() + static_cast<std::ptrdiff_t>(i * kChunk);
    app2.insert(app2.end(), from, from + static_cast<std::ptrdiff_t>(std::min(kChunk, icc.size() - i * kChunk)));
    put_segment(jpeg, at, 0xe2, app2);
  }
  return jpeg;
}

// ------------------------------------------------------------ reading the outputs

struct Found {
  // Both readers fill exif from the TIFF header on, without the JPEG prefix, so that read_exif
  // takes either result. A field stays empty when the file has no such metadata.
  Bytes exif, icc;
  std::vector<std::string> texts;  // "key=value"
};

// Walks the segments after SOI and stops at SOS (0xda), where compressed data begins and segment
// lengths no longer lead from one marker to the next.
Found jpeg_metadata(const Bytes& f) {
  Found m;
  std::size_t at = 2;
  while (at + 4 <= f.size() && f[at] == 0xff && f[at + 1] != 0xda) {
    const std::uint8_t marker = f[at + 1];
    const std::size_t len = (std::size_t{f[at + 2]} << 8) | f[at + 3];
    const Bytes body(f.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     f.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    // APP1 is shared with other kinds of metadata, so the prefix decides, not the marker alone.
    // The six bytes are dropped to leave the bare TIFF block.
    if (marker == 0xe1 && body.size() > 6 && std::memcmp(body.data(), "Exif\0\0", 6) == 0) {
      m.exif.assign(body.begin() + 6, body.end());
    } else if (marker == 0xe2 && body.size() > 14 && std::memcmp(body.data(), "ICC_PROFILE", 12) == 0) {
      // Pieces are joined in file order after their 14-byte headers. The piece numbers are not
      // looked at, so pieces written out of order would give a different profile and fail the
      // comparison.
      m.icc.insert(m.icc.end(), body.begin() + 14, body.end());
    } else if (marker == 0xfe) {
      m.texts.emplace_back("Comment=" + std::string(body.begin(), body.end()));
    }
    // The length counts its own two bytes but not the marker, hence two more to reach the next
    // segment.
    at += 2 + len;
  }
  return m;
}

// Decodes the pixels as well as reading the metadata, so an output with sound metadata but broken
// image data fails too.
Found png_metadata(const Bytes& f) {
  Found m;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, f.data(), f.size());
  std::size_t n = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &n);
  Bytes pixels(n);
  // EXPECT and not ASSERT, because googletest's fatal checks return without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(spng_decode_image(ctx, pixels.data(), n, SPNG_FMT_RGBA16, 0), 0);
  spng_iccp iccp{};
  // A nonzero result, as when the chunk is absent, leaves the field empty. The bytes are copied
  // here because the profile belongs to the context and goes with spng_ctx_free; the same holds
  // for the EXIF and text below.
  if (spng_get_iccp(ctx, &iccp) == 0) m.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
  spng_exif exif{};
  if (spng_get_exif(ctx, &exif) == 0) m.exif.assign(exif.data, exif.data + exif.length);
  std::uint32_t count = 0;
  // Asked twice: with a null array spng gives only the number of texts, then it fills an array of
  // that size.
  if (spng_get_text(ctx, nullptr, &count) == 0 && count > 0) {
    std::vector<spng_text> t(count);
    spng_get_text(ctx, t.data(), &count);
    for (const spng_text& x : t) m.texts.push_back(std::string(x.keyword) + "=" + std::string(x.text, x.length));
  }
  spng_ctx_free(ctx);
  return m;
}

// The defaults stand for "not found". Orientation 0 can serve for that because EXIF's own values
// run from 1 to 8.
struct ExifFacts {
  int orientation = 0;
  std::string make, model;
  unsigned thumbnail_bytes = 0;
  bool thumbnail_pointer = false;
};

ExifFacts read_exif(const Bytes& block) {
  ExifFacts facts;
  // libexif expects the "Exif\0\0" prefix that Found leaves out, so it is put back before parsing.
  Bytes bytes = {'E', 'x', 'i', 'f', 0, 0};
  bytes.insert(bytes.end(), block.begin(), block.end());
  ExifData* ed = exif_data_new_from_data(bytes.data(), static_cast<unsigned>(bytes.size()));
  if (ed == nullptr) return facts;
  if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)) {
    // A short is stored in the block's own byte order, little- or big-endian, so that order has to
    // be passed along.
    facts.orientation = exif_get_short(e->data, exif_data_get_byte_order(ed));
  }
  const auto text = [&](ExifTag tag) {
    ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], tag);
    // The entry's size counts the closing NUL and the string keeps it: "Quindra Optics" comes back
    // as 15 characters, not 14. The tests compare with lengths that include it.
    return e != nullptr ? std::string(reinterpret_cast<const char*>(e->data), e->size) : std::string();
  };
  facts.make = text(EXIF_TAG_MAKE);
  facts.model = text(EXIF_TAG_MODEL);
  // In libexif, data and size of ExifData are the embedded thumbnail, not the whole block, so zero
  // means that there is none.
  facts.thumbnail_bytes = ed->size;
  facts.thumbnail_pointer =
      exif_content_get_entry(ed->ifd[EXIF_IFD_1], EXIF_TAG_JPEG_INTERCHANGE_FORMAT) != nullptr;
  exif_data_unref(ed);
  return facts;
}

// The picture turned as orientation 6 says (a quarter turn clockwise).
RawPicture turned_clockwise(const RawPicture& p) {
  // Width and height change places. The pixel at column x, row y comes from column y, row height -
  // 1 - x of the source: a 30 x 20 picture becomes 20 x 30, its top left pixel taken from row 19,
  // column 0, and its top right one from row 0, column 0.
  RawPicture t{p.height, p.width, p.channels, p.depth, {}};
  const std::size_t bpp = p.bytes_per_pixel();
  t.pixels.resize(p.pixels.size());
  for (int y = 0; y < t.height; ++y) {
    for (int x = 0; x < t.width; ++x) {
      const std::size_t from = (static_cast<std::size_t>(p.height - 1 - x) * static_cast<std::size_t>(p.width) +
                                static_cast<std::size_t>(y)) * bpp;
      // Whole pixels are copied, bytes_per_pixel() at a time, so neither the channel count nor the
      // sample depth matters here.
      std::copy_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(from), bpp,
                  t.pixels.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * static_cast<std::size_t>(t.width) + static_cast<std::size_t>(x)) * bpp));
    }
  }
  return t;
}

// googletest makes a new fixture object for each test, so each calls temp_dir() for itself. The
// tool's relative file names are resolved in that directory, which is why put and get use the same
// names as the arguments.
class CliPhoto : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  ToolRun run(const std::vector<std::string>& args, const ToolSetup& setup = {}) {
    return run_tool(args, dir, setup);
  }
  void put(const std::string& name, const Bytes& bytes) { write_file(dir / name, bytes); }
  Bytes get(const std::string& name) { return read_file(dir / name); }
  // The formats this build reads and writes, as --version names them ("BMP, PNG and
  // JPEG" and more, as the build has them).
  std::string formats(bool written) {
    const std::string v = run({"--version"}).out;
    // The joint form has to be tried first, since "\nReads " matches the start of it too. In the
    // split form, "Reads BMP, PNG and JPEG; writes BMP and PNG." gives "BMP and PNG" for `written`
    // and "BMP, PNG and JPEG" otherwise.
    const std::string both = "\nReads and writes ";
    if (const auto at = v.find(both); at != std::string::npos) {
      return v.substr(at + both.size(), v.find(".\n", at) - at - both.size());
    }
    const auto reads = v.find("\nReads ") + 7;
    const auto writes = v.find("; writes ");
    return written ? v.substr(writes + 9, v.find(".\n", writes) - writes - 9)
                   : v.substr(reads, writes - reads);
  }
  // The tool's own PNG of a picture: the effect through the PNG road, for comparisons.
  RawPicture distorted(const RawPicture& p) {
    // Writes plain.png and plain-out.png anew on every call, so a test must not use these names
    // for files it wants to keep. The result is decoded, which makes comparisons about pixels and
    // not about how the PNG was compressed.
    put("plain.png", encode_png(p));
    EXPECT_EQ(run({"plain.png", "plain-out.png"}).code, 0);
    return decode_png(get("plain-out.png"));
  }
};

TEST_F(CliPhoto, ACameraJpegKeepsItsMetadataInJpegAndPngButNotItsThumbnail) {
  const Bytes exif = make_exif(6, true);
  // Longer than one APP2 segment holds.
  const Bytes icc = make_profile(150000);
  put("photo.jpg", camera_jpeg(pattern(40, 30, 3, 8, 1), exif, icc));
  // Makes sure that the input does carry a thumbnail. Without this, finding none in the outputs
  // would prove nothing.
  ASSERT_EQ(read_exif(exif).thumbnail_bytes > 0, true);
  for (const char* out : {"out.jpg", "out.png"}) {
    SCOPED_TRACE(out);
    const ToolRun r = run({"photo.jpg", out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Found m = std::string(out) == "out.jpg" ? jpeg_metadata(get(out)) : png_metadata(get(out));
    EXPECT_EQ(m.icc, icc) << "the profile, byte for byte";
    const ExifFacts facts = read_exif(m.exif);
    // Still 6, because the pixels were not turned: --auto-orient was not given, so the tag must go
    // on saying how to show them.
    EXPECT_EQ(facts.orientation, 6);
    // The length 15 takes in the literal's closing NUL, which read_exif keeps.
    EXPECT_EQ(facts.make, std::string("Quindra Optics", 15));
    EXPECT_EQ(facts.model, std::string("Q-7 Wide", 9));
    EXPECT_EQ(facts.thumbnail_bytes, 0u);
    EXPECT_FALSE(facts.thumbnail_pointer);
  }
  // Stripped: nothing at all.
  for (const char* out : {"bare.jpg", "bare.png"}) {
    ASSERT_EQ(run({"--strip", "photo.jpg", out}).code, 0);
    const Found m = std::string(out) == "bare.jpg" ? jpeg_metadata(get(out)) : png_metadata(get(out));
    EXPECT_TRUE(m.exif.empty() && m.icc.empty() && m.texts.empty()) << out;
  }
}

TEST_F(CliPhoto, APngKeepsItsProfileExifAndText) {
  const RawPicture p = pattern(24, 18, 3, 8, 2);
  const Bytes exif = make_exif(1, false);
  const Bytes icc = make_profile(3000);
  Bytes file;
  {
    // The file is made with spng directly so that a profile, EXIF and text can go in. They are set
    // before spng_encode_image, which writes the chunks, and the buffers they point to live until
    // that call is done.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{24, 18, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "test");
    iccp.profile_len = icc.size();
    iccp.profile = const_cast<char*>(reinterpret_cast<const char*>(icc.data()));
    spng_set_iccp(ctx, &iccp);
    spng_exif e{exif.size(), const_cast<char*>(reinterpret_cast<const char*>(exif.data()))};
    spng_set_exif(ctx, &e);
    spng_text t{};
    std::strcpy(t.keyword, "Title");
    t.type = SPNG_TEXT;
    char value[] = "A wide view";
    t.text = value;
    t.length = std::strlen(value);
    spng_set_text(ctx, &t, 1);
    Bytes pixels = p.pixels;
    // SPNG_ENCODE_FINALIZE writes IEND with the image; the buffer can be fetched only from a
    // finished PNG.
    ASSERT_EQ(spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t n = 0;
    int err = 0;
    auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &n, &err));
    file.assign(buf, buf + n);
    // Once fetched, the encoded buffer belongs to the caller and comes from malloc, so it is freed
    // here and not by spng_ctx_free.
    std::free(buf);
    spng_ctx_free(ctx);
  }
  put("in.png", file);
  ToolRun r = run({"in.png", "out.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  Found m = png_metadata(get("out.png"));
  EXPECT_EQ(m.icc, icc);
  EXPECT_EQ(read_exif(m.exif).make, std::string("Quindra Optics", 15));
  EXPECT_EQ(m.texts, std::vector<std::string>{"Title=A wide view"});
  // As JPEG the text becomes a comment; as BMP all is dropped, and said so.
  r = run({"in.png", "out.jpg"});
  ASSERT_EQ(r.code, 0) << r.err;
  m = jpeg_metadata(get("out.jpg"));
  EXPECT_EQ(m.icc, icc);
  // "Comment=" is added by jpeg_metadata. What the tool stored is "Title: A wide view", the PNG
  // keyword and its text joined in one comment.
  EXPECT_EQ(m.texts, std::vector<std::string>{"Comment=Title: A wide view"});
  r = run({"in.png", "out.bmp"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Losing the metadata is a warning and not a failure: the exit code is still 0, and the message
  // names the input.
  EXPECT_EQ(r.err, "in.png: warning: the metadata (EXIF, colour profile, XMP) is dropped: BMP holds none\n");
}

TEST_F(CliPhoto, AutoOrientDistortsTheUprightPictureAndWritesOrientationOne) {
  const RawPicture p = pattern(30, 20, 3, 8, 3);
  // The picture with EXIF orientation 6, as a PNG, so that no JPEG loss blurs it.
  const Bytes exif = make_exif(6, false);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{30, 20, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  spng_exif e{exif.size(), const_cast<char*>(reinterpret_cast<const char*>(exif.data()))};
  spng_set_exif(ctx, &e);
  Bytes pixels = p.pixels;
  ASSERT_EQ(spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t n = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &n, &err));
  put("turned.png", Bytes(buf, buf + n));
  std::free(buf);
  spng_ctx_free(ctx);

  // The expected picture is turned first and distorted second, so a tool that distorted the stored
  // pixels and turned the result would have to arrive at the same pixels to pass. The upright
  // picture is 20 x 30.
  const RawPicture upright_fisheye = distorted(turned_clockwise(p));
  ToolRun r = run({"--auto-orient", "turned.png", "upright.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decode_png(get("upright.png")), upright_fisheye);
  // The tag has to change along with the pixels: if it stayed 6, a viewer would turn the upright
  // picture once more.
  EXPECT_EQ(read_exif(png_metadata(get("upright.png")).exif).orientation, 1);
  // Without it the pixels stay as stored and the orientation says how to show them.
  r = run({"turned.png", "kept.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decode_png(get("kept.png")), distorted(p));
  EXPECT_EQ(read_exif(png_metadata(get("kept.png")).exif).orientation, 6);
  // BMP records no orientation: the picture is turned upright so that it shows as it did.
  ASSERT_EQ(run({"turned.png", "shown.bmp"}).code, 0);
  put("upright-in.png", encode_png(turned_clockwise(p)));
  ASSERT_EQ(run({"upright-in.png", "upright.bmp"}).code, 0);
  // Whole files are compared, headers included. The tool was given no --auto-orient here, so
  // choosing BMP alone is what turns the picture.
  EXPECT_EQ(get("shown.bmp"), get("upright.bmp"));
}

TEST_F(CliPhoto, FormatOptionAndOutputNamesNothingWrites) {
  put("in.bmp", make_image(21, 13, 24, 4).bytes());
  // -f for standard output: PNG bytes, the pixels of the PNG road.
  ToolRun r = run({"-f", "png", "in.bmp", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_GE(r.out.size(), 8u);
  // The eight signature bytes hold no zero, so comparing with a plain literal covers them in full.
  EXPECT_EQ(r.out.substr(0, 8), "\x89PNG\r\n\x1a\n");
  ASSERT_EQ(run({"in.bmp", "ref.png"}).code, 0);
  // Equality with the file written by name also shows that nothing but the image goes to standard
  // output.
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), get("ref.png"));
  // -f beats the name.
  ASSERT_EQ(run({"--format=jpeg", "in.bmp", "named.png"}).code, 0);
  // A JPEG begins with 0xff, a PNG with 0x89, so one byte tells that the option won over ".png".
  EXPECT_EQ(get("named.png")[0], 0xff);
  // A batch: every output takes the format's extension.
  fs::create_directory(dir / "out");
  put("b.png", encode_png(pattern(9, 7, 3, 8, 5)));
  r = run({"-q", "-f", "jpg", "-o", "out", "in.bmp", "b.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "in.jpg"));
  EXPECT_TRUE(fs::exists(dir / "out" / "b.jpg"));
  // Names that nothing of this build writes: refused before any work, nothing left.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Taken from the tool's own --version, so that the expected messages hold for builds with other
  // sets of formats.
  const std::string written = formats(true);
  // A single output name that cannot be written ends with 1. A bad option value or a batch that
  // cannot be planned ends with 2 and adds the hint about --help. In the last case in.bmp and
  // in.png clash only because -f gives both the extension .png.
  const std::vector<Case> cases = {
      {{"in.bmp", "out.psd"}, 1,
       "out.psd: cannot write '.psd' files: this build writes " + written + " (-f chooses one)\n"},
      {{"-f", "gif", "in.bmp", "x.bmp"}, 2,
       "quindra-fisheye: invalid output format: 'gif' (this build writes " + written + ")\n"
       "Try 'quindra-fisheye --help' for more information.\n"},
      {{"-o", "out", "in.bmp", "pic.psd"}, 2,
       "quindra-fisheye: out/pic.psd: cannot write '.psd' files: this build writes " + written +
           " (-f chooses one)\nTry 'quindra-fisheye --help' for more information.\n"},
      {{"-f", "png", "-o", "out", "in.bmp", "in.png"}, 2,
       "quindra-fisheye: 'in.bmp' and 'in.png' would both be written to 'in.png'\n"
       "Try 'quindra-fisheye --help' for more information.\n"},
  };
  // These inputs must exist, so that a refusal can come only from the output side. pic.psd holds
  // BMP bytes: it is the output name made from it that is refused.
  put("pic.psd", make_image(5, 5, 24, 6).bytes());
  put("in.png", encode_png(pattern(5, 5, 3, 8, 7)));
  for (const Case& c : cases) {
    // The earlier batch left in.jpg and b.jpg in out, so the check is for an unchanged count and
    // not for an empty directory.
    const auto before = std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator());
    r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "out.psd"));
    EXPECT_FALSE(fs::exists(dir / "x.bmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), before);
  }
  // A name without an image extension keeps the input's format, as before.
  ASSERT_EQ(run({"b.png", "plain.out"}).code, 0);
  // The second byte of a PNG is 'P'; a BMP would have 'M' there.
  EXPECT_EQ(get("plain.out")[1], 'P');
}

// Each input is opened once: a FIFO and process substitution give their bytes once.
TEST_F(CliPhoto, InputsThatCanBeReadOnlyOnce) {
  const Bytes bmp = make_image(33, 17, 24, 8).bytes();
  put("in.bmp", bmp);
  put("in.png", encode_png(pattern(33, 17, 3, 8, 9)));
  // The references come from the same images read as ordinary files, so each script's output must
  // match byte for byte.
  ASSERT_EQ(run({"in.bmp", "ref.bmp"}).code, 0);
  ASSERT_EQ(run({"in.png", "ref.png"}).code, 0);
  struct Case {
    const char* name;
    std::string script;
    const char* output;
  };
  // In `bash -c`, "$0" is the first word after the script, here the tool itself. The FIFO's writer
  // runs in the background because opening a FIFO waits for the other end. The batch case first
  // removes the FIFO left by the case before it, then moves d/f.png to the name that is checked.
  const std::vector<Case> cases = {
      {"fifo", "mkfifo f && { cat in.bmp > f & } && \"$0\" f o1.bmp", "o1.bmp"},
      {"fifo batch", "rm -f f && mkfifo f && mkdir -p d && { cat in.png > f & } && \"$0\" -q -f png -o d f && mv d/f.png o2.png", "o2.png"},
      {"process substitution", "\"$0\" <(cat in.bmp) o3.bmp", "o3.bmp"},
      {"process substitution png", "\"$0\" <(cat in.png) o4.png", "o4.png"},
  };
  for (const Case& c : cases) {
    ToolSetup s;
    // A second open of the FIFO would wait for a writer that never comes; timeout turns that hang
    // into a nonzero exit code after 20 seconds.
    s.prefix = {"timeout", "20", "bash", "-c", c.script};
    const ToolRun r = run({}, s);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    const bool png = std::string(c.output).find(".png") != std::string::npos;
    EXPECT_EQ(get(c.output), get(png ? "ref.png" : "ref.bmp")) << c.name;
  }
}

// The decoders stop at the end of the image: a pipe that goes on for ever after it does
// not keep the tool reading, and a file padded after it is not read.
TEST_F(CliPhoto, BytesAfterTheImageAreNeverRead) {
  put("in.png", encode_png(pattern(20, 10, 3, 8, 10)));
  put("in.jpg", encode_jpeg(pattern(20, 10, 3, 8, 11), 90));
  for (const char* in : {"in.png", "in.jpg"}) {
    ToolSetup s;
    // The pipeline's exit code is that of its last command, the tool, so `cat` dying of a closed
    // pipe does not count. A tool that read on to the end of its input would be stopped by
    // timeout.
    s.prefix = {"timeout", "20", "bash", "-c",
                std::string("cat ") + in + " /dev/zero | \"$0\" - endless.png"};
    const ToolRun r = run({}, s);
    EXPECT_EQ(r.code, 0) << in << ": " << r.err;
    ASSERT_EQ(run({in, "direct.png"}).code, 0);
    EXPECT_EQ(get("endless.png"), get("direct.png")) << in;
  }
}

// Flips one bit in the checksum of the first chunk of the given type and leaves its data as it
// was. If there is no such chunk the test is marked as failed, since an unbroken file would check
// nothing.
Bytes with_chunk_crc_broken(Bytes png, const char* type) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t len = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                            (std::size_t{png[at + 2]} << 8) | png[at + 3];
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) {
      // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the CRC starts at
      // 8 + len. For IEND, which has no data, that is offset 8.
      png[at + 8 + len] ^= 0x01;
      return png;
    }
    at += 12 + len;
  }
  ADD_FAILURE() << "no " << type;
  return png;
}

// Chunks as written: length, type, data, CRC (the format's CRC-32, computed here by hand
// so that a test can break it on purpose).
std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch. The unsigned wrap-around is well defined.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}
Bytes chunk(const char* type, const Bytes& data) {
  Bytes c;
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(n >> s));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  // Runs before the CRC is appended and skips the first four bytes: PNG's checksum covers type and
  // data but not the length. A PLTE of 4 entries has 12 bytes of data and becomes a chunk of 24
  // bytes.
  const std::uint32_t v = crc(c.data() + 4, c.size() - 4);
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(v >> s));
  return c;
}

// A 2x2 palette PNG made from its chunks, with the IDAT of spng's own encoder.
Bytes palette_png(int entries, std::uint8_t index, bool two_plte) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{2, 2, 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  spng_plte plte{};
  // The encoder gets a full palette so that any index can be encoded. The shorter PLTE is put in
  // afterwards, which is how a pixel can come to point past its end.
  plte.n_entries = 256;
  spng_set_plte(ctx, &plte);
  Bytes pixels = {0, index, index, 0};
  spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t n = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &n, &err));
  Bytes full(buf, buf + n);
  std::free(buf);
  spng_ctx_free(ctx);
  // Rebuilt: signature, IHDR, PLTE of `entries` (twice if asked), the IDATs, IEND.
  Bytes out(full.begin(), full.begin() + 33);
  const Bytes plte_chunk = chunk("PLTE", Bytes(static_cast<std::size_t>(entries) * 3, 0x80));
  out.insert(out.end(), plte_chunk.begin(), plte_chunk.end());
  if (two_plte) out.insert(out.end(), plte_chunk.begin(), plte_chunk.end());
  // Starts at 33, after the 8 signature bytes and the 25 of the IHDR chunk. Everything but the
  // encoder's own PLTE is copied with its checksums, so the palette is the one thing that differs.
  for (std::size_t at = 33; at + 12 <= full.size();) {
    const std::size_t len = (std::size_t{full[at]} << 24) | (std::size_t{full[at + 1]} << 16) |
                            (std::size_t{full[at + 2]} << 8) | full[at + 3];
    if (std::memcmp(full.data() + at + 4, "PLTE", 4) != 0) {
      out.insert(out.end(), full.begin() + static_cast<std::ptrdiff_t>(at),
                 full.begin() + static_cast<std::ptrdiff_t>(at + 12 + len));
    }
    at += 12 + len;
  }
  return out;
}

TEST_F(CliPhoto, DamagedAndUnsupportedFilesSayWhatIsWrong) {
  const Bytes png = encode_png(pattern(30, 20, 3, 8, 12));
  Bytes no_iend = png;
  // IEND is 12 bytes long: length, type and CRC with no data between. Cutting it off leaves the
  // image data whole and only the ending gone.
  no_iend.resize(png.size() - 12);
  Bytes jpeg12 = encode_jpeg(pattern(16, 16, 3, 8, 13), 90);
  const std::uint8_t sof0[] = {0xff, 0xc0};
  const auto sof = std::search(jpeg12.begin(), jpeg12.end(), std::begin(sof0), std::end(sof0));
  ASSERT_NE(sof, jpeg12.end());
  // After the two marker bytes and the two of the length comes the sample precision, at offset 4.
  // Only this header is changed; the compressed data is still that of an 8-bit picture.
  sof[1] = 0xc1;  // extended sequential, which may hold 12-bit samples
  sof[4] = 12;
  Bytes many_scans;
  {
    // A valid gray progressive JPEG of 128 scans: DC, then each AC coefficient alone, in
    // two successive-approximation passes.
    const RawPicture p = pattern(16, 16, 1, 8, 14);
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    // Each entry gives the component count, the component, the first and last coefficient, then
    // the previous and the current bit position. The first 64 scans send values without their
    // lowest bit (0, 1) and the next 64 add that bit (1, 0). DC has scans of its own because a
    // progressive scan may not mix it with AC.
    std::vector<jpeg_scan_info> scans;
    scans.push_back({1, {0}, 0, 0, 0, 1});
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 0, 1});
    scans.push_back({1, {0}, 0, 0, 1, 0});
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 1, 0});
    // libjpeg keeps this pointer, so `scans` must stay alive and unchanged until the compression
    // is finished.
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < 16) {
      auto row = const_cast<JSAMPROW>(p.pixels.data() + c.next_scanline * 16);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // jpeg_mem_dest allocates the buffer and may replace it as it grows; buf and size are final
    // only after jpeg_finish_compress. Freeing it is left to the caller.
    many_scans.assign(buf, buf + size);
    std::free(buf);
  }
  const std::string text = "Dear reader, this is not a picture at all, only a few lines of text.\n";
  std::string none_of = formats(false);
  // The message lists the formats as alternatives, so the last " and " becomes " or ": "BMP, PNG
  // and JPEG" turns into "BMP, PNG or JPEG".
  none_of.replace(none_of.rfind(" and "), 5, " or ");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"idat-crc.png", with_chunk_crc_broken(png, "IDAT"), "corrupt PNG: a chunk's checksum (CRC) is wrong"},
      {"iend-crc.png", with_chunk_crc_broken(png, "IEND"), "corrupt PNG: a chunk's checksum (CRC) is wrong"},
      {"no-iend.png", no_iend, "corrupt PNG: the file ends before the image does"},
      {"cut.png", Bytes(png.begin(), png.begin() + 60), "corrupt PNG: the file ends before the image does"},
      {"two-plte.png", palette_png(4, 1, true), "corrupt PNG: two PLTE chunks"},
      {"index.png", palette_png(4, 9, false), "corrupt PNG: a pixel's palette index is past the end of PLTE"},
      {"deep.jpg", jpeg12, "12-bit JPEG images are not supported"},
      {"scans.jpg", many_scans, "a progressive JPEG of more than 100 scans is not supported"},
      {"note.txt", Bytes(text.begin(), text.end()),
       "not an image this build reads (its first bytes are those of no " + none_of + " file)"},
  };
  // The same index 9 as in index.png, but with 16 entries instead of 4. This shows that the limit
  // is the length of PLTE and not a fixed number.
  ASSERT_EQ(run({"-", "ok.png"}, with_stdin(palette_png(16, 9, false))).code, 0)
      << "an index inside PLTE is fine";
  for (const Case& c : cases) {
    put(c.name, c.bytes);
    const ToolRun r = run({c.name, "out.png"});
    EXPECT_EQ(r.code, 1) << c.name;
    // Standard error is compared whole, so one line naming the file and the reason is all that may
    // appear.
    EXPECT_EQ(r.err, std::string(c.name) + ": " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.png"));
  }
  // The JPEG limit as it is.
  put("wide.png", encode_png(pattern(65501, 1, 1, 8, 15)));
  const ToolRun r = run({"wide.png", "wide.jpg"});
  EXPECT_EQ(r.err, "wide.jpg: image is too large for JPEG: 65501 x 1 pixels (at most 65500 x 65500)\n");
}

// A name with a newline is quoted, so that a batch's report keeps one line per file.
TEST_F(CliPhoto, NamesWithControlCharactersAreQuoted) {
  fs::create_directory(dir / "out");
  put("bad\nname.bmp", Bytes{'B', 'M', 1, 2});
  put("ok.bmp", make_image(4, 4, 24, 16).bytes());
  // One job at a time keeps the report in argument order, so the lines can be checked by position.
  const ToolRun r = run({"-j1", "-o", "out", "ok.bmp", "bad\nname.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "[1/2] ok.bmp\n");
  const std::string second = r.err.substr(r.err.find('\n') + 1);
  // The name is written in the shell's quoting, with a backslash and an n in place of the real
  // newline. rfind with position 0 matches only at the start of the line.
  EXPECT_EQ(second.rfind("[2/2] 'bad'$'\\n''name.bmp': failed: ", 0), 0u) << second;
  // One line for each of the two files and one more after them. A raw newline in the name would
  // make a fourth.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
}

}  // namespace
}  // namespace quindra::test

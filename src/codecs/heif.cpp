// HEIC and AVIF through libheif: the primary image, turned and mirrored as the file says,
// as 8-bit RGB(A), or 16-bit where it holds more than 8 bits; its EXIF, ICC profile and
// XMP packet. Written where libheif has the encoder (HEVC for HEIC, AV1 for AVIF),
// lossy at the quality asked for; 16-bit pictures as 10-bit HEIC, 8-bit AVIF.
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"
#include "codecs/lazy_library.hpp"

namespace quindra::codecs {
namespace {

// libheif's functions, found when the first HEIF or AVIF file comes (lazy_library.hpp).
struct HeifLibrary {
  // Each field is named after its function without the heif_ prefix. decltype takes the exact
  // signature from the header without calling or linking to the function.
  decltype(&::heif_context_add_exif_metadata) context_add_exif_metadata = nullptr;
  decltype(&::heif_context_alloc) context_alloc = nullptr;
  decltype(&::heif_context_encode_image) context_encode_image = nullptr;
  decltype(&::heif_context_free) context_free = nullptr;
  decltype(&::heif_context_get_encoder_for_format) context_get_encoder_for_format = nullptr;
  decltype(&::heif_context_get_primary_image_handle) context_get_primary_image_handle = nullptr;
  decltype(&::heif_context_read_from_reader) context_read_from_reader = nullptr;
  decltype(&::heif_context_set_max_decoding_threads) context_set_max_decoding_threads = nullptr;
  decltype(&::heif_context_set_maximum_image_size_limit) context_set_maximum_image_size_limit = nullptr;
  decltype(&::heif_context_write) context_write = nullptr;
  decltype(&::heif_decode_image) decode_image = nullptr;
  decltype(&::heif_decoding_options_alloc) decoding_options_alloc = nullptr;
  decltype(&::heif_decoding_options_free) decoding_options_free = nullptr;
  decltype(&::heif_deinit) deinit = nullptr;
  decltype(&::heif_encoder_release) encoder_release = nullptr;
  decltype(&::heif_encoder_set_lossy_quality) encoder_set_lossy_quality = nullptr;
  decltype(&::heif_encoding_options_alloc) encoding_options_alloc = nullptr;
  decltype(&::heif_encoding_options_free) encoding_options_free = nullptr;
  decltype(&::heif_have_encoder_for_format) have_encoder_for_format = nullptr;
  decltype(&::heif_image_add_plane) image_add_plane = nullptr;
  decltype(&::heif_image_create) image_create = nullptr;
  decltype(&::heif_image_get_bits_per_pixel_range) image_get_bits_per_pixel_range = nullptr;
  decltype(&::heif_image_get_height) image_get_height = nullptr;
  decltype(&::heif_image_get_plane) image_get_plane = nullptr;
  decltype(&::heif_image_get_plane_readonly) image_get_plane_readonly = nullptr;
  decltype(&::heif_image_get_width) image_get_width = nullptr;
  decltype(&::heif_image_handle_get_color_profile_type) image_handle_get_color_profile_type = nullptr;
  decltype(&::heif_image_handle_get_height) image_handle_get_height = nullptr;
  decltype(&::heif_image_handle_get_luma_bits_per_pixel) image_handle_get_luma_bits_per_pixel = nullptr;
  decltype(&::heif_image_handle_get_metadata) image_handle_get_metadata = nullptr;
  decltype(&::heif_image_handle_get_metadata_content_type) image_handle_get_metadata_content_type = nullptr;
  decltype(&::heif_image_handle_get_metadata_size) image_handle_get_metadata_size = nullptr;
  decltype(&::heif_image_handle_get_metadata_type) image_handle_get_metadata_type = nullptr;
  decltype(&::heif_image_handle_get_number_of_metadata_blocks) image_handle_get_number_of_metadata_blocks = nullptr;
  decltype(&::heif_image_handle_get_raw_color_profile) image_handle_get_raw_color_profile = nullptr;
  decltype(&::heif_image_handle_get_raw_color_profile_size) image_handle_get_raw_color_profile_size = nullptr;
  decltype(&::heif_image_handle_get_width) image_handle_get_width = nullptr;
  decltype(&::heif_image_handle_has_alpha_channel) image_handle_has_alpha_channel = nullptr;
  decltype(&::heif_image_handle_release) image_handle_release = nullptr;
  decltype(&::heif_image_release) image_release = nullptr;
  decltype(&::heif_image_set_raw_color_profile) image_set_raw_color_profile = nullptr;
  decltype(&::heif_init) init = nullptr;
  decltype(&::heif_image_handle_get_list_of_metadata_block_IDs) image_handle_get_list_of_metadata_block_IDs = nullptr;
  decltype(&::heif_context_add_XMP_metadata) context_add_XMP_metadata = nullptr;
  // True only if every lookup succeeded; until then no pointer here may be called.
  bool loaded = false;

  // The && chain stops at the first name not found and leaves the remaining pointers null, so a
  // libheif that lacks one function counts as not loaded. The pointers are used after `so` has
  // gone, so they count on the library staying in the process.
  HeifLibrary() {
    const LazyLibrary so(QUINDRA_HEIF_SONAME);
    // A new field needs its own lookup in this chain, or it stays null while `loaded` is true.
    loaded =
        so.find(context_add_exif_metadata, "heif_context_add_exif_metadata") &&
        so.find(context_alloc, "heif_context_alloc") &&
        so.find(context_encode_image, "heif_context_encode_image") &&
        so.find(context_free, "heif_context_free") &&
        so.find(context_get_encoder_for_format, "heif_context_get_encoder_for_format") &&
        so.find(context_get_primary_image_handle, "heif_context_get_primary_image_handle") &&
        so.find(context_read_from_reader, "heif_context_read_from_reader") &&
        so.find(context_set_max_decoding_threads, "heif_context_set_max_decoding_threads") &&
        so.find(context_set_maximum_image_size_limit, "heif_context_set_maximum_image_size_limit") &&
        so.find(context_write, "heif_context_write") &&
        so.find(decode_image, "heif_decode_image") &&
        so.find(decoding_options_alloc, "heif_decoding_options_alloc") &&
        so.find(decoding_options_free, "heif_decoding_options_free") &&
        so.find(deinit, "heif_deinit") &&
        so.find(encoder_release, "heif_encoder_release") &&
        so.find(encoder_set_lossy_quality, "heif_encoder_set_lossy_quality") &&
        so.find(encoding_options_alloc, "heif_encoding_options_alloc") &&
        so.find(encoding_options_free, "heif_encoding_options_free") &&
        so.find(have_encoder_for_format, "heif_have_encoder_for_format") &&
        so.find(image_add_plane, "heif_image_add_plane") &&
        so.find(image_create, "heif_image_create") &&
        so.find(image_get_bits_per_pixel_range, "heif_image_get_bits_per_pixel_range") &&
        so.find(image_get_height, "heif_image_get_height") &&
        so.find(image_get_plane, "heif_image_get_plane") &&
        so.find(image_get_plane_readonly, "heif_image_get_plane_readonly") &&
        so.find(image_get_width, "heif_image_get_width") &&
        so.find(image_handle_get_color_profile_type, "heif_image_handle_get_color_profile_type") &&
        so.find(image_handle_get_height, "heif_image_handle_get_height") &&
        so.find(image_handle_get_luma_bits_per_pixel, "heif_image_handle_get_luma_bits_per_pixel") &&
        so.find(image_handle_get_metadata, "heif_image_handle_get_metadata") &&
        so.find(image_handle_get_metadata_content_type, "heif_image_handle_get_metadata_content_type") &&
        so.find(image_handle_get_metadata_size, "heif_image_handle_get_metadata_size") &&
        so.find(image_handle_get_metadata_type, "heif_image_handle_get_metadata_type") &&
        so.find(image_handle_get_number_of_metadata_blocks, "heif_image_handle_get_number_of_metadata_blocks") &&
        so.find(image_handle_get_raw_color_profile, "heif_image_handle_get_raw_color_profile") &&
        so.find(image_handle_get_raw_color_profile_size, "heif_image_handle_get_raw_color_profile_size") &&
        so.find(image_handle_get_width, "heif_image_handle_get_width") &&
        so.find(image_handle_has_alpha_channel, "heif_image_handle_has_alpha_channel") &&
        so.find(image_handle_release, "heif_image_handle_release") &&
        so.find(image_release, "heif_image_release") &&
        so.find(image_set_raw_color_profile, "heif_image_set_raw_color_profile") &&
        so.find(init, "heif_init") &&
        so.find(image_handle_get_list_of_metadata_block_IDs, "heif_image_handle_get_list_of_metadata_block_IDs") &&
        so.find(context_add_XMP_metadata, "heif_context_add_XMP_metadata");
  }
};

// Calls through this table need `loaded` to be true. open_primary and encode_as make sure of that
// through ensure_initialised before they touch anything else, and the other functions here run
// after one of them.
const HeifLibrary& lib() { return opened<HeifLibrary>(); }

// libheif's plugins are registered once for the process and released at its end.
// False when the library cannot be opened.
bool ensure_initialised() {
  // Must come before the static below, whose constructor calls init through the table.
  if (!lib().loaded) return false;
  struct Library {
    Library() { lib().init(nullptr); }
    ~Library() { lib().deinit(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
  };
  // A function-local static is built once, on the first call that gets this far, even with several
  // threads calling. Its destructor runs deinit at process exit.
  static Library library;
  return true;
}

CodecError not_loaded() { return not_opened(QUINDRA_HEIF_SONAME, "HEIF and AVIF"); }

// The deleters go through the table like the other calls. unique_ptr does not call them for null,
// so an empty owner is harmless even when the library did not load.
struct ContextFree {
  void operator()(heif_context* c) const { lib().context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { lib().image_handle_release(h); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { lib().image_release(i); }
};
struct EncoderRelease {
  void operator()(heif_encoder* e) const { lib().encoder_release(e); }
};
struct DecodingOptionsFree {
  void operator()(heif_decoding_options* o) const { lib().decoding_options_free(o); }
};
struct EncodingOptionsFree {
  void operator()(heif_encoding_options* o) const { lib().encoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Image = std::unique_ptr<heif_image, ImageRelease>;

// libheif reads where it likes; the source keeps what a stream has given.
struct Reader {
  // Not owned; heif_info and heif_decode point it at their caller's source.
  ByteSource* source = nullptr;
  // Where the next read starts. ByteSource is read by offset, so libheif's notion of a current
  // position is kept here.
  std::uint64_t position = 0;
  // The source's own error, kept because the callbacks can hand libheif no more than a status.
  Error io;
  // Set by the callbacks and not cleared again, so failure() can tell a failed source from damaged
  // bytes.
  bool io_failed = false;
};

// `user` is the Reader that open_primary passed to context_read_from_reader; the same holds for
// the three callbacks below.
int64_t reader_position(void* user) {
  return static_cast<int64_t>(static_cast<Reader*>(user)->position);
}

// Returns 0 for a full read and 1 otherwise. Running out of data is also 1 but leaves io_failed
// unset, so it is reported as a damaged file and not as an I/O error.
int reader_read(void* data, size_t size, void* user) {
  auto* r = static_cast<Reader*>(user);
  std::size_t got = 0;
  if (!r->source->read_at(r->position, static_cast<std::uint8_t*>(data), size, got, r->io)) {
    r->io_failed = true;
    return 1;
  }
  r->position += got;
  return got == size ? 0 : 1;
}

// A position past the end is accepted here; the next read or wait finds out.
int reader_seek(int64_t position, void* user) {
  if (position < 0) return 1;
  static_cast<Reader*>(user)->position = static_cast<std::uint64_t>(position);
  return 0;
}

// libheif asks whether the file is at least `target` bytes long, counted from its start and not
// from the current position. For a target of 5000 in a file of 4096 bytes, the count falls short
// and the answer is beyond the end.
heif_reader_grow_status reader_wait(int64_t target, void* user) {
  auto* r = static_cast<Reader*>(user);
  std::uint64_t count = 0;
  if (target < 0) return heif_reader_grow_status_size_beyond_eof;
  const auto want = static_cast<std::uint64_t>(target);
  // A failed source has no status of its own in this callback, so it is answered as the end of the
  // file and remembered in io_failed.
  if (!r->source->available(want, count, r->io)) {
    r->io_failed = true;
    return heif_reader_grow_status_size_beyond_eof;
  }
  return count >= want ? heif_reader_grow_status_size_reached
                       : heif_reader_grow_status_size_beyond_eof;
}

// The 1 is the version of the reader interface, and the callbacks follow in the order the struct
// declares them. It is static because libheif keeps the pointer for as long as the context reads.
const heif_reader kReader{1, reader_position, reader_read, reader_seek, reader_wait};

// The source's error wins over libheif's, which would merely describe the missing bytes as a fault
// in the file.
CodecError failure(const Reader& r, const char* what, const heif_error& e) {
  if (r.io_failed) return {"cannot read the " + std::string(what) + " file: " + describe(r.io)};
  // Only these two codes mark a file as valid but not handled; other errors count as damage.
  const bool unsupported = e.code == heif_error_Unsupported_filetype ||
                           e.code == heif_error_Unsupported_feature;
  return {"corrupt or unsupported " + std::string(what) + ": " + e.message, unsupported};
}

// The file's primary image, its header read; no pixel decoded.
struct Opened {
  Context ctx;
  // Declared after the context, so it is released before it.
  Handle handle;
  // The size comes from the primary image's handle, and `bits` is the luma depth. heif_decode
  // compares the decoded plane with this size.
  int width = 0, height = 0, bits = 8;
  bool alpha = false;
};

// Opens the context, reads the file's structure and takes the primary image. The context goes on
// using `reader` when pixels are decoded later, so the Reader has to outlive `o`; both callers
// declare it first.
CodecError open_primary(Reader& reader, const char* what, std::uint64_t max_bytes,
                        Opened& o) {
  if (!ensure_initialised()) return not_loaded();
  o.ctx.reset(lib().context_alloc());
  if (!o.ctx) return {"not enough memory for the HEIF decoder"};
  // libheif's own bound is on width times width; ours, on bytes, is checked below.
  const double side = std::floor(std::sqrt(static_cast<double>(max_bytes)));
  // For 16 GiB the side is 131072. With no limit the root is about 4294967296, more than an int
  // holds, so it is clamped before the cast; the lower clamp keeps the limit from becoming 0.
  lib().context_set_maximum_image_size_limit(
      o.ctx.get(), static_cast<int>(std::clamp(side, 1.0, 2147483647.0)));
  // With 0, libheif decodes in the calling thread and starts no background threads.
  lib().context_set_max_decoding_threads(o.ctx.get(), 0);
  heif_error e = lib().context_read_from_reader(o.ctx.get(), &kReader, &reader, nullptr);
  if (e.code != heif_error_Ok) return failure(reader, what, e);
  heif_image_handle* handle = nullptr;
  e = lib().context_get_primary_image_handle(o.ctx.get(), &handle);
  if (e.code != heif_error_Ok) return failure(reader, what, e);
  // Owned from here on, so the returns below release it.
  o.handle.reset(handle);
  o.width = lib().image_handle_get_width(handle);
  o.height = lib().image_handle_get_height(handle);
  o.alpha = lib().image_handle_has_alpha_channel(handle) != 0;
  // A depth of 8 or less, or a negative answer for an unknown one, is treated as 8 bits by
  // depth_for.
  o.bits = lib().image_handle_get_luma_bits_per_pixel(handle);
  // The sizes are cast to unsigned later, where a negative one would turn into a huge number.
  if (o.width <= 0 || o.height <= 0) return {"corrupt " + std::string(what) + ": no image size"};
  return {};
}

// Picture holds 8 or 16 bits a sample, so 10-bit and 12-bit images go into 16.
int depth_for(int bits) { return bits > 8 ? 16 : 8; }

// Metadata is optional: a block that cannot be read is skipped and the decode still succeeds. The
// first usable EXIF block and the first XMP packet win, since later ones find the field filled.
void read_metadata(heif_image_handle* h, Metadata& m) {
  const int n = lib().image_handle_get_number_of_metadata_blocks(h, nullptr);
  // A negative count becomes an empty list.
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0) lib().image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), n);
  for (heif_item_id id : ids) {
    const std::string type = lib().image_handle_get_metadata_type(h, id);
    const std::string content = lib().image_handle_get_metadata_content_type(h, id);
    std::vector<std::uint8_t> block(lib().image_handle_get_metadata_size(h, id));
    // The size is tested first, so an empty block is not read at all.
    if (block.empty() || lib().image_handle_get_metadata(h, id, block.data()).code != heif_error_Ok)
      continue;
    // At least 4 bytes are needed for the offset field; this also keeps the subtraction below from
    // wrapping.
    if (type == "Exif" && m.exif.empty() && block.size() >= 4) {
      // The block starts with the offset of the TIFF header from its fifth byte.
      const std::uint32_t offset = std::uint32_t{block[0]} << 24 | std::uint32_t{block[1]} << 16 |
                                   std::uint32_t{block[2]} << 8 | block[3];
      // An offset of 6 skips an "Exif\0\0" prefix and puts the TIFF header at byte 10 of the
      // block. The test keeps the start within the block; an offset that reaches exactly its end
      // leaves the EXIF empty.
      if (offset <= block.size() - 4) m.exif.assign(block.begin() + 4 + offset, block.end());
    } else if (type == "mime" && content == "application/rdf+xml" && m.xmp.empty()) {
      m.xmp = std::move(block);
    }
  }
  const heif_color_profile_type profile = lib().image_handle_get_color_profile_type(h);
  // These two types hold an ICC profile. The other kind, nclx, is a set of colour codes with no
  // profile bytes to keep.
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    m.icc.resize(lib().image_handle_get_raw_color_profile_size(h));
    if (m.icc.empty() || lib().image_handle_get_raw_color_profile(h, m.icc.data()).code !=
                             heif_error_Ok) {
      // The vector was sized before the read, so a failure would otherwise leave zero bytes that
      // look like a profile.
      m.icc.clear();
    }
  }
}

// Passes no size limit, as no pixel memory is needed. Channels and depth follow the same rules as
// in heif_decode, so the memory plan matches the picture it will make.
CodecError heif_info(ByteSource& source, PictureInfo& info) {
  Reader reader;
  reader.source = &source;
  Opened o;
  CodecError e = open_primary(reader, "HEIF", ~std::uint64_t{0}, o);
  if (!e.ok()) return e;
  info.width = o.width;
  info.height = o.height;
  info.channels = o.alpha ? 4 : 3;
  info.depth = depth_for(o.bits);
  info.frames = 1;
  return {};
}

// Opens the file, checks the size against the limit, has libheif decode to interleaved RGB(A),
// then copies the rows into `out`, widening deep samples to the full 16 bits. Metadata is read
// last, from the handle.
CodecError heif_decode(ByteSource& source, Picture& out, const DecodeLimits& limits) {
  Reader reader;
  reader.source = &source;
  Opened o;
  CodecError e = open_primary(reader, "HEIF", limits.max_bytes, o);
  if (!e.ok()) return e;
  const int channels = o.alpha ? 4 : 3;
  const int depth = depth_for(o.bits);
  // libheif's decoded planes come first, as large as the picture: both count.
  const std::uint64_t need = std::uint64_t(o.width) * std::uint64_t(o.height) *
                             static_cast<std::uint64_t>(channels * depth / 8);
  // Half the limit, because libheif's planes and our copy exist together: 4000 x 3000 in 8-bit RGB
  // is 36000000 bytes and needs a limit of at least 72000000.
  if (need > limits.max_bytes / 2) {
    return {"HEIF is too large: " + std::to_string(o.width) + " x " + std::to_string(o.height) +
            " pixels"};
  }
  // Interleaved RGB(A) has the sample order of Picture, and the _BE layouts have its big-endian
  // 16-bit samples, so no bytes need to be swapped below.
  const heif_chroma chroma =
      depth == 16 ? (o.alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                  : (o.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  std::unique_ptr<heif_decoding_options, DecodingOptionsFree> options(lib().decoding_options_alloc());
  if (!options) return {"not enough memory for the HEIF decoder"};
  heif_image* raw = nullptr;
  heif_error he = lib().decode_image(o.handle.get(), &raw, heif_colorspace_RGB, chroma, options.get());
  // Takes ownership before the error is looked at, so the early returns free whatever was handed
  // out.
  Image image(raw);
  if (he.code != heif_error_Ok) return failure(reader, "HEIF", he);
  const int width = lib().image_get_width(raw, heif_channel_interleaved);
  const int height = lib().image_get_height(raw, heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = lib().image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  // The limit was checked with the header's size, so a decoded plane of another size is refused
  // before memory is allocated for it.
  if (plane == nullptr || width != o.width || height != o.height) {
    return {"corrupt HEIF: the decoded image is not the size its header gives"};
  }
  if (!allocate_picture(out, width, height, channels, depth)) {
    return {"not enough memory for " + std::to_string(need) + " bytes of pixel data"};
  }
  out.width = width;
  out.height = height;
  out.channels = channels;
  out.depth = depth;
  const std::size_t row = out.row_bytes();
  // The number of bits in use, not the storage: a 10-bit image is kept in 16-bit samples and gives
  // 10 here.
  const int range = depth == 16 ? lib().image_get_bits_per_pixel_range(raw, heif_channel_interleaved) : 8;
  // 1023 for 10 bits. The clamp keeps the shift within range and `max` above 0, since the widening
  // divides by it.
  const std::uint32_t max = (std::uint32_t{1} << std::clamp(range, 1, 16)) - 1;
  for (int y = 0; y < height; ++y) {
    // The plane's stride may include padding, while the picture's rows are packed, so the rows are
    // copied one by one.
    const std::uint8_t* src = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * row;
    if (depth == 8 || max == 65535) {
      std::memcpy(dst, src, row);
      continue;
    }
    for (std::size_t i = 0; i + 1 < row; i += 2) {  // 10 or 12 bits widened to 16
      // A sample above the declared range is capped, so the widened value cannot pass 65535.
      const std::uint32_t v = std::min<std::uint32_t>(std::uint32_t{src[i]} << 8 | src[i + 1], max);
      // Scales with rounding, so that 0 stays 0 and 1023 becomes 65535. For v = 512: (512 * 65535
      // + 511) / 1023 = 32800, stored as the bytes 0x80 and 0x20. With `max` at most 32767 here,
      // the product fits 32 bits.
      const std::uint32_t w = (v * 65535u + max / 2) / max;
      dst[i] = static_cast<std::uint8_t>(w >> 8);
      dst[i + 1] = static_cast<std::uint8_t>(w);
    }
  }
  // HEIC and AVIF as cameras and the web write them; a lossless one is rare and not told apart.
  out.lossy = true;
  read_metadata(o.handle.get(), out.metadata);
  return {};
}

// The callback of context_write. It appends, so the output comes out whole even if it arrives in
// several pieces.
heif_error write_bytes(heif_context*, const void* data, size_t size, void* user) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* b = static_cast<const std::uint8_t*>(data);
  bytes->insert(bytes->end(), b, b + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// The picture as libheif's image at `bits` (8 or 10) per sample: RGB(A) interleaved, or
// gray as a Y plane with its alpha; 16-bit samples rounded to the plane's depth.
CodecError make_image(const Picture& p, int bits, Image& image) {
  // One or two channels are gray, the second being alpha.
  const bool gray = p.channels <= 2;
  const bool deep = bits > 8;
  const heif_colorspace space = gray ? heif_colorspace_monochrome : heif_colorspace_RGB;
  const heif_chroma chroma =
      gray ? heif_chroma_monochrome
           : deep ? (p.has_alpha() ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                  : (p.has_alpha() ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw = nullptr;
  heif_error e = lib().image_create(p.width, p.height, space, chroma, &raw);
  // Owned before the error test, for the same reason as in heif_decode. The caller's `image` is
  // then ready to use on success.
  image.reset(raw);
  if (e.code != heif_error_Ok) return {std::string("cannot encode: ") + e.message};
  const auto channels = static_cast<std::size_t>(p.channels);
  const std::size_t sample = static_cast<std::size_t>(p.depth / 8);
  // 255 for 8 bits, 1023 for 10.
  const std::uint32_t max = (1u << bits) - 1u;
  // Sample k of pixel x in a row, at the plane's depth.
  auto value = [&](const std::uint8_t* row, std::size_t x, std::size_t k) -> std::uint32_t {
    // Samples are packed: in 16-bit RGB, sample 1 of pixel 2 starts at byte (2 * 3 + 1) * 2 = 14.
    const std::uint8_t* s = row + (x * channels + k) * sample;
    const std::uint32_t v = p.depth == 8 ? s[0] : std::uint32_t{s[0]} << 8 | s[1];
    const std::uint32_t in_max = p.depth == 8 ? 255u : 65535u;
    // Rounds to the nearest step: 32768 of 65535 becomes (32768 * 1023 + 32767) / 65535 = 512 at
    // 10 bits. An 8-bit sample for an 8-bit plane passes unchanged.
    return in_max == max ? v : (v * max + in_max / 2) / in_max;
  };
  const auto width = static_cast<std::size_t>(p.width);
  const std::size_t row_bytes = p.row_bytes();
  if (gray) {
    // Indexed by the picture's channel: 0 is gray and goes to Y, 1 is alpha.
    const heif_channel planes[2] = {heif_channel_Y, heif_channel_Alpha};
    for (std::size_t k = 0; k < channels; ++k) {
      // Gray uses one plane for each channel, unlike RGB below, so the picture's interleaved
      // samples are pulled apart here.
      e = lib().image_add_plane(raw, planes[k], p.width, p.height, bits);
      if (e.code != heif_error_Ok) return {std::string("cannot encode: ") + e.message};
      int stride = 0;
      std::uint8_t* plane = lib().image_get_plane(raw, planes[k], &stride);
      for (std::int32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* src = p.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
        // libheif chooses the stride, which may be longer than the samples of a row.
        std::uint8_t* dst = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint32_t v = value(src, x, k);
          if (deep) {
            const auto v16 = static_cast<std::uint16_t>(v);  // planes hold the host's order
            std::memcpy(dst + 2 * x, &v16, 2);
          } else {
            dst[x] = static_cast<std::uint8_t>(v);
          }
        }
      }
    }
    return {};
  }
  e = lib().image_add_plane(raw, heif_channel_interleaved, p.width, p.height, bits);
  if (e.code != heif_error_Ok) return {std::string("cannot encode: ") + e.message};
  int stride = 0;
  std::uint8_t* plane = lib().image_get_plane(raw, heif_channel_interleaved, &stride);
  for (std::int32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
    std::uint8_t* dst = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    // The rows can be copied as they are because encode_as asks for 10 bits only with a 16-bit
    // picture, so the plane is 8 bits deep here as well.
    if (p.depth == 8) {
      std::memcpy(dst, src, row_bytes);
      continue;
    }
    // Counts samples across the whole row: in RGB, i = 7 is pixel 2, sample 1, its green.
    for (std::size_t i = 0; i < width * channels; ++i) {
      const std::uint32_t v = value(src, i / channels, i % channels);
      if (deep) {
        // High byte first, as the _BE layout chosen above asks, unlike the gray planes, which are
        // in host order.
        dst[2 * i] = static_cast<std::uint8_t>(v >> 8);
        dst[2 * i + 1] = static_cast<std::uint8_t>(v);
      } else {
        dst[i] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return {};
}

// The order matters: the colour profile is attached to the image before it is encoded, EXIF and
// XMP to the handle that encoding returns, and the file is written out after both. `out` is set
// only at the end, so a failure leaves it as it was.
CodecError encode_as(heif_compression_format format, const char* name, const Picture& picture,
                     const EncodeOptions& options, Encoded& out) {
  if (!ensure_initialised()) return not_loaded();
  // Having the library does not mean having an encoder: those depend on how libheif was built and
  // on its plugins, so the question is asked at run time and the answer marked unsupported.
  if (!lib().have_encoder_for_format(format)) {
    return {std::string("this build's libheif cannot write ") + name, true};
  }
  Context ctx(lib().context_alloc());
  if (!ctx) return {"not enough memory for the HEIF encoder"};
  heif_encoder* raw_encoder = nullptr;
  heif_error e = lib().context_get_encoder_for_format(ctx.get(), format, &raw_encoder);
  std::unique_ptr<heif_encoder, EncoderRelease> encoder(raw_encoder);
  if (e.code != heif_error_Ok) return {std::string("cannot encode ") + name + ": " + e.message};
  // A quality outside 1 to 100 is brought into range and not refused.
  lib().encoder_set_lossy_quality(encoder.get(), std::clamp(options.quality, 1, 100));
  // Debian's AV1 encoder aborts the process on 10-bit input: AVIF is written at 8 bits.
  const int bits = picture.depth == 16 && format == heif_compression_HEVC ? 10 : 8;
  Image image;
  // The image is a copy of the picture at the chosen depth, so both are in memory while the
  // encoder runs.
  CodecError made = make_image(picture, bits, image);
  if (!made.ok()) return made;
  if (options.metadata && !picture.metadata.icc.empty()) {
    // "prof" is the four-character type of an unrestricted ICC profile, one of the two types
    // read_metadata accepts.
    lib().image_set_raw_color_profile(image.get(), "prof", picture.metadata.icc.data(),
                                     picture.metadata.icc.size());
  }
  std::unique_ptr<heif_encoding_options, EncodingOptionsFree> encoding(lib().encoding_options_alloc());
  if (!encoding) return {"not enough memory for the HEIF encoder"};
  heif_image_handle* raw_handle = nullptr;
  e = lib().context_encode_image(ctx.get(), image.get(), encoder.get(), encoding.get(), &raw_handle);
  // The encoded image inside the context; the metadata below is linked to it.
  Handle handle(raw_handle);
  if (e.code != heif_error_Ok) return {std::string("cannot encode ") + name + ": " + e.message};
  if (options.metadata) {
    const Metadata& m = picture.metadata;
    if (!m.exif.empty()) {
      // The block goes in from its TIFF header on, as Metadata holds it. libheif puts the 4-byte
      // offset in front, which read_metadata takes off again.
      e = lib().context_add_exif_metadata(ctx.get(), handle.get(), m.exif.data(),
                                         static_cast<int>(m.exif.size()));
      if (e.code != heif_error_Ok) return {std::string("cannot add EXIF: ") + e.message};
    }
    // Metadata that was asked for and cannot be added fails the whole encode; it is not dropped
    // silently.
    if (!m.xmp.empty()) {
      e = lib().context_add_XMP_metadata(ctx.get(), handle.get(), m.xmp.data(),
                                        static_cast<int>(m.xmp.size()));
      if (e.code != heif_error_Ok) return {std::string("cannot add XMP: ") + e.message};
    }
  }
  std::vector<std::uint8_t> bytes;
  // The 1 is the version of the writer interface. The vector passed beside it reaches write_bytes
  // as `user`.
  heif_writer writer{1, write_bytes};
  e = lib().context_write(ctx.get(), &writer, &bytes);
  if (e.code != heif_error_Ok) return {std::string("cannot encode ") + name + ": " + e.message};
  // A vector cannot give its memory away, so the bytes are copied into a malloc block that Encoded
  // can release with std::free. Asking for at least 1 byte makes null mean a failed allocation and
  // nothing else.
  auto* data = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes.size(), 1)));
  if (data == nullptr) return {"not enough memory for the encoded file"};
  std::memcpy(data, bytes.data(), bytes.size());
  out = Encoded(data, bytes.size(), std::free);
  return {};
}

// Used only when QUINDRA_HEIF_WRITES_HEIC is defined; the attribute keeps a build without it free
// of an unused-function warning. avif_encode has it for the same reason.
[[maybe_unused]] CodecError heic_encode(const Picture& p, const EncodeOptions& o, Encoded& out) {
  return encode_as(heif_compression_HEVC, "HEIC", p, o, out);
}
[[maybe_unused]] CodecError avif_encode(const Picture& p, const EncodeOptions& o, Encoded& out) {
  return encode_as(heif_compression_AV1, "AVIF", p, o, out);
}

}  // namespace

// Both read whichever of the two a file is: libheif tells them apart itself.
extern const Codec kHeifCodec;
// extern gives the constants external linkage, which codec_for relies on to refer to them.
extern const Codec kAvifCodec;
#ifdef QUINDRA_HEIF_WRITES_HEIC
// The members left out keep their defaults, so there is no streamed encoder: make_image needs the
// whole picture.
const Codec kHeifCodec{Format::heif, heif_info, heif_decode, heic_encode};
#else
// A null encoder makes format_writes answer false, which also leaves HEIF out of the list of
// written formats.
const Codec kHeifCodec{Format::heif, heif_info, heif_decode, nullptr};
#endif
#ifdef QUINDRA_HEIF_WRITES_AVIF
// Shares the info and decode functions with HEIF, so their error messages say HEIF for an AVIF
// file too.
const Codec kAvifCodec{Format::avif, heif_info, heif_decode, avif_encode};
#else
const Codec kAvifCodec{Format::avif, heif_info, heif_decode, nullptr};
#endif

}  // namespace quindra::codecs

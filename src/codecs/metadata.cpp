/*
 * Parses an EXIF block with libexif to read its orientation or to rewrite it for a changed
 * picture, and turns pixels upright by that orientation. Reading and rewriting both go through the
 * same parsing step, which yields null for a block it cannot use; the reader then answers 1 and
 * the rewriter false. Turning pixels never touches the EXIF block, so a caller that turns them
 * must also refresh the block with `upright` set, or viewers would turn the picture a second time.
 */
#include "codecs/metadata.hpp"

#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace quindra::codecs {
namespace {

struct ExifDeleter {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDeleter>;

// libexif reads and writes the block with JPEG's "Exif\0\0" before it.
constexpr unsigned char kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

ExifPtr load(const std::vector<std::uint8_t>& exif) {
  // A TIFF header alone takes 8 bytes, so anything shorter, an empty block included, holds no
  // entries.
  if (exif.size() < 8) return nullptr;
  ExifPtr data(exif_data_new());
  if (!data) return nullptr;
  // As read: no entries added, none dropped for being unknown, none "corrected".
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  std::vector<unsigned char> bytes(kPrefix, kPrefix + sizeof kPrefix);
  bytes.insert(bytes.end(), exif.begin(), exif.end());
  exif_data_load_data(data.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  // A block libexif found nothing in is not one it can write back.
  bool any = false;
  for (ExifContent* ifd : data->ifd) any = any || (ifd != nullptr && ifd->count > 0);
  if (!any) return nullptr;
  return data;
}

int orientation_of(ExifData* data) {
  ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  // The type and count are checked before the data is read as a 16-bit number.
  if (e == nullptr || e->format != EXIF_FORMAT_SHORT || e->components < 1) return 1;
  const int o = exif_get_short(e->data, exif_data_get_byte_order(data));
  return o >= 1 && o <= 8 ? o : 1;
}

// Overwrites an existing single-value entry in its own format and the block's byte order, so the
// entry's size never changes. An absent entry is not created, and a SHORT takes values only up to
// 65535.
void set_number(ExifData* data, ExifIfd ifd, ExifTag tag, std::uint32_t value) {
  ExifEntry* e = exif_content_get_entry(data->ifd[ifd], tag);
  if (e == nullptr || e->components != 1) return;
  const ExifByteOrder order = exif_data_get_byte_order(data);
  if (e->format == EXIF_FORMAT_SHORT && value <= 0xffff) {
    exif_set_short(e->data, order, static_cast<ExifShort>(value));
  } else if (e->format == EXIF_FORMAT_LONG) {
    exif_set_long(e->data, order, value);
  }
}

}  // namespace

int exif_orientation(const std::vector<std::uint8_t>& exif) {
  ExifPtr data = load(exif);
  return data ? orientation_of(data.get()) : 1;
}

bool refresh_exif(std::vector<std::uint8_t>& exif, bool upright, std::int32_t width,
                  std::int32_t height) {
  ExifPtr data = load(exif);
  if (!data) return false;
  // The thumbnail is the old picture in small: gone, with IFD1 that described it.
  std::free(data->data);
  // Cleared because releasing `data` frees this pointer too, and saving would otherwise write the
  // thumbnail out.
  data->data = nullptr;
  data->size = 0;
  if (ExifContent* ifd1 = data->ifd[EXIF_IFD_1]) {
    while (ifd1->count > 0) exif_content_remove_entry(ifd1, ifd1->entries[0]);
  }
  if (upright) {
    set_number(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, 1);
    set_number(data.get(), EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION,
               static_cast<std::uint32_t>(width));
    set_number(data.get(), EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION,
               static_cast<std::uint32_t>(height));
  }
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data.get(), &saved, &size);
  // The caller's block is assigned only after this check, so a failed save leaves it as it was.
  if (saved == nullptr || size < sizeof kPrefix + 8 ||
      std::memcmp(saved, kPrefix, sizeof kPrefix) != 0) {
    std::free(saved);
    return false;
  }
  // The prefix is dropped again, so the result can go back through `load`, which adds its own.
  exif.assign(saved + sizeof kPrefix, saved + size);
  std::free(saved);
  return true;
}

bool orient_upright(Picture& p, int orientation) {
  if (orientation <= 1 || orientation > 8) return true;
  // Orientations 5 to 8 turn the picture a quarter: width and height trade places.
  const bool quarter = orientation >= 5;
  const std::int32_t w = p.width;
  const std::int32_t h = p.height;
  Picture turned;
  // Pixels change places, so they are copied into a second picture; `p` stays whole if its
  // allocation fails.
  if (!allocate_picture(turned, quarter ? h : w, quarter ? w : h, p.channels, p.depth)) {
    return false;
  }
  const auto bpp = static_cast<std::size_t>(p.bytes_per_pixel());
  const std::size_t in_row = p.row_bytes();
  const std::size_t out_row = turned.row_bytes();
  for (std::int32_t y = 0; y < turned.height; ++y) {
    std::uint8_t* dst = turned.pixels.data() + static_cast<std::size_t>(y) * out_row;
    for (std::int32_t x = 0; x < turned.width; ++x, dst += bpp) {
      // The stored pixel shown at (x, y) of the upright picture.
      std::int32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // A stored 4 x 3 picture becomes 3 x 4: upright (0, 0) comes from stored (0, 2), the
        // bottom left, and upright (2, 0) from stored (0, 0).
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(dst,
                  p.pixels.data() + static_cast<std::size_t>(sy) * in_row +
                      static_cast<std::size_t>(sx) * bpp,
                  bpp);
    }
  }
  // Moved across before `p` is replaced, which would discard it.
  turned.metadata = std::move(p.metadata);
  p = std::move(turned);
  return true;
}

}  // namespace quindra::codecs

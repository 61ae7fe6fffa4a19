// What the tool does with a photo's metadata on its way through: the EXIF block made fit
// for the new picture (through libexif), and the orientation it records.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/codecs.hpp"

namespace quindra::codecs {

// The EXIF orientation, 1 to 8; 1 where there is none or it holds no valid value.
int exif_orientation(const std::vector<std::uint8_t>& exif);

// The EXIF block for a picture other than the one it described: its thumbnail (which
// shows the old picture) dropped, and with `upright` its orientation made 1 and its
// pixel dimensions width x height. Every other entry stays as it was. False, and the
// block unchanged, where libexif cannot read it.
bool refresh_exif(std::vector<std::uint8_t>& exif, bool upright, std::int32_t width,
                  std::int32_t height);

// Turns the pixels upright as EXIF orientation `orientation` says (mirrored, rotated or
// both). False, and the picture unchanged, when memory for the turned copy is short.
bool orient_upright(Picture& picture, int orientation);

}  // namespace quindra::codecs

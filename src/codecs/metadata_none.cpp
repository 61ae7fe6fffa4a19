// A build without the codecs' libraries: BMP holds no metadata, so there is none to edit.
#include "codecs/metadata.hpp"

namespace quindra::codecs {

int exif_orientation(const std::vector<std::uint8_t>&) { return 1; }
bool refresh_exif(std::vector<std::uint8_t>&, bool, std::int32_t, std::int32_t) { return false; }
bool orient_upright(Picture&, int) { return true; }

}  // namespace quindra::codecs

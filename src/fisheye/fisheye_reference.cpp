// Built with -ffp-contract=off: a fused multiply-add would round once where the
// formula rounds twice, and change which pixel is sampled.
#include <cmath>
#include <cstddef>

#include "fisheye/fisheye.hpp"

namespace quindra {
namespace {

// Truncates toward zero; false when the value has no int32 (the conversion would be
// undefined), which counts as outside the image.
inline bool to_int32(float f, std::int32_t& out) {
  if (!(f >= -2147483648.0f && f < 2147483648.0f)) return false;
  out = static_cast<std::int32_t>(f);
  return true;
}

}  // namespace

void remap_row_reference(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                         std::int32_t y) {
  const float cx = static_cast<float>(g.width) * 0.5f;
  const float cy = static_cast<float>(g.height) * 0.5f;
  const float radius = cy < cx ? cy : cx;

  const float dy = static_cast<float>(y) - cy;
  const float dy2 = dy * dy;
  const float inv = 1.0f / radius;
  const auto stride = static_cast<std::size_t>(g.RowStride);

  for (std::int32_t x = 0; x < g.width; ++x) {
    const float dx = static_cast<float>(x) - cx;
    const float dx2 = dx * dx;
    const float s = dx2 + dy2;
    const float dist = static_cast<float>(std::sqrt(static_cast<double>(s)));
    const float t = dist * inv;
    const float k = 1.0f - t;
    const float k2 = k * k;
    const float ox = k2 * dx;
    const float fx = ox + cx;
    const float oy = k2 * dy;
    const float fy = oy + cy;

    std::int32_t sx = 0;
    std::int32_t sy = 0;
    if (!to_int32(fx, sx) || !to_int32(fy, sy)) continue;
    // One unsigned compare covers 0 <= v < limit.
    if (static_cast<std::uint32_t>(sx) >= static_cast<std::uint32_t>(g.width) ||
        static_cast<std::uint32_t>(sy) >= static_cast<std::uint32_t>(g.height)) {
      continue;
    }
    const std::uint8_t* from =
        src + static_cast<std::size_t>(sy) * stride + 3 * static_cast<std::size_t>(sx);
    std::uint8_t* to = dst_row + 3 * static_cast<std::size_t>(x);
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
  }
}

}  // namespace quindra

// Row-at-a-time entry points over the remap, for tests: the BMP formula written out once
// more on its own, and any variant's job entry as one BMP row.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "fisheye/fisheye_variants.hpp"

namespace quindra {

// Computes output row y into `dst_row`, reading only `src` (the unmodified pixel block).
// `dst_row` must already hold source row y: pixels whose sample falls outside the image,
// and the row's fill bytes, keep what is there.
using RemapRowFn = std::function<void(const std::uint8_t* src, std::uint8_t* dst_row,
                                      const RemapGeometry& g, std::int32_t y)>;

// The BMP mapping as the formula reads, one IEEE single operation per step, independent
// of the library's reference (which shares its setup with the variants).
inline void remap_row_reference(const std::uint8_t* src, std::uint8_t* dst_row,
                                const RemapGeometry& g, std::int32_t y) {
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
    // No int32 (the conversion would be undefined), or not a number: outside.
    if (!(fx >= -2147483648.0f && fx < 2147483648.0f)) continue;
    if (!(fy >= -2147483648.0f && fy < 2147483648.0f)) continue;
    const auto sx = static_cast<std::int32_t>(fx);
    const auto sy = static_cast<std::int32_t>(fy);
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

// One BMP row (3 bytes a pixel) by a variant's job entry.
inline RemapRowFn row_of(const RemapVariant& v) {
  return [job = v.job](const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                       std::int32_t y) { job(bmp_row_job(src, dst_row, g, y), RemapWalk{}); };
}

}  // namespace quindra

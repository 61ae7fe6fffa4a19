#include <algorithm>
#include <cmath>

#include "fisheye/fisheye.hpp"
#include "fisheye/fisheye_variants.hpp"

namespace quindra {

namespace {

// f at column x of a row, exactly as every variant computes it.
float lens_factor(const RemapSetup& s, float x, float dy2) {
  const float dx = x - s.cx;
  const float sum = dx * dx + dy2;
  const float dist = static_cast<float>(std::sqrt(static_cast<double>(sum)));
  const float k = 1.0f - dist * s.inv;
  return k * k;
}

}  // namespace

PointReach remap_reach(std::int32_t width, std::int32_t height, const RemapParams& params,
                       std::int32_t first_row, std::int32_t count) {
  const PointReach all{RowSpan{0, std::max(height, 0)}, false};
  // A lens polynomial may rise and fall anywhere along a row: no cheap bound. Nor is it
  // worth one for narrow pictures, where its four points a row cost more than the row.
  constexpr std::int32_t kNarrow = 64;
  if (width < kNarrow || height <= 0 || count <= 0 || !params.is_default_mapping()) return all;
  RemapJob job;
  job.width = width;
  job.height = height;
  job.params = params;
  const RemapSetup s = resolve_setup(job);
  // Every rounded step from a column's distance to the centre to f keeps order, and
  // (1 - rho)^2 falls and then rises with the distance: along either side of the centre
  // f is largest at an end, so a row's largest f is at the image's edges or beside the
  // centre. f is never negative, so a row's points lie between cy and the point with
  // its largest f (rounding keeps that order too).
  const auto column = [&](double x) { return static_cast<float>(std::clamp(x, 0.0, width - 1.0)); };
  const float columns[] = {0.0f, static_cast<float>(width - 1),
                           column(static_cast<double>(std::floor(s.cx))),
                           column(static_cast<double>(std::ceil(s.cx)))};
  // A point whose f is at most 1 lies between the centre and its pixel, so inside the
  // image when the centre is. (Up to 2^22 pixels a side, x - cx + cx rounds to within
  // half a pixel of x.) Where f passes 1 the row's furthest point lies beyond the row
  // itself, so the row is in the span anyway.
  constexpr std::int32_t kExact = 1 << 22;
  const bool centre_inside = width <= kExact && height <= kExact && s.cx >= 0.0f &&
                             s.cx <= static_cast<float>(width - 1) && s.cy >= 0.0f &&
                             s.cy <= static_cast<float>(height - 1);
  // Pixels whose point lies outside keep their own bytes: with the centre outside, any.
  if (!centre_inside && params.outside == RemapOutside::keep) return all;
  bool inside = centre_inside;
  double lo = static_cast<double>(s.cy), hi = lo;
  const std::int64_t end = std::int64_t{first_row} + count;
  for (std::int64_t row = first_row; row < end; ++row) {
    const float y = static_cast<float>(row);
    const float dy = y - s.cy;
    const float dy2 = dy * dy;
    float f = 0.0f;
    for (const float x : columns) f = std::max(f, lens_factor(s, x, dy2));
    const float far = f * dy + s.cy;
    if (!std::isfinite(far)) return all;
    inside = inside && f <= 1.0f;
    lo = std::min({lo, static_cast<double>(far), f > 1.0f ? static_cast<double>(y) : lo});
    hi = std::max({hi, static_cast<double>(far), f > 1.0f ? static_cast<double>(y) : hi});
  }
  // Two rows more each way: a point truncated toward zero from just below row 0, and the
  // taps of bilinear and bicubic sampling (one row before a point, two after).
  const double first = std::clamp(std::floor(lo) - 2.0, 0.0, height - 1.0);
  const double last = std::clamp(std::floor(hi) + 2.0, 0.0, height - 1.0);
  return {RowSpan{static_cast<std::int32_t>(first), static_cast<std::int32_t>(last - first) + 1}, inside};
}

RowSpan remap_source_rows(std::int32_t width, std::int32_t height, const RemapParams& params) {
  return remap_reach(width, height, params, 0, height).rows;
}

}  // namespace quindra

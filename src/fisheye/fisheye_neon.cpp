// The remap four pixels at a time in AArch64 NEON (always present there). Separate
// multiply and add intrinsics, built with -ffp-contract=off, so nothing is fused; the
// 3-byte copies stay scalar.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_NEON

#include <arm_neon.h>

namespace quindra {

void remap_row_neon(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y) {
  if (g.width <= 0) return;
  const RowConstants c = row_constants(g, y);
  const float32x4_t cx = vdupq_n_f32(c.cx);
  const float32x4_t cy = vdupq_n_f32(c.cy);
  const float32x4_t dy = vdupq_n_f32(c.dy);
  const float32x4_t dy2 = vdupq_n_f32(c.dy2);
  const float32x4_t inv = vdupq_n_f32(c.inv);
  const float32x4_t one = vdupq_n_f32(1.0f);
  const uint32x4_t width = vdupq_n_u32(static_cast<std::uint32_t>(g.width));
  const uint32x4_t height = vdupq_n_u32(static_cast<std::uint32_t>(g.height));
  const int32x4_t step = vdupq_n_s32(4);
  static const std::int32_t kLanes[4] = {0, 1, 2, 3};
  static const std::uint32_t kBits[4] = {1, 2, 4, 8};
  const uint32x4_t bits = vld1q_u32(kBits);
  int32x4_t xs = vld1q_s32(kLanes);

  std::int32_t sx[4];
  std::int32_t sy[4];
  // The loop ends by its count of pixels left, so x0 never steps past INT32_MAX.
  for (std::int32_t x0 = 0;; x0 += 4) {
    const std::int32_t left = g.width - x0;
    const float32x4_t dx = vsubq_f32(vcvtq_f32_s32(xs), cx);
    const float32x4_t dx2 = vmulq_f32(dx, dx);
    const float32x4_t s = vaddq_f32(dx2, dy2);
    // Correctly rounded, as is the single rounding of the double root.
    const float32x4_t dist = vsqrtq_f32(s);
    const float32x4_t t = vmulq_f32(dist, inv);
    const float32x4_t k = vsubq_f32(one, t);
    const float32x4_t k2 = vmulq_f32(k, k);
    const float32x4_t fx = vaddq_f32(vmulq_f32(k2, dx), cx);
    const float32x4_t fy = vaddq_f32(vmulq_f32(k2, dy), cy);
    // Out of int32 range saturates to INT32_MIN or INT32_MAX; the unsigned bound test
    // rejects both (width and height are at most INT32_MAX).
    const int32x4_t ix = vcvtq_s32_f32(fx);
    const int32x4_t iy = vcvtq_s32_f32(fy);
    const uint32x4_t inside = vandq_u32(vcltq_u32(vreinterpretq_u32_s32(ix), width),
                                        vcltq_u32(vreinterpretq_u32_s32(iy), height));
    int mask = static_cast<int>(vaddvq_u32(vandq_u32(inside, bits)));
    if (left < 4) mask &= (1 << left) - 1;
    if (mask != 0) {
      vst1q_s32(sx, ix);
      vst1q_s32(sy, iy);
      for (int lane = 0; lane < 4; ++lane) {
        if (mask & (1 << lane)) copy_pixel(src, dst_row, g, x0 + lane, sx[lane], sy[lane]);
      }
    }
    if (left <= 4) break;
    xs = vaddq_s32(xs, step);
  }
}

}  // namespace quindra

#endif

// The remap four pixels at a time in SSE2 (present on every x86-64 CPU). The arithmetic
// is the reference's, one rounded single operation per step; the 3-byte copies stay
// scalar, since SSE2 has neither a gather nor a byte shuffle.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_SSE2

#include <emmintrin.h>

namespace quindra {

void remap_row_sse2(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y) {
  if (g.width <= 0) return;
  const RowConstants c = row_constants(g, y);
  const __m128 cx = _mm_set1_ps(c.cx);
  const __m128 cy = _mm_set1_ps(c.cy);
  const __m128 dy = _mm_set1_ps(c.dy);
  const __m128 dy2 = _mm_set1_ps(c.dy2);
  const __m128 inv = _mm_set1_ps(c.inv);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128i width = _mm_set1_epi32(g.width);
  const __m128i height = _mm_set1_epi32(g.height);
  const __m128i minus_one = _mm_set1_epi32(-1);
  const __m128i step = _mm_set1_epi32(4);
  __m128i xs = _mm_setr_epi32(0, 1, 2, 3);

  alignas(16) std::int32_t sx[4];
  alignas(16) std::int32_t sy[4];
  // The loop ends by its count of pixels left, so x0 never steps past INT32_MAX.
  for (std::int32_t x0 = 0;; x0 += 4) {
    const std::int32_t left = g.width - x0;
    const __m128 dx = _mm_sub_ps(_mm_cvtepi32_ps(xs), cx);
    const __m128 dx2 = _mm_mul_ps(dx, dx);
    const __m128 s = _mm_add_ps(dx2, dy2);
    // Correctly rounded, as is the single rounding of the double root.
    const __m128 dist = _mm_sqrt_ps(s);
    const __m128 t = _mm_mul_ps(dist, inv);
    const __m128 k = _mm_sub_ps(one, t);
    const __m128 k2 = _mm_mul_ps(k, k);
    const __m128 fx = _mm_add_ps(_mm_mul_ps(k2, dx), cx);
    const __m128 fy = _mm_add_ps(_mm_mul_ps(k2, dy), cy);
    // Out of int32 range converts to INT32_MIN, which the lower bound rejects.
    const __m128i ix = _mm_cvttps_epi32(fx);
    const __m128i iy = _mm_cvttps_epi32(fy);
    const __m128i inside =
        _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(ix, minus_one), _mm_cmplt_epi32(ix, width)),
                      _mm_and_si128(_mm_cmpgt_epi32(iy, minus_one), _mm_cmplt_epi32(iy, height)));
    int mask = _mm_movemask_ps(_mm_castsi128_ps(inside));
    if (left < 4) mask &= (1 << left) - 1;
    if (mask != 0) {
      _mm_store_si128(reinterpret_cast<__m128i*>(sx), ix);
      _mm_store_si128(reinterpret_cast<__m128i*>(sy), iy);
      for (int lane = 0; lane < 4; ++lane) {
        if (mask & (1 << lane)) copy_pixel(src, dst_row, g, x0 + lane, sx[lane], sy[lane]);
      }
    }
    if (left <= 4) break;
    xs = _mm_add_epi32(xs, step);
  }
}

}  // namespace quindra

#endif

// The remap eight pixels at a time in AVX2, chosen at run time on CPUs that have it.
// This file alone is compiled with -mavx2 (no FMA: every multiply and add is rounded on
// its own, as in the reference). Sources are fetched by a masked gather, so pixels that
// sample outside the image keep their own bytes without a branch.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_AVX2

#include <immintrin.h>

#include <limits>

namespace quindra {

void remap_row_avx2(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y) {
  if (g.width <= 0) return;
  const std::int64_t size = std::int64_t{g.height} * g.RowStride;
  // The gather takes 32-bit offsets.
  if (size > std::numeric_limits<std::int32_t>::max()) {
    remap_row_reference(src, dst_row, g, y);
    return;
  }
  const RowConstants c = row_constants(g, y);
  const __m256 cx = _mm256_set1_ps(c.cx);
  const __m256 cy = _mm256_set1_ps(c.cy);
  const __m256 dy = _mm256_set1_ps(c.dy);
  const __m256 dy2 = _mm256_set1_ps(c.dy2);
  const __m256 inv = _mm256_set1_ps(c.inv);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i x_max = _mm256_set1_epi32(g.width - 1);
  const __m256i y_max = _mm256_set1_epi32(g.height - 1);
  const __m256i stride = _mm256_set1_epi32(g.RowStride);
  // A 4-byte gather at a larger offset would read past the block: such a pixel (only
  // ever the block's last) is copied by itself.
  const __m256i last_offset = _mm256_set1_epi32(static_cast<std::int32_t>(size - 4));
  const __m256i step = _mm256_set1_epi32(8);
  // 24 bytes of eight pixels <-> one pixel in the low three bytes of each 32-bit lane.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i xs = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

  alignas(32) std::int32_t sx[8];
  alignas(32) std::int32_t sy[8];
  // The loop ends by its count of pixels left, so x0 never steps past INT32_MAX.
  for (std::int32_t x0 = 0;; x0 += 8) {
    const std::int32_t left = g.width - x0;
    const __m256 dx = _mm256_sub_ps(_mm256_cvtepi32_ps(xs), cx);
    const __m256 dx2 = _mm256_mul_ps(dx, dx);
    const __m256 s = _mm256_add_ps(dx2, dy2);
    // Correctly rounded, as is the single rounding of the double root.
    const __m256 dist = _mm256_sqrt_ps(s);
    const __m256 t = _mm256_mul_ps(dist, inv);
    const __m256 k = _mm256_sub_ps(one, t);
    const __m256 k2 = _mm256_mul_ps(k, k);
    const __m256 fx = _mm256_add_ps(_mm256_mul_ps(k2, dx), cx);
    const __m256 fy = _mm256_add_ps(_mm256_mul_ps(k2, dy), cy);
    // Out of int32 range converts to INT32_MIN, which the unsigned bound test rejects.
    const __m256i ix = _mm256_cvttps_epi32(fx);
    const __m256i iy = _mm256_cvttps_epi32(fy);
    const __m256i inside =
        _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(ix, x_max), ix),
                         _mm256_cmpeq_epi32(_mm256_min_epu32(iy, y_max), iy));
    int single = 0;
    if (left >= 8) {
      std::uint8_t* to = dst_row + 3 * static_cast<std::size_t>(x0);
      const __m256i offset =
          _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), _mm256_add_epi32(_mm256_add_epi32(ix, ix), ix));
      const __m256i gather = _mm256_andnot_si256(_mm256_cmpgt_epi32(offset, last_offset), inside);
      const __m256i own = _mm256_shuffle_epi8(
          _mm256_inserti128_si256(
              _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(to))),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + 8)), 1),
          spread);
      const __m256i pixels = _mm256_mask_i32gather_epi32(
          own, reinterpret_cast<const int*>(src), offset, gather, 1);
      const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(pixels, pack), join);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(packed));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(packed, 1));
      single = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(gather, inside)));
    } else {
      single = _mm256_movemask_ps(_mm256_castsi256_ps(inside)) & ((1 << left) - 1);
    }
    if (single != 0) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(sx), ix);
      _mm256_store_si256(reinterpret_cast<__m256i*>(sy), iy);
      for (int lane = 0; lane < 8; ++lane) {
        if (single & (1 << lane)) copy_pixel(src, dst_row, g, x0 + lane, sx[lane], sy[lane]);
      }
    }
    if (left <= 8) break;
    xs = _mm256_add_epi32(xs, step);
  }
}

}  // namespace quindra

#endif

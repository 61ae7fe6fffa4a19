// The remap eight pixels at a time in AVX2, chosen at run time on CPUs that have it.
// This file alone is compiled with -mavx2 (no FMA: every multiply and add is rounded on
// its own, as in the reference).
//
// Pixels mirrored about the centre column, x and width - x, have dx values that are
// exact negatives while width <= 2^24 (every value involved is a multiple of 0.5 below
// 2^24), so they share dx * dx and with it the square root and k2; each still computes
// its own source column. The row part (k2 * dy + cy) depends only on k2, so it is shared
// too.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_AVX2

#include <immintrin.h>

#include <cstring>
#include <limits>

namespace quindra {
namespace {

struct Lanes {
  __m256 cx, cy, dy, dy2, inv, one;
  __m256i x_max, y_max, stride, last_offset, iota, row_base;
};

// Copies eight pixels to `to` from src + at[i]. All reads come first: each 4-byte write
// spills a byte into the next pixel, which the next write then replaces; the last write
// is 3 bytes, so nothing past the eighth pixel is touched.
inline void copy8(const std::uint8_t* src, std::uint8_t* to, const std::int32_t* at) {
  std::uint32_t v[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) std::memcpy(&v[i], src + at[i], 4 - (i == 7));
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) std::memcpy(to + 3 * i, &v[i], 4 - (i == 7));
}

struct Sources {
  __m256i ix, offset, inside;
};

inline Sources sources(const Lanes& l, __m256 k2, __m256 dx, __m256i row_offset, __m256i in_y) {
  const __m256 fx = _mm256_add_ps(_mm256_mul_ps(k2, dx), l.cx);
  Sources s;
  // Out of int32 range converts to INT32_MIN, which the unsigned bound test rejects.
  s.ix = _mm256_cvttps_epi32(fx);
  s.inside = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(s.ix, l.x_max), s.ix), in_y);
  s.offset = _mm256_add_epi32(row_offset, _mm256_add_epi32(_mm256_add_epi32(s.ix, s.ix), s.ix));
  return s;
}

struct RowPart {
  __m256i iy, in_y, row_offset;
};

inline __m256 k2_of(const Lanes& l, __m256 dx) {
  const __m256 dx2 = _mm256_mul_ps(dx, dx);
  const __m256 s = _mm256_add_ps(dx2, l.dy2);
  // Correctly rounded, as is the single rounding of the double root.
  const __m256 dist = _mm256_sqrt_ps(s);
  const __m256 t = _mm256_mul_ps(dist, l.inv);
  const __m256 k = _mm256_sub_ps(l.one, t);
  return _mm256_mul_ps(k, k);
}

inline RowPart row_part(const Lanes& l, __m256 k2) {
  const __m256 fy = _mm256_add_ps(_mm256_mul_ps(k2, l.dy), l.cy);
  RowPart r;
  r.iy = _mm256_cvttps_epi32(fy);
  r.in_y = _mm256_cmpeq_epi32(_mm256_min_epu32(r.iy, l.y_max), r.iy);
  r.row_offset = _mm256_mullo_epi32(r.iy, l.stride);
  return r;
}

// Lanes whose 4-byte read would pass the block's end (only ever its last pixel) are
// left to a 3-byte copy afterwards.
inline __m256i fetchable(const Lanes& l, const Sources& s) {
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(s.offset, l.last_offset), s.inside);
}

inline int mask_of(__m256i v) { return _mm256_movemask_ps(_mm256_castsi256_ps(v)); }

// Where each lane's pixel sits in src. A row function's dst row holds src row y, so a
// pixel that keeps its colour may as well copy it from there, without a branch.
inline __m256i own_offsets(const Lanes& l, __m256i xs) {
  return _mm256_add_epi32(l.row_base, _mm256_add_epi32(_mm256_add_epi32(xs, xs), xs));
}

// Pixels [a, b) of the row, without pairing.
void span(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g, const Lanes& l,
          std::int32_t a, std::int32_t b) {
  alignas(32) std::int32_t at[8];
  alignas(32) std::int32_t sx[8];
  alignas(32) std::int32_t sy[8];
  // Ends by the count of pixels left, so x never steps past INT32_MAX.
  for (std::int32_t x = a; x < b;) {
    const std::int32_t left = b - x;
    const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(x), l.iota);
    const __m256 dx = _mm256_sub_ps(_mm256_cvtepi32_ps(xs), l.cx);
    const __m256 k2 = k2_of(l, dx);
    const RowPart r = row_part(l, k2);
    const Sources s = sources(l, k2, dx, r.row_offset, r.in_y);
    int single = mask_of(s.inside);
    if (left >= 8) {
      const __m256i take = fetchable(l, s);
      _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                         _mm256_blendv_epi8(own_offsets(l, xs), s.offset, take));
      copy8(src, dst_row + 3 * static_cast<std::size_t>(x), at);
      single &= ~mask_of(take);
    } else {
      single &= (1 << left) - 1;
    }
    if (single != 0) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(sx), s.ix);
      _mm256_store_si256(reinterpret_cast<__m256i*>(sy), r.iy);
      for (int i = 0; i < 8; ++i) {
        if (single & (1 << i)) copy_pixel(src, dst_row, g, x + i, sx[i], sy[i]);
      }
    }
    if (left <= 8) break;
    x += 8;
  }
}

}  // namespace

void remap_row_avx2(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y) {
  if (g.width <= 0) return;
  const std::int64_t size = std::int64_t{g.height} * g.RowStride;
  // Offsets are 32-bit lanes; blocks under 4 bytes have no room for a 4-byte read.
  if (size > std::numeric_limits<std::int32_t>::max() || size < 4) {
    remap_row_reference(src, dst_row, g, y);
    return;
  }
  const RowConstants c = row_constants(g, y);
  Lanes l;
  l.cx = _mm256_set1_ps(c.cx);
  l.cy = _mm256_set1_ps(c.cy);
  l.dy = _mm256_set1_ps(c.dy);
  l.dy2 = _mm256_set1_ps(c.dy2);
  l.inv = _mm256_set1_ps(c.inv);
  l.one = _mm256_set1_ps(1.0f);
  l.x_max = _mm256_set1_epi32(g.width - 1);
  l.y_max = _mm256_set1_epi32(g.height - 1);
  l.stride = _mm256_set1_epi32(g.RowStride);
  l.last_offset = _mm256_set1_epi32(static_cast<std::int32_t>(size - 4));
  l.iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  l.row_base = _mm256_set1_epi32(y * g.RowStride);

  if (g.width > (1 << 24)) {
    span(src, dst_row, g, l, 0, g.width);
    return;
  }
  // Pairs (x, width - x) for x in [1, pairs]; the rest is one run in the middle, and x = 0.
  const std::int32_t pairs = (g.width - 1) / 2;
  const __m256i width = _mm256_set1_epi32(g.width);
  alignas(32) std::int32_t at[8];
  alignas(32) std::int32_t sx[8];
  alignas(32) std::int32_t sy[8];
  // One group ahead: the copies of a group wait on no arithmetic, so they overlap the
  // long chain (square root included) of the next.
  struct Group {
    RowPart r;
    Sources s, m;
    __m256i xs, ms;
  };
  auto compute = [&](std::int32_t at_x) {
    const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(at_x), l.iota);
    const __m256i ms = _mm256_sub_epi32(width, xs);  // lane i: width - at_x - i
    const __m256 dx = _mm256_sub_ps(_mm256_cvtepi32_ps(xs), l.cx);
    const __m256 mdx = _mm256_sub_ps(_mm256_cvtepi32_ps(ms), l.cx);
    const __m256 k2 = k2_of(l, dx);
    Group q;
    q.xs = xs;
    q.ms = ms;
    q.r = row_part(l, k2);
    q.s = sources(l, k2, dx, q.r.row_offset, q.r.in_y);
    q.m = sources(l, k2, mdx, q.r.row_offset, q.r.in_y);
    return q;
  };
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  std::int32_t x = 1;
  Group cur = compute(x);
  for (; x + 7 <= pairs; x += 8) {
    const Group next = compute(x + 8);  // past the pairs it is unused arithmetic

    const __m256i take = fetchable(l, cur.s);
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_blendv_epi8(own_offsets(l, cur.xs), cur.s.offset, take));
    copy8(src, dst_row + 3 * static_cast<std::size_t>(x), at);
    int single = mask_of(cur.s.inside) & ~mask_of(take);
    if (single != 0) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(sx), cur.s.ix);
      _mm256_store_si256(reinterpret_cast<__m256i*>(sy), cur.r.iy);
      for (int i = 0; i < 8; ++i) {
        if (single & (1 << i)) copy_pixel(src, dst_row, g, x + i, sx[i], sy[i]);
      }
    }

    // The mirrored lanes run right to left: reversed, they are in memory order.
    const __m256i m_take = fetchable(l, cur.m);
    const __m256i m_at = _mm256_blendv_epi8(own_offsets(l, cur.ms), cur.m.offset, m_take);
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_permutevar8x32_epi32(m_at, reverse));
    copy8(src, dst_row + 3 * static_cast<std::size_t>(g.width - x - 7), at);
    single = mask_of(cur.m.inside) & ~mask_of(m_take);
    if (single != 0) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(sx), cur.m.ix);
      _mm256_store_si256(reinterpret_cast<__m256i*>(sy), cur.r.iy);
      for (int i = 0; i < 8; ++i) {
        if (single & (1 << i)) copy_pixel(src, dst_row, g, g.width - x - i, sx[i], sy[i]);
      }
    }
    cur = next;
  }
  span(src, dst_row, g, l, x, g.width - x + 1);
  span(src, dst_row, g, l, 0, 1);
}

}  // namespace quindra

#endif

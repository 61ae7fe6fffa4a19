// The remap four pixels at a time in SSE2, present on every x86-64 CPU (and given to
// 32-bit x86 builds by their flags). The arithmetic is the reference's, one rounded
// single operation per step; the 3-byte copies are scalar, since SSE2 has neither a
// gather nor a byte shuffle.
//
// Pixels mirrored about the centre column, x and width - x, have dx values that are
// exact negatives while width <= 2^24 (every value involved is a multiple of 0.5 below
// 2^24), so they share dx * dx and with it the square root, k2 and the source row; each
// still computes its own source column.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_SSE2

#include <emmintrin.h>

#include <cstring>
#include <limits>

namespace quindra {
namespace {

struct Lanes {
  __m128 cx, cy, dy, dy2, inv, one;
  __m128i width, height, minus_one, stride, last_offset, iota, row_base;
};

// Copies four pixels to `to` from src + at[i]. All reads come first: each 4-byte write
// spills a byte into the next pixel, which the next write then replaces; the last write
// is 3 bytes, so nothing past the fourth pixel is touched.
inline void copy4(const std::uint8_t* src, std::uint8_t* to, const std::int32_t* at) {
  std::uint32_t v[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&v[i], src + at[i], 4 - (i == 3));
  for (int i = 0; i < 4; ++i) std::memcpy(to + 3 * i, &v[i], 4 - (i == 3));
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// 0 <= v < limit, on signed lanes (INT32_MIN, the out-of-range result, fails).
inline __m128i in_range(__m128i v, __m128i limit, __m128i minus_one) {
  return _mm_and_si128(_mm_cmpgt_epi32(v, minus_one), _mm_cmplt_epi32(v, limit));
}

// The low 32 bits of each product: SSE2 multiplies only the even lanes at once.
inline __m128i mullo(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

inline __m128i times3(__m128i v) { return _mm_add_epi32(_mm_add_epi32(v, v), v); }

inline __m128 k2_of(const Lanes& l, __m128 dx) {
  const __m128 dx2 = _mm_mul_ps(dx, dx);
  const __m128 s = _mm_add_ps(dx2, l.dy2);
  // Correctly rounded, as is the single rounding of the double root.
  const __m128 dist = _mm_sqrt_ps(s);
  const __m128 t = _mm_mul_ps(dist, l.inv);
  const __m128 k = _mm_sub_ps(l.one, t);
  return _mm_mul_ps(k, k);
}

struct RowPart {
  __m128i iy, in_y, row_offset;
};

inline RowPart row_part(const Lanes& l, __m128 k2) {
  const __m128 fy = _mm_add_ps(_mm_mul_ps(k2, l.dy), l.cy);
  RowPart r;
  // Out of int32 range converts to INT32_MIN, which the lower bound rejects.
  r.iy = _mm_cvttps_epi32(fy);
  r.in_y = in_range(r.iy, l.height, l.minus_one);
  r.row_offset = mullo(r.iy, l.stride);
  return r;
}

struct Sources {
  __m128i ix, inside, take, at;
};

// `at` is each lane's source offset where it samples inside the image and its own place
// otherwise: a row function's dst row holds src row y, so a pixel that keeps its colour
// may as well copy it from there. `take` leaves out lanes whose 4-byte read would pass
// the block's end (only ever its last pixel): they get a 3-byte copy afterwards.
inline Sources sources(const Lanes& l, __m128 k2, __m128 dx, const RowPart& r, __m128i xs) {
  const __m128 fx = _mm_add_ps(_mm_mul_ps(k2, dx), l.cx);
  Sources s;
  s.ix = _mm_cvttps_epi32(fx);
  s.inside = _mm_and_si128(in_range(s.ix, l.width, l.minus_one), r.in_y);
  const __m128i offset = _mm_add_epi32(r.row_offset, times3(s.ix));
  s.take = _mm_andnot_si128(_mm_cmpgt_epi32(offset, l.last_offset), s.inside);
  s.at = select(s.take, offset, _mm_add_epi32(l.row_base, times3(xs)));
  return s;
}

inline int mask_of(__m128i v) { return _mm_movemask_ps(_mm_castsi128_ps(v)); }

// The 3-byte copies of lanes in `lanes`, pixel x + i or, reversed, x - i.
inline void copy_lanes(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                       std::int32_t x, int direction, int lanes, __m128i ix, __m128i iy) {
  alignas(16) std::int32_t sx[4];
  alignas(16) std::int32_t sy[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(sx), ix);
  _mm_store_si128(reinterpret_cast<__m128i*>(sy), iy);
  for (int i = 0; i < 4; ++i) {
    if (lanes & (1 << i)) copy_pixel(src, dst_row, g, x + direction * i, sx[i], sy[i]);
  }
}

// Pixels [a, b) of the row, without pairing.
void span(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g, const Lanes& l,
          std::int32_t a, std::int32_t b) {
  alignas(16) std::int32_t at[4];
  // Ends by the count of pixels left, so x never steps past INT32_MAX.
  for (std::int32_t x = a; x < b;) {
    const std::int32_t left = b - x;
    const __m128i xs = _mm_add_epi32(_mm_set1_epi32(x), l.iota);
    const __m128 dx = _mm_sub_ps(_mm_cvtepi32_ps(xs), l.cx);
    const __m128 k2 = k2_of(l, dx);
    const RowPart r = row_part(l, k2);
    const Sources s = sources(l, k2, dx, r, xs);
    int single = mask_of(s.inside);
    if (left >= 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(at), s.at);
      copy4(src, dst_row + 3 * static_cast<std::size_t>(x), at);
      single &= ~mask_of(s.take);
    } else {
      single &= (1 << left) - 1;
    }
    if (single != 0) copy_lanes(src, dst_row, g, x, 1, single, s.ix, r.iy);
    if (left <= 4) break;
    x += 4;
  }
}

}  // namespace

void remap_row_sse2(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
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
  l.cx = _mm_set1_ps(c.cx);
  l.cy = _mm_set1_ps(c.cy);
  l.dy = _mm_set1_ps(c.dy);
  l.dy2 = _mm_set1_ps(c.dy2);
  l.inv = _mm_set1_ps(c.inv);
  l.one = _mm_set1_ps(1.0f);
  l.width = _mm_set1_epi32(g.width);
  l.height = _mm_set1_epi32(g.height);
  l.minus_one = _mm_set1_epi32(-1);
  l.stride = _mm_set1_epi32(g.RowStride);
  l.last_offset = _mm_set1_epi32(static_cast<std::int32_t>(size - 4));
  l.iota = _mm_setr_epi32(0, 1, 2, 3);
  l.row_base = _mm_set1_epi32(y * g.RowStride);

  if (g.width > (1 << 24)) {
    span(src, dst_row, g, l, 0, g.width);
    return;
  }
  // Pairs (x, width - x) for x in [1, pairs]; the rest is one run in the middle, and x = 0.
  // The arithmetic runs one group ahead: the copies of a group wait on none of it, so
  // they overlap the long chain (square root included) of the next.
  const std::int32_t pairs = (g.width - 1) / 2;
  struct Group {
    RowPart r;
    Sources s, m;
  };
  auto compute = [&](std::int32_t at_x) {
    const __m128i xs = _mm_add_epi32(_mm_set1_epi32(at_x), l.iota);
    const __m128i ms = _mm_sub_epi32(l.width, xs);  // lane i: width - at_x - i
    const __m128 dx = _mm_sub_ps(_mm_cvtepi32_ps(xs), l.cx);
    const __m128 mdx = _mm_sub_ps(_mm_cvtepi32_ps(ms), l.cx);
    const __m128 k2 = k2_of(l, dx);
    Group q;
    q.r = row_part(l, k2);
    q.s = sources(l, k2, dx, q.r, xs);
    q.m = sources(l, k2, mdx, q.r, ms);
    return q;
  };
  alignas(16) std::int32_t at[4];
  std::int32_t x = 1;
  Group cur = compute(x);
  for (; x + 3 <= pairs; x += 4) {
    const Group next = compute(x + 4);  // past the pairs it is unused arithmetic

    _mm_store_si128(reinterpret_cast<__m128i*>(at), cur.s.at);
    copy4(src, dst_row + 3 * static_cast<std::size_t>(x), at);
    int single = mask_of(cur.s.inside) & ~mask_of(cur.s.take);
    if (single != 0) copy_lanes(src, dst_row, g, x, 1, single, cur.s.ix, cur.r.iy);

    // The mirrored lanes run right to left: reversed, they are in memory order.
    _mm_store_si128(reinterpret_cast<__m128i*>(at),
                    _mm_shuffle_epi32(cur.m.at, _MM_SHUFFLE(0, 1, 2, 3)));
    copy4(src, dst_row + 3 * static_cast<std::size_t>(g.width - x - 3), at);
    single = mask_of(cur.m.inside) & ~mask_of(cur.m.take);
    if (single != 0) copy_lanes(src, dst_row, g, g.width - x, -1, single, cur.m.ix, cur.r.iy);
    cur = next;
  }
  span(src, dst_row, g, l, x, g.width - x + 1);
  span(src, dst_row, g, l, 0, 1);
}

}  // namespace quindra

#endif

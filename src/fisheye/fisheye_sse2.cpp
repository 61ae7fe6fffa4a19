// The remap kernel on SSE2, four pixels a step: present on every x86-64 CPU and given to
// 32-bit x86 builds by their flags. SSE2 has no gather and no unsigned compare; the
// gather is the kernel's scalar one.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_SSE2

#include <emmintrin.h>

#include "fisheye/remap_kernel.hpp"

namespace quindra {
namespace {

struct Sse2 {
  static constexpr int N = 4;
  using F = __m128;
  using I = __m128i;

  static F fsplat(float v) { return _mm_set1_ps(v); }
  static I isplat(std::int32_t v) { return _mm_set1_epi32(v); }
  static I iota() { return _mm_setr_epi32(0, 1, 2, 3); }
  static F fadd(F a, F b) { return _mm_add_ps(a, b); }
  static F fsub(F a, F b) { return _mm_sub_ps(a, b); }
  static F fmul(F a, F b) { return _mm_mul_ps(a, b); }
  static F fsqrt(F a) { return _mm_sqrt_ps(a); }
  static I iadd(I a, I b) { return _mm_add_epi32(a, b); }
  static I isub(I a, I b) { return _mm_sub_epi32(a, b); }
  // SSE2 multiplies only the even lanes at once.
  static I imul(I a, I b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
  }
  static F to_float(I a) { return _mm_cvtepi32_ps(a); }
  // Out of int32 range, or NaN, gives INT32_MIN, which within() rejects.
  static I to_int(F a) { return _mm_cvttps_epi32(a); }
  // max is at most INT32_MAX - 1, so signed compares do: 0 <= v && !(v > max).
  static I within(I v, I max) {
    return _mm_andnot_si128(_mm_cmpgt_epi32(v, max), _mm_cmpgt_epi32(v, _mm_set1_epi32(-1)));
  }
  static I greater(I a, I b) { return _mm_cmpgt_epi32(a, b); }
  static I band(I a, I b) { return _mm_and_si128(a, b); }
  static I select(I m, I yes, I no) {
    return _mm_or_si128(_mm_and_si128(m, yes), _mm_andnot_si128(m, no));
  }
  static I reverse(I v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)); }
  static void store(std::int32_t* p, I v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
  static void fstore(float* p, F v) { _mm_store_ps(p, v); }
  static I load(const std::int32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static I fless(F a, F b) { return _mm_castps_si128(_mm_cmplt_ps(a, b)); }
  template <int K> static I shl(I v) { return _mm_slli_epi32(v, K); }
  template <int K> static I shr(I v) { return _mm_srli_epi32(v, K); }
  template <int K> static I sra(I v) { return _mm_srai_epi32(v, K); }
  static int mask(I v) { return _mm_movemask_ps(_mm_castsi128_ps(v)); }
  // The pixels' loads transposed: parts[k] lane i is bytes 4k to 4k + 3 of pixel i.
  template <int K>
  [[gnu::always_inline]] static void load_bytes(const std::uint8_t* src, const std::int32_t* at, I* parts) {
    if constexpr (K == 2) {
      const auto pair = [&](int a, int b) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at[a])),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at[b])));
      };
      const __m128 x = _mm_castsi128_ps(pair(0, 1));
      const __m128 y = _mm_castsi128_ps(pair(2, 3));
      parts[0] = _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
      parts[1] = _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
    } else {
      static_assert(K == 4);
      I r[4];
      for (int k = 0; k < 4; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[k]));
      const I t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
      const I t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
      parts[0] = _mm_unpacklo_epi64(t0, t2);
      parts[1] = _mm_unpackhi_epi64(t0, t2);
      parts[2] = _mm_unpacklo_epi64(t1, t3);
      parts[3] = _mm_unpackhi_epi64(t1, t3);
    }
  }
  // No byte shuffle before SSSE3: each byte is shifted to its place and masked.
  template <int From, int To> static I move_byte(const I* parts) {
    const I v = parts[From / 4];
    constexpr int kFrom = From % 4;
    I moved = v;
    if constexpr (kFrom > To) moved = _mm_srli_epi32(v, 8 * (kFrom - To));
    else if constexpr (kFrom < To) moved = _mm_slli_epi32(v, 8 * (To - kFrom));
    return _mm_and_si128(moved, _mm_set1_epi32(0xFF << (8 * To)));
  }
  template <int A, int B> static I pick16(const I* parts) {
    return _mm_or_si128(move_byte<A, 0>(parts), move_byte<B, 2>(parts));
  }
  static I madd(I a, I b) { return _mm_madd_epi16(a, b); }
};

}  // namespace

void remap_job_sse2(const RemapJob& job, const RemapWalk& walk) {
  remap_job_with<Sse2>(job, walk);
}

}  // namespace quindra

#endif

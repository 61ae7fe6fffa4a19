// The remap kernel on AVX2, eight pixels a step, chosen at run time on CPUs that have it.
// This file alone is compiled with -mavx2 (no FMA: every multiply and add is rounded on
// its own, as in the reference). The gather is the kernel's scalar one: vpgatherdd
// measured slower here than eight scalar loads.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_AVX2

#include <immintrin.h>

#include <cstring>

#include "fisheye/remap_kernel.hpp"

namespace quindra {
namespace {

struct Avx2 {
  static constexpr int N = 8;
  using F = __m256;
  using I = __m256i;

  static F fsplat(float v) { return _mm256_set1_ps(v); }
  static I isplat(std::int32_t v) { return _mm256_set1_epi32(v); }
  static I iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static F fadd(F a, F b) { return _mm256_add_ps(a, b); }
  static F fsub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F fmul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F fsqrt(F a) { return _mm256_sqrt_ps(a); }
  static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I imul(I a, I b) { return _mm256_mullo_epi32(a, b); }
  static F to_float(I a) { return _mm256_cvtepi32_ps(a); }
  // Out of int32 range, or NaN, gives INT32_MIN, which within() rejects.
  static I to_int(F a) { return _mm256_cvttps_epi32(a); }
  static I within(I v, I max) { return _mm256_cmpeq_epi32(_mm256_min_epu32(v, max), v); }
  static I greater(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  static I band(I a, I b) { return _mm256_and_si256(a, b); }
  static I select(I m, I yes, I no) { return _mm256_blendv_epi8(no, yes, m); }
  static I reverse(I v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  }
  // The lanes are read back one by one: the empty asm keeps them in memory, where eight
  // loads cost less than the extracts the compiler would otherwise turn them into.
  static void store(std::int32_t* p, I v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    asm("" : "+m"(*reinterpret_cast<std::int32_t(*)[N]>(p)));
  }
  static void fstore(float* p, F v) { _mm256_store_ps(p, v); }
  static I load(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static I fless(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
  template <int K> static I shl(I v) { return _mm256_slli_epi32(v, K); }
  template <int K> static I shr(I v) { return _mm256_srli_epi32(v, K); }
  template <int K> static I sra(I v) { return _mm256_srai_epi32(v, K); }
  static int mask(I v) { return _mm256_movemask_ps(_mm256_castsi256_ps(v)); }
  // 4 bytes: one register. 8 bytes: pixels 0, 1, 4, 5 in one register and 2, 3, 6, 7 in
  // the other, so that one shuffle per 128-bit half takes each pixel's halves to its lane.
  // 16 bytes: pixels k and k + 4 in one register, then a 4 x 4 transpose per half.
  template <int K>
  [[gnu::always_inline]] static void load_bytes(const std::uint8_t* src, const std::int32_t* at, I* parts) {
    if constexpr (K == 1) {
      const auto word = [&](int i) {
        std::int32_t v;
        std::memcpy(&v, src + at[i], 4);
        return v;
      };
      parts[0] = _mm256_setr_epi32(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
    } else if constexpr (K == 2) {
      const auto pair = [&](int a, int b) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at[a]));
        return _mm_castps_si128(
            _mm_loadh_pi(_mm_castsi128_ps(first), reinterpret_cast<const __m64*>(src + at[b])));
      };
      const __m256 x = _mm256_castsi256_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(pair(0, 1)), pair(4, 5), 1));
      const __m256 y = _mm256_castsi256_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(pair(2, 3)), pair(6, 7), 1));
      parts[0] = _mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
      parts[1] = _mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
    } else {
      static_assert(K == 4);
      I r[4];
      for (int k = 0; k < 4; ++k) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[k]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[k + 4]));
        r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
      }
      const I t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
      const I t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
      parts[0] = _mm256_unpacklo_epi64(t0, t2);
      parts[1] = _mm256_unpackhi_epi64(t0, t2);
      parts[2] = _mm256_unpacklo_epi64(t1, t3);
      parts[3] = _mm256_unpackhi_epi64(t1, t3);
    }
  }
  // For 3-byte pixels, load_bytes<2> and the pick16s of bytes c and c + 3 in one: the
  // loads as there, then each register's byte shuffle gives two pixels' red and green
  // pairs, another their blue pairs, and the registers' dwords are then sorted into
  // pixel order.
  template <int C>
    requires(C == 3)
  [[gnu::always_inline]] static void load_pairs(const std::uint8_t* src, const std::int32_t* at, I* picks) {
    const auto pair = [&](int a, int b) {
      const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + at[a]));
      return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(first), reinterpret_cast<const __m64*>(src + at[b])));
    };
    const I x = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(0, 1)), pair(4, 5), 1);
    const I y = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(2, 3)), pair(6, 7), 1);
    // Each half: (r, g) of its first pixel, then of its second; then (b) of both.
    const I rg_order = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 8, -1, 11, -1, 9, -1, 12, -1,
                                        0, -1, 3, -1, 1, -1, 4, -1, 8, -1, 11, -1, 9, -1, 12, -1);
    const I b_order = _mm256_setr_epi8(2, -1, 5, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       2, -1, 5, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256 rg_x = _mm256_castsi256_ps(_mm256_shuffle_epi8(x, rg_order));
    const __m256 rg_y = _mm256_castsi256_ps(_mm256_shuffle_epi8(y, rg_order));
    picks[0] = _mm256_castps_si256(_mm256_shuffle_ps(rg_x, rg_y, _MM_SHUFFLE(2, 0, 2, 0)));
    picks[1] = _mm256_castps_si256(_mm256_shuffle_ps(rg_x, rg_y, _MM_SHUFFLE(3, 1, 3, 1)));
    picks[2] = _mm256_unpacklo_epi64(_mm256_shuffle_epi8(x, b_order), _mm256_shuffle_epi8(y, b_order));
  }
  // For 3-byte pixels, load_bytes<4> and bicubic's six pick16s in one. Each pixel's 16
  // bytes are first reordered so that every pick lies within one dword (bytes 0 3 1 4,
  // 2 5 8 11, 6 9 7 10), then only those three dwords are transposed: one byte shuffle
  // per pick and no ors.
  template <int C>
    requires(C == 3)
  [[gnu::always_inline]] static void load_quads(const std::uint8_t* src, const std::int32_t* at, I* picks) {
    const I order = _mm256_setr_epi8(0, 3, 1, 4, 2, 5, 8, 11, 6, 9, 7, 10, -1, -1, -1, -1,
                                     0, 3, 1, 4, 2, 5, 8, 11, 6, 9, 7, 10, -1, -1, -1, -1);
    I r[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[k]));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at[k + 4]));
      r[k] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), order);
    }
    const I t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const I t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const I a = _mm256_unpacklo_epi64(t0, t2);  // 0 3 1 4
    const I b = _mm256_unpackhi_epi64(t0, t2);  // 2 5 8 11
    const I c = _mm256_unpacklo_epi64(t1, t3);  // 6 9 7 10
    const I first = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,
                                     0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    const I second = _mm256_setr_epi8(2, -1, 3, -1, 6, -1, 7, -1, 10, -1, 11, -1, 14, -1, 15, -1,
                                      2, -1, 3, -1, 6, -1, 7, -1, 10, -1, 11, -1, 14, -1, 15, -1);
    picks[0] = _mm256_shuffle_epi8(a, first);
    picks[1] = _mm256_shuffle_epi8(a, second);
    picks[2] = _mm256_shuffle_epi8(b, first);
    picks[3] = _mm256_shuffle_epi8(c, first);
    picks[4] = _mm256_shuffle_epi8(c, second);
    picks[5] = _mm256_shuffle_epi8(b, second);
  }
  // A byte shuffle of each part the two bytes come from.
  template <int A, int B> static I pick16(const I* parts) {
    const auto table = [](int part, int want_a, int want_b) {
      const auto from = [&](int want, int k) -> char {
        return static_cast<char>(want / 4 == part ? 4 * k + want % 4 : -128);
      };
      return _mm256_setr_epi8(
          from(want_a, 0), -128, from(want_b, 0), -128, from(want_a, 1), -128, from(want_b, 1), -128,
          from(want_a, 2), -128, from(want_b, 2), -128, from(want_a, 3), -128, from(want_b, 3), -128,
          from(want_a, 0), -128, from(want_b, 0), -128, from(want_a, 1), -128, from(want_b, 1), -128,
          from(want_a, 2), -128, from(want_b, 2), -128, from(want_a, 3), -128, from(want_b, 3), -128);
    };
    const I a = _mm256_shuffle_epi8(parts[A / 4], table(A / 4, A, B));
    if constexpr (A / 4 == B / 4) return a;
    else return _mm256_or_si256(a, _mm256_shuffle_epi8(parts[B / 4], table(B / 4, A, B)));
  }
  static I madd(I a, I b) { return _mm256_madd_epi16(a, b); }
  static I blend16(I a, I b) { return _mm256_blend_epi16(a, b, 0xAA); }
  // Saturated to 16 bits, then to bytes (each half: r0-3 g0-3 b0-3 b0-3), each half's
  // four pixels gathered into its first 12 bytes, the halves joined: 16 bytes and 8.
  template <bool Reversed>
  static void store_planes3(std::uint8_t* to, I r, I g, I b) {
    const I bytes = _mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, b));
    const I order = Reversed ? _mm256_setr_epi8(3, 7, 11, 2, 6, 10, 1, 5, 9, 0, 4, 8, -1, -1, -1, -1,
                                                3, 7, 11, 2, 6, 10, 1, 5, 9, 0, 4, 8, -1, -1, -1, -1)
                             : _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                                0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
    const I packed = _mm256_shuffle_epi8(bytes, order);
    const I joined = _mm256_permutevar8x32_epi32(
        packed, Reversed ? _mm256_setr_epi32(4, 5, 6, 0, 1, 2, 3, 3) : _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(joined));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(joined, 1));
  }
  // Each half's four low-3-byte groups packed to its first 12 bytes, the halves joined,
  // then 16 bytes and 8: exactly 24 bytes written.
  static void store3(std::uint8_t* to, I v) {
    const I packed = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const I joined = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(joined));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(joined, 1));
  }
};

}  // namespace

void remap_job_avx2(const RemapJob& job, const RemapWalk& walk) {
  remap_job_with<Avx2>(job, walk);
}

}  // namespace quindra

#endif

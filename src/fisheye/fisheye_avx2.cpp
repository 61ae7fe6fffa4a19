// The remap kernel on AVX2, eight pixels a step, chosen at run time on CPUs that have it.
// This file alone is compiled with -mavx2 (no FMA: every multiply and add is rounded on
// its own, as in the reference). The gather is the kernel's scalar one: vpgatherdd
// measured slower here than eight scalar loads.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_AVX2

#include <immintrin.h>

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
  static void store(std::int32_t* p, I v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static void fstore(float* p, F v) { _mm256_store_ps(p, v); }
  static I load(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static I fless(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
  template <int K> static I shl(I v) { return _mm256_slli_epi32(v, K); }
  template <int K> static I shr(I v) { return _mm256_srli_epi32(v, K); }
  template <int K> static I sra(I v) { return _mm256_srai_epi32(v, K); }
  static int mask(I v) { return _mm256_movemask_ps(_mm256_castsi256_ps(v)); }
};

}  // namespace

void remap_job_avx2(const RemapJob& job, const RemapWalk& walk) {
  remap_job_with<Avx2>(job, walk);
}

}  // namespace quindra

#endif

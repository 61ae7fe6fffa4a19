// The remap kernel on WebAssembly SIMD (128-bit), four pixels a step. A module holding
// these instructions does not validate on an engine without SIMD, so this file is built
// only into the SIMD module; the loader picks the plain module elsewhere. No gather: the
// kernel's scalar one.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_WASM_SIMD

#include <wasm_simd128.h>

#include <limits>

#include "fisheye/remap_kernel.hpp"

namespace quindra {
namespace {

struct WasmSimd {
  static constexpr int N = 4;
  using F = v128_t;
  using I = v128_t;

  static F fsplat(float v) { return wasm_f32x4_splat(v); }
  static I isplat(std::int32_t v) { return wasm_i32x4_splat(v); }
  static I iota() { return wasm_i32x4_make(0, 1, 2, 3); }
  static F fadd(F a, F b) { return wasm_f32x4_add(a, b); }
  static F fsub(F a, F b) { return wasm_f32x4_sub(a, b); }
  static F fmul(F a, F b) { return wasm_f32x4_mul(a, b); }
  static F fsqrt(F a) { return wasm_f32x4_sqrt(a); }
  static I iadd(I a, I b) { return wasm_i32x4_add(a, b); }
  static I isub(I a, I b) { return wasm_i32x4_sub(a, b); }
  static I imul(I a, I b) { return wasm_i32x4_mul(a, b); }
  static F to_float(I a) { return wasm_f32x4_convert_i32x4(a); }
  // Saturates: out of range gives INT32_MIN or INT32_MAX, both rejected by within()
  // (max is at most INT32_MAX - 1). A NaN would saturate to 0, a valid column: it is
  // given INT32_MIN instead.
  static I to_int(F a) {
    return wasm_v128_bitselect(wasm_i32x4_trunc_sat_f32x4(a),
                               wasm_i32x4_splat(std::numeric_limits<std::int32_t>::min()),
                               wasm_f32x4_eq(a, a));
  }
  static I within(I v, I max) { return wasm_u32x4_le(v, max); }
  static I greater(I a, I b) { return wasm_i32x4_gt(a, b); }
  static I band(I a, I b) { return wasm_v128_and(a, b); }
  static I select(I m, I yes, I no) { return wasm_v128_bitselect(yes, no, m); }
  static I reverse(I v) { return wasm_i32x4_shuffle(v, v, 3, 2, 1, 0); }
  static void store(std::int32_t* p, I v) { wasm_v128_store(p, v); }
  static void fstore(float* p, F v) { wasm_v128_store(p, v); }
  static I load(const std::int32_t* p) { return wasm_v128_load(p); }
  static I fless(F a, F b) { return wasm_f32x4_lt(a, b); }
  template <int K> static I shl(I v) { return wasm_i32x4_shl(v, K); }
  template <int K> static I shr(I v) { return wasm_u32x4_shr(v, K); }
  template <int K> static I sra(I v) { return wasm_i32x4_shr(v, K); }
  static int mask(I v) { return static_cast<int>(wasm_i32x4_bitmask(v)); }
  // The pixels' loads transposed: parts[k] lane i is bytes 4k to 4k + 3 of pixel i.
  template <int K>
  [[gnu::always_inline]] static void load_bytes(const std::uint8_t* src, const std::int32_t* at, I* parts) {
    if constexpr (K == 2) {
      const v128_t x = wasm_v128_load64_lane(src + at[1], wasm_v128_load64_zero(src + at[0]), 1);
      const v128_t y = wasm_v128_load64_lane(src + at[3], wasm_v128_load64_zero(src + at[2]), 1);
      parts[0] = wasm_i32x4_shuffle(x, y, 0, 2, 4, 6);
      parts[1] = wasm_i32x4_shuffle(x, y, 1, 3, 5, 7);
    } else {
      static_assert(K == 4);
      v128_t r[4];
      for (int k = 0; k < 4; ++k) r[k] = wasm_v128_load(src + at[k]);
      const v128_t t0 = wasm_i32x4_shuffle(r[0], r[1], 0, 4, 1, 5);
      const v128_t t1 = wasm_i32x4_shuffle(r[0], r[1], 2, 6, 3, 7);
      const v128_t t2 = wasm_i32x4_shuffle(r[2], r[3], 0, 4, 1, 5);
      const v128_t t3 = wasm_i32x4_shuffle(r[2], r[3], 2, 6, 3, 7);
      parts[0] = wasm_i64x2_shuffle(t0, t2, 0, 2);
      parts[1] = wasm_i64x2_shuffle(t0, t2, 1, 3);
      parts[2] = wasm_i64x2_shuffle(t1, t3, 0, 2);
      parts[3] = wasm_i64x2_shuffle(t1, t3, 1, 3);
    }
  }
  // The shuffle's indices must be constants and cannot ask for zero: the odd bytes take
  // any byte and are masked off.
  template <int A, int B> static I pick16(const I* parts) {
    constexpr int a = A % 4;
    constexpr int b = (A / 4 == B / 4 ? 0 : 16) + B % 4;
    const v128_t v = wasm_i8x16_shuffle(parts[A / 4], parts[B / 4], a, a, b, b, a + 4, a + 4, b + 4, b + 4,
                                        a + 8, a + 8, b + 8, b + 8, a + 12, a + 12, b + 12, b + 12);
    return wasm_v128_and(v, wasm_i32x4_splat(0x00FF00FF));
  }
  static I madd(I a, I b) { return wasm_i32x4_dot_i16x8(a, b); }
};

}  // namespace

void remap_job_wasm_simd(const RemapJob& job, const RemapWalk& walk) {
  remap_job_with<WasmSimd>(job, walk);
}

}  // namespace quindra

#endif

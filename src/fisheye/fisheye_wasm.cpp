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
};

}  // namespace

void remap_job_wasm_simd(const RemapJob& job, const RemapWalk& walk) {
  remap_job_with<WasmSimd>(job, walk);
}

}  // namespace quindra

#endif

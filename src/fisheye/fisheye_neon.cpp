// The remap kernel on AArch64 NEON (always present there), four pixels a step. Separate
// multiply and add intrinsics, built with -ffp-contract=off, so nothing is fused.
#include "fisheye/fisheye_variants.hpp"

#if QUINDRA_HAVE_NEON

#include <arm_neon.h>

#include "fisheye/remap_kernel.hpp"

namespace quindra {
namespace {

struct Neon {
  static constexpr int N = 4;
  using F = float32x4_t;
  using I = int32x4_t;

  static F fsplat(float v) { return vdupq_n_f32(v); }
  static I isplat(std::int32_t v) { return vdupq_n_s32(v); }
  static I iota() {
    static const std::int32_t kLanes[4] = {0, 1, 2, 3};
    return vld1q_s32(kLanes);
  }
  static F fadd(F a, F b) { return vaddq_f32(a, b); }
  static F fsub(F a, F b) { return vsubq_f32(a, b); }
  static F fmul(F a, F b) { return vmulq_f32(a, b); }
  static F fsqrt(F a) { return vsqrtq_f32(a); }
  static I iadd(I a, I b) { return vaddq_s32(a, b); }
  static I isub(I a, I b) { return vsubq_s32(a, b); }
  static I imul(I a, I b) { return vmulq_s32(a, b); }
  static F to_float(I a) { return vcvtq_f32_s32(a); }
  // Out of int32 range saturates to INT32_MIN or INT32_MAX; within() rejects both, as
  // width and height are at most INT32_MAX. A NaN would give 0: it is made INT32_MIN.
  static I to_int(F a) {
    // Only a NaN differs from itself, so the comparison picks out exactly those lanes.
    return vbslq_s32(vceqq_f32(a, a), vcvtq_s32_f32(a), vdupq_n_s32(INT32_MIN));
  }
  static I within(I v, I max) {
    // The bound is inclusive, so a caller passes the last valid index. Compared unsigned, -1
    // becomes 4294967295 and fails along with values that are too large.
    return vreinterpretq_s32_u32(vcleq_u32(vreinterpretq_u32_s32(v), vreinterpretq_u32_s32(max)));
  }
  static I greater(I a, I b) { return vreinterpretq_s32_u32(vcgtq_s32(a, b)); }
  static I band(I a, I b) { return vandq_s32(a, b); }
  // Selects bit by bit, so a lane of m that is neither all ones nor all zeros would mix the two
  // inputs.
  static I select(I m, I yes, I no) { return vbslq_s32(vreinterpretq_u32_s32(m), yes, no); }
  static I reverse(I v) {
    const int32x4_t pairs = vrev64q_s32(v);  // 1 0 3 2
    return vextq_s32(pairs, pairs, 2);       // 3 2 1 0
  }
  static void store(std::int32_t* p, I v) { vst1q_s32(p, v); }
  static void fstore(float* p, F v) { vst1q_f32(p, v); }
  static I load(const std::int32_t* p) { return vld1q_s32(p); }
  static I fless(F a, F b) { return vreinterpretq_s32_u32(vcltq_f32(a, b)); }
  template <int K> static I shl(I v) { return vshlq_n_s32(v, K); }
  template <int K> static I shr(I v) {
    // Goes through unsigned lanes to shift in zeros, where sra repeats the sign: -8 shifted by 1
    // gives 2147483644 here and -4 there.
    return vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(v), K));
  }
  template <int K> static I sra(I v) { return vshrq_n_s32(v, K); }
  static int mask(I v) {
    static const std::uint32_t kBits[4] = {1, 2, 4, 8};
    // Each lane keeps one bit of its own, so the sum acts as an or: lanes 0 and 2 set give 1 + 4 =
    // 5. The lanes must be full masks, as the bit tested is not the sign bit.
    return static_cast<int>(vaddvq_u32(vandq_u32(vreinterpretq_u32_s32(v), vld1q_u32(kBits))));
  }
  // The pixels' loads transposed: parts[k] lane i is bytes 4k to 4k + 3 of pixel i.
  template <int K>
  [[gnu::always_inline]] static void load_bytes(const std::uint8_t* src, const std::int32_t* at, I* parts) {
    if constexpr (K == 2) {
      // Reads 8 bytes at each offset, or 16 in the other branch, however few the pixel uses, so
      // that many must be readable there. x holds both words of pixel 0, then of pixel 1; the even
      // words form parts[0] and the odd ones parts[1].
      const uint32x4_t x = vreinterpretq_u32_u8(vcombine_u8(vld1_u8(src + at[0]), vld1_u8(src + at[1])));
      const uint32x4_t y = vreinterpretq_u32_u8(vcombine_u8(vld1_u8(src + at[2]), vld1_u8(src + at[3])));
      parts[0] = vreinterpretq_s32_u32(vuzp1q_u32(x, y));
      parts[1] = vreinterpretq_s32_u32(vuzp2q_u32(x, y));
    } else {
      static_assert(K == 4);
      uint32x4_t r[4];
      for (int k = 0; k < 4; ++k) r[k] = vreinterpretq_u32_u8(vld1q_u8(src + at[k]));
      // First step of a 4 x 4 transpose: t0 holds word 0 of pixels 0 and 1, then their word 1, and
      // t2 the same for pixels 2 and 3. Joining their low halves gives word 0 of all four.
      const uint64x2_t t0 = vreinterpretq_u64_u32(vzip1q_u32(r[0], r[1]));
      const uint64x2_t t1 = vreinterpretq_u64_u32(vzip2q_u32(r[0], r[1]));
      const uint64x2_t t2 = vreinterpretq_u64_u32(vzip1q_u32(r[2], r[3]));
      const uint64x2_t t3 = vreinterpretq_u64_u32(vzip2q_u32(r[2], r[3]));
      parts[0] = vreinterpretq_s32_u64(vzip1q_u64(t0, t2));
      parts[1] = vreinterpretq_s32_u64(vzip2q_u64(t0, t2));
      parts[2] = vreinterpretq_s32_u64(vzip1q_u64(t1, t3));
      parts[3] = vreinterpretq_s32_u64(vzip2q_u64(t1, t3));
    }
  }
  // One table look-up over the one or two parts the bytes come from; index 255 gives 0.
  template <int A, int B> static I pick16(const I* parts) {
    // The look-up numbers the second register's bytes from 16; when both bytes share a part, the
    // first register serves for both.
    constexpr int kSecond = A / 4 == B / 4 ? 0 : 16;
    constexpr auto from = [](int want, int k, int second) {
      return static_cast<std::uint8_t>(second + 4 * k + want % 4);
    };
    // Each lane gets byte A in its low 16 bits and byte B in its high 16, both zero-extended. For
    // A = 2 and B = 5, lane 0 uses indices 2, 255, 17, 255 and lane 1 uses 6, 255, 21, 255.
    static const std::uint8_t kTable[16] = {
        from(A, 0, 0), 255, from(B, 0, kSecond), 255, from(A, 1, 0), 255, from(B, 1, kSecond), 255,
        from(A, 2, 0), 255, from(B, 2, kSecond), 255, from(A, 3, 0), 255, from(B, 3, kSecond), 255};
    const uint8x16x2_t both = {{vreinterpretq_u8_s32(parts[A / 4]), vreinterpretq_u8_s32(parts[B / 4])}};
    return vreinterpretq_s32_u8(vqtbl2q_u8(both, vld1q_u8(kTable)));
  }
  static I madd(I a, I b) {
    const int16x8_t x = vreinterpretq_s16_s32(a);
    const int16x8_t y = vreinterpretq_s16_s32(b);
    // Multiplies signed 16-bit halves into 32-bit products, then adds neighbours, so each lane is
    // low * low + high * high: halves (10, 20) with weights (3, 1) give 50. This fits the layout
    // pick16 produces.
    return vpaddq_s32(vmull_s16(vget_low_s16(x), vget_low_s16(y)), vmull_high_s16(x, y));
  }
};

}  // namespace

void remap_job_neon(const RemapJob& job, const RemapWalk& walk) {
  remap_job_with<Neon>(job, walk);
}

}  // namespace quindra

#endif

// The vector remap, written once over a small set of operations that each instruction set
// supplies. A variant's file defines its operations and includes this header, then
// instantiates remap_job_with<Ops>. Everything here has internal linkage: each file is
// compiled for its own instruction set, and its copies must not be shared with another.
//
// What Ops provides (N lanes; F holds floats, I holds 32-bit integers or lane masks):
//   load/constants: fsplat(float), isplat(int32), iota() = {0, 1, ..., N-1}
//   arithmetic:     fadd, fsub, fmul, fsqrt (each one IEEE single rounding), iadd, isub,
//                   imul (low 32 bits)
//   convert:        to_float(I), to_int(F) truncating, where a value outside int32, and
//                   a NaN, gives one that within() rejects (INT32_MIN does)
//   compare:        within(v, max) = unsigned v <= max, greater(a, b) signed
//   select:         band(a, b), select(mask, yes, no), reverse(v) (lanes in reverse order)
//   store:          store(int32_t*, I) and fstore(float*, F) to arrays aligned for them,
//                   mask(I) (bit i = lane i)
//   gather:         optionally gather<Bpp>(src, offsets vector, to): N pixels of Bpp bytes
//                   to `to`; without it, the scalar loads below.
//   blending:       load(int32_t*) from an aligned array, fless(a, b) float a < b,
//                   shl/shr/sra<K> (logical left and right, arithmetic right),
//                   load_bytes<K>(src, offsets array, parts): the 4K bytes (K = 2 or 4;
//                   1 too where store3 is given)
//                   at src + offsets[i] to lane i of the K vectors parts, bytes 0-3 in
//                   parts[0], 4-7 in parts[1] and so on;
//                   pick16<A, B>(parts): each lane's bytes A and B of those (0 to 4K - 1),
//                   zero-extended to its low and high 16 bits;
//                   madd(a, b): each lane's signed 16-bit halves multiplied pairwise and
//                   the two products added, in 32 bits.
//   optionally store3(to, v): each lane's low 3 bytes to to + 3i, exactly 3N bytes;
//                   without it, scalar writes.
//   optionally, for the blends (each described where BlendOut tests for it):
//                   load_pairs<C>, load_quads<C>, store_planes3<Reversed> and blend16.
// Added with the remap's options: fstore, and to_int's rule for NaN (a lens polynomial
// or a far centre can make f infinite, and inf * 0 is NaN).
//
// The arithmetic is the reference's, operation for operation. Two facts make it shorter:
// - The vector square root of a float is correctly rounded, and so is the double root
//   rounded to float that the reference takes (double has more than twice the bits).
// - Pixels mirrored about the centre column, x and 2 * cx - x, have dx values that are
//   exact negatives when 2 * cx is a whole number and both columns convert to float
//   exactly (width <= 2^24): rounding is symmetric. They share dx * dx, the root, f and
//   the source row; each still computes its own source column.
//
// Nearest sampling copies the bytes of the pixel a point truncates to. Bilinear and
// bicubic sampling of grey and RGB bytes blend in the lanes (BlendOut) with the integers
// of the scalar sampler in remap_sample.hpp; other layouts, and the vectors BlendOut
// cannot take, hand each lane's point to that sampler.
//
// Locality: a row's sources lie along a curve through many source rows, and the next row's
// along a curve beside it. Output is made in strips of columns, each strip down a band of
// rows, so that the source lines one strip needs are still in cache for its next row
// however wide the image is.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fisheye/fisheye_variants.hpp"
#include "fisheye/remap_sample.hpp"

namespace quindra {
namespace {

template <int Bpp>
inline void copy_pixel_bytes(std::uint8_t* to, const std::uint8_t* from) {
  std::memcpy(to, from, Bpp);
}

// The scalar gather: N pixels from src + lanes[i] to `to`, in memory order (lanes taken
// last first when Reversed). For 3-byte
// pixels each 4-byte write spills a byte into the next pixel, which the next write then
// replaces; the last write is 3 bytes, so nothing past the last pixel is touched. The
// caller makes sure no 4-byte read passes the image's last byte.
template <int N, int Bpp, bool Reversed = false>
inline void gather_scalar(const std::uint8_t* src, const std::int32_t* lanes, std::uint8_t* to) {
  std::int32_t at[static_cast<std::size_t>(N)];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) at[i] = lanes[Reversed ? N - 1 - i : i];
  if constexpr (Bpp == 3) {
    std::uint32_t v[static_cast<std::size_t>(N)];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) std::memcpy(&v[i], src + at[i], 4);
#pragma GCC unroll 8
    for (int i = 0; i < N - 1; ++i) std::memcpy(to + 3 * i, &v[i], 4);
    std::memcpy(to + 3 * (N - 1), &v[N - 1], 3);
  } else if constexpr (Bpp == 4) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) std::memcpy(to + 4 * i, src + at[i], 4);
  } else if constexpr (Bpp == 1) {
    std::uint8_t v[static_cast<std::size_t>(N)];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) v[i] = src[at[i]];
    std::memcpy(to, v, N);
  } else {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) std::memcpy(to + Bpp * i, src + at[i], Bpp);
  }
}

// One vector of pixels' sample points: the floats, their truncations, and which lanes
// lie inside the image.
template <class Ops>
struct Points {
  typename Ops::F fx, fy;
  typename Ops::I ix, iy, in;
};

// Nearest: each pixel takes the Bpp bytes of the pixel its point truncates to. Wide:
// 64-bit addresses per pixel (for images whose offsets do not all fit 32 bits), else
// 32-bit offset lanes. Inside: for jobs whose every point is known to lie inside the
// image, away from the image's highest row (so no 4-byte read there can pass its end):
// no lane needs its own bytes, a fill, or a check.
template <class Ops, int Bpp, bool Wide, bool Inside = false>
class NearestOut {
  using F = typename Ops::F;
  using I = typename Ops::I;
  static constexpr int N = Ops::N;
  static_assert(!(Wide && Inside));

 public:
  // Whether the walk works out a vector's points ahead of the one before's output.
  static constexpr bool kAhead = false;
  // Whether every point lies inside the image (the walk then works out no lane masks).
  static constexpr bool kAllInside = Inside;

  NearestOut(const RemapJob& job, const RemapSetup& s)
      : src_(job.src.first), stride_(job.src.stride), fill_(s.fill), fill_bytes_(s.fill_bytes) {
    if constexpr (!Wide) {
      v_stride_ = Ops::isplat(static_cast<std::int32_t>(job.src.stride));
      // The highest pixel offset; a 4-byte read there would pass the image's last byte.
      const std::int64_t top_row =
          job.src.stride > 0 ? std::int64_t{job.height - 1} * job.src.stride : 0;
      v_last4_ = Ops::isplat(static_cast<std::int32_t>(top_row + std::int64_t{Bpp} * job.width - 4));
    }
  }

  // Whether 32-bit offsets from row 0 reach every pixel of the job's image.
  static bool fits_narrow(const RemapJob& job) {
    const std::int64_t s = job.src.stride < 0 ? -std::int64_t{job.src.stride} : job.src.stride;
    if (s > std::numeric_limits<std::int32_t>::max()) return false;
    return s * (job.height - 1) + std::int64_t{Bpp} * job.width + 4 <=
           std::numeric_limits<std::int32_t>::max();
  }

  void begin_row(std::int32_t y, std::uint8_t* out) {
    out_ = out;
    own_row_ = src_ + static_cast<std::ptrdiff_t>(y) * stride_;
    if constexpr (!Wide) v_own_base_ = Ops::isplat(static_cast<std::int32_t>(y * stride_));
  }

  // Where each lane's source row starts, from row 0 (unused with 64-bit addresses).
  I row_offsets(I iy) const {
    if constexpr (Wide) return iy;
    else return Ops::imul(iy, v_stride_);
  }

  // N pixels from x on: each its sample where that lies inside the image, else its own
  // bytes or the fill. Lane i is pixel x + i, or with Reversed pixel x + N - 1 - i (the
  // lanes are taken one by one anyway, so reading them backwards costs nothing).
  template <bool Reversed>
  void run(std::int32_t x, I xs, const Points<Ops>& p, I row_off) {
    std::uint8_t* to = out_ + static_cast<std::ptrdiff_t>(Bpp) * x;
    if constexpr (Wide) {
      (void)xs;
      (void)row_off;
      alignas(64) std::int32_t sx[static_cast<std::size_t>(N)];
      alignas(64) std::int32_t sy[static_cast<std::size_t>(N)];
      Ops::store(sx, p.ix);
      Ops::store(sy, p.iy);
      const int inside = Ops::mask(p.in);
      for (int q = 0; q < N; ++q) {
        const int i = Reversed ? N - 1 - q : q;
        copy_pixel_bytes<Bpp>(to + Bpp * q, sample_wide(x + q, sx[i], sy[i], (inside >> i) & 1));
      }
    } else {
      const I off = Ops::iadd(row_off, times_bpp(p.ix));
      I at = off;
      if constexpr (!Inside) at = Ops::select(p.in, off, Ops::iadd(v_own_base_, times_bpp(xs)));
      else (void)xs;
      alignas(64) std::int32_t lanes[static_cast<std::size_t>(N)];
      bool gathered = false;
      if constexpr (Bpp == 3 && !Inside) {
        // Only the image's highest pixel can be too near its end for a 4-byte read.
        if (Ops::mask(Ops::greater(at, v_last4_)) != 0) {
          Ops::store(lanes, at);
          for (int q = 0; q < N; ++q)
            copy_pixel_bytes<Bpp>(to + Bpp * q, src_ + lanes[Reversed ? N - 1 - q : q]);
          gathered = true;
        }
      }
      if (!gathered) {
        Ops::store(lanes, at);
        if constexpr (Bpp == 3 && requires(std::uint8_t* dst, I v3) { Ops::store3(dst, v3); }) {
          // Four bytes a lane into one vector, then eight pixels in two stores.
          I pixels;
          Ops::template load_bytes<1>(src_, lanes, &pixels);
          Ops::store3(to, Reversed ? Ops::reverse(pixels) : pixels);
        } else {
          gather_scalar<N, Bpp, Reversed>(src_, lanes, to);
        }
      }
      if (!Inside && fill_) {
        const int inside = Ops::mask(p.in);
        if (inside != (1 << N) - 1) {
          for (int q = 0; q < N; ++q) {
            if (((inside >> (Reversed ? N - 1 - q : q)) & 1) == 0)
              copy_pixel_bytes<Bpp>(to + Bpp * q, fill_bytes_.data());
          }
        }
      }
    }
  }

  // The first `count` lanes, lane i at pixel x + step * i.
  void lanes(std::int32_t x, int step, int count, const Points<Ops>& p) {
    alignas(64) std::int32_t sx[static_cast<std::size_t>(N)];
    alignas(64) std::int32_t sy[static_cast<std::size_t>(N)];
    Ops::store(sx, p.ix);
    Ops::store(sy, p.iy);
    const int inside = Ops::mask(p.in);
    for (int i = 0; i < count; ++i) {
      const std::int32_t at_x = x + step * i;
      copy_pixel_bytes<Bpp>(out_ + static_cast<std::ptrdiff_t>(Bpp) * at_x,
                            sample_wide(at_x, sx[i], sy[i], (inside >> i) & 1));
    }
  }

 private:
  static I times_bpp(I v) {
    if constexpr (Bpp == 1) {
      return v;
    } else if constexpr (Bpp == 2) {
      return Ops::iadd(v, v);
    } else if constexpr (Bpp == 3) {
      return Ops::iadd(Ops::iadd(v, v), v);
    } else if constexpr (Bpp == 4) {
      const I two = Ops::iadd(v, v);
      return Ops::iadd(two, two);
    } else {
      return Ops::imul(v, Ops::isplat(Bpp));
    }
  }

  const std::uint8_t* sample_wide(std::int32_t x, std::int32_t sx, std::int32_t sy,
                                  bool inside) const {
    if (!inside) return fill_ ? fill_bytes_.data() : own_row_ + static_cast<std::ptrdiff_t>(Bpp) * x;
    return src_ + static_cast<std::ptrdiff_t>(sy) * stride_ + static_cast<std::ptrdiff_t>(Bpp) * sx;
  }

  const std::uint8_t* src_;
  std::ptrdiff_t stride_;
  bool fill_;
  std::array<std::uint8_t, 8> fill_bytes_;
  I v_stride_{}, v_last4_{}, v_own_base_{};
  std::uint8_t* out_ = nullptr;
  const std::uint8_t* own_row_ = nullptr;
};

// Bilinear or bicubic: the lanes' points go to the shared scalar sampler, whose integer
// arithmetic is the reference's.
template <class Ops, typename S, int C, RemapFilter Filter>
class InterpolatedOut {
  using F = typename Ops::F;
  using I = typename Ops::I;
  static constexpr int N = Ops::N;
  static constexpr std::ptrdiff_t kBpp = static_cast<std::ptrdiff_t>(sizeof(S)) * C;

 public:
  static constexpr bool kAhead = false;
  static constexpr bool kAllInside = false;

  InterpolatedOut(const RemapJob& job, const RemapSetup& s)
      : im_{job.src.first, job.src.stride, job.width, job.height},
        fill_(s.fill),
        fill_bytes_(s.fill_bytes) {}

  void begin_row(std::int32_t y, std::uint8_t* out) {
    out_ = out;
    own_row_ = im_.first + static_cast<std::ptrdiff_t>(y) * im_.stride;
  }

  I row_offsets(I iy) const { return iy; }

  template <bool Reversed>
  void run(std::int32_t x, I, const Points<Ops>& p, I) {
    alignas(64) float fx[static_cast<std::size_t>(N)];
    alignas(64) float fy[static_cast<std::size_t>(N)];
    Ops::fstore(fx, p.fx);
    Ops::fstore(fy, p.fy);
    const int inside = Ops::mask(p.in);
    for (int q = 0; q < N; ++q) {
      const int i = Reversed ? N - 1 - q : q;
      put(x + q, fx[i], fy[i], (inside >> i) & 1);
    }
  }

  void lanes(std::int32_t x, int step, int count, const Points<Ops>& p) {
    alignas(64) float fx[static_cast<std::size_t>(N)];
    alignas(64) float fy[static_cast<std::size_t>(N)];
    Ops::fstore(fx, p.fx);
    Ops::fstore(fy, p.fy);
    const int inside = Ops::mask(p.in);
    for (int i = 0; i < count; ++i) put(x + step * i, fx[i], fy[i], (inside >> i) & 1);
  }

 private:
  void put(std::int32_t x, float fx, float fy, bool inside) {
    std::uint8_t* to = out_ + kBpp * x;
    if (inside) {
      interpolate<S, C, Filter>(im_, fx, fy, to);
    } else {
      std::memcpy(to, fill_ ? fill_bytes_.data() : own_row_ + kBpp * x, static_cast<std::size_t>(kBpp));
    }
  }

  SampleSource im_;
  bool fill_;
  std::array<std::uint8_t, 8> fill_bytes_;
  std::uint8_t* out_ = nullptr;
  const std::uint8_t* own_row_ = nullptr;
};

// The cubic table's rows packed for madd, as bytes for load_bytes.
struct CubicPairs {
  alignas(64) std::uint8_t bytes[kSub * 8];
};

constexpr CubicPairs make_cubic_pairs() {
  CubicPairs t{};
  for (int i = 0; i < kSub; ++i) {
    for (int k = 0; k < 4; ++k) {
      const auto w = static_cast<std::uint16_t>(kCubic.w[i][k]);  // two's complement
      t.bytes[8 * i + 2 * k] = static_cast<std::uint8_t>(w & 0xFF);
      t.bytes[8 * i + 2 * k + 1] = static_cast<std::uint8_t>(w >> 8);
    }
  }
  return t;
}

constexpr CubicPairs kCubicPairs = make_cubic_pairs();

// Bilinear or bicubic on 8-bit pixels without alpha (grey or RGB), all in the lanes, with
// integers that are exactly the scalar sampler's (its separable order: rows first, then
// the column of row sums). Each row's taps are one load per pixel, 8 bytes for bilinear's
// two columns and 16 for bicubic's four; pick16 sets each colour's samples of a column
// pair side by side in 16-bit halves, and one madd weighs the pair.
//
// Bilinear taps clamped at the edges are the same pixel twice: a point in the half pixel
// beyond the first column or row weighs its two columns as 1 and 0, and one beyond the
// last as 0 and 1 of the pair ending there, the same sums. Bicubic vectors with a point
// whose taps would be clamped go to the scalar sampler, as do vectors whose loads would
// pass the image's last byte, and images whose offsets do not fit 32 bits.
template <class Ops, int C, RemapFilter Filter>
class BlendOut {
  using F = typename Ops::F;
  using I = typename Ops::I;
  static constexpr int N = Ops::N;
  static constexpr bool kCubic = Filter == RemapFilter::bicubic;
  static constexpr int kTaps1D = kCubic ? 4 : 2;
  static constexpr int kPairs = kTaps1D / 2;
  // Each row's load per pixel, in 32-bit parts: 8 bytes for a pair, 16 for two.
  static constexpr int kParts = 2 * kPairs;
  static constexpr std::size_t kT = kTaps1D;
  // The first tap's place from the pixel at or below the point.
  static constexpr int kFirst = kCubic ? -1 : 0;
  static_assert(C == 1 || C == 3);
  static constexpr int kAll = (1 << N) - 1;
  // Beyond this a point times 256 may pass int32.
  static constexpr std::int32_t kMaxSide = 1 << 23;
  // Optionally load_pairs<C>(src, offsets array, picks): for bilinear, picks[c] lane i is
  // pick16<c, c + C> of the 8 bytes at src + offsets[i], without load_bytes' parts.
  static constexpr bool kLoadPairs =
      !kCubic && requires(const std::uint8_t* from, const std::int32_t* at, I* v) {
        Ops::template load_pairs<C>(from, at, v);
      };
  // Optionally load_quads<C>(src, offsets array, picks): for bicubic, picks[C * Q + c]
  // lane i is pick16<2CQ + c, 2CQ + c + C> of the 16 bytes at src + offsets[i].
  static constexpr bool kLoadQuads =
      kCubic && requires(const std::uint8_t* from, const std::int32_t* at, I* v) {
        Ops::template load_quads<C>(from, at, v);
      };
  // Optionally store_planes3<Reversed>(to, r, g, b): each lane's three values, saturated
  // to bytes, at to + 3i (lanes in reverse order when Reversed), exactly 3N bytes.
  static constexpr bool kPlanes3 =
      C == 3 && requires(std::uint8_t* to, I v) { Ops::template store_planes3<false>(to, v, v, v); };

 public:
  // The blend is long enough to hide the next vector's points.
  static constexpr bool kAhead = true;
  static constexpr bool kAllInside = false;

  BlendOut(const RemapJob& job, const RemapSetup& s) : scalar_(job, s), fill_(s.fill), fill_bytes_(s.fill_bytes) {
    src_ = job.src.first;
    stride_ = job.src.stride;
    v_stride_ = Ops::isplat(static_cast<std::int32_t>(job.src.stride));
    const std::int64_t top_row = job.src.stride > 0 ? std::int64_t{job.height - 1} * job.src.stride : 0;
    // The highest offset of the last pair's load that stays inside the image.
    v_last_ = Ops::isplat(static_cast<std::int32_t>(top_row + std::int64_t{C} * job.width - 4 * kParts));
    // From a lane's first tap to its last row's.
    v_last_rows_ = Ops::isplat(static_cast<std::int32_t>((kTaps1D - 1) * job.src.stride));
    // The whole-pixel range whose taps need no clamping: [-kFirst, top], and its span
    // from the first tap (for columns, fast_span's).
    v_x_top_ = Ops::isplat(job.width - kTaps1D - kFirst);
    v_y_top_ = Ops::isplat(job.height - kTaps1D - kFirst);
    v_y_span_ = Ops::isplat(job.height - kTaps1D);
    v_x_fast_ = Ops::isplat(fast_span(job.width));
    // Constants of the hot path as members: read where used rather than rebuilt in
    // registers the loop has too few of.
    v_sub_ = Ops::isplat(kSub);
    v_sub_mask_ = Ops::isplat(kSub - 1);
    v_half_ = Ops::isplat(kCubic ? 1 << (kCubicBits - 1) : 1 << (2 * kSubBits - 1));
    v_low_ = Ops::isplat(((1 << kCubicBits) - 1) * 0x10001);
    v_scale_ = Ops::fsplat(static_cast<float>(kSub));
  }

  // Images with a tap pair in each direction, whose offsets from row 0 fit 32 bits.
  // Also wide enough that the first pixel's taps load safely (fast_span >= 0), and
  // small enough that a point inside times 256 fits int32 (see split).
  static bool fits(const RemapJob& job) {
    if (job.width < kTaps1D || job.height < kTaps1D || fast_span(job.width) < 0) return false;
    if (job.width > kMaxSide || job.height > kMaxSide) return false;
    const std::int64_t s = job.src.stride < 0 ? -std::int64_t{job.src.stride} : job.src.stride;
    if (s > std::numeric_limits<std::int32_t>::max() / kTaps1D) return false;
    return s * (job.height - 1) + std::int64_t{C} * job.width + 16 <= std::numeric_limits<std::int32_t>::max();
  }

  void begin_row(std::int32_t y, std::uint8_t* out) {
    out_ = out;
    own_row_ = src_ + static_cast<std::ptrdiff_t>(y) * stride_;
    scalar_.begin_row(y, out);
  }

  I row_offsets(I iy) const { return iy; }

  // Inlined into the walk: as a call it spends a stack frame and the points' round trip
  // through memory on every vector. A pair's mirrored vector (Reversed) follows its first
  // one on the same source rows, so it takes the rows worked out for that one.
  template <bool Reversed>
  [[gnu::always_inline]] void run(std::int32_t x, I xs, const Points<Ops>& p, I row_off) {
    const I zero = Ops::isplat(0);
    if constexpr (!Reversed) rows_ = rows_of(p.fy);
    I x0, sx;
    split(p.fx, x0, sx);
    I sy = rows_.sub;
    const int inside = Ops::mask(p.in);
    // Lanes outside the image load from offset 0, which fits() keeps safe; what they
    // compute is replaced below.
    I base = Ops::band(p.in, Ops::iadd(rows_.first_row, times_c(Ops::iadd(x0, Ops::isplat(kFirst)))));
    // Most vectors have every point inside with taps that need no clamping and loads
    // that stay inside the image; the rest take the careful path.
    const int fast = Ops::mask(Ops::band(Ops::within(Ops::iadd(x0, Ops::isplat(kFirst)), v_x_fast_), rows_.fast));
    if (((fast | ~inside) & kAll) != kAll) {
      if constexpr (kCubic) {
        scalar_.template run<Reversed>(x, xs, p, row_off);
        return;
      } else {
        x0 = Ops::select(p.in, x0, zero);
        I y0 = Ops::select(p.in, rows_.whole, zero);
        edges(x0, sx, Ops::greater(zero, x0), Ops::greater(x0, v_x_top_), v_x_top_);
        edges(y0, sy, Ops::greater(zero, y0), Ops::greater(y0, v_y_top_), v_y_top_);
        base = Ops::iadd(Ops::imul(y0, v_stride_), times_c(x0));
        // With a negative stride the first row lies highest.
        const I highest = stride_ > 0 ? Ops::iadd(base, v_last_rows_) : base;
        if (Ops::mask(Ops::greater(highest, v_last_)) != 0) {
          scalar_.template run<Reversed>(x, xs, p, row_off);
          return;
        }
      }
    }
    // Each row's sum per colour: lane = its taps weighed.
    I across[kT][static_cast<std::size_t>(C)];
    I wx[static_cast<std::size_t>(kPairs)];
    if constexpr (kCubic) {
      cubic_pairs(sx, wx);
    } else {
      // (256 - sx) | sx << 16, both halves in range.
      wx[0] = Ops::iadd(Ops::isub(Ops::template shl<16>(sx), sx), v_sub_);
    }
    // The offsets leave the vector once; each row's loads add its stride to the base.
    alignas(64) std::int32_t lanes[static_cast<std::size_t>(N)];
    Ops::store(lanes, base);
    for (int j = 0; j < kTaps1D; ++j) {
      if constexpr (kLoadPairs) {
        I picks[static_cast<std::size_t>(C)];
        Ops::template load_pairs<C>(src_ + j * stride_, lanes, picks);
        for (int c = 0; c < C; ++c) across[j][c] = Ops::madd(picks[c], wx[0]);
      } else if constexpr (kLoadQuads) {
        I picks[static_cast<std::size_t>(2 * C)];
        Ops::template load_quads<C>(src_ + j * stride_, lanes, picks);
        for (int c = 0; c < C; ++c)
          across[j][c] = Ops::iadd(Ops::madd(picks[c], wx[0]), Ops::madd(picks[C + c], wx[1]));
      } else {
        I parts[static_cast<std::size_t>(kParts)];
        Ops::template load_bytes<kParts>(src_ + j * stride_, lanes, parts);
        add_pair<0>(parts, wx[0], across[j]);
        if constexpr (kPairs == 2) add_pair<1>(parts, wx[1], across[j]);
      }
    }
    I px[static_cast<std::size_t>(C)];
    if constexpr (!kCubic) {
      // upper * (256 - sy) + lower * sy, as upper * 256 + (lower - upper) * sy: one
      // multiply, the same integer.
      const I half = v_half_;
      for (int c = 0; c < C; ++c) {
        const I sum = Ops::iadd(Ops::template shl<kSubBits>(across[0][c]),
                                Ops::imul(Ops::isub(across[1][c], across[0][c]), sy));
        px[c] = Ops::template shr<2 * kSubBits>(Ops::iadd(sum, half));
      }
    } else {
      const I low = v_low_;  // two 14-bit low parts at once
      const I max = Ops::isplat(255);
      const I wy01 = rows_.wy01, wy23 = rows_.wy23;
      for (int c = 0; c < C; ++c) {
        // A row sum is below 255 * 1.25 * 2^14 in size; its weighted sum needs 37 bits,
        // so each row sum is split at 2^14 and the parts summed apart: high * 2^14 + low.
        // Both parts fit 16 bits (high is below 2^9 in size), so rows go two at a madd.
        const I* r = across[0] + c;  // row j's sum at r[j * C]
        const I high_sum =
            Ops::iadd(Ops::madd(high_pair(r[0], r[C]), wy01), Ops::madd(high_pair(r[2 * C], r[3 * C]), wy23));
        const I low_sum = Ops::iadd(Ops::madd(Ops::band(pack16(r[0], r[C]), low), wy01),
                                    Ops::madd(Ops::band(pack16(r[2 * C], r[3 * C]), low), wy23));
        // (high * 2^14 + low + 2^27) >> 28 with low = lh * 2^14 + ll, 0 <= ll < 2^14, is
        // (high + lh + 2^13) >> 14.
        const I v = Ops::template sra<kCubicBits>(Ops::iadd(
            Ops::iadd(high_sum, Ops::template sra<kCubicBits>(low_sum)), v_half_));
        px[c] = kPlanes3 ? v : clamp(v, max, zero);  // store_planes3 saturates
      }
    }
    std::uint8_t* to = out_ + static_cast<std::ptrdiff_t>(C) * x;
    I packed = px[0];
    if constexpr (C == 3 && !kPlanes3)
      packed = Ops::iadd(packed, Ops::iadd(Ops::template shl<8>(px[1]), Ops::template shl<16>(px[2])));
    alignas(64) std::int32_t v[static_cast<std::size_t>(N)];
    if constexpr (kPlanes3) {
      Ops::template store_planes3<Reversed>(to, px[0], px[1], px[2]);
    } else if constexpr (C == 3 && requires(std::uint8_t* dst, I v3) { Ops::store3(dst, v3); }) {
      Ops::store3(to, Reversed ? Ops::reverse(packed) : packed);
    } else if constexpr (C == 1) {
      Ops::store(v, packed);
      for (int q = 0; q < N; ++q) to[q] = static_cast<std::uint8_t>(v[Reversed ? N - 1 - q : q]);
    } else {
      Ops::store(v, packed);
      // 4-byte writes, each spilling a byte into the next pixel, which the next write
      // replaces; the last is 3 bytes.
      for (int q = 0; q < N - 1; ++q) std::memcpy(to + C * q, &v[Reversed ? N - 1 - q : q], 4);
      std::memcpy(to + C * (N - 1), &v[Reversed ? 0 : N - 1], C);
    }
    if (inside != (1 << N) - 1) {
      for (int q = 0; q < N; ++q) {
        if (((inside >> (Reversed ? N - 1 - q : q)) & 1) == 0)
          std::memcpy(to + C * q, fill_ ? fill_bytes_.data() : own_row_ + static_cast<std::ptrdiff_t>(C) * (x + q), C);
      }
    }
  }

  void lanes(std::int32_t x, int step, int count, const Points<Ops>& p) { scalar_.lanes(x, step, count, p); }

 private:
  // The pixel at or below the point and the fraction in 1/256, as the scalar split()
  // gives them from 0 up: v * 256 is exact, and its truncation t is whole * 256 + sub.
  // Below 0 (v in (-1, 0)) whole is -1 or 0 here and there, with fractions that may
  // differ; it does not matter: such taps clamp to the first pixel, which bilinear's
  // edges() takes whole whatever the fraction, and bicubic leaves to the scalar sampler.
  // Lanes outside the image get meaningless values.
  [[gnu::always_inline]] void split(F v, I& whole, I& sub) const {
    const I t = Ops::to_int(Ops::fmul(v, v_scale_));
    whole = Ops::template sra<kSubBits>(t);
    sub = Ops::band(t, v_sub_mask_);
  }

  // What the vectors of one row's points share: their source rows.
  struct Rows {
    I whole, sub, first_row;  // first_row: the first tap row's offset
    I fast;                   // the tap rows need no clamping
    I wy01, wy23;             // bicubic's row weights in pairs, for madd
  };

  [[gnu::always_inline]] Rows rows_of(F fy) const {
    Rows r;
    split(fy, r.whole, r.sub);
    const I first = Ops::iadd(r.whole, Ops::isplat(kFirst));
    r.first_row = Ops::imul(first, v_stride_);
    r.fast = Ops::within(first, v_y_span_);
    if constexpr (kCubic) {
      I pairs[2];
      cubic_pairs(r.sub, pairs);
      r.wy01 = pairs[0];
      r.wy23 = pairs[1];
    }
    return r;
  }

  // The highest first column (from the first tap) whose taps need no clamping and whose
  // load, on the image's last row, stays inside the image.
  static constexpr std::int32_t fast_span(std::int32_t width) {
    const std::int64_t room = std::int64_t{C} * width - 4 * kParts;  // the last load's start
    return room < 0 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(width - kTaps1D, room / C));
  }

  // Bilinear taps off the edges (lanes in below or last), moved onto the pair at the edge
  // with the weight that gives the same sums: whole -1 is whole 0 at fraction 0, the last
  // pixel is the pair ending there (from top) at fraction 1.
  [[gnu::always_inline]] static void edges(I& whole, I& sub, I below, I last, I top) {
    whole = Ops::select(below, Ops::isplat(0), Ops::select(last, top, whole));
    sub = Ops::select(below, Ops::isplat(0), Ops::select(last, Ops::isplat(kSub), sub));
  }

  // Tap pair Q of a row (columns 2Q and 2Q + 1) weighed, per colour, onto the row's sums.
  template <int Q>
  [[gnu::always_inline]] static void add_pair(const I* parts, I w, I* across) {
    constexpr int b = 2 * C * Q;
    const auto add = [&](int c, I v) { across[c] = Q == 0 ? v : Ops::iadd(across[c], v); };
    add(0, Ops::madd(Ops::template pick16<b, b + C>(parts), w));
    if constexpr (C == 3) {
      add(1, Ops::madd(Ops::template pick16<b + 1, b + 4>(parts), w));
      add(2, Ops::madd(Ops::template pick16<b + 2, b + 5>(parts), w));
    }
  }

  // Optionally blend16(a, b): each lane's low 16 bits from a, its high 16 from b.
  static constexpr bool kBlend16 = requires(I a) { Ops::blend16(a, a); };

  // Two 16-bit values side by side (each lane's low halves), as madd takes them.
  [[gnu::always_inline]] static I pack16(I first, I second) {
    if constexpr (kBlend16)
      return Ops::blend16(first, Ops::template shl<16>(second));
    else
      return Ops::iadd(Ops::band(first, Ops::isplat(0xFFFF)), Ops::template shl<16>(second));
  }

  // pack16 of the two row sums' high parts (v >> 14); the second's is its bits 14 to 29,
  // which v << 2 puts in the high half already.
  [[gnu::always_inline]] static I high_pair(I first, I second) {
    if constexpr (kBlend16)
      return Ops::blend16(Ops::template sra<kCubicBits>(first), Ops::template shl<16 - kCubicBits>(second));
    else
      return pack16(Ops::template sra<kCubicBits>(first), Ops::template sra<kCubicBits>(second));
  }

  // v clamped to [0, max].
  [[gnu::always_inline]] static I clamp(I v, I max, I zero) {
    return Ops::select(Ops::greater(v, max), max, Ops::select(Ops::greater(zero, v), zero, v));
  }

  [[gnu::always_inline]] static I times_c(I v) {
    if constexpr (C == 1) return v;
    else return Ops::iadd(Ops::iadd(v, v), v);
  }

  // Bicubic weights of each lane's fraction, as madd takes them: the cubic table's row
  // in two 16-bit pairs, w0 | w1 << 16 and w2 | w3 << 16, one 8-byte load per lane.
  [[gnu::always_inline]] static void cubic_pairs(I sub, I* pairs) {
    alignas(64) std::int32_t at[static_cast<std::size_t>(N)];
    // Every lane's fraction, even outside the image, is split()'s: in [0, 255].
    Ops::store(at, Ops::template shl<3>(sub));
    Ops::template load_bytes<2>(kCubicPairs.bytes, at, pairs);
  }

  InterpolatedOut<Ops, std::uint8_t, C, Filter> scalar_;
  bool fill_;
  std::array<std::uint8_t, 8> fill_bytes_;
  const std::uint8_t* src_;
  std::ptrdiff_t stride_;
  I v_stride_{}, v_last_{}, v_last_rows_{}, v_x_top_{}, v_y_top_{};
  I v_y_span_{}, v_x_fast_{};
  I v_sub_{}, v_sub_mask_{}, v_half_{}, v_low_{};
  F v_scale_{};
  Rows rows_{};
  std::uint8_t* out_ = nullptr;
  const std::uint8_t* own_row_ = nullptr;
};

// The sample points of one image's rows, vector by vector, handed to Out.
template <class Ops, class Out>
class Kernel {
  using F = typename Ops::F;
  using I = typename Ops::I;
  static constexpr int N = Ops::N;

 public:
  Kernel(const RemapJob& job, const RemapSetup& s)
      : out_(job, s), mirror_(s.mirror), poly_(s.poly), cy_(s.cy) {
    v_cx_ = Ops::fsplat(s.cx);
    v_cy_ = Ops::fsplat(s.cy);
    v_inv_ = Ops::fsplat(s.inv);
    v_one_ = Ops::fsplat(1.0f);
    v_a_ = Ops::fsplat(s.a);
    v_b_ = Ops::fsplat(s.b);
    v_c_ = Ops::fsplat(s.c);
    v_d_ = Ops::fsplat(s.d);
    v_x_max_ = Ops::isplat(job.width - 1);
    v_y_max_ = Ops::isplat(job.height - 1);
    v_mirror_ = Ops::isplat(s.mirror);
    v_all_ = Ops::isplat(-1);
  }

  void begin_row(std::int32_t y, std::uint8_t* out) {
    const float dy = static_cast<float>(y) - cy_;
    v_dy_ = Ops::fsplat(dy);
    v_dy2_ = Ops::fsplat(dy * dy);
    out_.begin_row(y, out);
  }

  // Pixels [a, b) of the current row with their mirrors, mirror - x, all inside the row.
  void pairs(std::int32_t a, std::int32_t b) {
    std::int32_t x = a;
    if constexpr (Out::kAhead) {
      // Whole vectors with the next one's points worked out before this one's output, so
      // that their root and polynomial overlap the blend rather than wait for it.
      const std::int32_t whole_end = a + (b - a) / N * N;
      if (x < whole_end) {
        PairPoints next = pair_points(x);
        for (; x < whole_end; x += N) {
          const PairPoints now = next;
          if (x + N < whole_end) next = pair_points(x + N);
          run_pair(x, now);
        }
      }
    }
    for (; x < b; x += N) {
      const int left = static_cast<int>(std::min<std::int32_t>(N, b - x));
      const I xs = Ops::iadd(Ops::isplat(x), Ops::iota());
      const I ms = Ops::isub(v_mirror_, xs);  // lane i: mirror - x - i
      const F dx = Ops::fsub(Ops::to_float(xs), v_cx_);
      const F mdx = Ops::fsub(Ops::to_float(ms), v_cx_);
      const F f = factor(dx);
      Points<Ops> p, m;
      p.fy = m.fy = Ops::fadd(Ops::fmul(f, v_dy_), v_cy_);
      p.iy = m.iy = Ops::to_int(p.fy);
      const I in_y = rows_in(p.iy);
      column(p, f, dx, in_y);
      column(m, f, mdx, in_y);
      if (left == N) {
        const I row_off = out_.row_offsets(p.iy);
        out_.template run<false>(x, xs, p, row_off);
        // The mirrored lanes run right to left, from mirror - x down.
        out_.template run<true>(mirror_ - x - (N - 1), ms, m, row_off);
      } else {
        out_.lanes(x, 1, left, p);
        out_.lanes(mirror_ - x, -1, left, m);
      }
    }
  }

  // Pixels [a, b) of the current row, each on its own.
  void span(std::int32_t a, std::int32_t b) {
    std::int32_t x = a;
    if constexpr (Out::kAhead) {
      // As in pairs(); x ends at a + whole * N, which is at most b.
      const std::int32_t whole = b > a ? (b - a) / N : 0;
      if (whole > 0) {
        SpanPoints next = span_points(x);
        for (std::int32_t k = 0; k < whole; ++k, x += N) {
          const SpanPoints now = next;
          if (k + 1 < whole) next = span_points(x + N);
          out_.template run<false>(x, now.xs, now.p, out_.row_offsets(now.p.iy));
        }
      }
    }
    // Ends by the count of pixels left, so x never steps past INT32_MAX.
    while (x < b) {
      const std::int32_t remaining = b - x;
      const int left = static_cast<int>(std::min<std::int32_t>(N, remaining));
      const I xs = Ops::iadd(Ops::isplat(x), Ops::iota());
      const F dx = Ops::fsub(Ops::to_float(xs), v_cx_);
      const F f = factor(dx);
      Points<Ops> p;
      p.fy = Ops::fadd(Ops::fmul(f, v_dy_), v_cy_);
      p.iy = Ops::to_int(p.fy);
      column(p, f, dx, rows_in(p.iy));
      if (left == N) {
        out_.template run<false>(x, xs, p, out_.row_offsets(p.iy));
      } else {
        out_.lanes(x, 1, left, p);
      }
      if (remaining <= N) break;
      x += N;
    }
  }

 private:
  // The points of pixels x + i.
  struct SpanPoints {
    I xs;
    Points<Ops> p;
  };

  [[gnu::always_inline]] SpanPoints span_points(std::int32_t x) const {
    SpanPoints q;
    q.xs = Ops::iadd(Ops::isplat(x), Ops::iota());
    const F dx = Ops::fsub(Ops::to_float(q.xs), v_cx_);
    const F f = factor(dx);
    q.p.fy = Ops::fadd(Ops::fmul(f, v_dy_), v_cy_);
    q.p.iy = Ops::to_int(q.p.fy);
    column(q.p, f, dx, rows_in(q.p.iy));
    return q;
  }

  // The points of pixels x + i and their mirrors, mirror - x - i.
  struct PairPoints {
    I xs, ms;
    Points<Ops> p, m;
  };

  [[gnu::always_inline]] PairPoints pair_points(std::int32_t x) const {
    PairPoints q;
    q.xs = Ops::iadd(Ops::isplat(x), Ops::iota());
    q.ms = Ops::isub(v_mirror_, q.xs);  // lane i: mirror - x - i
    const F dx = Ops::fsub(Ops::to_float(q.xs), v_cx_);
    const F mdx = Ops::fsub(Ops::to_float(q.ms), v_cx_);
    const F f = factor(dx);
    q.p.fy = q.m.fy = Ops::fadd(Ops::fmul(f, v_dy_), v_cy_);
    q.p.iy = q.m.iy = Ops::to_int(q.p.fy);
    const I in_y = rows_in(q.p.iy);
    column(q.p, f, dx, in_y);
    column(q.m, f, mdx, in_y);
    return q;
  }

  [[gnu::always_inline]] void run_pair(std::int32_t x, const PairPoints& q) {
    const I row_off = out_.row_offsets(q.p.iy);
    out_.template run<false>(x, q.xs, q.p, row_off);
    // The mirrored lanes run right to left, from mirror - x down.
    out_.template run<true>(mirror_ - x - (N - 1), q.ms, q.m, row_off);
  }

  // f of the pixels' distances from the centre: the polynomial by Horner's rule, or the
  // BMP path's (1 - rho)^2.
  F factor(F dx) const {
    const F dx2 = Ops::fmul(dx, dx);
    const F s = Ops::fadd(dx2, v_dy2_);
    const F dist = Ops::fsqrt(s);
    const F rho = Ops::fmul(dist, v_inv_);
    if (poly_) {
      const F p1 = Ops::fadd(Ops::fmul(v_a_, rho), v_b_);
      const F p2 = Ops::fadd(Ops::fmul(p1, rho), v_c_);
      return Ops::fadd(Ops::fmul(p2, rho), v_d_);
    }
    const F k = Ops::fsub(v_one_, rho);
    return Ops::fmul(k, k);
  }

  // Lanes whose source row lies inside the image; all when Out knows every point does.
  I rows_in(I iy) const {
    if constexpr (Out::kAllInside) return v_all_;
    else return Ops::within(iy, v_y_max_);
  }

  void column(Points<Ops>& p, F f, F dx, I in_y) const {
    p.fx = Ops::fadd(Ops::fmul(f, dx), v_cx_);
    p.ix = Ops::to_int(p.fx);
    if constexpr (Out::kAllInside) p.in = in_y;
    else p.in = Ops::band(Ops::within(p.ix, v_x_max_), in_y);
  }

  Out out_;
  std::int32_t mirror_;
  bool poly_;
  float cy_;
  F v_cx_, v_cy_, v_inv_, v_one_, v_a_, v_b_, v_c_, v_d_, v_dy_, v_dy2_;
  I v_x_max_, v_y_max_, v_mirror_, v_all_;
};

// Columns per strip and rows per band: a strip's source lines for one row (and its
// mirror's) fit the inner caches, and a band is long enough to pay for starting a strip.
constexpr std::int32_t kStripColumns = 512;
constexpr std::int32_t kBandRows = 64;

template <class Ops, class Out>
void run_kernel(const RemapJob& job, const RemapSetup& s, const RemapWalk& walk) {
  Kernel<Ops, Out> k(job, s);
  const std::int32_t w = job.width;
  const std::int32_t strip = walk.strip > 0 ? walk.strip : kStripColumns;
  auto out_row = [&](std::int32_t y) {
    return job.dst.first + static_cast<std::ptrdiff_t>(y - job.first) * job.dst.stride;
  };
  // Pairs (x, mirror - x) for x in [p0, p1); the rest of the row on its own.
  const std::int32_t m = s.mirror;
  const std::int32_t p0 = m >= 0 ? std::max(0, m - w + 1) : 0;
  const std::int32_t p1 = m >= 0 ? (m + 1) / 2 : 0;
  const std::int64_t end = std::int64_t{job.first} + job.count;
  for (std::int64_t b0 = job.first; b0 < end; b0 += kBandRows) {
    const auto y0 = static_cast<std::int32_t>(b0);
    const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(end, b0 + kBandRows));
    if (p1 > p0) {
      for (std::int32_t a = p0; a < p1; a += strip) {
        const std::int32_t b = std::min(p1, a + strip);
        for (std::int32_t y = y0; y < y1; ++y) {
          k.begin_row(y, out_row(y));
          k.pairs(a, b);
        }
      }
      for (std::int32_t y = y0; y < y1; ++y) {
        k.begin_row(y, out_row(y));
        k.span(p1, m - p1 + 1);
        k.span(0, p0);
        k.span(m - p0 + 1, w);
      }
    } else {
      for (std::int64_t a = 0; a < w; a += strip) {
        const auto b = static_cast<std::int32_t>(std::min<std::int64_t>(w, a + strip));
        for (std::int32_t y = y0; y < y1; ++y) {
          k.begin_row(y, out_row(y));
          k.span(static_cast<std::int32_t>(a), b);
        }
      }
    }
  }
}

// Whether every point of the job lies inside the image and none reads the image's
// highest row (where a 4-byte read of the last pixel would pass the image's end).
inline bool all_inside(const RemapJob& job) {
  const PointReach reach = remap_reach(job.width, job.height, job.params, job.first, job.count);
  const std::int32_t highest = job.src.stride > 0 ? job.height - 1 : 0;
  return reach.all_inside && !reach.rows.contains(highest);
}

template <class Ops, int Bpp>
void run_nearest(const RemapJob& job, const RemapSetup& s, const RemapWalk& walk) {
  if (!walk.wide && NearestOut<Ops, Bpp, false>::fits_narrow(job)) {
    if (all_inside(job)) run_kernel<Ops, NearestOut<Ops, Bpp, false, true>>(job, s, walk);
    else run_kernel<Ops, NearestOut<Ops, Bpp, false>>(job, s, walk);
  } else {
    run_kernel<Ops, NearestOut<Ops, Bpp, true>>(job, s, walk);
  }
}

template <class Ops, typename S, RemapFilter Filter>
bool run_interpolated(const RemapJob& job, const RemapSetup& s, const RemapWalk& walk) {
  if constexpr (sizeof(S) == 1) {
    // Grey and RGB bytes blend in the lanes.
    if (!walk.wide && s.samples == 1 && BlendOut<Ops, 1, Filter>::fits(job)) {
      run_kernel<Ops, BlendOut<Ops, 1, Filter>>(job, s, walk);
      return true;
    }
    if (!walk.wide && s.samples == 3 && BlendOut<Ops, 3, Filter>::fits(job)) {
      run_kernel<Ops, BlendOut<Ops, 3, Filter>>(job, s, walk);
      return true;
    }
  }
  switch (s.samples) {
    case 1: run_kernel<Ops, InterpolatedOut<Ops, S, 1, Filter>>(job, s, walk); return true;
    case 2: run_kernel<Ops, InterpolatedOut<Ops, S, 2, Filter>>(job, s, walk); return true;
    case 3: run_kernel<Ops, InterpolatedOut<Ops, S, 3, Filter>>(job, s, walk); return true;
    case 4: run_kernel<Ops, InterpolatedOut<Ops, S, 4, Filter>>(job, s, walk); return true;
    default: return false;
  }
}

template <class Ops, RemapFilter Filter>
bool run_interpolated(const RemapJob& job, const RemapSetup& s, const RemapWalk& walk) {
  return job.depth == 16 ? run_interpolated<Ops, std::uint16_t, Filter>(job, s, walk)
                         : run_interpolated<Ops, std::uint8_t, Filter>(job, s, walk);
}

// Pixel sizes and sample counts without a kernel of their own go to the reference.
template <class Ops>
void remap_job_with(const RemapJob& job, const RemapWalk& walk) {
  if (job.width <= 0 || job.height <= 0 || job.count <= 0) return;
  const RemapSetup s = resolve_setup(job);
  bool done = true;
  switch (job.params.filter) {
    case RemapFilter::nearest:
      switch (job.bpp) {
        case 1: run_nearest<Ops, 1>(job, s, walk); break;
        case 2: run_nearest<Ops, 2>(job, s, walk); break;
        case 3: run_nearest<Ops, 3>(job, s, walk); break;
        case 4: run_nearest<Ops, 4>(job, s, walk); break;
        case 6: run_nearest<Ops, 6>(job, s, walk); break;
        case 8: run_nearest<Ops, 8>(job, s, walk); break;
        default: done = false; break;
      }
      break;
    case RemapFilter::bilinear: done = run_interpolated<Ops, RemapFilter::bilinear>(job, s, walk); break;
    case RemapFilter::bicubic: done = run_interpolated<Ops, RemapFilter::bicubic>(job, s, walk); break;
  }
  if (!done) remap_job_reference(job);
}

}  // namespace
}  // namespace quindra

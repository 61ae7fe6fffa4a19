// The vector remap, written once over a small set of operations that each instruction set
// supplies. A variant's file defines its operations and includes this header, then
// instantiates remap_job_with<Ops>. Everything here has internal linkage: each file is
// compiled for its own instruction set, and its copies must not be shared with another.
//
// What Ops provides (N lanes; F holds floats, I holds 32-bit integers or lane masks):
//   load/constants: fsplat(float), isplat(int32), iota() = {0, 1, ..., N-1}
//   arithmetic:     fadd, fsub, fmul, fsqrt (each one IEEE single rounding), iadd, isub,
//                   imul (low 32 bits)
//   convert:        to_float(I), to_int(F) truncating, where a value outside int32 gives
//                   one that within() rejects
//   compare:        within(v, max) = unsigned v <= max, greater(a, b) signed
//   select:        band(a, b), select(mask, yes, no), reverse(v) (lanes in reverse order)
//   store:          store(int32_t*, I) to an array aligned for I, mask(I) (bit i = lane i)
//   gather:         optionally gather<Bpp>(src, offsets vector, to): N pixels of Bpp bytes
//                   to `to`; without it, the scalar loads below.
//
// The arithmetic is the reference's, operation for operation. Two facts make it shorter:
// - The vector square root of a float is correctly rounded, and so is the double root
//   rounded to float that the reference takes (double has more than twice the bits).
// - Pixels mirrored about the centre column, x and width - x, have dx values that are
//   exact negatives while width <= 2^24 (every value involved is a multiple of 0.5 below
//   2^24), so they share dx * dx, the root, k2 and the source row; each still computes
//   its own source column.
//
// Locality: a row's sources lie along a curve through many source rows, and the next row's
// along a curve beside it. Output is made in strips of columns, each strip down a band of
// rows, so that the source lines one strip needs are still in cache for its next row
// however wide the image is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fisheye/fisheye_variants.hpp"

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
  } else {
    static_assert(Bpp == 1);
    std::uint8_t v[static_cast<std::size_t>(N)];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) v[i] = src[at[i]];
    std::memcpy(to, v, N);
  }
}

template <class Ops, int Bpp, typename = void>
struct HasGather {
  static constexpr bool value = false;
};
template <class Ops, int Bpp>
struct HasGather<Ops, Bpp,
                 decltype(Ops::template gather<Bpp>(nullptr, typename Ops::I{}, nullptr))> {
  static constexpr bool value = true;
};

// One image's remap with Ops, Bpp bytes per pixel; Wide: 64-bit addresses per pixel
// (for images whose offsets do not all fit 32 bits), else 32-bit offset lanes.
template <class Ops, int Bpp, bool Wide>
class Kernel {
  using F = typename Ops::F;
  using I = typename Ops::I;
  static constexpr int N = Ops::N;

 public:
  explicit Kernel(const RemapJob& job)
      : src_(job.src.first), stride_(job.src.stride), width_(job.width) {
    cx_ = static_cast<float>(job.width) * 0.5f;
    cy_ = static_cast<float>(job.height) * 0.5f;
    const float radius = cy_ < cx_ ? cy_ : cx_;
    inv_ = 1.0f / radius;
    v_cx_ = Ops::fsplat(cx_);
    v_cy_ = Ops::fsplat(cy_);
    v_inv_ = Ops::fsplat(inv_);
    v_one_ = Ops::fsplat(1.0f);
    v_x_max_ = Ops::isplat(job.width - 1);
    v_y_max_ = Ops::isplat(job.height - 1);
    v_width_ = Ops::isplat(job.width);
    if constexpr (!Wide) {
      v_stride_ = Ops::isplat(static_cast<std::int32_t>(job.src.stride));
      // The highest pixel offset; a 4-byte read there would pass the image's last byte.
      const std::int64_t top_row =
          job.src.stride > 0 ? std::int64_t{job.height - 1} * job.src.stride : 0;
      last4_ = static_cast<std::int32_t>(top_row + std::int64_t{Bpp} * job.width - 4);
      v_last4_ = Ops::isplat(last4_);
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
    const float dy = static_cast<float>(y) - cy_;
    v_dy_ = Ops::fsplat(dy);
    v_dy2_ = Ops::fsplat(dy * dy);
    own_row_ = src_ + static_cast<std::ptrdiff_t>(y) * stride_;
    if constexpr (!Wide) v_own_base_ = Ops::isplat(static_cast<std::int32_t>(y * stride_));
  }

  // Pixels [a, b) of the current row with their mirrors width - x; needs 1 <= a and
  // b <= (width - 1) / 2 + 1, width <= 2^24.
  void pairs(std::int32_t a, std::int32_t b) {
    for (std::int32_t x = a; x < b; x += N) {
      const int left = static_cast<int>(std::min<std::int32_t>(N, b - x));
      const I xs = Ops::iadd(Ops::isplat(x), Ops::iota());
      const I ms = Ops::isub(v_width_, xs);  // lane i: width - x - i
      const F dx = Ops::fsub(Ops::to_float(xs), v_cx_);
      const F mdx = Ops::fsub(Ops::to_float(ms), v_cx_);
      const F k2 = k2_of(dx);
      const I iy = row_of(k2);
      const I in_y = Ops::within(iy, v_y_max_);
      const I ix = column_of(k2, dx);
      const I mix = column_of(k2, mdx);
      const I in = Ops::band(Ops::within(ix, v_x_max_), in_y);
      const I m_in = Ops::band(Ops::within(mix, v_x_max_), in_y);
      if (left == N) {
        const I row_off = row_offsets(iy);
        put_run<false>(x, xs, ix, iy, row_off, in);
        // The mirrored lanes run right to left, from width - x down.
        put_run<true>(width_ - x - (N - 1), ms, mix, iy, row_off, m_in);
      } else {
        put_lanes(x, 1, left, ix, iy, in);
        put_lanes(width_ - x, -1, left, mix, iy, m_in);
      }
    }
  }

  // Pixels [a, b) of the current row, each on its own.
  void span(std::int32_t a, std::int32_t b) {
    // Ends by the count of pixels left, so x never steps past INT32_MAX.
    for (std::int32_t x = a; x < b;) {
      const std::int32_t remaining = b - x;
      const int left = static_cast<int>(std::min<std::int32_t>(N, remaining));
      const I xs = Ops::iadd(Ops::isplat(x), Ops::iota());
      const F dx = Ops::fsub(Ops::to_float(xs), v_cx_);
      const F k2 = k2_of(dx);
      const I iy = row_of(k2);
      const I ix = column_of(k2, dx);
      const I in = Ops::band(Ops::within(ix, v_x_max_), Ops::within(iy, v_y_max_));
      if (left == N) {
        put_run<false>(x, xs, ix, iy, row_offsets(iy), in);
      } else {
        put_lanes(x, 1, left, ix, iy, in);
      }
      if (remaining <= N) break;
      x += N;
    }
  }

 private:
  F k2_of(F dx) const {
    const F dx2 = Ops::fmul(dx, dx);
    const F s = Ops::fadd(dx2, v_dy2_);
    const F dist = Ops::fsqrt(s);
    const F t = Ops::fmul(dist, v_inv_);
    const F k = Ops::fsub(v_one_, t);
    return Ops::fmul(k, k);
  }
  I row_of(F k2) const { return Ops::to_int(Ops::fadd(Ops::fmul(k2, v_dy_), v_cy_)); }
  I column_of(F k2, F dx) const { return Ops::to_int(Ops::fadd(Ops::fmul(k2, dx), v_cx_)); }

  static I times_bpp(I v) {
    if constexpr (Bpp == 1) return v;
    if constexpr (Bpp == 3) return Ops::iadd(Ops::iadd(v, v), v);
    if constexpr (Bpp == 4) {
      const I two = Ops::iadd(v, v);
      return Ops::iadd(two, two);
    }
  }

  const std::uint8_t* sample_wide(std::int32_t x, std::int32_t sx, std::int32_t sy,
                                  bool inside) const {
    if (!inside) return own_row_ + static_cast<std::ptrdiff_t>(Bpp) * x;
    return src_ + static_cast<std::ptrdiff_t>(sy) * stride_ + static_cast<std::ptrdiff_t>(Bpp) * sx;
  }

  // Where each lane's source row starts, from row 0 (unused with 64-bit addresses).
  I row_offsets(I iy) const {
    if constexpr (Wide) return iy;
    else return Ops::imul(iy, v_stride_);
  }

  // N pixels from x on: each its sample where that lies inside the image, else its own
  // bytes. Lane i is pixel x + i, or with Reversed pixel x + N - 1 - i (the lanes are
  // taken one by one anyway, so reading them backwards costs nothing).
  template <bool Reversed>
  void put_run(std::int32_t x, I xs, I ix, I iy, I row_off, I in) {
    std::uint8_t* to = out_ + static_cast<std::ptrdiff_t>(Bpp) * x;
    if constexpr (Wide) {
      alignas(64) std::int32_t sx[static_cast<std::size_t>(N)];
      alignas(64) std::int32_t sy[static_cast<std::size_t>(N)];
      Ops::store(sx, ix);
      Ops::store(sy, iy);
      const int inside = Ops::mask(in);
      for (int p = 0; p < N; ++p) {
        const int i = Reversed ? N - 1 - p : p;
        copy_pixel_bytes<Bpp>(to + Bpp * p, sample_wide(x + p, sx[i], sy[i], (inside >> i) & 1));
      }
    } else {
      (void)iy;
      const I off = Ops::iadd(row_off, times_bpp(ix));
      const I own = Ops::iadd(v_own_base_, times_bpp(xs));
      const I at = Ops::select(in, off, own);
      alignas(64) std::int32_t lanes[static_cast<std::size_t>(N)];
      if constexpr (Bpp == 3) {
        // Only the image's highest pixel can be too near its end for a 4-byte read.
        if (Ops::mask(Ops::greater(at, v_last4_)) != 0) {
          Ops::store(lanes, at);
          for (int p = 0; p < N; ++p)
            copy_pixel_bytes<Bpp>(to + Bpp * p, src_ + lanes[Reversed ? N - 1 - p : p]);
          return;
        }
      }
      if constexpr (HasGather<Ops, Bpp>::value) {
        Ops::template gather<Bpp>(src_, Reversed ? Ops::reverse(at) : at, to);
      } else {
        Ops::store(lanes, at);
        gather_scalar<N, Bpp, Reversed>(src_, lanes, to);
      }
    }
  }

  // The first `count` lanes, lane i at pixel x + step * i.
  void put_lanes(std::int32_t x, int step, int count, I ix, I iy, I in) {
    alignas(64) std::int32_t sx[static_cast<std::size_t>(N)];
    alignas(64) std::int32_t sy[static_cast<std::size_t>(N)];
    Ops::store(sx, ix);
    Ops::store(sy, iy);
    const int inside = Ops::mask(in);
    for (int i = 0; i < count; ++i) {
      const std::int32_t at_x = x + step * i;
      copy_pixel_bytes<Bpp>(out_ + static_cast<std::ptrdiff_t>(Bpp) * at_x,
                            sample_wide(at_x, sx[i], sy[i], (inside >> i) & 1));
    }
  }

  const std::uint8_t* src_;
  std::ptrdiff_t stride_;
  std::int32_t width_;
  float cx_ = 0, cy_ = 0, inv_ = 0;
  F v_cx_, v_cy_, v_inv_, v_one_, v_dy_, v_dy2_;
  I v_x_max_, v_y_max_, v_width_, v_stride_{}, v_last4_{}, v_own_base_{};
  std::int32_t last4_ = 0;
  std::uint8_t* out_ = nullptr;
  const std::uint8_t* own_row_ = nullptr;
};

// Columns per strip and rows per band: a strip's source lines for one row (and its
// mirror's) fit the inner caches, and a band is long enough to pay for starting a strip.
constexpr std::int32_t kStripColumns = 512;
constexpr std::int32_t kBandRows = 64;

template <class Ops, int Bpp, bool Wide>
void run_kernel(const RemapJob& job) {
  Kernel<Ops, Bpp, Wide> k(job);
  const std::int32_t w = job.width;
  const std::int32_t strip = job.strip > 0 ? job.strip : kStripColumns;
  auto out_row = [&](std::int32_t y) {
    return job.dst.first + static_cast<std::ptrdiff_t>(y - job.first) * job.dst.stride;
  };
  const std::int64_t end = std::int64_t{job.first} + job.count;
  for (std::int64_t b0 = job.first; b0 < end; b0 += kBandRows) {
    const auto y0 = static_cast<std::int32_t>(b0);
    const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(end, b0 + kBandRows));
    if (w <= (1 << 24)) {
      // Pairs (x, width - x) for x in [1, pairs]; the rest is x = 0 and at most one
      // pixel in the middle.
      const std::int32_t pairs = (w - 1) / 2;
      for (std::int32_t a = 1; a <= pairs; a += strip) {
        const std::int32_t b = std::min(pairs + 1, a + strip);
        for (std::int32_t y = y0; y < y1; ++y) {
          k.begin_row(y, out_row(y));
          k.pairs(a, b);
        }
      }
      for (std::int32_t y = y0; y < y1; ++y) {
        k.begin_row(y, out_row(y));
        k.span(pairs + 1, w - pairs);
        k.span(0, 1);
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

template <class Ops, int Bpp>
void run_kernel_for(const RemapJob& job) {
  if (!job.wide && Kernel<Ops, Bpp, false>::fits_narrow(job)) {
    run_kernel<Ops, Bpp, false>(job);
  } else {
    run_kernel<Ops, Bpp, true>(job);
  }
}

template <class Ops>
void remap_job_with(const RemapJob& job) {
  if (job.width <= 0 || job.height <= 0 || job.count <= 0) return;
  switch (job.bpp) {
    case 1: run_kernel_for<Ops, 1>(job); return;
    case 3: run_kernel_for<Ops, 3>(job); return;
    case 4: run_kernel_for<Ops, 4>(job); return;
    default: remap_job_reference(job); return;
  }
}

template <class Ops>
void remap_row_with(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y) {
  remap_job_with<Ops>(bmp_row_job(src, dst_row, g, y));
}

}  // namespace
}  // namespace quindra

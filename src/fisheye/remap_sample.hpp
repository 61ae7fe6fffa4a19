// Bilinear and bicubic sampling at a point, shared by the reference and every vector
// variant. Only integer arithmetic after the point's fractional parts are taken, which
// is exact, so the bytes are the same on every platform. Internal linkage: each variant's
// file compiles its own copy for its instruction set.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fisheye/fisheye.hpp"

namespace quindra {
namespace {

// Inlined into each variant's per-lane loop, where a call would cost more than the work.
#define QUINDRA_SAMPLE_INLINE [[gnu::always_inline]] inline

// A point's position between pixels, in 1/256 of a pixel.
constexpr int kSubBits = 8;
constexpr int kSub = 1 << kSubBits;
// Bicubic weights per axis, in 1/2^14.
constexpr int kCubicBits = 14;

// The Catmull-Rom kernel (a = -1/2) at t = i/256, rounded to 1/2^14 with the four weights
// summing exactly to 2^14. At t = 0 the weights are 0, 1, 0, 0: a point on a pixel
// takes that pixel as it is.
struct CubicTable {
  std::int32_t w[kSub][4];
};

constexpr std::int64_t floor_div(std::int64_t n, std::int64_t d) {
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}

constexpr CubicTable make_cubic_table() {
  CubicTable t{};
  constexpr std::int64_t s = kSub;
  // Numerators over 2 * 256^3 = 2^25; to 2^14 units divide by 2^11, rounding to nearest.
  constexpr std::int64_t unit = std::int64_t{1} << (3 * kSubBits + 1 - kCubicBits);
  for (std::int64_t i = 0; i < s; ++i) {
    const std::int64_t n[4] = {-i * i * i + 2 * i * i * s - i * s * s,
                               3 * i * i * i - 5 * i * i * s + 2 * s * s * s,
                               -3 * i * i * i + 4 * i * i * s + i * s * s,
                               i * i * i - i * i * s};
    std::int64_t sum = 0;
    for (int k = 0; k < 4; ++k) {
      t.w[i][k] = static_cast<std::int32_t>(floor_div(n[k] + unit / 2, unit));
      sum += t.w[i][k];
    }
    // What rounding lost or gained goes to the larger of the two middle weights.
    const int big = t.w[i][1] >= t.w[i][2] ? 1 : 2;
    t.w[i][big] += static_cast<std::int32_t>((std::int64_t{1} << kCubicBits) - sum);
  }
  return t;
}

constexpr CubicTable kCubic = make_cubic_table();

// The point's pixel below it and its fraction in 1/256, from a coordinate whose
// truncation lies in the image (so -1 < v, and the floor is the truncation or -1).
QUINDRA_SAMPLE_INLINE void split(float v, std::int32_t& whole, std::int32_t& sub) {
  whole = v < 0.0f ? -1 : static_cast<std::int32_t>(v);
  // Exact from 0 up (the fraction of a float, then a power-of-two scaling); below 0 the
  // sum v + 1 rounds once, and may round up to 1: the next pixel, taken whole.
  const float fraction = v - static_cast<float>(whole);
  sub = static_cast<std::int32_t>(fraction * static_cast<float>(kSub));
  if (sub == kSub) {
    whole += 1;
    sub = 0;
  }
}

QUINDRA_SAMPLE_INLINE std::int32_t clamp_index(std::int32_t v, std::int32_t limit) {
  return v < 0 ? 0 : v >= limit ? limit - 1 : v;
}

template <typename S>
QUINDRA_SAMPLE_INLINE S load_sample(const std::uint8_t* p) {
  S v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The weighted sum of `Taps` pixels (weights summing to 2^Shift) into one pixel of C
// samples; with 2 or 4 samples the last is alpha, and colours are weighed premultiplied
// by it. Where the weights of the alphas add up to nothing (all transparent), colours are
// weighed plainly, so that a pixel taken whole keeps its colour.
template <typename S, int C, int Taps, int Shift>
QUINDRA_SAMPLE_INLINE void blend(const std::uint8_t* const* taps, const std::int32_t* weights, std::uint8_t* to) {
  constexpr std::int64_t kMax = (std::int64_t{1} << (8 * sizeof(S))) - 1;
  constexpr std::int64_t kHalf = std::int64_t{1} << (Shift - 1);
  constexpr bool kAlpha = C == 2 || C == 4;
  constexpr int kColours = kAlpha ? C - 1 : C;
  constexpr std::ptrdiff_t kSize = sizeof(S);
  const auto clamp = [](std::int64_t v) { return v < 0 ? 0 : v > kMax ? kMax : v; };
  S out[static_cast<std::size_t>(C)];
  bool plain = true;
  if constexpr (kAlpha) {
    std::int64_t alpha = 0;
    std::int64_t sum[static_cast<std::size_t>(kColours)] = {};
    for (int t = 0; t < Taps; ++t) {
      const std::int64_t a = load_sample<S>(taps[t] + kSize * kColours);
      const std::int64_t wa = weights[t] * a;
      alpha += wa;
      for (int c = 0; c < kColours; ++c) sum[c] += wa * load_sample<S>(taps[t] + kSize * c);
    }
    out[kColours] = static_cast<S>(clamp((alpha + kHalf) >> Shift));
    if (alpha > 0) {
      plain = false;
      for (int c = 0; c < kColours; ++c)
        out[c] = static_cast<S>(sum[c] <= 0 ? 0 : clamp((sum[c] + alpha / 2) / alpha));
    }
  }
  if (plain) {
    // 8-bit samples with bilinear weights (2^16 in all) cannot pass 2^24: 32 bits do.
    using Sum = std::conditional_t<sizeof(S) == 1 && Shift <= 16, std::int32_t, std::int64_t>;
    Sum sum[static_cast<std::size_t>(kColours)] = {};
    for (int t = 0; t < Taps; ++t) {
      for (int c = 0; c < kColours; ++c)
        sum[c] += static_cast<Sum>(weights[t]) * static_cast<Sum>(load_sample<S>(taps[t] + kSize * c));
    }
    for (int c = 0; c < kColours; ++c)
      out[c] = static_cast<S>(clamp((static_cast<std::int64_t>(sum[c]) + kHalf) >> Shift));
  }
  std::memcpy(to, out, sizeof out);
}

// The image the samples come from: row y at first + y * stride.
struct SampleSource {
  const std::uint8_t* first;
  std::ptrdiff_t stride;
  std::int32_t width;
  std::int32_t height;
};

// The pixel at (fx, fy), whose truncations lie inside the image, by `Filter`; neighbours
// beyond the edges repeat the edge pixels.
template <typename S, int C, RemapFilter Filter>
QUINDRA_SAMPLE_INLINE void interpolate(const SampleSource& im, float fx, float fy, std::uint8_t* to) {
  constexpr std::ptrdiff_t kPixel = static_cast<std::ptrdiff_t>(sizeof(S)) * C;
  std::int32_t x0, sx, y0, sy;
  split(fx, x0, sx);
  split(fy, y0, sy);
  if constexpr (Filter == RemapFilter::bilinear) {
    const std::int32_t xa = clamp_index(x0, im.width), xb = clamp_index(x0 + 1, im.width);
    const std::uint8_t* ra = im.first + static_cast<std::ptrdiff_t>(clamp_index(y0, im.height)) * im.stride;
    const std::uint8_t* rb = im.first + static_cast<std::ptrdiff_t>(clamp_index(y0 + 1, im.height)) * im.stride;
    if constexpr (C != 2 && C != 4) {
      // No alpha: along the rows, then between them; the same integers as the sum of the
      // four products.
      constexpr std::int64_t kMax = (std::int64_t{1} << (8 * sizeof(S))) - 1;
      constexpr std::ptrdiff_t kSize = sizeof(S);
      for (int c = 0; c < C; ++c) {
        const auto at = [&](const std::uint8_t* row, std::int32_t x) {
          return static_cast<std::int64_t>(load_sample<S>(row + kPixel * x + kSize * c));
        };
        const std::int64_t lower = at(ra, xa) * (kSub - sx) + at(ra, xb) * sx;
        const std::int64_t upper = at(rb, xa) * (kSub - sx) + at(rb, xb) * sx;
        const std::int64_t v =
            (lower * (kSub - sy) + upper * sy + (1 << (2 * kSubBits - 1))) >> (2 * kSubBits);
        // Each sample stored on its own: one small write, never a read of fresh writes.
        const auto sample = static_cast<S>(v > kMax ? kMax : v);
        std::memcpy(to + kSize * c, &sample, sizeof sample);
      }
      return;
    }
    const std::uint8_t* taps[4] = {ra + kPixel * xa, ra + kPixel * xb, rb + kPixel * xa,
                                   rb + kPixel * xb};
    const std::int32_t weights[4] = {(kSub - sx) * (kSub - sy), sx * (kSub - sy), (kSub - sx) * sy,
                                     sx * sy};
    blend<S, C, 4, 2 * kSubBits>(taps, weights, to);
  } else {
    static_assert(Filter == RemapFilter::bicubic);
    const std::int32_t* wx = kCubic.w[sx];
    const std::int32_t* wy = kCubic.w[sy];
    std::ptrdiff_t cols[4];
    for (int i = 0; i < 4; ++i) cols[i] = kPixel * clamp_index(x0 - 1 + i, im.width);
    if constexpr (C != 2 && C != 4) {
      // No alpha: rows first, then the column of row sums; the same integers as the sum
      // over all sixteen products. A row sum stays within 65535 * 1.25 * 2^14 < 2^31.
      std::int64_t sum[static_cast<std::size_t>(C)] = {};
      for (int j = 0; j < 4; ++j) {
        const std::uint8_t* row =
            im.first + static_cast<std::ptrdiff_t>(clamp_index(y0 - 1 + j, im.height)) * im.stride;
        std::int32_t across[static_cast<std::size_t>(C)] = {};
        for (int i = 0; i < 4; ++i) {
          for (int c = 0; c < C; ++c)
            across[c] += wx[i] * static_cast<std::int32_t>(
                                     load_sample<S>(row + cols[i] + static_cast<std::ptrdiff_t>(sizeof(S)) * c));
        }
        for (int c = 0; c < C; ++c) sum[c] += std::int64_t{wy[j]} * across[c];
      }
      constexpr std::int64_t kMax = (std::int64_t{1} << (8 * sizeof(S))) - 1;
      constexpr int kShift = 2 * kCubicBits;
      S out[static_cast<std::size_t>(C)];
      for (int c = 0; c < C; ++c) {
        const std::int64_t v = (sum[c] + (std::int64_t{1} << (kShift - 1))) >> kShift;
        out[c] = static_cast<S>(v < 0 ? 0 : v > kMax ? kMax : v);
      }
      std::memcpy(to, out, sizeof out);
      return;
    }
    const std::uint8_t* taps[16];
    std::int32_t weights[16];
    for (int j = 0; j < 4; ++j) {
      const std::uint8_t* row =
          im.first + static_cast<std::ptrdiff_t>(clamp_index(y0 - 1 + j, im.height)) * im.stride;
      for (int i = 0; i < 4; ++i) {
        taps[4 * j + i] = row + cols[i];
        weights[4 * j + i] = wx[i] * wy[j];
      }
    }
    blend<S, C, 16, 2 * kCubicBits>(taps, weights, to);
  }
}

}  // namespace
}  // namespace quindra

#undef QUINDRA_SAMPLE_INLINE

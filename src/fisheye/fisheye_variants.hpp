// The remap's implementations: the plain reference and the vector variants built for this
// target. Every entry produces the reference's bytes; they differ only in speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fisheye/fisheye.hpp"

namespace quindra {

struct RemapVariant {
  const char* name;
  RemapRowFn row;
  bool (*supported)();  // whether this CPU can run it
};

// The reference first, then variants from the slowest to the fastest.
extern const RemapVariant kRemapVariants[];
extern const std::size_t kRemapVariantCount;

// Vector variants, each in its own file compiled for its instruction set. Images whose
// pixel block does not fit 32-bit offsets go to the reference.
#if QUINDRA_HAVE_SSE2
void remap_row_sse2(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y);
#endif
#if QUINDRA_HAVE_AVX2
void remap_row_avx2(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y);
#endif
#if QUINDRA_HAVE_NEON
void remap_row_neon(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                    std::int32_t y);
#endif

namespace {

// The per-row constants, in the reference's order of operations. Internal linkage: this
// header is also compiled with other instruction sets, whose copies must not be shared.
struct RowConstants {
  float cx, cy, dy, dy2, inv;
};

inline RowConstants row_constants(const RemapGeometry& g, std::int32_t y) {
  RowConstants c{};
  c.cx = static_cast<float>(g.width) * 0.5f;
  c.cy = static_cast<float>(g.height) * 0.5f;
  const float radius = c.cy < c.cx ? c.cy : c.cx;
  c.dy = static_cast<float>(y) - c.cy;
  c.dy2 = c.dy * c.dy;
  c.inv = 1.0f / radius;
  return c;
}

inline void copy_pixel(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                       std::int32_t x, std::int32_t sx, std::int32_t sy) {
  const std::uint8_t* from = src +
                             static_cast<std::size_t>(sy) * static_cast<std::size_t>(g.RowStride) +
                             3 * static_cast<std::size_t>(sx);
  std::uint8_t* to = dst_row + 3 * static_cast<std::size_t>(x);
  to[0] = from[0];
  to[1] = from[1];
  to[2] = from[2];
}

}  // namespace

}  // namespace quindra

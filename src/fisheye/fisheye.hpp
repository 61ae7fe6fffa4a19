// The fisheye remap: each pixel samples a point on its ray from the image centre,
// scaled by (1 - r/R)^2, in single-precision arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/row_span.hpp"
#include "common/status.hpp"

namespace quindra {

struct RemapGeometry {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t RowStride = 0;  // >= 3 * width
};

// Output rows [first, first + count) into dst (count * RowStride bytes).
void remap_rows(const std::uint8_t* src, std::uint8_t* dst, const RemapGeometry& g,
                std::int32_t first, std::int32_t count);

// An image's rows in memory: row y starts at first + y * stride. A negative stride lets a
// picture held top row first be remapped as the bottom-up BMP it would be stored as.
struct ConstRows {
  const std::uint8_t* first = nullptr;
  std::ptrdiff_t stride = 0;
};
struct Rows {
  std::uint8_t* first = nullptr;
  std::ptrdiff_t stride = 0;
};

enum class RemapFilter : std::uint8_t { nearest, bilinear, bicubic };
enum class RemapOutside : std::uint8_t { keep, colour, transparent };

// How the effect is shaped. Default-constructed, it is the fixed mapping of the BMP path,
// byte for byte. Coordinates are the remap's own: x from the left edge, y from the
// bottom row (as a BMP stores rows), pixel (i, j) at the point (i, j).
struct RemapParams {
  // The source of a pixel at distance r from the centre lies on the same ray at r * f,
  // f = ((a * rho + b) * rho + c) * rho + d and rho = r / R. The default, 0, 1, -2, 1,
  // is (1 - rho)^2, computed as the BMP path computes it: (1 - rho) * (1 - rho).
  float a = 0.0f;
  float b = 1.0f;
  float c = -2.0f;
  float d = 1.0f;
  // The centre; without one, (width * 0.5, height * 0.5).
  bool has_center = false;
  float cx = 0.0f;
  float cy = 0.0f;
  // R in pixels; 0: half the smaller side.
  float radius = 0.0f;
  RemapFilter filter = RemapFilter::nearest;
  // A pixel whose source lies outside the image keeps its own bytes, takes `fill`
  // (colour: one pixel's bytes as stored), or becomes all zero (transparent).
  RemapOutside outside = RemapOutside::keep;
  std::array<std::uint8_t, 8> fill{};

  bool is_default_mapping() const { return a == 0.0f && b == 1.0f && c == -2.0f && d == 1.0f; }
};

// Output rows [first_row, first_row + count) of a width x height image of `channels`
// samples per pixel, each of `depth` bits (8, or 16 in the machine's byte order), read
// from `src` and written to `dst`, whose bytes must not overlap src's. A pixel is 1 to 8
// bytes (channels * depth / 8); with 2 or 4 samples the last is alpha. Each pixel takes
// the sample the remap computes for it, or, where that lies outside the image, what
// `params.outside` says. With the default params, the same source pixels as the BMP path.
// Interpolation weighs colours premultiplied by alpha.
void remap_pixels(ConstRows src, Rows dst, std::int32_t width, std::int32_t height, int channels,
                  std::int32_t first_row, std::int32_t count, const RemapParams& params,
                  int depth = 8);
// With the default params, 8-bit samples.
void remap_pixels(ConstRows src, Rows dst, std::int32_t width, std::int32_t height, int channels,
                  std::int32_t first_row, std::int32_t count);
// The same into rows of their own: `dst` addresses output row first_row (a buffer of
// `count` rows, stepped by dst.stride), not the image's row 0.
void remap_pixels_at(ConstRows src, Rows dst, std::int32_t width, std::int32_t height,
                     int channels, std::int32_t first_row, std::int32_t count,
                     const RemapParams& params, int depth = 8);

// The source rows any output row can read under `params` for a width x height image:
// every row a point or its filter's taps may fall on, and a pixel's own row wherever its
// point may lie outside the image (when it keeps its own bytes). Rows outside the span
// are never read, so they need not be loaded. All rows when that cannot be bounded
// cheaply (a lens polynomial).
RowSpan remap_source_rows(std::int32_t width, std::int32_t height, const RemapParams& params = {});

// BMP rows as remap_rows does, shaped by `params` (3 bytes a pixel, no alpha).
void remap_rows(const std::uint8_t* src, std::uint8_t* dst, const RemapGeometry& g,
                std::int32_t first, std::int32_t count, const RemapParams& params);

// Distorts the pixel block in place, from a snapshot of it. Refuses (out_of_memory)
// without touching the block when the snapshot cannot be allocated.
Error ApplyFishEye(std::uint8_t* PixelBlock, std::int32_t width, std::int32_t height,
                   std::int32_t RowStride);

}  // namespace quindra

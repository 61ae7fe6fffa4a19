// The fisheye remap: each pixel samples a point on its ray from the image centre,
// scaled by (1 - r/R)^2, in single-precision arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.hpp"

namespace quindra {

struct RemapGeometry {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t RowStride = 0;  // >= 3 * width
};

// Computes output row y into `dst_row`, reading only `src` (the unmodified pixel block).
// `dst_row` must already hold source row y: pixels whose sample falls outside the image,
// and the row's fill bytes, keep what is there.
using RemapRowFn = void (*)(const std::uint8_t* src, std::uint8_t* dst_row,
                            const RemapGeometry& g, std::int32_t y);

// The plain reference: one IEEE single operation per step, in the order of the formula.
void remap_row_reference(const std::uint8_t* src, std::uint8_t* dst_row, const RemapGeometry& g,
                         std::int32_t y);

// The implementation this process uses: the fastest variant the CPU supports, all of
// which produce the reference's bytes.
RemapRowFn active_remap_row();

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

// Output rows [first_row, first_row + count) of a width x height image of `channels`
// bytes per pixel (1 to 8), read from `src` and written to `dst`, whose bytes must not
// overlap src's. Each pixel takes the bytes of the pixel the remap samples for it, or its
// own where that falls outside the image: the same source coordinates as the BMP path.
void remap_pixels(ConstRows src, Rows dst, std::int32_t width, std::int32_t height, int channels,
                  std::int32_t first_row, std::int32_t count);

// Distorts the pixel block in place, from a snapshot of it. Refuses (out_of_memory)
// without touching the block when the snapshot cannot be allocated.
Error ApplyFishEye(std::uint8_t* PixelBlock, std::int32_t width, std::int32_t height,
                   std::int32_t RowStride);

}  // namespace quindra

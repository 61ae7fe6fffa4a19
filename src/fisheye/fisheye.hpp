// The fisheye remap: each pixel samples a point on its ray from the image centre,
// scaled by (1 - r/R)^2, in single-precision arithmetic.
#pragma once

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

// Distorts the pixel block in place, from a snapshot of it. Refuses (out_of_memory)
// without touching the block when the snapshot cannot be allocated.
Error ApplyFishEye(std::uint8_t* PixelBlock, std::int32_t width, std::int32_t height,
                   std::int32_t RowStride);

}  // namespace quindra

#include "fisheye/fisheye.hpp"

#include <cstring>

#include "io/sys.hpp"

namespace quindra {

RemapRowFn active_remap_row() { return remap_row_reference; }

void remap_rows(const std::uint8_t* src, std::uint8_t* dst, const RemapGeometry& g,
                std::int32_t first, std::int32_t count) {
  if (count <= 0) return;
  const auto stride = static_cast<std::size_t>(g.RowStride);
  std::memcpy(dst, src + static_cast<std::size_t>(first) * stride,
              static_cast<std::size_t>(count) * stride);
  if (g.width <= 0) return;
  const RemapRowFn row = active_remap_row();
  for (std::int32_t i = 0; i < count; ++i) {
    row(src, dst + static_cast<std::size_t>(i) * stride, g, first + i);
  }
}

Error ApplyFishEye(std::uint8_t* PixelBlock, std::int32_t width, std::int32_t height,
                   std::int32_t RowStride) {
  // An empty image has nothing to visit; skipping also avoids a pointless snapshot.
  if (width <= 0 || height <= 0) return {};
  const std::size_t size = static_cast<std::size_t>(RowStride) * static_cast<std::size_t>(height);
  auto* snapshot = static_cast<std::uint8_t*>(sys::allocate(size));
  if (snapshot == nullptr) return make_error(Status::out_of_memory, static_cast<std::int64_t>(size));
  std::memcpy(snapshot, PixelBlock, size);
  const RemapGeometry g{width, height, RowStride};
  const RemapRowFn row = active_remap_row();
  for (std::int32_t y = 0; y < height; ++y) {
    row(snapshot, PixelBlock + static_cast<std::size_t>(y) * static_cast<std::size_t>(RowStride),
        g, y);
  }
  sys::release(snapshot);
  return {};
}

}  // namespace quindra

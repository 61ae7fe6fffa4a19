#include "fisheye/fisheye.hpp"

#include <cstring>

#include "fisheye/fisheye_variants.hpp"
#include "io/sys.hpp"

namespace quindra {

namespace {

bool always() { return true; }

#if QUINDRA_HAVE_AVX2
// libgcc's detection also checks that the OS saves the 256-bit registers.
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

}  // namespace

const RemapVariant kRemapVariants[] = {
    {"reference", remap_row_reference, always},
#if QUINDRA_HAVE_SSE2
    {"sse2", remap_row_sse2, always},
#endif
#if QUINDRA_HAVE_AVX2
    {"avx2", remap_row_avx2, cpu_has_avx2},
#endif
#if QUINDRA_HAVE_NEON
    {"neon", remap_row_neon, always},
#endif
};
const std::size_t kRemapVariantCount = sizeof kRemapVariants / sizeof kRemapVariants[0];

RemapRowFn active_remap_row() {
  // Chosen once; a function-local static is initialised thread-safely.
  static const RemapRowFn chosen = [] {
    RemapRowFn best = remap_row_reference;
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      if (kRemapVariants[i].supported()) best = kRemapVariants[i].row;
    }
    return best;
  }();
  return chosen;
}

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

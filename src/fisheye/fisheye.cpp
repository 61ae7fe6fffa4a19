#include "fisheye/fisheye.hpp"

#include <cmath>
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

const RemapVariant& active_variant() {
  // Chosen once; a function-local static is initialised thread-safely.
  static const RemapVariant* const chosen = [] {
    const RemapVariant* best = &kRemapVariants[0];
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      if (kRemapVariants[i].supported()) best = &kRemapVariants[i];
    }
    return best;
  }();
  return *chosen;
}

}  // namespace

const RemapVariant kRemapVariants[] = {
    {"reference", remap_row_reference, remap_job_reference, always},
#if QUINDRA_HAVE_SSE2
    {"sse2", remap_row_sse2, remap_job_sse2, always},
#endif
#if QUINDRA_HAVE_AVX2
    {"avx2", remap_row_avx2, remap_job_avx2, cpu_has_avx2},
#endif
#if QUINDRA_HAVE_NEON
    {"neon", remap_row_neon, remap_job_neon, always},
#endif
#if QUINDRA_HAVE_WASM_SIMD
    {"wasm_simd", remap_row_wasm_simd, remap_job_wasm_simd, always},
#endif
};
const std::size_t kRemapVariantCount = sizeof kRemapVariants / sizeof kRemapVariants[0];

RemapRowFn active_remap_row() { return active_variant().row; }

void remap_job_reference(const RemapJob& job) {
  if (job.width <= 0 || job.height <= 0 || job.count <= 0) return;
  const auto bpp = static_cast<std::size_t>(job.bpp);
  const auto row_bytes = bpp * static_cast<std::size_t>(job.width);
  // The reference's arithmetic, one rounding per operation, for any pixel size.
  const float cx = static_cast<float>(job.width) * 0.5f;
  const float cy = static_cast<float>(job.height) * 0.5f;
  const float radius = cy < cx ? cy : cx;
  for (std::int32_t i = 0; i < job.count; ++i) {
    const std::int32_t y = job.first + i;
    const std::uint8_t* in = job.src.first + static_cast<std::ptrdiff_t>(y) * job.src.stride;
    std::uint8_t* out = job.dst.first + static_cast<std::ptrdiff_t>(i) * job.dst.stride;
    std::memcpy(out, in, row_bytes);
    const float dy = static_cast<float>(y) - cy;
    const float dy2 = dy * dy;
    const float inv = 1.0f / radius;
    for (std::int32_t x = 0; x < job.width; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float dx2 = dx * dx;
      const float s = dx2 + dy2;
      const float dist = static_cast<float>(std::sqrt(static_cast<double>(s)));
      const float t = dist * inv;
      const float k = 1.0f - t;
      const float k2 = k * k;
      const float fx = k2 * dx + cx;
      const float fy = k2 * dy + cy;
      if (!(fx >= -2147483648.0f && fx < 2147483648.0f)) continue;
      if (!(fy >= -2147483648.0f && fy < 2147483648.0f)) continue;
      const auto sx = static_cast<std::int32_t>(fx);
      const auto sy = static_cast<std::int32_t>(fy);
      if (static_cast<std::uint32_t>(sx) >= static_cast<std::uint32_t>(job.width) ||
          static_cast<std::uint32_t>(sy) >= static_cast<std::uint32_t>(job.height)) {
        continue;
      }
      const std::uint8_t* from = job.src.first + static_cast<std::ptrdiff_t>(sy) * job.src.stride +
                                 bpp * static_cast<std::size_t>(sx);
      std::memcpy(out + bpp * static_cast<std::size_t>(x), from, bpp);
    }
  }
}

void remap_rows(const std::uint8_t* src, std::uint8_t* dst, const RemapGeometry& g,
                std::int32_t first, std::int32_t count) {
  if (count <= 0) return;
  const auto stride = static_cast<std::size_t>(g.RowStride);
  const std::size_t pixel_bytes = g.width > 0 ? 3 * static_cast<std::size_t>(g.width) : 0;
  // The kernel writes every pixel; the fill bytes come from the rows' own.
  if (pixel_bytes < stride) {
    for (std::int32_t i = 0; i < count; ++i) {
      const std::size_t row = static_cast<std::size_t>(i) * stride;
      std::memcpy(dst + row + pixel_bytes,
                  src + static_cast<std::size_t>(first) * stride + row + pixel_bytes,
                  stride - pixel_bytes);
    }
  }
  if (g.width <= 0) return;
  RemapJob job = bmp_row_job(src, dst, g, first);
  job.count = count;
  active_variant().job(job);
}

void remap_pixels(ConstRows src, Rows dst, std::int32_t width, std::int32_t height, int channels,
                  std::int32_t first_row, std::int32_t count) {
  if (width <= 0 || height <= 0 || count <= 0) return;
  RemapJob job;
  job.src = src;
  job.dst = Rows{dst.first + static_cast<std::ptrdiff_t>(first_row) * dst.stride, dst.stride};
  job.width = width;
  job.height = height;
  job.bpp = channels;
  job.first = first_row;
  job.count = count;
  active_variant().job(job);
}

Error ApplyFishEye(std::uint8_t* PixelBlock, std::int32_t width, std::int32_t height,
                   std::int32_t RowStride) {
  // An empty image has nothing to visit; skipping also avoids a pointless snapshot.
  if (width <= 0 || height <= 0) return {};
  const std::size_t size = static_cast<std::size_t>(RowStride) * static_cast<std::size_t>(height);
  auto* snapshot = static_cast<std::uint8_t*>(sys::allocate(size));
  if (snapshot == nullptr) return make_error(Status::out_of_memory, static_cast<std::int64_t>(size));
  std::memcpy(snapshot, PixelBlock, size);
  // Rows straight into the block: the kernel leaves its fill bytes alone.
  const RemapGeometry g{width, height, RowStride};
  RemapJob job = bmp_row_job(snapshot, PixelBlock, g, 0);
  job.count = height;
  active_variant().job(job);
  sys::release(snapshot);
  return {};
}

}  // namespace quindra

/*
 * Runs the fisheye remap through one kernel, picked from a table by what the CPU supports, and
 * holds the scalar reference kernel that handles each pixel size and option. The entry points for
 * BMP rows, general pixel rows and a whole block in place fill a RemapJob and pass it to that
 * kernel. In a job, src addresses the image's row 0 but dst addresses the first output row. Source
 * bytes must stay unchanged while rows are written, so the in-place entry reads from a snapshot.
 */
#include "fisheye/fisheye.hpp"

#include <cmath>
#include <cstring>

#include "fisheye/fisheye_variants.hpp"
#include "fisheye/remap_sample.hpp"
#include "io/sys.hpp"

namespace quindra {

namespace {

bool always() { return true; }

#if QUINDRA_HAVE_AVX2
// libgcc's detection also checks that the OS saves the 256-bit registers.
bool cpu_has_avx2() {
  // Needed in case this runs before static constructors have set up the CPU data; repeating it is
  // harmless.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

const RemapVariant& active_variant() {
  // Chosen once; a function-local static is initialised thread-safely.
  static const RemapVariant* const chosen = [] {
    // Entry 0 is taken without asking supported(), so it must run on every CPU. A later supported
    // entry replaces an earlier one.
    const RemapVariant* best = &kRemapVariants[0];
    for (std::size_t i = 0; i < kRemapVariantCount; ++i) {
      if (kRemapVariants[i].supported()) best = &kRemapVariants[i];
    }
    return best;
  }();
  return *chosen;
}

}  // namespace

// Ordered from least to most preferred, since the last supported entry wins: a new kernel goes
// after those it should beat.
const RemapVariant kRemapVariants[] = {
    {"reference", remap_job_reference, always},
#if QUINDRA_HAVE_SSE2
    {"sse2", remap_job_sse2, always},
#endif
#if QUINDRA_HAVE_AVX2
    {"avx2", remap_job_avx2, cpu_has_avx2},
#endif
#if QUINDRA_HAVE_NEON
    {"neon", remap_job_neon, always},
#endif
#if QUINDRA_HAVE_WASM_SIMD
    {"wasm_simd", remap_job_wasm_simd, always},
#endif
};
const std::size_t kRemapVariantCount = sizeof kRemapVariants / sizeof kRemapVariants[0];

const RemapVariant& active_remap_variant() { return active_variant(); }

// Turns the parameters into the constants of the pixel loop. Width and height must be positive, or
// the default radius is not and its inverse is useless. A 640 x 480 image with default parameters
// gives centre (320, 240), radius 240 and mirror 640.
RemapSetup resolve_setup(const RemapJob& job) {
  const RemapParams& p = job.params;
  RemapSetup s;
  const float half_w = static_cast<float>(job.width) * 0.5f;
  const float half_h = static_cast<float>(job.height) * 0.5f;
  s.cx = p.has_center ? p.cx : half_w;
  s.cy = p.has_center ? p.cy : half_h;
  // A zero, negative or NaN radius falls back to half the smaller side: 1.5 for a 5 x 3 image.
  const float radius = p.radius > 0.0f ? p.radius : half_h < half_w ? half_h : half_w;
  s.inv = 1.0f / radius;
  s.poly = !p.is_default_mapping();
  s.a = p.a;
  s.b = p.b;
  s.c = p.c;
  s.d = p.d;
  // Transparent also sets fill but copies no colour, so it relies on the fill_bytes that
  // RemapSetup starts with.
  s.fill = p.outside != RemapOutside::keep;
  if (p.outside == RemapOutside::colour) s.fill_bytes = p.fill;
  const float twice = s.cx * 2.0f;  // exact
  // When twice the centre is a whole number, columns x and mirror - x lie equally far from it on
  // opposite sides: with mirror 640, 300 and 340 are both 20 away. The bounds keep the centre
  // between the first and last column, and up to 2^24 every column number is exact as a float.
  if (job.width <= (1 << 24) && twice >= 0.0f &&
      twice <= 2.0f * static_cast<float>(job.width) - 2.0f && twice == std::floor(twice)) {
    s.mirror = static_cast<std::int32_t>(twice);
  }
  s.samples = job.depth == 16 ? job.bpp / 2 : job.bpp;
  return s;
}

namespace {

// Truncates toward zero; false when the value has no int32 (the conversion would be
// undefined) or is not a number, which counts as outside the image.
inline bool to_int32(float f, std::int32_t& out) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // upper bound is exclusive because INT32_MAX itself has no exact float.
  if (!(f >= -2147483648.0f && f < 2147483648.0f)) return false;
  // Truncation takes -0.5 to 0, so a point less than one pixel left of or below the image still
  // counts as inside.
  out = static_cast<std::int32_t>(f);
  return true;
}

// One pixel at a time, one rounding per operation, for every pixel size and option.
// Interpolate: the filter's sampler for this pixel size, or null for nearest.
using Interpolator = void (*)(const SampleSource&, float, float, std::uint8_t*);

void reference_rows(const RemapJob& job, const RemapSetup& s, Interpolator interpolate) {
  const auto bpp = static_cast<std::size_t>(job.bpp);
  const auto row_bytes = bpp * static_cast<std::size_t>(job.width);
  const SampleSource im{job.src.first, job.src.stride, job.width, job.height};
  for (std::int32_t i = 0; i < job.count; ++i) {
    const std::int32_t y = job.first + i;
    const std::uint8_t* in = job.src.first + static_cast<std::ptrdiff_t>(y) * job.src.stride;
    std::uint8_t* out = job.dst.first + static_cast<std::ptrdiff_t>(i) * job.dst.stride;
    // Starting from the pixel's own bytes makes "keep" the default: the loop below can skip a
    // pixel without writing it.
    std::memcpy(out, in, row_bytes);
    const float dy = static_cast<float>(y) - s.cy;
    const float dy2 = dy * dy;
    for (std::int32_t x = 0; x < job.width; ++x) {
      const float dx = static_cast<float>(x) - s.cx;
      const float dx2 = dx * dx;
      const float sum = dx2 + dy2;
      // Rounding the double root to float gives the correctly rounded float root, so a
      // single-precision vector square root agrees with it bit for bit.
      const float dist = static_cast<float>(std::sqrt(static_cast<double>(sum)));
      const float rho = dist * s.inv;
      float f;
      if (s.poly) {
        // With the default coefficients and rho 0.5 this gives 1, then -1.5, then 0.25, the same
        // as the square below. For other rho the two forms may round differently, hence the
        // separate branch.
        const float p1 = s.a * rho + s.b;
        const float p2 = p1 * rho + s.c;
        f = p2 * rho + s.d;
      } else {
        const float k = 1.0f - rho;
        f = k * k;
      }
      // One factor for both axes keeps the point on the pixel's ray. In the 640 x 480 example,
      // pixel (440, 240) has dx 120, rho about 0.5 and f about 0.25, so it samples near column 350
      // of the same row.
      const float fx = f * dx + s.cx;
      const float fy = f * dy + s.cy;
      std::uint8_t* to = out + bpp * static_cast<std::size_t>(x);
      std::int32_t sx = 0, sy = 0;
      // The conversions must be tested first: a failed one leaves its coordinate at 0, which the
      // range checks would accept.
      if (!to_int32(fx, sx) || !to_int32(fy, sy) ||
          static_cast<std::uint32_t>(sx) >= static_cast<std::uint32_t>(job.width) ||
          static_cast<std::uint32_t>(sy) >= static_cast<std::uint32_t>(job.height)) {
        if (s.fill) std::memcpy(to, s.fill_bytes.data(), bpp);
        continue;
      }
      if (interpolate != nullptr) {
        // Takes the untruncated point, since the fraction sets the weights; sx and sy only decided
        // whether it is inside.
        interpolate(im, fx, fy, to);
      } else {
        std::memcpy(to,
                    job.src.first + static_cast<std::ptrdiff_t>(sy) * job.src.stride +
                        bpp * static_cast<std::size_t>(sx),
                    bpp);
      }
    }
  }
}

template <typename S, RemapFilter Filter>
Interpolator interpolator_for(int samples) {
  // Maps a run-time sample count to a sampler compiled for that count. Any count outside 1 to 8
  // gives null, which reference_rows treats as nearest.
  switch (samples) {
    case 1: return interpolate<S, 1, Filter>;
    case 2: return interpolate<S, 2, Filter>;
    case 3: return interpolate<S, 3, Filter>;
    case 4: return interpolate<S, 4, Filter>;
    case 5: return interpolate<S, 5, Filter>;
    case 6: return interpolate<S, 6, Filter>;
    case 7: return interpolate<S, 7, Filter>;
    case 8: return interpolate<S, 8, Filter>;
    default: return nullptr;
  }
}

template <RemapFilter Filter>
Interpolator interpolator_for(int depth, int samples) {
  return depth == 16 ? interpolator_for<std::uint16_t, Filter>(samples)
                     : interpolator_for<std::uint8_t, Filter>(samples);
}

}  // namespace

void remap_job_reference(const RemapJob& job, const RemapWalk&) {
  if (job.width <= 0 || job.height <= 0 || job.count <= 0) return;
  const RemapSetup s = resolve_setup(job);
  Interpolator interpolate = nullptr;
  if (job.params.filter == RemapFilter::bilinear)
    interpolate = interpolator_for<RemapFilter::bilinear>(job.depth, s.samples);
  else if (job.params.filter == RemapFilter::bicubic)
    interpolate = interpolator_for<RemapFilter::bicubic>(job.depth, s.samples);
  reference_rows(job, s, interpolate);
}

void remap_rows(const std::uint8_t* src, std::uint8_t* dst, const RemapGeometry& g,
                std::int32_t first, std::int32_t count, const RemapParams& params) {
  if (count <= 0) return;
  const auto stride = static_cast<std::size_t>(g.RowStride);
  // A width of zero or less makes the whole row count as fill, so the loop below copies entire
  // rows before the early return.
  const std::size_t pixel_bytes = g.width > 0 ? 3 * static_cast<std::size_t>(g.width) : 0;
  // The kernel writes every pixel; the fill bytes come from the rows' own.
  if (pixel_bytes < stride) {
    for (std::int32_t i = 0; i < count; ++i) {
      const std::size_t row = static_cast<std::size_t>(i) * stride;
      // src holds the whole image but dst only the requested rows, so just the source side is
      // offset by first. At width 5 and stride 16, one byte per row is copied.
      std::memcpy(dst + row + pixel_bytes,
                  src + static_cast<std::size_t>(first) * stride + row + pixel_bytes,
                  stride - pixel_bytes);
    }
  }
  if (g.width <= 0) return;
  RemapJob job = bmp_row_job(src, dst, g, first);
  job.count = count;
  job.params = params;
  active_variant().job(job, RemapWalk{});
}

void remap_rows(const std::uint8_t* src, std::uint8_t* dst, const RemapGeometry& g,
                std::int32_t first, std::int32_t count) {
  remap_rows(src, dst, g, first, count, RemapParams{});
}

void remap_pixels(ConstRows src, Rows dst, std::int32_t width, std::int32_t height, int channels,
                  std::int32_t first_row, std::int32_t count, const RemapParams& params,
                  int depth) {
  if (width <= 0 || height <= 0 || count <= 0) return;
  // Here dst addresses the image's row 0, so it is moved to the first output row. The signed
  // product also works for a negative stride.
  remap_pixels_at(src,
                  Rows{dst.first + static_cast<std::ptrdiff_t>(first_row) * dst.stride, dst.stride},
                  width, height, channels, first_row, count, params, depth);
}

void remap_pixels_at(ConstRows src, Rows dst, std::int32_t width, std::int32_t height,
                     int channels, std::int32_t first_row, std::int32_t count,
                     const RemapParams& params, int depth) {
  if (width <= 0 || height <= 0 || count <= 0) return;
  RemapJob job;
  job.src = src;
  job.dst = dst;
  job.width = width;
  job.height = height;
  // Multiplied before dividing: 4 channels of 16 bits make 8 bytes.
  job.bpp = channels * depth / 8;
  job.depth = depth;
  job.first = first_row;
  job.count = count;
  job.params = params;
  active_variant().job(job, RemapWalk{});
}

void remap_pixels(ConstRows src, Rows dst, std::int32_t width, std::int32_t height, int channels,
                  std::int32_t first_row, std::int32_t count) {
  remap_pixels(src, dst, width, height, channels, first_row, count, RemapParams{}, 8);
}

Error ApplyFishEye(std::uint8_t* PixelBlock, std::int32_t width, std::int32_t height,
                   std::int32_t RowStride) {
  // An empty image has nothing to visit; skipping also avoids a pointless snapshot.
  if (width <= 0 || height <= 0) return {};
  // Widened before multiplying, so a large block's size is not computed in 32 bits.
  const std::size_t size = static_cast<std::size_t>(RowStride) * static_cast<std::size_t>(height);
  auto* snapshot = static_cast<std::uint8_t*>(sys::allocate(size));
  if (snapshot == nullptr) return make_error(Status::out_of_memory, static_cast<std::int64_t>(size));
  // Pixels sample other rows, which may already have been overwritten if the block were read
  // directly.
  std::memcpy(snapshot, PixelBlock, size);
  // Rows straight into the block: the kernel leaves its fill bytes alone.
  const RemapGeometry g{width, height, RowStride};
  RemapJob job = bmp_row_job(snapshot, PixelBlock, g, 0);
  job.count = height;
  active_variant().job(job, RemapWalk{});
  // No return lies between the successful allocation and this release, so an exit added there must
  // free the snapshot too.
  sys::release(snapshot);
  return {};
}

}  // namespace quindra

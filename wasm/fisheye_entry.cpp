// The WebAssembly module's entry: RGBA pictures held top row first, as canvases hold
// them, remapped as the tool remaps a decoded PNG. The JavaScript package allocates both
// buffers in the module's memory with qf_alloc, checks every option, then calls
// qf_fisheye; nothing here throws or prints.
#include <cstdint>
#include <cstdlib>

#include "fisheye/fisheye.hpp"

namespace {

// Results of qf_fisheye, mirrored by the package's loader.
enum Result : int {
  kOk = 0,
  kBadSize = 1,         // width or height below 1
  kUnsupported = 2,     // a lens option this build cannot apply yet
};

enum class Filter : int { nearest = 0, bilinear = 1, bicubic = 2 };
enum class Outside : int { keep = 0, color = 1, transparent = 2 };

// The lens as the package hands it over: coefficients A..D of r * (((A*p + B)*p + C)*p + D),
// the centre from the left and top edges, the radius in pixels (0: half the smaller
// side), and the outside colour as 0xRRGGBBAA.
struct Lens {
  double a, b, c, d;
  double center_x, center_y;
  double radius;
  Filter filter;
  Outside outside;
  std::uint32_t outside_rgba;
};

bool is_default_lens(const Lens& lens, std::int32_t width, std::int32_t height) {
  const double half_w = width / 2.0;
  const double half_h = height / 2.0;
  const double half_min = half_w < half_h ? half_w : half_h;
  return lens.a == 0 && lens.b == 1 && lens.c == -2 && lens.d == 1 &&
         lens.center_x == half_w && lens.center_y == half_h &&
         (lens.radius == 0 || lens.radius == half_min) && lens.filter == Filter::nearest &&
         lens.outside == Outside::keep;
}

// The one place that turns the lens into the remap's call. The rows run from the
// picture's last to its first, as a BMP stores them, exactly as the tool does with a PNG.
Result remap_rgba(const std::uint8_t* src, std::uint8_t* dst, std::int32_t width,
                  std::int32_t height, const Lens& lens) {
  if (!is_default_lens(lens, width, height)) return kUnsupported;
  const std::ptrdiff_t row = std::ptrdiff_t{4} * width;
  const std::ptrdiff_t last = std::ptrdiff_t{height - 1} * row;
  quindra::remap_pixels(quindra::ConstRows{src + last, -row}, quindra::Rows{dst + last, -row},
                        width, height, 4, 0, height);
  return kOk;
}

}  // namespace

extern "C" {

__attribute__((export_name("qf_alloc"))) void* qf_alloc(std::size_t n) { return std::malloc(n); }

__attribute__((export_name("qf_free"))) void qf_free(void* p) { std::free(p); }

// 1 when the remap runs on WebAssembly SIMD.
__attribute__((export_name("qf_simd"))) int qf_simd() { return QUINDRA_HAVE_WASM_SIMD; }

__attribute__((export_name("qf_fisheye"))) int qf_fisheye(
    const std::uint8_t* src, std::uint8_t* dst, std::int32_t width, std::int32_t height,
    double a, double b, double c, double d, double center_x, double center_y, double radius,
    int filter, int outside, std::uint32_t outside_rgba) {
  if (width < 1 || height < 1) return kBadSize;
  const Lens lens{a, b, c, d, center_x, center_y, radius,
                  static_cast<Filter>(filter), static_cast<Outside>(outside), outside_rgba};
  return remap_rgba(src, dst, width, height, lens);
}

}  // extern "C"

// The WebAssembly module's entry: RGBA pictures held top row first, as canvases hold
// them, remapped as the tool remaps a decoded PNG. The JavaScript package checks the
// picture and the options' types, has qf_lens check their values with the core's own
// parsers (so the reasons are the tool's), allocates both buffers in the module's memory
// with qf_alloc, then calls qf_fisheye; nothing here throws or prints.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "fisheye/fisheye.hpp"
#include "fisheye/remap_options.hpp"

namespace {

// Results of qf_fisheye, mirrored by the package's loader.
enum Result : int {
  kOk = 0,
  kBadSize = 1,  // width or height below 1
  kNoLens = 2,   // no lens from qf_lens
};

// The options as checked, before they meet a picture: the centre becomes the remap's
// own (counted from the bottom row) only once the height is known.
struct Lens {
  bool has_barrel = false;
  quindra::Barrel barrel;
  bool has_center = false;
  quindra::DisplayPoint center;
  float radius = 0.0f;  // 0: half the smaller side
  quindra::RemapFilter filter = quindra::RemapFilter::nearest;
  quindra::Outside outside;
};

// Why the last qf_lens refused its options, as "option: reason".
std::string last_error;

bool refuse(const char* option, const std::string& reason) {
  last_error = std::string(option) + ": " + reason;
  return false;
}

bool make_lens(const double* barrel, int barrel_count, int center_count, double x, double y,
               int has_radius, double radius, const char* filter, const char* outside,
               Lens& lens) {
  std::string error;
  if (barrel_count >= 0) {
    if (!quindra::make_barrel(barrel, static_cast<std::size_t>(barrel_count), lens.barrel, error))
      return refuse("barrel", error);
    lens.has_barrel = true;
  }
  if (center_count >= 0) {
    if (center_count != 2) {
      return refuse("center", "expected two numbers (X, Y), not " + std::to_string(center_count));
    }
    if (!quindra::make_center(x, y, lens.center, error)) return refuse("center", error);
    lens.has_center = true;
  }
  if (has_radius != 0 && !quindra::make_radius(radius, lens.radius, error))
    return refuse("radius", error);
  if (!quindra::parse_filter(filter, lens.filter, error)) return refuse("filter", error);
  if (!quindra::parse_outside(outside, lens.outside, error)) return refuse("outside", error);
  return true;
}

// The one place that turns a lens into the remap's call. The rows run from the picture's
// last to its first, as a BMP stores them, exactly as the tool does with a PNG.
void remap_rgba(const std::uint8_t* src, std::uint8_t* dst, std::int32_t width,
                std::int32_t height, const Lens& lens) {
  quindra::RemapParams params;
  if (lens.has_barrel) quindra::apply_barrel(params, lens.barrel);
  if (lens.has_center) quindra::apply_center(params, lens.center, height);
  params.radius = lens.radius;
  params.filter = lens.filter;
  quindra::apply_outside(params, lens.outside, 4, 8, false);
  const std::ptrdiff_t row = std::ptrdiff_t{4} * width;
  const std::ptrdiff_t last = std::ptrdiff_t{height - 1} * row;
  quindra::remap_pixels(quindra::ConstRows{src + last, -row}, quindra::Rows{dst + last, -row},
                        width, height, 4, 0, height, params);
}

}  // namespace

extern "C" {

__attribute__((export_name("qf_alloc"))) void* qf_alloc(std::size_t n) { return std::malloc(n); }

__attribute__((export_name("qf_free"))) void qf_free(void* p) { std::free(p); }

// 1 when the remap runs on WebAssembly SIMD.
__attribute__((export_name("qf_simd"))) int qf_simd() { return QUINDRA_HAVE_WASM_SIMD; }

// A lens from the options' values: `barrel_count` (-1: not given, else how many numbers
// were, the first four in a..d), `center_count` (-1: not given, else how many numbers
// were, the first two in x and y), `has_radius`, and the filter's and edge's names as
// NUL-ended UTF-8. Null when a value is refused; qf_lens_error then says why. Free it with qf_free.
__attribute__((export_name("qf_lens"))) Lens* qf_lens(double a, double b, double c, double d,
                                                      int barrel_count, int center_count,
                                                      double x, double y, int has_radius,
                                                      double radius, const char* filter,
                                                      const char* outside) {
  const double barrel[4] = {a, b, c, d};
  Lens lens;
  if (!make_lens(barrel, barrel_count, center_count, x, y, has_radius, radius, filter, outside,
                 lens))
    return nullptr;
  void* memory = std::malloc(sizeof(Lens));
  if (memory == nullptr) {
    last_error = "not enough memory";
    return nullptr;
  }
  return new (memory) Lens(lens);
}

__attribute__((export_name("qf_lens_error"))) const char* qf_lens_error() {
  return last_error.c_str();
}

__attribute__((export_name("qf_fisheye"))) int qf_fisheye(const std::uint8_t* src,
                                                          std::uint8_t* dst, std::int32_t width,
                                                          std::int32_t height, const Lens* lens) {
  if (width < 1 || height < 1) return kBadSize;
  if (lens == nullptr) return kNoLens;
  remap_rgba(src, dst, width, height, *lens);
  return kOk;
}

}  // extern "C"

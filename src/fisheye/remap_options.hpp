// The remap's options as people write them, for the command-line tool and the Python
// module alike: each parser checks its text completely and says what is wrong with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fisheye/fisheye.hpp"

namespace quindra {

// Each parse_* returns true and sets `out`, or returns false with `error` set to a
// reason such as "expected 3 or 4 numbers A,B,C[,D], not '1,2'" (no option name, no
// trailing full stop), and leaves `out` alone.

// "A,B,C[,D]": the lens coefficients. With three, D = 1 - A - B - C (computed from the
// decimal values, then rounded to single precision like the others). Every value must
// be a finite single-precision number.
struct Barrel {
  float a = 0.0f, b = 1.0f, c = -2.0f, d = 1.0f;
};
bool parse_barrel(std::string_view text, Barrel& out, std::string& error);
// The same from numbers already parsed (3 or 4 of them), as the Python module gets them.
bool make_barrel(const double* values, std::size_t count, Barrel& out, std::string& error);

// "X,Y": a point in pixels from the picture's left and top edges as it is displayed.
struct DisplayPoint {
  float x = 0.0f, y = 0.0f;
};
bool parse_center(std::string_view text, DisplayPoint& out, std::string& error);
bool make_center(double x, double y, DisplayPoint& out, std::string& error);

// A radius in pixels: a finite number above 0 whose reciprocal is finite too.
bool parse_radius(std::string_view text, float& out, std::string& error);
bool make_radius(double value, float& out, std::string& error);

// "nearest", "bilinear" or "bicubic".
bool parse_filter(std::string_view text, RemapFilter& out, std::string& error);

// "keep", "transparent", or a colour: "black" or "#rrggbb" (hex digits in either case).
struct Outside {
  RemapOutside mode = RemapOutside::keep;
  std::uint8_t red = 0, green = 0, blue = 0;
};
bool parse_outside(std::string_view text, Outside& out, std::string& error);

// Into params: the coefficients; the centre of a picture `height` rows tall (the remap
// counts rows from the bottom, so cy = height - Y); the edge rule for pixels of
// `channels` samples of `depth` bits (16: host byte order), whose colours are stored
// red first, or blue first when `bgr` (BMP). A colour on a grey picture is its luma
// (0.299 R + 0.587 G + 0.114 B, rounded); alpha, where there is one, is opaque.
void apply_barrel(RemapParams& params, const Barrel& barrel);
void apply_center(RemapParams& params, const DisplayPoint& center, std::int32_t height);
void apply_outside(RemapParams& params, const Outside& outside, int channels, int depth, bool bgr);

// Every option as given, before a picture is known: the tool and the Python module hold
// this and make each picture's params from it. Default-constructed, the fixed mapping.
struct RemapShape {
  std::optional<Barrel> barrel;
  std::optional<DisplayPoint> center;
  float radius = 0.0f;  // 0: half the smaller side
  RemapFilter filter = RemapFilter::nearest;
  Outside outside;

  // True when nothing was given that can change a byte: no option, or coefficients
  // equal to the default ones.
  [[nodiscard]] bool is_default() const;
  // The params for a picture `height` rows tall of `channels` samples of `depth` bits,
  // colours blue first when `bgr`.
  [[nodiscard]] RemapParams params(std::int32_t height, int channels, int depth, bool bgr) const;
};

}  // namespace quindra

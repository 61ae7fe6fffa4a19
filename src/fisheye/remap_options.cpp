/*
 * Turns typed or numeric remap settings into checked values and then into the RemapParams that
 * describe a remap. Each parse_ function reads text; those for barrel, centre and radius hand
 * their doubles to the matching make_ function, so typed and numeric input pass the same range
 * checks. On failure they return false with a message in error and leave out as it was. RemapShape
 * gathers the accepted settings, and its params() writes them over the RemapParams defaults once
 * the image's height, channels, depth and channel order are known.
 */
#include "fisheye/remap_options.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quindra {

namespace {

// The text in single quotes, bytes other than printable ASCII as \xNN, so that a message
// stays one line whatever was typed.
std::string quoted(std::string_view text) {
  std::string s = "'";
  for (const char ch : text) {
    // Unsigned, because a negative char would give a negative index into kHex below.
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u < 0x7F && ch != '\\') {
      s += ch;
    } else {
      static const char kHex[] = "0123456789abcdef";
      s += "\\x";
      s += kHex[u >> 4];
      s += kHex[u & 15];
    }
  }
  return s + "'";
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Never returns an empty list: empty text gives one empty part, and "1,2," gives three, the last
// empty. The parts are views into text, so its characters must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = text.find(',');
    parts.push_back(trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// A decimal number as people write it (sign, digits, point, exponent), independent of
// the C locale; infinities, NaNs and hex floats are not numbers here.
bool to_double(std::string_view s, double& out) {
  // from_chars takes a leading minus but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (const char ch : s) {
    // from_chars would accept "inf" and "nan"; this keeps their letters out.
    if (!(std::strchr("0123456789.eE+-", ch) != nullptr)) return false;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: ec catches overflow such as 1e999, and the end pointer catches
  // leftovers, as in "1.5-2", where parsing stops after 1.5.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

bool to_float(double v, float& out) {
  // Written as a negated <= so that NaN, which fails every comparison, is refused as well. It also
  // keeps the cast below within float's range.
  if (!(std::fabs(v) <= kFloatMax)) return false;
  out = static_cast<float>(v);
  // Values just below the largest float round up to infinity.
  return std::isfinite(out);
}

std::string number_text(double v) {
  // The shortest form of a double that reads back exactly takes at most 24 characters, so 32 are
  // enough.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : std::string("?");
}

// Accepts from low to high parts, both included. After a bad part, out holds the numbers before
// it, so use it only when true is returned.
bool numbers(std::string_view text, std::size_t low, std::size_t high, std::vector<double>& out,
             std::string& error, const char* expected) {
  const std::vector<std::string_view> parts = split_commas(text);
  if (parts.size() < low || parts.size() > high) {
    error = std::string("expected ") + expected + ", not " + quoted(text);
    return false;
  }
  out.clear();
  for (const std::string_view part : parts) {
    double v = 0;
    if (!to_double(part, v)) {
      error = quoted(part) + " is not a number (expected " + expected + ")";
      return false;
    }
    out.push_back(v);
  }
  return true;
}

}  // namespace

bool make_barrel(const double* values, std::size_t count, Barrel& out, std::string& error) {
  if (count != 3 && count != 4) {
    error = "expected 3 or 4 coefficients A, B, C[, D], not " + std::to_string(count);
    return false;
  }
  double v[4] = {values[0], values[1], values[2], 0.0};
  // With three coefficients D is chosen so that all four sum to 1: 0.1, 0, -0.05 gives 0.95. It is
  // worked out in double and rounded once, in to_float.
  v[3] = count == 4 ? values[3] : 1.0 - v[0] - v[1] - v[2];
  float f[4];
  for (int i = 0; i < 4; ++i) {
    if (!to_float(v[i], f[i])) {
      const char name[2] = {static_cast<char>('A' + i), '\0'};
      error = std::string(name) + " = " + number_text(v[i]) +
              " is not a finite single-precision number";
      // The user never typed this D, so the message says where it came from.
      if (i == 3 && count == 3) error += " (D = 1 - A - B - C)";
      return false;
    }
  }
  out = Barrel{f[0], f[1], f[2], f[3]};
  return true;
}

bool parse_barrel(std::string_view text, Barrel& out, std::string& error) {
  std::vector<double> v;
  if (!numbers(text, 3, 4, v, error, "3 or 4 numbers A,B,C[,D]")) return false;
  return make_barrel(v.data(), v.size(), out, error);
}

bool make_center(double x, double y, DisplayPoint& out, std::string& error) {
  float fx = 0, fy = 0;
  if (!to_float(x, fx) || !to_float(y, fy)) {
    error = "the centre " + number_text(x) + "," + number_text(y) +
            " is not a pair of finite single-precision numbers";
    return false;
  }
  out = DisplayPoint{fx, fy};
  return true;
}

bool parse_center(std::string_view text, DisplayPoint& out, std::string& error) {
  std::vector<double> v;
  if (!numbers(text, 2, 2, v, error, "two numbers X,Y")) return false;
  return make_center(v[0], v[1], out, error);
}

bool make_radius(double value, float& out, std::string& error) {
  float r = 0;
  // value > 0 refuses NaN, zero and negatives. A tiny double such as 1e-60 becomes 0 as a float,
  // and 1e-39 stays above 0 but its reciprocal overflows; both are refused, so 1 / radius is
  // finite for any accepted radius.
  if (!(value > 0) || !to_float(value, r) || r <= 0 || !std::isfinite(1.0f / r)) {
    error = "expected a number of pixels above 0, not " + number_text(value);
    return false;
  }
  out = r;
  return true;
}

bool parse_radius(std::string_view text, float& out, std::string& error) {
  double v = 0;
  if (!to_double(trimmed(text), v)) {
    error = "expected a number of pixels above 0, not " + quoted(text);
    return false;
  }
  return make_radius(v, out, error);
}

// Matches exactly: case counts, and surrounding blanks are not trimmed.
bool parse_filter(std::string_view text, RemapFilter& out, std::string& error) {
  if (text == "nearest") {
    out = RemapFilter::nearest;
  } else if (text == "bilinear") {
    out = RemapFilter::bilinear;
  } else if (text == "bicubic") {
    out = RemapFilter::bicubic;
  } else {
    error = "expected nearest, bilinear or bicubic, not " + quoted(text);
    return false;
  }
  return true;
}

bool parse_outside(std::string_view text, Outside& out, std::string& error) {
  const auto hex = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (text == "keep") {
    out = Outside{};
  } else if (text == "transparent") {
    out = Outside{RemapOutside::transparent, 0, 0, 0};
  } else if (text == "black") {
    out = Outside{RemapOutside::colour, 0, 0, 0};
  } else if (text.size() == 7 && text[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = hex(text[static_cast<std::size_t>(i) + 1]);
      if (v[i] < 0) {
        error = "expected a colour #rrggbb of six hex digits, not " + quoted(text);
        return false;
      }
    }
    // Each pair of digits makes one byte, high digit first: #ff8000 gives 255, 128, 0.
    out = Outside{RemapOutside::colour, static_cast<std::uint8_t>(v[0] * 16 + v[1]),
                  static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                  static_cast<std::uint8_t>(v[4] * 16 + v[5])};
  } else {
    error = "expected keep, black, transparent or a colour #rrggbb, not " + quoted(text);
    return false;
  }
  return true;
}

void apply_barrel(RemapParams& params, const Barrel& barrel) {
  params.a = barrel.a;
  params.b = barrel.b;
  params.c = barrel.c;
  params.d = barrel.d;
}

void apply_center(RemapParams& params, const DisplayPoint& center, std::int32_t height) {
  params.has_center = true;
  params.cx = center.x;
  // Flips y, measured from the opposite edge: with height 480, a centre at y 100 becomes cy 380.
  params.cy = static_cast<float>(height) - center.y;
}

void apply_outside(RemapParams& params, const Outside& outside, int channels, int depth,
                   bool bgr) {
  params.outside = outside.mode;
  // Cleared first, so modes without a colour, and bytes past the last channel, leave zeros.
  params.fill = {};
  if (outside.mode != RemapOutside::colour) return;
  const bool alpha = channels == 2 || channels == 4;
  const int colours = alpha ? channels - 1 : channels;
  std::uint32_t samples[4] = {};
  if (colours >= 3) {
    samples[0] = bgr ? outside.blue : outside.red;
    samples[1] = outside.green;
    samples[2] = bgr ? outside.red : outside.blue;
  } else {
    // Grey takes a weighted sum of the three colours. The weights add up to 1000 and the 500
    // rounds to nearest: pure red gives (76245 + 500) / 1000 = 76, and white stays 255.
    samples[0] = (299u * outside.red + 587u * outside.green + 114u * outside.blue + 500u) / 1000u;
  }
  // The alpha sample follows the colours, at index 1 or 3, and is fully opaque.
  if (alpha) samples[colours] = 255;
  const int n = channels < 4 ? channels : 4;
  for (int i = 0; i < n; ++i) {
    if (depth == 16) {
      // 257 stretches 0..255 exactly onto 0..65535, since 255 * 257 = 65535. The sample is stored
      // in the machine's own byte order.
      const auto v = static_cast<std::uint16_t>(samples[i] * 257u);
      std::memcpy(params.fill.data() + 2 * i, &v, 2);
    } else {
      params.fill[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(samples[i]);
    }
  }
}

// Compares the resulting mapping, not whether a barrel was given, so coefficients equal to the
// defaults still count as default. Any centre does not, whatever its value. A radius of 0 can only
// mean unset, as make_radius refuses it.
bool RemapShape::is_default() const {
  RemapParams mapping;
  if (barrel) apply_barrel(mapping, *barrel);
  return mapping.is_default_mapping() && !center && radius == 0.0f &&
         filter == RemapFilter::nearest && outside.mode == RemapOutside::keep;
}

RemapParams RemapShape::params(std::int32_t height, int channels, int depth, bool bgr) const {
  RemapParams p;
  if (barrel) apply_barrel(p, *barrel);
  if (center) apply_center(p, *center, height);
  p.radius = radius;
  p.filter = filter;
  apply_outside(p, outside, channels, depth, bgr);
  return p;
}

}  // namespace quindra

// Emscripten 3.1.6's libc++ has the integer <charconv> only: a call with a double falls
// to the deleted bool overload. This header, included first into the sources that need
// it in the WebAssembly build only, adds the two double overloads the option parsers
// use, with the standard's results: from_chars reads a decimal number as the C locale
// does (the only locale there is here), to_chars writes the shortest text that reads
// back as the same double, fixed or scientific, whichever is shorter (fixed on a tie).
#pragma once

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  // strtod skips blanks and takes "inf", "nan" and hex; from_chars takes none of them.
  if (first == last || !(*first == '-' || *first == '.' || (*first >= '0' && *first <= '9'))) {
    return {first, errc::invalid_argument};
  }
  for (const char* p = first; p != last; ++p) {
    if (*p == 'x' || *p == 'X' || *p == 'n' || *p == 'N' || *p == 'i' || *p == 'I') {
      last = p;
      break;
    }
  }
  const std::string text(first, last);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  const auto used = end - text.c_str();
  if (used == 0) return {first, errc::invalid_argument};
  if (errno == ERANGE) return {first + used, errc::result_out_of_range};
  value = v;
  return {first + used, errc{}};
}

inline to_chars_result to_chars(char* first, char* last, double value) {
  std::string text;
  if (!std::isfinite(value)) {
    text = std::isnan(value) ? "nan" : std::signbit(value) ? "-inf" : "inf";
  } else {
    // The fewest significant digits that read back exactly.
    char sci[40];
    int digits = 1;
    for (; digits < 17; ++digits) {
      std::snprintf(sci, sizeof sci, "%.*e", digits - 1, value);
      if (std::strtod(sci, nullptr) == value) break;
    }
    std::snprintf(sci, sizeof sci, "%.*e", digits - 1, value);
    const int exponent = std::atoi(std::strchr(sci, 'e') + 1);
    // Fixed: the same digits, as many decimals as the exponent leaves.
    const int decimals = digits - 1 - exponent > 0 ? digits - 1 - exponent : 0;
    char fixed[400];
    std::snprintf(fixed, sizeof fixed, "%.*f", decimals, value);
    text = std::strlen(fixed) <= std::strlen(sci) ? fixed : sci;
  }
  if (static_cast<std::size_t>(last - first) < text.size()) return {last, errc::value_too_large};
  std::memcpy(first, text.data(), text.size());
  return {first + text.size(), errc{}};
}

}  // namespace std

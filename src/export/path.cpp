/*
 * Converts a zero-terminated UTF-16 path into the platform's form, one code point at a time where
 * UTF-8 is needed. The path must not be null, and after a false return the output still holds the
 * part converted so far.
 */
#include "export/path.hpp"

namespace quindra {

bool native_path_from_utf16(const std::uint16_t* path, NativePath& out) {
  out.clear();
#ifdef _WIN32
  for (const std::uint16_t* p = path; *p != 0; ++p) out.push_back(static_cast<wchar_t>(*p));
  return true;
#else
  for (const std::uint16_t* p = path; *p != 0; ++p) {
    std::uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading p[1] stays inside the string: after a final high surrogate it is the terminator,
      // which fails the range check.
      const std::uint32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low half, which the next pass would otherwise reject as unpaired.
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
#endif
}

}  // namespace quindra

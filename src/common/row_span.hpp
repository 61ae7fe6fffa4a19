// A run of rows, shared by the remap's bound on what it reads and the readers that then
// load only those rows.
#pragma once

#include <cstdint>

namespace quindra {

// Rows [first, first + count).
struct RowSpan {
  std::int32_t first = 0;
  std::int32_t count = 0;

  [[nodiscard]] std::int64_t end() const { return std::int64_t{first} + count; }
  [[nodiscard]] bool contains(std::int32_t row) const { return row >= first && row < end(); }
  // Whether every row of the span is one of `height` rows.
  [[nodiscard]] bool within(std::int32_t height) const {
    return first >= 0 && count >= 0 && count <= height - first;
  }
  // The same rows of `height` counted from the other end (top first to bottom first, as
  // BMP stores them, and back).
  [[nodiscard]] RowSpan flipped(std::int32_t height) const { return {height - first - count, count}; }
};

}  // namespace quindra

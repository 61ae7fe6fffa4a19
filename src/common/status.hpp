// Outcome of one step of reading, transforming or writing an image.
#pragma once

#include <cstdint>
#include <string>

namespace quindra {

enum class Status : std::uint8_t {
  ok,
  cannot_open_input,   // missing file, no permission, path not representable
  not_a_file,          // a directory given as input
  short_header,        // fewer than the 54 header bytes
  bad_dimension,       // biWidth or biHeight is INT32_MIN
  unsupported_depth,   // rows narrower than 3 bytes per pixel
  too_large,           // a size product overflows 32 bits
  truncated,           // less pixel data than the header announces
  out_of_memory,
  read_failed,         // the operating system reported an error while reading
  cannot_open_output,
  cannot_write,
};
// One past the last status, for tests that go through every one. Keep it after the last.
inline constexpr int kStatusCount = static_cast<int>(Status::cannot_write) + 1;

// What went wrong, with the numbers a person needs to understand it.
struct Error {
  Status status = Status::ok;
  std::int64_t a = 0;  // meaning depends on status, see describe()
  std::int64_t b = 0;
  int sys = 0;         // errno (or GetLastError on Windows) where the system failed

  [[nodiscard]] bool ok() const { return status == Status::ok; }
};

inline Error make_error(Status s, std::int64_t a = 0, std::int64_t b = 0) {
  return Error{s, a, b, 0};
}
Error system_error(Status s);  // captures errno / GetLastError

// True when the input was refused or could not be read (as opposed to the output).
bool is_input_failure(Status s);

// One sentence for people, without the file name; e.g.
// "8-bit images are not supported; a 24-bit BMP is needed".
std::string describe(const Error& e);

}  // namespace quindra

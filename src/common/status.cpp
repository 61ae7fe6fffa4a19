/*
 * Turns a failed step into an Error and, later, into a sentence. The system code is captured at
 * the point of failure and kept as a number; describe() looks up its text only when a message is
 * wanted. What the two numbers in an Error mean depends on its status, so code that fills them
 * must match the case that prints them.
 */
#include "common/status.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quindra {

// Call this straight after the failing operation: a library or system call in between may
// overwrite the thread's last error.
Error system_error(Status s) {
  Error e{s, 0, 0, 0};
#ifdef _WIN32
  e.sys = static_cast<int>(GetLastError());
#else
  e.sys = errno;
#endif
  return e;
}

bool is_input_failure(Status s) {
  // No default: a new status must be placed on one side or the other.
  switch (s) {
    case Status::cannot_open_output:
    case Status::cannot_write:
    case Status::ok:
      return false;
    case Status::cannot_open_input:
    case Status::not_a_file:
    case Status::short_header:
    case Status::bad_dimension:
    case Status::unsupported_depth:
    case Status::too_large:
    case Status::truncated:
    case Status::out_of_memory:
    case Status::read_failed:
      return true;
  }
  // Reached only by a value outside the enumeration, which counts as an input failure.
  return true;
}

namespace {

std::string system_text(int sys) {
  // Zero means no code was recorded, as make_error() leaves it; looking it up would give a success
  // text.
  if (sys == 0) return "unknown error";
#ifdef _WIN32
  return std::system_category().message(sys);
#else
  return std::generic_category().message(sys);
#endif
}

std::string n(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::string describe(const Error& e) {
  switch (e.status) {
    case Status::ok:
      return "done";
    case Status::cannot_open_input:
      return "cannot open for reading: " + system_text(e.sys);
    case Status::not_a_file:
      return "is a directory, not a BMP file";
    case Status::short_header:
      return "file is too short to be a BMP: " + n(e.a) + " bytes, the headers need 54";
    case Status::bad_dimension:
      // Here e.a selects the field, 0 for the width and anything else for the height; it is not
      // the bad value.
      return std::string("bad header: ") + (e.a == 0 ? "biWidth" : "biHeight") +
             " is -2147483648";
    case Status::unsupported_depth:
      return n(e.a) + "-bit images are not supported; a 24-bit BMP is needed";
    case Status::too_large:
      return "image is too large: " + n(e.a) + " x " + n(e.b) +
             " pixels do not fit in a 2 GiB pixel block";
    case Status::truncated:
      return "file is truncated: " + n(e.a) + " bytes of pixel data announced, " + n(e.b) +
             " present";
    case Status::out_of_memory:
      return "not enough memory for " + n(e.a) + " bytes of pixel data";
    case Status::read_failed:
      return "read error: " + system_text(e.sys);
    case Status::cannot_open_output:
      return "cannot open for writing: " + system_text(e.sys);
    case Status::cannot_write:
      return "write failed: " + system_text(e.sys);
  }
  return "unknown error";
}

}  // namespace quindra

// Host paths (UTF-16) to the platform's file names.
#pragma once

#include <cstdint>

#include "io/byte_io.hpp"

namespace quindra {

// UTF-16 to the native path: UTF-8 on POSIX, unchanged on Windows. False for an unpaired
// surrogate, which has no file name: better a failed open than a path naming another file.
bool native_path_from_utf16(const std::uint16_t* path, NativePath& out);

}  // namespace quindra

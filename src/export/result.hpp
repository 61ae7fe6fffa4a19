// What a call's outcome looks like to a host: the result code and the one line printed.
#pragma once

#include <cstdint>

#include "common/status.hpp"

namespace quindra {

struct CallResult {
  std::int32_t code;  // 999, 1 or 2
  const char* line;   // the fixed line, newline included
};

CallResult call_result(Status status);

}  // namespace quindra

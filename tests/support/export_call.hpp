// Calls the exported BMPFishEye and captures what it prints on file descriptor 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "QuindraBMPFishEye.h"

namespace quindra::test {

using HostPath = std::basic_string<QuindraPathChar>;

// The path as a host passes it: UTF-16 code units.
HostPath host_path(const std::filesystem::path& p);

struct ExportCall {
  std::int32_t result = 0;
  std::string line;  // everything written to standard output during the call
};

// Null pointers are passed as null; standard output is redirected for the call only.
ExportCall call_export(const QuindraPathChar* input, const QuindraPathChar* output);
ExportCall call_export(const std::filesystem::path& input, const std::filesystem::path& output);

inline constexpr const char* kSuccessLine = "Fisheye effect applied and saved to output.bmp\n";
inline constexpr const char* kOpenInputLine = "Failed to open input file.\n";
inline constexpr const char* kReadInputLine = "Failed to read input file.\n";
inline constexpr const char* kOpenOutputLine = "Failed to open output file.\n";
inline constexpr const char* kWriteOutputLine = "Failed to write output file.\n";

}  // namespace quindra::test

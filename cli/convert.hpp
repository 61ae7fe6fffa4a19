// One file through the effect: recognise, decode, remap, encode, write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/fisheye_file.hpp"
#include "options.hpp"

namespace quindra::cli {

struct Outcome {
  bool ok = true;
  std::string culprit;  // the file at fault, as the user named it ("standard input" for -)
  std::string reason;
  std::vector<std::string> warnings;  // about the input, said once each when it succeeds
};

// What a run may use besides its own memory: a workspace kept from file to file (BMP
// output), and threads to share the remap with. Neither changes the bytes written.
struct Resources {
  Workspace* workspace = nullptr;
  RowExecutor* executor = nullptr;
};

// `input` and `output` are paths, or "-" for the standard streams. The input is read
// completely before the output is opened, so they may be the same file.
Outcome convert_file(const std::string& input, const std::string& output,
                     const ConvertOptions& options, const Resources& resources = {});

// The most memory converting `input` to `output` is expected to hold at once, from the
// input's header alone; the file's size when the header says nothing useful.
std::uint64_t estimate_memory(const std::string& input, const std::string& output);

// The pixel block the library's pipeline will read a BMP `input` into for a BMP
// `output`, from the header, when the file is long enough to fill it; 0 otherwise.
std::uint64_t bmp_block_bytes(const std::string& input, const std::string& output);

// How the user sees a path argument: "-" is named for the stream it stands for.
std::string shown_input(const std::string& input);
std::string shown_output(const std::string& output);

}  // namespace quindra::cli

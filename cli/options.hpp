// The command line: options as getopt_long reads them, --help and --version, and the
// few helpers every part of the tool uses to speak to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"
#include "fisheye/remap_options.hpp"

namespace quindra::cli {

struct ConvertOptions {
  int quality = 90;   // the lossy outputs, 1 to 100
  bool quality_given = false;  // --quality: WebP lossy even from a lossless source
  bool sync = false;  // each output and its directory durable before it is reported done
  std::optional<codecs::Format> format;  // -f: every output's format
  bool strip = false;        // no metadata in the outputs
  bool auto_orient = false;  // pixels turned upright first, orientation 1 written
  RemapShape shape;          // --barrel, --center, --radius, --filter, --outside
};

struct Options {
  std::vector<std::string> files;
  bool batch = false;  // -o DIR given
  std::string out_dir;
  unsigned jobs = 0;          // 0: the CPUs this process may run on
  std::uint64_t memory = 0;   // 0: half of the memory available
  bool no_clobber = false;  // -n: an output that exists is left alone
  bool recursive = false;   // -r: directories among the INPUTs are walked
  bool quiet = false;
  bool verbose = false;
  ConvertOptions convert;
};

// Parses argv. Returns true to go on; false with `exit_code` set when the run is over
// (--help, --version, or a usage error already reported).
bool parse_options(int argc, char** argv, Options& options, int& exit_code);

// The text of --help, and of --version.
std::string help_text();
std::string version_text();

// One whole line (or lines) to standard error, never interleaved with another thread's.
void say(const std::string& text);

// Reports a usage error the way GNU tools do and returns 2.
int usage_error(const std::string& message);

}  // namespace quindra::cli

// One file through the effect: the input opened and probed once, then the codec road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/road.hpp"
#include "options.hpp"
#include "pipeline/pipeline.hpp"

namespace quindra::cli {

struct Outcome {
  bool ok = true;
  std::string culprit;  // the file at fault, as shown to the user ("standard input" for -)
  std::string reason;
  std::vector<std::string> warnings;  // about the input, said once each when it succeeds
};

// What a run may use besides its own memory: a workspace kept from file to file (BMP
// output), and threads to share the remap with. Neither changes the bytes written.
struct Resources {
  Workspace* workspace = nullptr;
  RowExecutor* executor = nullptr;
};

// Opens `input` ("-": standard input) and probes it: the only time it is opened. A file
// that cannot be opened gives a probe whose refusal says why.
codecs::Probe probe_file(const std::string& input);

// The format `output` is written in: --format, else the name's extension, else the
// input's format (standard output, a name without an image extension).
codecs::Format output_format(const std::string& output, const ConvertOptions& options,
                             codecs::Format input_format);

// Why `output` cannot be written whatever the input, found before any work: a --format
// or an image extension that no codec of this build writes. Nothing when it can be.
std::optional<std::string> unwritable_output(const std::string& output,
                                             const ConvertOptions& options);

// Converts the probed `input` into `output` ("-": standard output). The input is read
// completely before the output is opened, so they may be the same file.
Outcome convert_file(codecs::Probe& probe, const std::string& input, const std::string& output,
                     const ConvertOptions& options, const Resources& resources = {});

// How the user sees a path argument: "-" is named for the stream it stands for, and a
// name with control characters is quoted as a shell would take it, so that a message
// stays one line.
std::string quoted(const std::string& name);
std::string shown_input(const std::string& input);
std::string shown_output(const std::string& output);

}  // namespace quindra::cli

// Running the tool: one INPUT to one OUTPUT, or many INPUTs into a directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"

namespace quindra::cli {

// Exit status: 0, or 1 when the file failed.
// Threads (-j) help with the one image's rows when it is large enough.
int run_single(const Options& options);

// Exit status: 0 when every file succeeded, 1 when any failed or the directory cannot
// be written into, 2 for a usage error found before anything was started.
int run_batch(const Options& options);

// Two outputs that are one file: an existing one under two names (a hard or a symbolic
// link), or a missing one that symbolic links (dangling) both lead to. The indices of
// the first such pair, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> outputs_that_are_one_file(
    const std::vector<std::string>& outputs);

// An output that is the input of another file of the batch (links followed): its job
// could replace it while the other one reads it. The output's index and the input's,
// or nothing. An output that is its own input is fine: the input is read first.
std::optional<std::pair<std::size_t, std::size_t>> output_that_is_another_input(
    const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

}  // namespace quindra::cli

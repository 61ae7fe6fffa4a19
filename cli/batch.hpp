// Running the tool: one INPUT to one OUTPUT, or many INPUTs into a directory.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace quindra::cli {

// Exit status: 0, or 1 when the file failed.
// Threads (-j) help with the one image's rows when it is large enough.
int run_single(const Options& options);

// Exit status: 0 when every file succeeded, 1 when any failed or the directory cannot
// be written into, 2 for a usage error found before anything was started.
int run_batch(const Options& options);

}  // namespace quindra::cli

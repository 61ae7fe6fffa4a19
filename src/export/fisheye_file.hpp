// One whole run of the effect: read, distort, write. Shared by the export and the tool.
#pragma once

#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/status.hpp"
#include "io/byte_io.hpp"

namespace quindra {

using SinkOpener = std::function<std::unique_ptr<ByteSink>(Error&)>;

// Reads the whole image from `source` and releases it (closing the input) before the
// output is opened, so input and output may be the same file. Output rows are produced
// from the pixel block straight into a small buffer: no image-sized second copy.
Error fisheye(std::unique_ptr<ByteSource> source, const SinkOpener& open_sink);

// The same from bytes in memory to bytes in memory (tests, fuzzers, embedders).
// `opened`, when given, tells whether the run got as far as opening its output.
Error fisheye_in_memory(const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out, bool* opened = nullptr);

// The same between two files; a null output path fails to open after the input is read.
Error fisheye_file(const NativePath& input, const NativePath* output);

}  // namespace quindra

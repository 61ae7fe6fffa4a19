// One whole run of the effect: read, distort, write, in chunks of rows that threads
// share. Shared by the export, the tool and the Python module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bmp/bmp_header.hpp"
#include "bmp/pixel_block.hpp"
#include "common/status.hpp"
#include "io/byte_io.hpp"
#include "pipeline/parallel_rows.hpp"

namespace quindra {

using SinkOpener = std::function<std::unique_ptr<ByteSink>(Error&)>;

// The memory one worker keeps from file to file: the pixel block and the output row
// buffers. Each grows when a file needs more and is kept for the next, so that a batch
// neither maps nor unmaps an image-sized block per file (in a process with threads,
// every unmap makes every core flush its TLB). Not for two runs at once.
class Workspace {
 public:
  // Gives the memory back, e.g. after an image much larger than the ones that follow.
  void release() {
    pixels.reset();
    rows.reset();
  }
  // Bytes held now.
  [[nodiscard]] std::size_t bytes() const { return pixels.capacity() + rows.capacity(); }

  PixelBlock pixels;
  PixelBlock rows;
};

struct PipelineOptions {
  Workspace* workspace = nullptr;  // null: buffers for this run only
  RowExecutor* executor = nullptr;  // null: the calling thread does all the work
  std::size_t chunk_bytes = 0;      // bytes of output rows per write; 0: chosen by size
};

// The pipeline's chunk policy, for whoever plans its memory: bytes of output rows per
// write for a pixel block of `block` bytes, and the row buffers a run of geometry `g`
// holds besides its pixel block, with and without helper threads.
std::size_t pipeline_chunk_bytes(std::size_t block, unsigned helpers);
std::size_t pipeline_row_buffer_bytes(const ImageGeometry& g, unsigned helpers);

// Reads the image from `source` (the rows the effect samples) and releases it (closing
// the input) before the output is opened, so input and output may be the same file. Output rows are remapped
// from the pixel block into a few reused row buffers and written in order while later
// ones are computed: no image-sized second copy. The bytes written do not depend on the
// options.
Error fisheye(std::unique_ptr<ByteSource> source, const SinkOpener& open_sink,
              const PipelineOptions& options = {});

// The same from bytes in memory to bytes in memory (tests, fuzzers, embedders).
// The output is written straight into `out` (which must not hold the input); `opened`,
// when given, tells whether the run got as far as opening its output.
Error fisheye_in_memory(const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out, bool* opened = nullptr,
                        const PipelineOptions& options = {});

// The same between two files; a null output path fails to open after the input is read.
Error fisheye_file(const NativePath& input, const NativePath* output,
                   const PipelineOptions& options = {});

}  // namespace quindra

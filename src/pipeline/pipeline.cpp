#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "bmp/bmp_io.hpp"
#include "fisheye/fisheye.hpp"

namespace quindra {

namespace {

// Output rows per write: large enough for few writes, small next to the image (peak
// memory stays near one copy of it), and within the caches while it is filled.
constexpr std::size_t kMinChunk = std::size_t{256} << 10;
constexpr std::size_t kMaxChunk = std::size_t{4} << 20;
// Row buffers in flight when threads help: one being written, the others being filled.
constexpr int kSlots = 4;
// On one thread: one being filled while the system writes the two before it, for a sink
// that takes detached writes (an image of fewer chunks keeps one buffer).
constexpr int kLoneSlots = 3;

// Buffers in the ring for an image of `g` in chunks of `rows` rows (0: rows hold nothing).
int slots_for(unsigned helpers, const ImageGeometry& g, std::size_t rows) {
  if (helpers > 0) return kSlots;
  const std::size_t chunks = rows == 0 ? 0 : (static_cast<std::size_t>(g.height) + rows - 1) / rows;
  return chunks >= static_cast<std::size_t>(kLoneSlots) ? kLoneSlots : 1;
}

// Chunks the sink may still be writing while the next is filled: all but one of the
// slots alone, one when helpers fill the others meanwhile.
int write_lag(const ByteSink& sink, unsigned helpers, int slot_count) {
  if (!sink.detaches() || slot_count < 2) return 0;
  return helpers > 0 ? 1 : slot_count - 1;
}

}  // namespace

std::size_t pipeline_chunk_bytes(std::size_t block, unsigned helpers) {
  return std::clamp<std::size_t>(block / (helpers > 0 ? 64 : 32), kMinChunk, kMaxChunk);
}

std::size_t pipeline_row_buffer_bytes(const ImageGeometry& g, unsigned helpers) {
  const auto block = static_cast<std::size_t>(g.pixel_block_size);
  const std::size_t rows = rows_per_chunk(g, pipeline_chunk_bytes(block, helpers));
  return static_cast<std::size_t>(slots_for(helpers, g, rows)) * rows *
         static_cast<std::size_t>(g.RowStride);
}

namespace {

// The rows the remap samples, which are all a run reads of its input: the effect draws
// every pixel from a band about the middle row (most of a photo's rows are never read).
// All rows when they hold bytes besides their pixels, which each output row takes from
// its own.
RowSpan sampled_rows(const ImageGeometry& g) {
  if (static_cast<std::int64_t>(g.RowStride) != 3 * std::int64_t{g.width}) return {0, g.height};
  return remap_source_rows(g.width, g.height);
}

// A view of a file cut short under it reads zeros where the lost pages were: the run
// fails as a read of those pages would have.
Error lost_input() {
  Error err = make_error(Status::read_failed);
  err.sys = EIO;
  return err;
}

}  // namespace

Error fisheye(std::unique_ptr<ByteSource> source, const SinkOpener& open_sink,
              const PipelineOptions& options) {
  Workspace local;
  Workspace& ws = options.workspace != nullptr ? *options.workspace : local;
  BmpImage image;
  // Pixel data the source shows in place (a mapped file) is remapped from there: the
  // source then lives until the output is complete. Anything else is read into the
  // workspace's block, and the input closed, before the output is opened.
  Error err = read_bmp(*source, image, /*may_view=*/true, &ws.pixels, sampled_rows);
  if (image.viewed == nullptr) source.reset();
  if (!err.ok()) return err;

  const ImageGeometry& g = image.geometry;
  const auto block = static_cast<std::size_t>(g.pixel_block_size);
  const unsigned helpers = options.executor != nullptr ? options.executor->helpers() : 0;
  const std::size_t chunk_bytes =
      options.chunk_bytes != 0 ? options.chunk_bytes : pipeline_chunk_bytes(block, helpers);
  const std::size_t per_chunk = rows_per_chunk(g, chunk_bytes);
  const int slot_count = slots_for(helpers, g, per_chunk);
  const auto stride = static_cast<std::size_t>(g.RowStride);

  const std::uint8_t* src = image.viewed != nullptr ? image.viewed : ws.pixels.data();

  // Everything is allocated before the output is opened, so that running out of memory
  // touches no file.
  const std::size_t ring_bytes = static_cast<std::size_t>(slot_count) * per_chunk * stride;
  std::optional<RowParts> parts;
  if (per_chunk > 0) {
    if (!ws.rows.reuse_or_allocate(std::max(ws.rows.capacity(), ring_bytes))) {
      return make_error(Status::out_of_memory, static_cast<std::int64_t>(ring_bytes));
    }
    // Chunk c fills ring slot c % slot_count; a part may cross into the next chunk.
    const auto chunk_rows = static_cast<std::int64_t>(per_chunk);
    const RemapGeometry rg{g.width, g.height, g.RowStride};
    std::uint8_t* const ring = ws.rows.data();
    const std::uint8_t* const* const src_at = &src;
    auto body = [=](std::int64_t first, std::int64_t end) {
      while (first < end) {
        const std::int64_t chunk = first / chunk_rows;
        const std::int64_t stop = std::min(end, (chunk + 1) * chunk_rows);
        std::uint8_t* slot = ring + static_cast<std::size_t>(chunk % slot_count) * per_chunk * stride;
        remap_rows(*src_at, slot + static_cast<std::size_t>(first - chunk * chunk_rows) * stride, rg,
                   static_cast<std::int32_t>(first), static_cast<std::int32_t>(stop - first));
        first = stop;
      }
    };
    const std::int64_t part_rows =
        (chunk_rows + std::int64_t{helpers}) / (std::int64_t{helpers} + 1);
    try {
      parts.emplace(g.height, part_rows, body, helpers > 0 ? options.executor : nullptr);
    } catch (const std::bad_alloc&) {
      return make_error(Status::out_of_memory);
    }
  }

  std::unique_ptr<ByteSink> sink = open_sink(err);
  if (!sink) return err;
  if (image.viewed != nullptr && sink->needs_final_size()) {
    // An existing file written where it is may be the input itself: its pixels are
    // copied out of the view before a byte of it changes.
    if (!ws.pixels.reuse_or_allocate(block)) {
      return make_error(Status::out_of_memory, static_cast<std::int64_t>(block));
    }
    const std::size_t from = static_cast<std::size_t>(image.rows.first) * stride;
    std::memcpy(ws.pixels.data() + from, image.viewed + from,
                static_cast<std::size_t>(image.rows.count) * stride);
    if (source->viewed_bytes_lost()) return lost_input();
    src = ws.pixels.data();
    image.viewed = nullptr;
    source.reset();
  }

  if (parts) {
    // The calling thread writes chunk c as soon as it is done, helping with its parts
    // meanwhile. A sink that writes detached may still be writing the `lag` chunks before
    // it; once the one before those is settled, its slot is free for the chunk that is
    // slot_count on from it.
    const auto chunk_rows = static_cast<std::int64_t>(per_chunk);
    int lag = 0;  // known once the sink has its final length, before the first chunk
    parts->open(std::int64_t{slot_count} * chunk_rows);
    err = write_bmp(*sink, image.header, g, per_chunk,
                    [&](std::int32_t first, std::int32_t count, Error& e) -> const std::uint8_t* {
                      const std::int64_t chunk = first / chunk_rows;
                      if (chunk == 0) {
                        lag = write_lag(*sink, helpers, slot_count);
                      } else {
                        if (!sink->settle(static_cast<std::size_t>(lag), e)) return nullptr;
                        parts->open((chunk + slot_count - lag) * chunk_rows);
                      }
                      parts->finish(std::int64_t{first} + count);
                      return ws.rows.data() +
                             static_cast<std::size_t>(chunk % slot_count) * per_chunk * stride;
                    },
                    &image.trailer);
    // No part may still be filling the ring once the run ends, however it ended.
    parts.reset();
  } else {
    err = write_bmp(*sink, image.header, g, 0,
                    [](std::int32_t, std::int32_t, Error&) -> const std::uint8_t* {
                      return nullptr;
                    },
                    &image.trailer);
  }
  if (!err.ok()) return err;
  // A view of a file cut short under it read zeros where the lost pages were.
  if (source && source->viewed_bytes_lost()) return lost_input();
  if (!sink->commit(err)) return err;
  return {};
}

Error fisheye_in_memory(const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out, bool* opened,
                        const PipelineOptions& options) {
  out.clear();
  if (opened != nullptr) *opened = false;
  return fisheye(
      std::make_unique<MemorySource>(data, size),
      [&](Error&) -> std::unique_ptr<ByteSink> {
        if (opened != nullptr) *opened = true;
        return std::make_unique<MemorySink>(out);
      },
      options);
}

Error fisheye_file(const NativePath& input, const NativePath* output,
                   const PipelineOptions& options) {
  Error err;
  std::unique_ptr<ByteSource> source = open_input_file(input, err);
  if (!source) return err;
  return fisheye(
      std::move(source),
      [output](Error& e) -> std::unique_ptr<ByteSink> {
        if (output == nullptr) {
          e = make_error(Status::cannot_open_output);
          e.sys = EINVAL;
          return nullptr;
        }
        return open_output_file(*output, e);
      },
      options);
}

}  // namespace quindra

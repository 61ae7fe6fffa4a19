#include "export/fisheye_file.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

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

// The remap of one image's rows, chunk by chunk into a ring of row buffers, each chunk
// split into parts that any thread may take. Shared with posted tasks, which may start
// after the run has ended: they find it stopped and touch nothing else.
struct RowWork {
  // Fixed before any task is posted.
  const std::uint8_t* src = nullptr;
  RemapGeometry g;
  std::uint8_t* slots = nullptr;
  int slot_count = 1;
  std::int64_t rows_per_chunk = 0;
  std::int64_t parts = 1;  // per chunk
  std::int64_t rows_per_part = 0;
  std::int64_t chunks = 0;

  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  std::int64_t next = 0;      // first part not yet taken
  std::int64_t admitted = 0;  // parts whose row buffer is free to fill
  int running = 0;
  bool stopped = false;
  int done[kSlots] = {};      // finished parts of the chunk in each slot

  std::uint8_t* slot_of(std::int64_t chunk) const {
    return slots + static_cast<std::size_t>(chunk % slot_count) *
                       static_cast<std::size_t>(rows_per_chunk) *
                       static_cast<std::size_t>(g.RowStride);
  }

  // Takes and computes one part of a chunk up to `last_chunk`; `lock` is held on entry
  // and on return. False when no such part is free to take.
  bool run_one(std::unique_lock<std::mutex>& lock, std::int64_t last_chunk) {
    if (stopped || next >= admitted || next / parts > last_chunk) return false;
    const std::int64_t p = next++;
    ++running;
    lock.unlock();
    const std::int64_t chunk = p / parts;
    const std::int64_t chunk_first = chunk * rows_per_chunk;
    const std::int64_t chunk_end = std::min<std::int64_t>(g.height, chunk_first + rows_per_chunk);
    const std::int64_t first = chunk_first + (p % parts) * rows_per_part;
    const std::int64_t end = std::min(chunk_end, first + rows_per_part);
    if (first < end) {
      remap_rows(src,
                 slot_of(chunk) + static_cast<std::size_t>(first - chunk_first) *
                                      static_cast<std::size_t>(g.RowStride),
                 g, static_cast<std::int32_t>(first), static_cast<std::int32_t>(end - first));
    }
    lock.lock();
    --running;
    ++done[chunk % slot_count];
    cv.notify_all();
    return true;
  }

  static void help(const std::shared_ptr<RowWork>& w) {
    std::unique_lock<std::mutex> lock(w->m);
    while (w->run_one(lock, std::numeric_limits<std::int64_t>::max())) {
    }
  }
};

class ParallelRows {
 public:
  ParallelRows(std::shared_ptr<RowWork> work, RowExecutor* executor)
      : w_(std::move(work)), executor_(executor) {}
  ParallelRows(const ParallelRows&) = delete;
  ParallelRows& operator=(const ParallelRows&) = delete;
  // Whatever ended the run, no part may still be using the buffers when they go.
  ~ParallelRows() {
    std::unique_lock<std::mutex> lock(w_->m);
    w_->stopped = true;
    w_->cv.wait(lock, [&] { return w_->running == 0; });
  }

  void start() {
    std::int64_t tasks = 0;
    {
      std::lock_guard<std::mutex> lock(w_->m);
      tasks = admit(std::min<std::int64_t>(w_->slot_count, w_->chunks));
    }
    post(tasks);
  }

  // Rows of chunk `chunk`, once every part of it is done; the calling thread works on
  // its parts meanwhile, but leaves later chunks to the helpers so as to write this one
  // as soon as it is done. The chunk before it has been written: its buffer is refilled.
  const std::uint8_t* chunk(std::int64_t chunk) {
    std::unique_lock<std::mutex> lock(w_->m);
    if (chunk > 0) {
      w_->done[(chunk - 1) % w_->slot_count] = 0;
      if (chunk - 1 + w_->slot_count < w_->chunks) {
        const std::int64_t tasks = admit(1);
        // Posted without the lock: an executor may run a task at once, on this thread.
        lock.unlock();
        post(tasks);
        lock.lock();
      }
    }
    while (w_->done[chunk % w_->slot_count] < w_->parts) {
      if (!w_->run_one(lock, chunk)) w_->cv.wait(lock);
    }
    return w_->slot_of(chunk);
  }

 private:
  // Makes the parts of `chunks` more chunks free to take; with the lock held. Returns how
  // many tasks to post for them.
  std::int64_t admit(std::int64_t chunks) {
    w_->admitted += chunks * w_->parts;
    if (executor_ == nullptr) return 0;
    return std::min<std::int64_t>(executor_->helpers(), chunks * w_->parts);
  }

  void post(std::int64_t tasks) {
    for (std::int64_t i = 0; i < tasks; ++i) {
      // A task that cannot be posted leaves its parts to the calling thread.
      try {
        executor_->post([w = w_] { RowWork::help(w); });
      } catch (...) {
        return;
      }
    }
  }

  std::shared_ptr<RowWork> w_;
  RowExecutor* executor_;
};

}  // namespace

std::size_t pipeline_chunk_bytes(std::size_t block, unsigned helpers) {
  return std::clamp<std::size_t>(block / (helpers > 0 ? 64 : 32), kMinChunk, kMaxChunk);
}

std::size_t pipeline_row_buffer_bytes(const ImageGeometry& g, unsigned helpers) {
  const auto block = static_cast<std::size_t>(g.pixel_block_size);
  const std::size_t rows = rows_per_chunk(g, pipeline_chunk_bytes(block, helpers));
  return static_cast<std::size_t>(helpers > 0 ? kSlots : 1) * rows *
         static_cast<std::size_t>(g.RowStride);
}

Error fisheye(std::unique_ptr<ByteSource> source, const SinkOpener& open_sink,
              const PipelineOptions& options) {
  Workspace local;
  Workspace& ws = options.workspace != nullptr ? *options.workspace : local;
  BmpImage image;
  image.pixels = std::move(ws.pixels);
  // The block goes back to the workspace on every path.
  struct Keep {
    Workspace& ws;
    BmpImage& image;
    ~Keep() {
      if (image.pixels.valid()) ws.pixels = std::move(image.pixels);
    }
  } keep{ws, image};

  Error err = read_bmp(*source, image);
  source.reset();
  if (!err.ok()) return err;

  const ImageGeometry& g = image.geometry;
  const auto block = static_cast<std::size_t>(g.pixel_block_size);
  const unsigned helpers = options.executor != nullptr ? options.executor->helpers() : 0;
  const int slot_count = helpers > 0 ? kSlots : 1;
  const std::size_t chunk_bytes =
      options.chunk_bytes != 0 ? options.chunk_bytes : pipeline_chunk_bytes(block, helpers);
  const std::size_t per_chunk = rows_per_chunk(g, chunk_bytes);
  const auto stride = static_cast<std::size_t>(g.RowStride);

  // Everything is allocated before the output is opened, so that running out of memory
  // touches no file.
  std::shared_ptr<RowWork> work;
  if (per_chunk > 0) {
    const std::size_t buffers = static_cast<std::size_t>(slot_count) * per_chunk * stride;
    if (!ws.rows.reuse_or_allocate(std::max(ws.rows.capacity(), buffers))) {
      return make_error(Status::out_of_memory, static_cast<std::int64_t>(buffers));
    }
    work = std::make_shared<RowWork>();
    work->src = image.pixels.data();
    work->g = RemapGeometry{g.width, g.height, g.RowStride};
    work->slots = ws.rows.data();
    work->slot_count = slot_count;
    work->rows_per_chunk = static_cast<std::int64_t>(per_chunk);
    work->parts = std::min<std::int64_t>(std::int64_t{helpers} + 1, work->rows_per_chunk);
    work->rows_per_part = (work->rows_per_chunk + work->parts - 1) / work->parts;
    work->chunks = (g.height + work->rows_per_chunk - 1) / work->rows_per_chunk;
  }

  std::unique_ptr<ByteSink> sink = open_sink(err);
  if (!sink) return err;

  if (work) {
    ParallelRows rows(work, helpers > 0 ? options.executor : nullptr);
    rows.start();
    err = write_bmp(*sink, image.header, g, per_chunk,
                    [&](std::int32_t first, std::int32_t, Error&) {
                      return rows.chunk(first / work->rows_per_chunk);
                    },
                    &image.trailer);
  } else {
    err = write_bmp(*sink, image.header, g, 0,
                    [](std::int32_t, std::int32_t, Error&) -> const std::uint8_t* {
                      return nullptr;
                    },
                    &image.trailer);
  }
  if (!err.ok()) return err;
  if (!sink->commit(err)) return err;
  return {};
}

namespace {

// The pipeline owns (and drops) its sink; the bytes must outlive it.
class ForwardingSink final : public ByteSink {
 public:
  explicit ForwardingSink(MemorySink& to) : to_(to) {}
  bool write(const std::uint8_t* data, std::size_t n, Error& err) override {
    return to_.write(data, n, err);
  }
  bool skip(std::uint64_t n, Error& err) override { return to_.skip(n, err); }
  bool commit(Error& err) override { return to_.commit(err); }

 private:
  MemorySink& to_;
};

}  // namespace

Error fisheye_in_memory(const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out, bool* opened,
                        const PipelineOptions& options) {
  MemorySink sink;
  if (opened != nullptr) *opened = false;
  const Error err = fisheye(
      std::make_unique<MemorySource>(data, size),
      [&](Error&) -> std::unique_ptr<ByteSink> {
        if (opened != nullptr) *opened = true;
        return std::make_unique<ForwardingSink>(sink);
      },
      options);
  out = sink.bytes();
  return err;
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

// Threads of the tool that have no file of their own lend themselves to the files still
// running: the pipeline's row parts (through a RowExecutor) and the decoded pictures'
// row ranges go through one queue that idle threads serve.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "codecs/road.hpp"
#include "pipeline/pipeline.hpp"

namespace quindra::cli {

class HelpQueue {
 public:
  // Never throws: a task that cannot be queued (memory is short) is dropped, which the
  // posters allow (the thread that posted it does the work itself).
  void post(std::function<void()> task) noexcept;
  // Runs queued tasks until close(); the calling thread is idle until then.
  void serve();
  // Wakes every server to return once the queue is empty. Tasks posted later are not
  // run; they must not be needed.
  void close();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

// The executor one file's run sees: up to `helpers` threads serving `queue`.
class QueueExecutor final : public RowExecutor {
 public:
  QueueExecutor(HelpQueue& queue, unsigned helpers) : queue_(queue), helpers_(helpers) {}
  unsigned helpers() const override { return helpers_; }
  void post(std::function<void()> task) override { queue_.post(std::move(task)); }

 private:
  HelpQueue& queue_;
  unsigned helpers_;
};

// Helpers worth lending to a run that holds about `bytes`: none for an image one thread
// remaps in about a millisecond (handing parts over would cost as much), then one per
// MiB, at most `spare`.
unsigned helpers_for(std::uint64_t pixel_bytes, unsigned spare);

}  // namespace quindra::cli

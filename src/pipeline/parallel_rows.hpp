// The one way rows are shared among threads: the pipeline's chunks, the codec road's
// remaps, the Python module's arrays. The caller's threads do the work: nothing here
// creates a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quindra {

// Lets the caller's own threads share rows. Rows are split into parts and tasks are
// posted that take parts while there are any; the calling thread takes parts too, so a
// run finishes even if no posted task ever starts. A task that starts after the run has
// ended returns at once.
class RowExecutor {
 public:
  virtual ~RowExecutor() = default;
  // Threads besides the calling one that may run tasks of this run (0: none).
  virtual unsigned helpers() const = 0;
  // Runs `task` once on one of those threads, now or later; must not throw.
  virtual void post(std::function<void()> task) = 0;
};

// body(first, end) computes rows [first, end). It must not throw, and its results must
// not depend on how the rows are split (every caller's work is row by row).
using RowBody = std::function<void(std::int64_t first, std::int64_t end)>;

// Rows [0, rows) in parts of `part_rows`, taken in order by the calling thread and the
// executor's helpers, up to a limit the caller raises as the rows' room becomes free:
// the pipeline fills a ring of row buffers this way while it writes the oldest.
class RowParts {
 public:
  // Nothing is posted yet. Throws std::bad_alloc when its state cannot be had.
  RowParts(std::int64_t rows, std::int64_t part_rows, RowBody body, RowExecutor* executor);
  RowParts(const RowParts&) = delete;
  RowParts& operator=(const RowParts&) = delete;
  // Whatever ended the run, no part is still running when this returns.
  ~RowParts();

  // Parts that end at or before row `end` may now be taken; helpers are asked for them.
  void open(std::int64_t end);
  // Returns once rows [0, end) are done (end <= the opened limit); the calling thread
  // takes parts below `end` meanwhile, and leaves later ones to the helpers.
  void finish(std::int64_t end);

 private:
  struct State;
  std::shared_ptr<State> s_;
  RowExecutor* executor_;
};

// body over rows [0, rows), shared with the executor's helpers when the work pays for
// them: `row_cost` is the bytes one row writes, and a helper is asked for each
// kBytesPerHelper of the whole. Returns once every row is done.
constexpr std::int64_t kBytesPerHelper = std::int64_t{1} << 18;
void parallel_for(RowExecutor* executor, std::int64_t rows, std::int64_t row_cost,
                  const RowBody& body);

}  // namespace quindra

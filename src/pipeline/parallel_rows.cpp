#include "pipeline/parallel_rows.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace quindra {

// Shared with posted tasks, which may start after the run has ended: they find it
// stopped and touch nothing else.
struct RowParts::State {
  // Fixed before any task is posted.
  std::int64_t rows = 0;
  std::int64_t part_rows = 1;
  std::int64_t parts = 0;
  RowBody body;

  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  std::int64_t next = 0;    // first part not yet taken
  std::int64_t opened = 0;  // parts free to take: [0, opened)
  std::int64_t done_prefix = 0;  // parts [0, done_prefix) are done
  std::vector<bool> done;
  int running = 0;
  bool stopped = false;

  // Takes and computes one part below `limit`; `lock` is held on entry and on return.
  // False when no such part is free to take.
  bool run_one(std::unique_lock<std::mutex>& lock, std::int64_t limit) {
    if (stopped || next >= std::min(opened, limit)) return false;
    const std::int64_t p = next++;
    ++running;
    lock.unlock();
    const std::int64_t first = p * part_rows;
    body(first, std::min(rows, first + part_rows));
    lock.lock();
    --running;
    done[static_cast<std::size_t>(p)] = true;
    while (done_prefix < parts && done[static_cast<std::size_t>(done_prefix)]) ++done_prefix;
    cv.notify_all();
    return true;
  }

  static void help(const std::shared_ptr<State>& s) {
    std::unique_lock<std::mutex> lock(s->m);
    while (s->run_one(lock, s->parts)) {
    }
  }
};

RowParts::RowParts(std::int64_t rows, std::int64_t part_rows, RowBody body,
                   RowExecutor* executor)
    : s_(std::make_shared<State>()), executor_(executor) {
  s_->rows = std::max<std::int64_t>(rows, 0);
  s_->part_rows = std::max<std::int64_t>(part_rows, 1);
  s_->parts = (s_->rows + s_->part_rows - 1) / s_->part_rows;
  s_->body = std::move(body);
  s_->done.assign(static_cast<std::size_t>(s_->parts), false);
}

RowParts::~RowParts() {
  std::unique_lock<std::mutex> lock(s_->m);
  s_->stopped = true;
  s_->cv.wait(lock, [&] { return s_->running == 0; });
}

void RowParts::open(std::int64_t end) {
  std::int64_t tasks = 0;
  {
    const std::lock_guard<std::mutex> lock(s_->m);
    const std::int64_t parts =
        end >= s_->rows ? s_->parts : std::max<std::int64_t>(end, 0) / s_->part_rows;
    if (parts <= s_->opened) return;
    if (executor_ != nullptr) {
      tasks = std::min<std::int64_t>(executor_->helpers(), parts - s_->opened);
    }
    s_->opened = parts;
  }
  // Posted without the lock: an executor may run a task at once, on this thread.
  for (std::int64_t i = 0; i < tasks; ++i) {
    // A task that cannot be posted leaves its parts to the calling thread.
    try {
      executor_->post([s = s_] { State::help(s); });
    } catch (...) {
      return;
    }
  }
}

void RowParts::finish(std::int64_t end) {
  std::unique_lock<std::mutex> lock(s_->m);
  const std::int64_t needed =
      (std::min(std::max<std::int64_t>(end, 0), s_->rows) + s_->part_rows - 1) / s_->part_rows;
  while (s_->done_prefix < needed) {
    if (!s_->run_one(lock, needed)) s_->cv.wait(lock);
  }
}

namespace {

// The executor a run sees: at most `helpers` of the given one's threads.
class CappedExecutor final : public RowExecutor {
 public:
  CappedExecutor(RowExecutor& to, unsigned helpers) : to_(to), helpers_(helpers) {}
  unsigned helpers() const override { return helpers_; }
  void post(std::function<void()> task) override { to_.post(std::move(task)); }

 private:
  RowExecutor& to_;
  unsigned helpers_;
};

}  // namespace

void parallel_for(RowExecutor* executor, std::int64_t rows, std::int64_t row_cost,
                  const RowBody& body) {
  if (rows <= 0) return;
  std::int64_t helpers = executor != nullptr ? executor->helpers() : 0;
  const std::int64_t total = std::max<std::int64_t>(row_cost, 1) * rows;
  helpers = std::min({helpers, rows - 1, total / kBytesPerHelper});
  if (helpers <= 0) {
    body(0, rows);
    return;
  }
  // A few parts per thread, so that a thread that starts late still gets a share.
  const std::int64_t parts = std::min(rows, (helpers + 1) * 4);
  CappedExecutor capped(*executor, static_cast<unsigned>(helpers));
  std::optional<RowParts> work;
  try {
    work.emplace(rows, (rows + parts - 1) / parts, body, &capped);
  } catch (const std::bad_alloc&) {
    body(0, rows);  // no state to share: the calling thread does it all
    return;
  }
  work->open(rows);
  work->finish(rows);
}

}  // namespace quindra

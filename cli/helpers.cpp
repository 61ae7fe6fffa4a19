#include "helpers.hpp"

#include <algorithm>
#include <memory>

namespace quindra::cli {

void HelpQueue::post(std::function<void()> task) noexcept {
  try {
    {
      const std::lock_guard<std::mutex> lock(m_);
      if (closed_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  } catch (...) {
  }
}

void HelpQueue::serve() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // closed
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Whatever the task holds (its image's shared state) goes before the next wait.
    task = nullptr;
    lock.lock();
  }
}

void HelpQueue::close() {
  {
    const std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

unsigned helpers_for(std::uint64_t pixel_bytes, unsigned spare) {
  constexpr std::uint64_t kPerHelper = std::uint64_t{1} << 20;
  return static_cast<unsigned>(std::min<std::uint64_t>(spare, pixel_bytes / kPerHelper));
}

namespace {

// Shared with the posted tasks, which may start after the call has returned: they then
// find every part taken and touch nothing but this.
struct Parts {
  const std::function<void(std::int32_t, std::int32_t)>* part = nullptr;
  std::int32_t rows = 0;
  std::int32_t count = 0;  // parts
  std::mutex m;
  std::condition_variable cv;
  std::int32_t next = 0;  // guarded by m
  std::int32_t done = 0;  // guarded by m

  // Runs parts while any is left.
  void work() {
    std::unique_lock<std::mutex> lock(m);
    while (next < count) {
      const std::int32_t p = next++;
      lock.unlock();
      // Part p's rows: the same split whoever runs it.
      const auto first = static_cast<std::int32_t>(std::int64_t{rows} * p / count);
      const auto end = static_cast<std::int32_t>(std::int64_t{rows} * (p + 1) / count);
      if (first < end) (*part)(first, end - first);
      lock.lock();
      if (++done == count) cv.notify_all();
    }
  }
};

}  // namespace

void for_row_parts(RowExecutor* executor, std::int32_t rows,
                   const std::function<void(std::int32_t first, std::int32_t count)>& part) {
  if (rows <= 0) return;
  const unsigned helpers = executor != nullptr ? executor->helpers() : 0;
  if (helpers == 0) {
    part(0, rows);
    return;
  }
  // A few parts per thread, so that a thread that starts late still gets a share.
  const auto count = static_cast<std::int32_t>(
      std::min<std::int64_t>(rows, (std::int64_t{helpers} + 1) * 4));
  std::shared_ptr<Parts> parts;
  try {
    parts = std::make_shared<Parts>();
  } catch (...) {
    part(0, rows);
    return;
  }
  parts->part = &part;
  parts->rows = rows;
  parts->count = count;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      executor->post([parts] { parts->work(); });
    } catch (...) {
      break;  // the calling thread does the rest
    }
  }
  parts->work();
  std::unique_lock<std::mutex> lock(parts->m);
  parts->cv.wait(lock, [&] { return parts->done == parts->count; });
}

}  // namespace quindra::cli

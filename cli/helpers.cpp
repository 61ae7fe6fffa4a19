/*
 * A queue of tasks shared by posting threads and idle threads that serve it, and the sum that
 * decides how many helpers an image deserves. One mutex guards both the tasks and the closed flag,
 * and close() lets servers leave only after the queue has drained.
 */
#include "helpers.hpp"

#include <algorithm>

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
    // Unlocked while the task runs, so that others can post and take tasks meanwhile.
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
  // Rounds down: 3.5 MiB with 8 spare gives 3, with 2 spare gives 2, and anything under 1 MiB
  // gives 0.
  return static_cast<unsigned>(std::min<std::uint64_t>(spare, pixel_bytes / kPerHelper));
}

}  // namespace quindra::cli

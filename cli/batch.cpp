#include "batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "convert.hpp"
#include "signals.hpp"
#include "system_limits.hpp"

namespace quindra::cli {
namespace {

std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void say_warnings(const std::string& input, const Outcome& outcome) {
  for (const std::string& w : outcome.warnings) say(shown_input(input) + ": warning: " + w + "\n");
}

// Memory for the files in flight. Files are let in strictly in their order, each once
// its estimate fits beside those already running; a file larger than the whole budget
// runs when nothing else does, so the batch always moves.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

  void acquire(std::size_t index, std::uint64_t need) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return index == next_ && (in_use_ == 0 || (need <= limit_ && in_use_ + need <= limit_));
    });
    in_use_ += need;
    ++next_;
    changed_.notify_all();
  }
  void release(std::uint64_t need) {
    const std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= need;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint64_t limit_;
  std::uint64_t in_use_ = 0;
  std::size_t next_ = 0;
};

struct Batch {
  const Options& options;
  std::vector<std::string> outputs;
  MemoryBudget budget;
  std::atomic<std::size_t> next{0};
  std::mutex report_mutex;
  std::size_t done = 0;
  std::size_t failed = 0;

  void report(std::size_t i, const Outcome& outcome) {
    const std::string& input = options.files[i];
    std::string text;
    {
      const std::lock_guard<std::mutex> lock(report_mutex);
      ++done;
      if (!outcome.ok) ++failed;
      if (!options.quiet) {
        text = "[" + std::to_string(done) + "/" + std::to_string(options.files.size()) + "] " +
               base_name(input);
        if (!outcome.ok) {
          text += ": failed: ";
          // The name was given already; an output at fault is named as well.
          if (outcome.culprit != input) text += outcome.culprit + ": ";
          text += outcome.reason;
        }
        text += "\n";
      } else if (!outcome.ok) {
        text = outcome.culprit + ": " + outcome.reason + "\n";
      }
      if (outcome.ok) {
        std::string warnings;
        for (const std::string& w : outcome.warnings) {
          warnings += shown_input(input) + ": warning: " + w + "\n";
        }
        text.insert(0, warnings);
      }
      // Said under the lock, so that the counts appear in order.
      if (!text.empty()) say(text);
    }
  }
};

// One per thread; it keeps whatever it may reuse from one file to the next.
class Worker {
 public:
  explicit Worker(Batch& batch) : batch_(batch) {}
  void run() {
    const std::size_t total = batch_.options.files.size();
    for (std::size_t i; (i = batch_.next.fetch_add(1)) < total;) {
      const std::string& input = batch_.options.files[i];
      const std::string& output = batch_.outputs[i];
      const std::uint64_t need = estimate_memory(input, output);
      batch_.budget.acquire(i, need);
      if (stop_requested()) return;
      const Outcome outcome = convert_file(input, output, batch_.options.convert);
      batch_.budget.release(need);
      batch_.report(i, outcome);
    }
  }

 private:
  Batch& batch_;
};

std::string mib(std::uint64_t bytes) {
  const std::uint64_t m = (bytes + (1u << 20) - 1) >> 20;
  return std::to_string(m) + " MiB";
}

}  // namespace

int run_single(const std::string& input, const std::string& output,
               const ConvertOptions& options) {
  const Outcome outcome = convert_file(input, output, options);
  if (outcome.ok) {
    say_warnings(input, outcome);
    return 0;
  }
  say(outcome.culprit + ": " + outcome.reason + "\n");
  return 1;
}

int run_batch(const Options& options) {
  const std::string& dir = options.out_dir;
  std::vector<std::string> outputs;
  std::set<std::string> names;
  for (const std::string& in : options.files) {
    if (in == "-") return usage_error("'-' cannot be used with -o");
    const std::string name = base_name(in);
    if (!names.insert(name).second) return usage_error("two inputs are both named '" + name + "'");
    outputs.push_back(dir + (dir.back() == '/' ? "" : "/") + name);
  }

  // One error for the directory, before any file is started.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    say(dir + ": cannot write into this directory: " + std::strerror(errno) + "\n");
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    say(dir + ": cannot write into this directory: " + std::strerror(ENOTDIR) + "\n");
    return 1;
  }
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    say(dir + ": cannot write into this directory: " + std::strerror(errno) + "\n");
    return 1;
  }

  // Outputs that are one existing file under two names (a symbolic or a hard link)
  // would each overwrite the other's result.
  std::map<std::pair<dev_t, ino_t>, std::size_t> existing;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    struct stat target {};
    if (stat(outputs[i].c_str(), &target) != 0) continue;
    const auto [it, inserted] = existing.emplace(std::make_pair(target.st_dev, target.st_ino), i);
    if (!inserted) {
      return usage_error("'" + outputs[it->second] + "' and '" + outputs[i] +
                         "' are the same file");
    }
  }

  const std::size_t total = options.files.size();
  const unsigned jobs = static_cast<unsigned>(
      std::min<std::size_t>(options.jobs != 0 ? options.jobs : usable_cpus(), total));
  const std::uint64_t memory = options.memory != 0 ? options.memory : default_memory_budget();
  Batch batch{options, std::move(outputs), MemoryBudget(memory), {}, {}, 0, 0};

  // Threads that cannot be started (a process or address-space limit) are done
  // without: the calling thread is a worker too, so the batch always runs.
  std::vector<std::thread> pool;
  // No progress line before the plan is said.
  std::unique_lock<std::mutex> hold(batch.report_mutex);
  for (unsigned t = 1; t < jobs; ++t) {
    try {
      pool.emplace_back([&batch] { Worker(batch).run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (options.verbose) {
    say("quindra-fisheye: " + std::to_string(total) + (total == 1 ? " file, " : " files, ") +
        std::to_string(pool.size() + 1) + (pool.empty() ? " job" : " jobs") +
        " at a time, about " + mib(memory) + " of images at once\n");
  }
  hold.unlock();
  Worker(batch).run();
  for (std::thread& t : pool) t.join();

  if (batch.failed == 0) return 0;
  say(std::to_string(batch.failed) + " of " + std::to_string(total) +
      (total == 1 ? " file failed\n" : " files failed\n"));
  return 1;
}

}  // namespace quindra::cli

#include "batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "convert.hpp"
#include "helpers.hpp"
#include "io/mapped_input.hpp"
#include "io/sys.hpp"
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

// The name an output takes in DIR: the input's own, with -f's extension where given.
std::string output_name(const std::string& input, const ConvertOptions& options) {
  std::string name = base_name(input);
  if (!options.format) return name;
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name + codecs::format_extension(*options.format);
}

void say_warnings(const std::string& input, const Outcome& outcome) {
  for (const std::string& w : outcome.warnings) say(shown_input(input) + ": warning: " + w + "\n");
}

// Memory for the files in flight and for what the workers keep between files. Each
// worker holds a reservation: while it runs a file, what that file needs (or what it
// keeps, when more); between files, the workspace it keeps. Files are let in strictly in
// their order, each once its reservation fits beside the others; a file larger than the
// whole budget runs when nothing else is held, so the batch always moves. A file that
// finds no room asks the workers waiting behind it to give back what they keep.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

  // Waits until file `index` may start with `need` bytes. `reserved` is what the calling
  // worker holds already and becomes its reservation for the file; `drop` gives the
  // worker's kept memory back (it is called with the budget's lock held).
  void acquire(std::size_t index, std::uint64_t need, std::uint64_t& reserved,
               const std::function<void()>& drop) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto give_back = [&] {
      drop();
      in_use_ -= reserved;
      reserved = 0;
      changed_.notify_all();
    };
    for (;;) {
      if (index == next_) {
        const std::uint64_t others = in_use_ - reserved;
        // What this worker keeps beyond the file's need may be all that is in the way.
        if (reserved > need && others + reserved > limit_) give_back();
        const std::uint64_t want = std::max(need, reserved);
        if (others == 0 || (want <= limit_ && others + want <= limit_)) {
          in_use_ += want - reserved;
          reserved = want;
          ++next_;
          squeeze_ = false;
          changed_.notify_all();
          return;
        }
        if (!squeeze_) {
          squeeze_ = true;
          changed_.notify_all();
        }
      } else if (squeeze_ && reserved > 0) {
        give_back();
        continue;
      }
      changed_.wait(lock);
    }
  }
  // A worker's reservation becomes `held`, what it keeps now.
  void settle(std::uint64_t& reserved, std::uint64_t held) {
    const std::lock_guard<std::mutex> lock(mutex_);
    in_use_ = in_use_ - reserved + held;
    reserved = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint64_t limit_;
  std::uint64_t in_use_ = 0;
  std::size_t next_ = 0;
  bool squeeze_ = false;  // the next file waits for memory
};

// One file of a batch, as the plan decided it.
struct Job {
  std::string input;
  std::string output;
  std::string label;         // how its line names it
  std::string subdirectory;  // under DIR, "" or ending in '/': made at its turn
  std::uint64_t bytes = 0;   // the input's size, for the estimate of the time left
};

std::string clock_text(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  const auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s >= 3600) return std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
  return std::to_string(s / 60) + ":" + two(s % 60);
}

// The batch's one line on a terminal, redrawn in place: "[120/3000] 4 %, 1:32 left". The
// share is of the input bytes, which the time a file takes follows more closely than
// the count of files; the estimate is the elapsed time scaled by what is left.
class ProgressLine {
 public:
  ProgressLine(std::size_t files, std::uint64_t bytes)
      : files_(files), bytes_(bytes), start_(std::chrono::steady_clock::now()) {}
  std::string text(std::size_t done, std::uint64_t bytes_done) const {
    const double share = bytes_ != 0 ? static_cast<double>(bytes_done) / static_cast<double>(bytes_)
                                     : static_cast<double>(done) / static_cast<double>(files_);
    // 100 % only once every file is done.
    const int percent =
        done == files_ ? 100 : std::min(99, static_cast<int>(share * 100.0));
    std::string line = "[" + std::to_string(done) + "/" + std::to_string(files_) + "] " +
                       std::to_string(percent) + " %";
    if (done != 0 && done < files_ && share > 0.0) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      line += ", " + clock_text(elapsed.count() * (1.0 - share) / share) + " left";
    }
    // From the line's start, and what a longer line before left cleared.
    return "\r" + line + "\033[K";
  }

 private:
  const std::size_t files_;
  const std::uint64_t bytes_;
  const std::chrono::steady_clock::time_point start_;
};

struct Batch {
  const Options& options;
  std::vector<Job> jobs;
  MemoryBudget budget;
  std::atomic<std::size_t> next{0};
  HelpQueue helpers;
  std::atomic<unsigned> idle{0};  // workers without a file left
  std::mutex report_mutex;
  std::size_t done = 0;
  std::size_t failed = 0;
  std::uint64_t bytes_done = 0;
  std::optional<ProgressLine> progress;  // on a terminal, instead of a line per file

  void report(std::size_t i, const Outcome& outcome) {
    // Stopping: a file refused for that is not news, and nothing more is reported.
    if (stop_requested()) return;
    const Job& job = jobs[i];
    std::string text;
    {
      const std::lock_guard<std::mutex> lock(report_mutex);
      ++done;
      bytes_done += job.bytes;
      if (!outcome.ok) ++failed;
      if (!options.quiet && !progress) {
        text = "[" + std::to_string(done) + "/" + std::to_string(jobs.size()) + "] " + job.label;
        if (!outcome.ok) {
          text += ": failed: ";
          // The name was given already; an output at fault is named as well.
          if (outcome.culprit != shown_input(job.input)) text += outcome.culprit + ": ";
          text += outcome.reason;
        }
        text += "\n";
      } else if (!outcome.ok) {
        text = outcome.culprit + ": " + outcome.reason + "\n";
      }
      if (outcome.ok) {
        std::string warnings;
        for (const std::string& w : outcome.warnings) {
          warnings += shown_input(job.input) + ": warning: " + w + "\n";
        }
        text.insert(0, warnings);
      }
      if (progress) {
        // Errors and warnings take the line's place, and the line comes back below them.
        if (!text.empty()) text.insert(0, "\r\033[K");
        text += progress->text(done, bytes_done);
        if (done == jobs.size()) {
          text += "\n";
          set_line_open(false);
        }
      }
      // Said under the lock, so that the counts appear in order.
      if (!text.empty()) say(text);
    }
  }
};

std::string directory_prefix(const std::string& dir) {
  return dir + (dir.back() == '/' ? "" : "/");
}

// Makes `relative` ("a/b/") under the output directory, each missing level in turn.
// Another worker may make the same level at the same time: a directory that exists is
// fine. With --sync each new level is made durable in its parent.
Outcome make_directories(const Options& options, const std::string& relative) {
  const std::string base = directory_prefix(options.out_dir);
  for (std::size_t at = relative.find('/'); at != std::string::npos;
       at = relative.find('/', at + 1)) {
    const std::string path = base + relative.substr(0, at);
    if (mkdir(path.c_str(), 0777) == 0) {
      if (options.convert.sync) {
        const std::string parent = base + relative.substr(0, relative.rfind('/', at - 1) + 1);
        const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        const int e = errno;
        if (fd >= 0) close(fd);
        if (!synced) {
          return Outcome{false, quoted(parent), std::string("sync failed: ") + std::strerror(e),
                         {}};
        }
      }
      continue;
    }
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Outcome{false, quoted(path),
                   std::string("cannot make this directory: ") + std::strerror(e), {}};
  }
  return {};
}

// One per thread; it keeps its workspace from one file to the next. A worker without a
// file left serves the help queue until every worker is done.
class Worker {
 public:
  // `lent`: helpers of the batch's own that each file may have besides the workers.
  Worker(Batch& batch, unsigned threads, unsigned lent)
      : batch_(batch), threads_(threads), lent_(lent) {}
  void run() {
    const std::size_t total = batch_.jobs.size();
    for (std::size_t i; (i = batch_.next.fetch_add(1)) < total;) {
      const Job& job = batch_.jobs[i];
      const std::string& input = job.input;
      const std::string& output = job.output;
      // Opened once: the estimate and the conversion read the same probe.
      codecs::Probe probe = probe_file(input);
      const std::uint64_t need = codecs::memory_needed(
          probe, output_format(output, batch_.options.convert, probe.format));
      // A workspace far larger than this file needs is given back rather than kept idle.
      if (workspace_.bytes() > 2 * need + (std::uint64_t{16} << 20)) {
        workspace_.release();
        batch_.budget.settle(reserved_, 0);
      }
      batch_.budget.acquire(i, need, reserved_, [this] { workspace_.release(); });
      if (stop_requested()) break;
      // The last files of the batch share their rows with the workers that have none, and
      // a large file with the batch's lent CPUs (a small one is done before a helper
      // would have started).
      constexpr std::uint64_t kWorthLending = std::uint64_t{8} << 20;
      const unsigned spare =
          (total - i <= threads_ ? threads_ - 1 : 0) + (need >= kWorthLending ? lent_ : 0);
      QueueExecutor executor(batch_.helpers, helpers_for(need, spare));
      Outcome outcome;
      if (!job.subdirectory.empty()) outcome = make_directories(batch_.options, job.subdirectory);
      if (outcome.ok) {
        outcome = convert_file(probe, input, output, batch_.options.convert,
                               Resources{&workspace_, &executor});
      }
      batch_.budget.settle(reserved_, workspace_.bytes());
      batch_.report(i, outcome);
    }
    workspace_.release();
    batch_.budget.settle(reserved_, 0);
    if (batch_.idle.fetch_add(1) + 1 == threads_) {
      batch_.helpers.close();
    } else {
      batch_.helpers.serve();
    }
  }

 private:
  Batch& batch_;
  const unsigned threads_;
  const unsigned lent_;
  Workspace workspace_;
  std::uint64_t reserved_ = 0;
};

std::string mib(std::uint64_t bytes) {
  const std::uint64_t m = (bytes + (1u << 20) - 1) >> 20;
  return std::to_string(m) + " MiB";
}

// A fresh block's pages are zeroed by the kernel as they are first touched: reading
// into it would do that one page after another. The helpers touch them together first.
// Nothing is touched when the block cannot be had; the run then says why itself.
void prefault_block(Workspace& workspace, std::uint64_t bytes, RowExecutor& executor) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPart = std::size_t{2} << 20;
  if (bytes < 4 * kPart || bytes > std::numeric_limits<std::size_t>::max() ||
      !workspace.pixels.reuse_or_allocate(static_cast<std::size_t>(bytes))) {
    return;
  }
  const auto size = static_cast<std::size_t>(bytes);
  std::uint8_t* const data = workspace.pixels.data();
  const std::size_t parts = (size + kPart - 1) / kPart;
  if (parts > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;
  parallel_for(&executor, static_cast<std::int64_t>(parts), std::int64_t{kPart},
               [&](std::int64_t first, std::int64_t last) {
                 const std::size_t from = static_cast<std::size_t>(first) * kPart;
                 const std::size_t end = std::min(size, static_cast<std::size_t>(last) * kPart);
                 for (std::size_t at = from; at < end; at += kPage) data[at] = 0;
               });
}

// What names one file: its device and inode where it exists (links followed), else the
// path it would be created at.
struct FileKey {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  bool operator<(const FileKey& o) const {
    return std::tie(exists, dev, ino, path) < std::tie(o.exists, o.dev, o.ino, o.path);
  }
};

// A missing file is named by the path it would be created at, links followed: its
// directory's real path and its name. False when even that is not to be had.
bool key_of(const std::string& path, FileKey& key) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    key = {true, st.st_dev, st.st_ino, {}};
    return true;
  }
  std::vector<char> buf(4096);
  std::size_t length = 0;
  if (sys::file_ops().resolve(path.c_str(), buf.data(), buf.size(), &length) != 0 ||
      length >= buf.size()) {
    return false;
  }
  key = {false, 0, 0, std::string(buf.data(), length)};
  return true;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> outputs_that_are_one_file(
    const std::vector<std::string>& outputs) {
  std::map<FileKey, std::size_t> seen;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    FileKey key;
    if (!key_of(outputs[i], key)) continue;
    const auto [it, inserted] = seen.emplace(key, i);
    if (!inserted) return std::pair{it->second, i};
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> output_that_is_another_input(
    const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::multimap<FileKey, std::size_t> read;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    FileKey key;
    if (key_of(inputs[j], key) && key.exists) read.emplace(key, j);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    FileKey key;
    if (!key_of(outputs[i], key) || !key.exists) continue;
    // An input named twice is read by each of its jobs: any other one clashes.
    const auto [first, last] = read.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second != i) return std::pair{i, it->second};
    }
  }
  return std::nullopt;
}

int run_single(const Options& options) {
  const std::string& input = options.files[0];
  const std::string& output = options.files[1];
  // The descriptor holds /dev/null now, which would read as empty or swallow the image.
  for (const auto& [operand, fd] : {std::pair{&input, 0}, std::pair{&output, 1}}) {
    if (*operand == "-" && standard_descriptor_was_closed(fd)) {
      say((fd == 0 ? shown_input(input) : shown_output(output)) + " is closed\n");
      return 1;
    }
  }
  struct stat st {};
  if (options.no_clobber && output != "-" && lstat(output.c_str(), &st) == 0) return 0;
  // Before any work: an output no codec of this build writes leaves no file.
  if (const auto why = unwritable_output(output, options.convert)) {
    say(shown_output(output) + ": " + *why + "\n");
    return 1;
  }
  // The input is opened once; the plan and the conversion both read this probe.
  codecs::Probe probe = probe_file(input);
  const codecs::Format to = output_format(output, options.convert, probe.format);
  // Threads help only an image large enough to be worth sharing, and by default no more
  // than pay: one file's remap is shared with the write of its finished rows, and
  // beyond three helpers the page cache's copy is the bound (4000 x 3000 and 8000 x 6000
  // BMPs ran 1.2-1.4x faster with -j 4 than with all 15 threads of the machine).
  constexpr unsigned kThreadsThatPay = 4;
  const unsigned jobs =
      options.jobs != 0 ? options.jobs : std::min(usable_cpus(), kThreadsThatPay);
  // A stream has no size to judge by: it gets them all.
  const unsigned wanted = jobs <= 1    ? 0
                          : probe.stream ? jobs - 1
                                         : helpers_for(codecs::memory_needed(probe, to), jobs - 1);
  HelpQueue queue;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < wanted; ++t) {
    try {
      pool.emplace_back([&queue] { queue.serve(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers, or none
    }
  }
  QueueExecutor executor(queue, static_cast<unsigned>(pool.size()));
  Workspace workspace;
  // A mapped input is remapped from the file's own pages: no block to touch first.
  if (!pool.empty() && !mapped_input_enabled()) {
    prefault_block(workspace, codecs::bmp_block_bytes(probe, to), executor);
  }
  if (options.verbose) {
    const std::size_t threads = pool.size() + 1;
    say("quindra-fisheye: 1 file, " + std::to_string(threads) +
        (threads == 1 ? " thread\n" : " threads sharing its rows\n"));
  }
  const Outcome outcome =
      convert_file(probe, input, output, options.convert, Resources{&workspace, &executor});
  queue.close();
  for (std::thread& t : pool) t.join();
  if (outcome.ok) {
    say_warnings(input, outcome);
    return 0;
  }
  if (stop_requested()) return 1;  // the signal's thread is ending the tool
  say(outcome.culprit + ": " + outcome.reason + "\n");
  return 1;
}

namespace {

// Whether a file met in a walk is an image this build reads, from its first bytes. One
// that cannot be read is taken, so that its failure is reported like any other.
bool is_readable_image(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  std::uint8_t head[codecs::kSniffBytes];
  std::size_t got = 0;
  bool failed = false;
  while (got < sizeof head) {
    const ssize_t r = read(fd, head + got, sizeof head - got);
    if (r < 0 && errno == EINTR) continue;
    failed = r < 0;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close(fd);
  if (failed) return true;
  const codecs::Sniffed sniffed = codecs::sniff(head, got);
  return sniffed.kind == codecs::Sniffed::known && codecs::format_reads(sniffed.format);
}

struct Plan {
  std::vector<Job> jobs;     // the files to run, in order
  std::size_t skipped = 0;   // -n: files whose output exists
};

// A walk of the directories given with -r, in name order. Symbolic links to directories
// are not followed (a link to a file is read as the file), and the output directory is
// not walked into: a tree written inside its own input would otherwise be read again.
class Walk {
 public:
  Walk(const Options& options, std::vector<Job>& jobs) : options_(options), jobs_(jobs) {
    struct stat st {};
    if (stat(options.out_dir.c_str(), &st) == 0) out_dir_ = {true, st.st_dev, st.st_ino, {}};
  }
  // Adds the image files under `dir`, shown as `shown`, at `relative` ("" or ending in
  // '/'). False, with the reason said, when a directory cannot be read.
  bool add(const std::string& dir, const std::string& relative) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return cannot_read(dir, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    const int e = errno;
    closedir(d);
    if (e != 0) return cannot_read(dir, e);
    std::sort(names.begin(), names.end());
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;  // gone since it was listed
      if (S_ISDIR(st.st_mode)) {
        if (out_dir_.exists && st.st_dev == out_dir_.dev && st.st_ino == out_dir_.ino) continue;
        if (!add(path, relative + name + "/")) return false;
        continue;
      }
      // Links are followed to files only; devices, FIFOs and sockets are left.
      if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
      if (!S_ISREG(st.st_mode)) continue;
      if (!is_readable_image(path)) continue;
      jobs_.push_back({path, relative + output_name(name, options_.convert), quoted(path),
                       relative, static_cast<std::uint64_t>(st.st_size)});
    }
    return true;
  }

 private:
  static bool cannot_read(const std::string& dir, int error) {
    say(quoted(dir) + ": cannot read this directory: " + std::strerror(error) + "\n");
    return false;
  }
  const Options& options_;
  std::vector<Job>& jobs_;
  FileKey out_dir_;
};

// Everything decided before any file starts: the files (the directories walked), the
// outputs' names, the outputs -n leaves, and every usage error (and the directory's),
// so that a batch that cannot run as asked touches no file. Returns 0 to go on, else
// the exit status.
int plan_batch(const Options& options, Plan& plan) {
  const std::string& dir = options.out_dir;
  // Each job's `output` holds its name under DIR until the names are checked.
  std::vector<Job> found;
  Walk walk(options, found);
  for (const std::string& in : options.files) {
    if (in == "-") return usage_error("'-' cannot be used with -o");
    struct stat st {};
    const bool exists = stat(in.c_str(), &st) == 0;
    if (options.recursive && exists && S_ISDIR(st.st_mode)) {
      if (!walk.add(in, "")) return 1;
      continue;
    }
    found.push_back({in, output_name(in, options.convert), quoted(base_name(in)), "",
                     exists ? static_cast<std::uint64_t>(st.st_size) : 0});
  }

  std::map<std::string, std::string> names;  // output name, the input that takes it
  for (Job& job : found) {
    const std::string& in = job.input;
    const auto [it, inserted] = names.emplace(job.output, in);
    if (!inserted) {
      return usage_error(base_name(it->second) == base_name(in) && job.subdirectory.empty()
                             ? "two inputs are both named '" + quoted(job.output) + "'"
                             : "'" + quoted(it->second) + "' and '" + quoted(in) +
                                   "' would both be written to '" + quoted(job.output) + "'");
    }
    job.output = directory_prefix(dir) + job.output;
    if (const auto why = unwritable_output(job.output, options.convert)) {
      return usage_error(shown_output(job.output) + ": " + *why);
    }
  }

  // -n: anything at an output's name, a dangling link too, is left as it is.
  for (Job& job : found) {
    struct stat st {};
    if (options.no_clobber && lstat(job.output.c_str(), &st) == 0) {
      ++plan.skipped;
    } else {
      plan.jobs.push_back(std::move(job));
    }
  }

  // Each would overwrite the other's result, or a file still being read.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  for (const Job& job : plan.jobs) {
    inputs.push_back(job.input);
    outputs.push_back(job.output);
  }
  if (const auto same = outputs_that_are_one_file(outputs)) {
    return usage_error("'" + quoted(outputs[same->first]) + "' and '" +
                       quoted(outputs[same->second]) + "' are the same file");
  }
  if (const auto clash = output_that_is_another_input(inputs, outputs)) {
    return usage_error("'" + quoted(outputs[clash->first]) + "' is also the input '" +
                       quoted(inputs[clash->second]) + "'");
  }

  // One error for the directory, after every usage error and before any file starts.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    say(quoted(dir) + ": cannot write into this directory: " + std::strerror(errno) + "\n");
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    say(quoted(dir) + ": cannot write into this directory: " + std::strerror(ENOTDIR) + "\n");
    return 1;
  }
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    say(quoted(dir) + ": cannot write into this directory: " + std::strerror(errno) + "\n");
    return 1;
  }
  return 0;
}

// The batch's last line: what failed and what -n skipped, of every file found.
std::string summary(std::size_t failed, std::size_t skipped, std::size_t found, bool quiet) {
  const std::string of = " of " + std::to_string(found) + (found == 1 ? " file " : " files ");
  if (failed != 0) {
    return std::to_string(failed) + of + "failed" +
           (skipped != 0 ? ", " + std::to_string(skipped) + " skipped" : "") + "\n";
  }
  if (skipped != 0 && !quiet) return std::to_string(skipped) + of + "skipped\n";
  return "";
}

}  // namespace

int run_batch(const Options& options) {
  Plan plan;
  if (const int code = plan_batch(options, plan)) return code;

  const std::size_t total = plan.jobs.size();
  if (total == 0) {
    if (plan.skipped == 0) say("quindra-fisheye: no image files found\n");
    say(summary(0, plan.skipped, plan.skipped, options.quiet));
    return 0;
  }
  const unsigned cpus = usable_cpus();
  const unsigned jobs = static_cast<unsigned>(
      std::min<std::size_t>(options.jobs != 0 ? options.jobs : cpus, total));
  // CPUs that no worker has (fewer jobs than CPUs) serve the help queue from the start:
  // each file's rows are shared with its part of them (a JPEG or PNG is then remapped
  // while it is encoded), at most as many as pay for one file. -j 1 keeps to one thread,
  // as it does for a single file.
  constexpr unsigned kLentThatPay = 3;
  const unsigned lent =
      jobs > 1 && cpus > jobs ? std::min(kLentThatPay, (cpus - jobs + jobs - 1) / jobs) : 0;
  const unsigned lenders = std::min(cpus > jobs ? cpus - jobs : 0, lent * jobs);
  // Under an address-space limit, what the threads and the libraries leave of it.
  const std::uint64_t memory =
      std::min(options.memory != 0 ? options.memory : default_memory_budget(),
               address_space_room(jobs + lenders));
  std::uint64_t bytes = 0;
  for (const Job& job : plan.jobs) bytes += job.bytes;
  Batch batch{options, std::move(plan.jobs), MemoryBudget(memory), {}, {}, {}, {}, 0, 0, 0, {}};
  if (!options.quiet && isatty(2) == 1) batch.progress.emplace(total, bytes);

  // Threads that cannot be started (a process or address-space limit) are done
  // without: the calling thread is a worker too, so the batch always runs.
  std::vector<std::thread> pool;
  // No progress line before the plan is said, and no file before the number of threads
  // is known.
  std::unique_lock<std::mutex> hold(batch.report_mutex);
  std::mutex start_mutex;
  std::condition_variable started;
  unsigned threads = 0;  // 0 until every thread that could be started is
  const auto worker = [&] {
    unsigned n = 0;
    {
      std::unique_lock<std::mutex> lock(start_mutex);
      started.wait(lock, [&] { return threads != 0; });
      n = threads;
    }
    Worker(batch, n, lent).run();
  };
  for (unsigned t = 1; t < jobs; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    const std::lock_guard<std::mutex> lock(start_mutex);
    threads = static_cast<unsigned>(pool.size()) + 1;
  }
  // Started once the workers are: they close the queue, which ends these too.
  std::vector<std::thread> lending;
  for (unsigned t = 0; t < lenders; ++t) {
    try {
      lending.emplace_back([&batch] { batch.helpers.serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  started.notify_all();
  if (options.verbose) {
    say("quindra-fisheye: " + std::to_string(total) + (total == 1 ? " file, " : " files, ") +
        std::to_string(pool.size() + 1) + (pool.empty() ? " job" : " jobs") +
        " at a time, about " + mib(memory) + " of images at once\n");
  }
  if (batch.progress) {
    set_line_open(true);
    say(batch.progress->text(0, 0));
  }
  hold.unlock();
  worker();
  for (std::thread& t : pool) t.join();
  for (std::thread& t : lending) t.join();

  const std::string last = summary(batch.failed, plan.skipped, total + plan.skipped, options.quiet);
  if (!last.empty()) say(last);
  return batch.failed == 0 ? 0 : 1;
}

}  // namespace quindra::cli

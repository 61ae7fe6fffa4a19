// The one fake of the module's system calls, for every fault test: it stands in for the
// file calls (and, separately, the allocator), passes each call on to the real one, and
// can fail any of them, interrupt them, shorten writes or shrink reads, while it records
// what was called in which order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "io/sys.hpp"

namespace quindra::test {

enum class Call : std::uint8_t {
  open, close, info, path_info, read, write, seek, reserve, allocate, truncate, sync,
  start_writeback, carry_identity, name_unnamed, rename, remove, resolve,
};
inline constexpr std::size_t kCallKinds = 17;
const char* call_name(Call c);

struct CallRecord {
  Call call;
  sys::Open how;    // for open
  sys::File file;   // the file the call was made on (for open: the one it opened)
  int result;       // 0 or the error code returned
  std::uint64_t offset = 0, length = 0;  // for start_writeback
};

// Installs itself over the platform's file calls for its lifetime; one at a time. Calls
// may come from several threads (a signal's clean-up beside a writer): each is recorded
// whole, in the order they end.
class FakeFiles {
 public:
  FakeFiles();
  ~FakeFiles();
  FakeFiles(const FakeFiles&) = delete;
  FakeFiles& operator=(const FakeFiles&) = delete;

  // The n-th call (1-based, all kinds counted) fails with that kind's typical error
  // (or `error`), without reaching the system; a failing close still closes.
  void fail_call(int n, int error = 0);
  // The n-th call of kind `c` fails (n = 0: every one).
  void fail(Call c, int n, int error = 0);
  static int typical_error(Call c);
  // Runs `hook` just before the n-th call, as a signal arriving there would.
  void before_call(int n, std::function<void()> hook);

  // File systems without files that have no name (no O_TMPFILE).
  bool no_unnamed = false;
  // Every call a signal can interrupt fails with EINTR first and works when made again
  // (close is never made again, so it is not interrupted).
  bool emulate_eintr = false;
  // Writes move at most this many bytes (0: as many as asked).
  std::size_t short_writes = 0;
  // Writes move nothing and report no error.
  bool stalled_writes = false;
  // Positioned reads see the data end here, as if the file shrank.
  std::uint64_t read_limit = UINT64_MAX;

  int calls() const { return static_cast<int>(log_.size()); }
  int count(Call c) const;
  int opens_for_writing() const;
  const std::vector<CallRecord>& log() const { return log_; }
  // The calls in order, as "open(directory) sync rename ...", for messages.
  std::string trace() const;
  void clear_log() { log_.clear(); }

  // For the wrappers.
  template <typename Real>
  int run(Call c, sys::File f, Real&& real, sys::Open how = sys::Open::read, sys::File* opened = nullptr);
  void note_range(std::uint64_t offset, std::uint64_t length);  // on the call just logged
  const sys::FileOps& real() const { return real_; }

 private:
  bool failing_now(Call c, int& error);
  std::mutex mutex_;  // over the counts, the log and the hook
  sys::FileOps real_;
  std::vector<CallRecord> log_;
  std::array<int, kCallKinds> counts_{};
  int fail_call_ = 0, fail_call_error_ = 0;
  Call fail_kind_ = Call::open;
  int fail_kind_n_ = -1, fail_kind_error_ = 0;
  bool interrupted_ = false;
  int hook_at_ = 0;
  std::function<void()> hook_;
};

// Stands in for the allocator for its lifetime: records sizes, refuses the n-th request.
class FakeAlloc {
 public:
  explicit FakeAlloc(int fail_at = 0);
  ~FakeAlloc();
  FakeAlloc(const FakeAlloc&) = delete;
  FakeAlloc& operator=(const FakeAlloc&) = delete;
  int fail_at;  // 1-based; 0: none
  std::vector<std::size_t> sizes;
};

}  // namespace quindra::test

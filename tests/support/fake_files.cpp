/*
 * Stands between the code under test and the system, so that a test can record, fail, shorten or
 * interrupt its file calls. While a FakeFiles lives, the installed table sends each operation
 * through run(), which counts it, decides whether to inject an error or do the real work, and logs
 * the result. Faults and hooks are set on the object beforehand, and the log is read back through
 * count() and trace(). FakeAlloc does the same for allocations, with a simpler rule: one chosen
 * request returns null.
 */
#include "support/fake_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quindra::test {
namespace {

// The table entries are lambdas without captures, so these pointers are their only way to the live
// object.
FakeFiles* g_fake = nullptr;
FakeAlloc* g_alloc = nullptr;

using sys::File;
using sys::Open;
using PathChar = sys::PathChar;

#ifdef _WIN32
constexpr int kInterrupted = 0;  // Windows calls are not interrupted
constexpr int kUnsupported = ERROR_NOT_SUPPORTED;
#else
constexpr int kInterrupted = EINTR;
constexpr int kUnsupported = EOPNOTSUPP;
#endif

// Where kInterrupted is 0 nothing may count as interruptible, since run() would then report
// success without doing the work. Close is left out because on Linux the descriptor is released
// even when close gives EINTR, and a second close could hit another file.
bool interruptible(Call c) { return c != Call::close && kInterrupted != 0; }

FakeFiles& fake() { return *g_fake; }

const sys::FileOps kFakeOps = {
    [](File dir, const PathChar* path, Open how, std::uint32_t mode, File* out) {
      // This refusal bypasses run(), so it is neither counted nor logged and does not shift the
      // positions used by fail_call().
      if (how == Open::write_unnamed && fake().no_unnamed) return kUnsupported;
      return fake().run(
          Call::open, dir, [&] { return fake().real().open(dir, path, how, mode, out); }, how, out);
    },
    [](File f) { return fake().run(Call::close, f, [&] { return fake().real().close(f); }); },
    [](File f, sys::FileInfo* out) {
      return fake().run(Call::info, f, [&] { return fake().real().info(f, out); });
    },
    [](File dir, const PathChar* path, sys::FileInfo* out) {
      return fake().run(Call::path_info, dir, [&] { return fake().real().path_info(dir, path, out); });
    },
    [](File f, void* buf, std::size_t n, std::uint64_t offset, std::size_t* got) {
      return fake().run(Call::read, f, [&] {
        // Makes the file seem to end at the limit: with a limit of 100, a read of 64 bytes at
        // offset 80 asks for 20, and one at offset 100 succeeds with none. Reads at the current
        // position are not cut.
        const std::uint64_t limit = fake().read_limit;
        if (offset != sys::kAtPosition && limit != UINT64_MAX) {
          if (offset >= limit) {
            *got = 0;
            return 0;
          }
          if (n > limit - offset) n = static_cast<std::size_t>(limit - offset);
        }
        return fake().real().read(f, buf, n, offset, got);
      });
    },
    [](File f, const void* buf, std::size_t n, std::size_t* written) {
      return fake().run(Call::write, f, [&] {
        // Reports success with no progress, to exercise the caller's handling of a write that
        // moves nothing.
        if (fake().stalled_writes) {
          *written = 0;
          return 0;
        }
        // Zero means no cap; with 4096, a write of 10000 bytes passes on only the first 4096 and
        // the caller must send the rest.
        const std::size_t most = fake().short_writes;
        return fake().real().write(f, buf, most != 0 && n > most ? most : n, written);
      });
    },
    [](File f, std::uint64_t forward) {
      return fake().run(Call::seek, f, [&] { return fake().real().seek(f, forward); });
    },
    [](File f, std::uint64_t size) {
      return fake().run(Call::reserve, f, [&] { return fake().real().reserve(f, size); });
    },
    [](File f, std::uint64_t size) {
      return fake().run(Call::allocate, f, [&] { return fake().real().allocate(f, size); });
    },
    [](File f, std::uint64_t size) {
      return fake().run(Call::truncate, f, [&] { return fake().real().truncate(f, size); });
    },
    [](File f) { return fake().run(Call::sync, f, [&] { return fake().real().sync(f); }); },
    [](File f, std::uint64_t offset, std::uint64_t length) {
      const int r = fake().run(Call::start_writeback, f,
                               [&] { return fake().real().start_writeback(f, offset, length); });
      // Must follow run(), because it fills in the record that run() has just appended.
      fake().note_range(offset, length);
      return r;
    },
    [](File from, File to) {
      return fake().run(Call::carry_identity, to,
                        [&] { return fake().real().carry_identity(from, to); });
    },
    [](File f, File dir, const PathChar* name) {
      return fake().run(Call::name_unnamed, f,
                        [&] { return fake().real().name_unnamed(f, dir, name); });
    },
    [](File dir, const PathChar* from, const PathChar* to) {
      return fake().run(Call::rename, dir, [&] { return fake().real().rename(dir, from, to); });
    },
    [](File dir, const PathChar* name) {
      return fake().run(Call::remove, dir, [&] { return fake().real().remove(dir, name); });
    },
    [](const PathChar* path, PathChar* out, std::size_t capacity, std::size_t* length) {
      return fake().run(Call::resolve, sys::kNoFile,
                        [&] { return fake().real().resolve(path, out, capacity, length); });
    },
};

}  // namespace

const char* call_name(Call c) {
  // Indexed by the enum's value, so the order here has to follow Call.
  static const char* const kNames[kCallKinds] = {
      "open", "close", "info", "path_info", "read", "write", "seek", "reserve", "allocate", "truncate",
      "sync", "start_writeback", "carry_identity", "name_unnamed", "rename", "remove", "resolve"};
  return kNames[static_cast<std::size_t>(c)];
}

// The real operations are kept first, so that forwarded calls do not come back to the fake. A
// second object throws before it touches the global or the table, which leaves the first one in
// place.
FakeFiles::FakeFiles() : real_(sys::default_file_ops()) {
  if (g_fake != nullptr) throw std::logic_error("one FakeFiles at a time");
  g_fake = this;
  sys::set_file_ops(&kFakeOps);
}

FakeFiles::~FakeFiles() {
  sys::set_file_ops(nullptr);
  g_fake = nullptr;
}

// Supplies the error when a test passes 0 as the code to fail with.
int FakeFiles::typical_error(Call c) {
#ifdef _WIN32
  switch (c) {
    case Call::open: return ERROR_ACCESS_DENIED;
    case Call::write: return ERROR_DISK_FULL;
    case Call::reserve: return ERROR_DISK_FULL;
    case Call::allocate: return ERROR_DISK_FULL;
    case Call::carry_identity: return ERROR_ACCESS_DENIED;
    case Call::rename: return ERROR_NOT_SAME_DEVICE;
    case Call::resolve: return ERROR_FILE_NOT_FOUND;
    default: return ERROR_IO_DEVICE;
  }
#else
  switch (c) {
    case Call::open: return EACCES;
    case Call::write: return ENOSPC;
    case Call::seek: return EFBIG;
    case Call::reserve: return ENOSPC;
    case Call::allocate: return ENOSPC;
    case Call::carry_identity: return EPERM;
    case Call::rename: return EXDEV;
    case Call::resolve: return ENOENT;
    default: return EIO;
  }
#endif
}

// Here n is a position among calls of all kinds, counted from 1; 0 turns the failure off.
void FakeFiles::fail_call(int n, int error) {
  fail_call_ = n;
  fail_call_error_ = error;
}

void FakeFiles::before_call(int n, std::function<void()> hook) {
  hook_at_ = n;
  hook_ = std::move(hook);
}

// Here n counts calls of this kind only: 2 fails just the second, 0 fails each one, and a negative
// n fails none.
void FakeFiles::fail(Call c, int n, int error) {
  fail_kind_ = c;
  fail_kind_n_ = n;
  fail_kind_error_ = error;
}

int FakeFiles::count(Call c) const { return counts_[static_cast<std::size_t>(c)]; }

// Attempts count even if they failed, because the log holds those too.
int FakeFiles::opens_for_writing() const {
  int n = 0;
  for (const CallRecord& r : log_) {
    if (r.call == Call::open && r.how != Open::read && r.how != Open::directory) ++n;
  }
  return n;
}

// Joins the log into one line, such as "open(read) read close"; a call with a non-zero result has
// it appended, as in "write=5".
std::string FakeFiles::trace() const {
  static const char* const kHow[] = {"read", "write_existing", "write_create", "write_new",
                                     "write_unnamed", "directory"};
  std::string s;
  for (const CallRecord& r : log_) {
    if (!s.empty()) s += ' ';
    s += call_name(r.call);
    if (r.call == Call::open) s += std::string("(") + kHow[static_cast<int>(r.how)] + ")";
    if (r.result != 0) s += "=" + std::to_string(r.result);
  }
  return s;
}

// Expects the lock to be held and the count for this kind to be already raised. The log does not
// yet hold the current call, hence the 1 added to its size. A failure set by position wins over
// one set by kind.
bool FakeFiles::failing_now(Call c, int& error) {
  const int total = static_cast<int>(log_.size()) + 1;
  if (fail_call_ != 0 && total == fail_call_) {
    error = fail_call_error_ != 0 ? fail_call_error_ : typical_error(c);
    return true;
  }
  if (fail_kind_n_ >= 0 && c == fail_kind_ &&
      (fail_kind_n_ == 0 || counts_[static_cast<std::size_t>(c)] == fail_kind_n_)) {
    error = fail_kind_error_ != 0 ? fail_kind_error_ : typical_error(c);
    return true;
  }
  return false;
}

// The lock covers the counters and the log but is released around the hook and the normal real
// call, so a hook can make file calls of its own without deadlocking here.
template <typename Real>
int FakeFiles::run(Call c, File f, Real&& real, Open how, File* opened) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (hook_at_ != 0 && static_cast<int>(log_.size()) + 1 == hook_at_) {
    // Cleared before the hook runs, or the hook's first file call would trigger it again. With
    // before_call(3) and a hook that makes one call, that call is logged third and the awaited one
    // fourth.
    hook_at_ = 0;
    const std::function<void()> hook = std::move(hook_);
    lock.unlock();
    hook();  // its own calls are recorded before this one
    lock.lock();
  }
  ++counts_[static_cast<std::size_t>(c)];
  int result = 0;
  int error = 0;
  if (failing_now(c, error)) {
    // The real close still happens, so an injected failure does not leak the handle; its own
    // result is dropped for the injected one.
    if (c == Call::close) real();
    result = error;
  } else if (emulate_eintr && interruptible(c) && !interrupted_) {
    // The flag makes the next attempt go through, so a caller that retries succeeds the second
    // time. Both attempts are counted and logged.
    interrupted_ = true;
    result = kInterrupted;
  } else {
    interrupted_ = false;
    lock.unlock();
    result = real();
    lock.lock();
    // For a successful open the log keeps the new handle instead of the directory it was opened
    // from.
    if (c == Call::open && result == 0 && opened != nullptr) f = *opened;
  }
  log_.push_back({c, how, f, result});
  return result;
}

void FakeFiles::note_range(std::uint64_t offset, std::uint64_t length) {
  const std::lock_guard<std::mutex> lock(mutex_);
  log_.back().offset = offset;
  log_.back().length = length;
}

FakeAlloc::FakeAlloc(int fail) : fail_at(fail) {
  // Static because the installed pointer is used long after the constructor returns.
  static const sys::AllocOps kOps = {
      [](std::size_t n) -> void* {
        FakeAlloc& a = *g_alloc;
        a.sizes.push_back(n);
        // The request is recorded before this check, so fail_at counts from 1 and 0 never matches.
        if (static_cast<int>(a.sizes.size()) == a.fail_at) return nullptr;
        // malloc(0) may return null, which would look like a failed allocation, so at least one
        // byte is requested.
        return std::malloc(n == 0 ? 1 : n);
      },
      [](void* p) { std::free(p); },
  };
  if (g_alloc != nullptr) throw std::logic_error("one FakeAlloc at a time");
  g_alloc = this;
  sys::set_alloc_ops(&kOps);
}

FakeAlloc::~FakeAlloc() {
  sys::set_alloc_ops(nullptr);
  g_alloc = nullptr;
}

}  // namespace quindra::test

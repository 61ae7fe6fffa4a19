// Files by path and the standard streams, on every platform: what is opened, reserved,
// written, synced, named, renamed or written in place, and cleaned up. The platform
// supplies the single calls (io/sys.hpp); every decision is made here.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/async_io.hpp"
#include "io/byte_io.hpp"
#include "io/mapped_input.hpp"
#include "io/sys.hpp"

namespace quindra {
namespace {

using sys::File;
using sys::kNoFile;
using sys::Open;
using PathChar = sys::PathChar;

const sys::FileOps& ops() { return sys::file_ops(); }

// The one place where a call interrupted by a signal is made again (a host's handler
// may lack SA_RESTART). Closing is never retried: the descriptor is gone either way.
template <typename Call>
int retry(Call&& call) {
  for (;;) {
    const int e = call();
    if (!sys::is_interrupted(e)) return e;
  }
}

Error failure(Status s, int sys_error) {
  Error e = make_error(s);
  e.sys = sys_error;
  return e;
}

// The most one read or write call is asked for; larger transfers loop.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

void close_quietly(File& f) {
  if (f != kNoFile) ops().close(f);
  f = kNoFile;
}

// ---------------------------------------------------------------- stopping

// Steps that the end of the program must not cut short: an in-place write that has
// begun (old and new bytes would be left mixed), and the making or naming of a temporary
// together with its rename (a name made after the clean-up would stay).
// stop_output_changes() refuses new steps and waits for those under way, so that
// remove_pending_temporaries() then finds every name there is.
std::atomic<bool> g_stopping{false};
std::atomic<int> g_steps{0};

class Step {
 public:
  // Both sides use sequentially consistent order: a step that began before the stop was
  // seen is waited for, one that began after sees the stop.
  Step() {
    g_steps.fetch_add(1);
    if (g_stopping.load()) {
      g_steps.fetch_sub(1);
      begun_ = false;
    }
  }
  ~Step() { end(); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  bool begun() const { return begun_; }
  void end() {
    if (begun_) g_steps.fetch_sub(1);
    begun_ = false;
  }

 private:
  bool begun_ = true;
};

// ---------------------------------------------------------------- pending names

// The named temporaries of outputs in flight, for remove_pending_temporaries(), which
// may run in a signal handler: lock-free slots, in chunks that are added as needed and
// never freed, so that the clean-up walks them without a lock and without allocating.
// A slot points at its owner's name, which stays put while the slot is armed.
enum SlotState : int { kFree, kClaimed, kArmed, kRemoving };
struct PendingSlot {
  std::atomic<int> state{kFree};
  File dir = kNoFile;
  const PathChar* name = nullptr;
};
static_assert(std::atomic<int>::is_always_lock_free);
struct PendingChunk {
  std::array<PendingSlot, 64> slots;
  std::atomic<PendingChunk*> next{nullptr};
};
PendingChunk g_pending;

// Null only when no memory is left for another chunk.
PendingSlot* arm_pending(File dir, const PathChar* name) {
  for (PendingChunk* chunk = &g_pending;;) {
    for (PendingSlot& slot : chunk->slots) {
      int expected = kFree;
      if (slot.state.compare_exchange_strong(expected, kClaimed)) {
        slot.dir = dir;
        slot.name = name;
        slot.state.store(kArmed, std::memory_order_release);
        return &slot;
      }
    }
    PendingChunk* next = chunk->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto* fresh = new (std::nothrow) PendingChunk;
      if (fresh == nullptr) return nullptr;
      // Another thread may have added one meanwhile: then use that one.
      if (chunk->next.compare_exchange_strong(next, fresh)) {
        next = fresh;
      } else {
        delete fresh;
      }
    }
    chunk = next;
  }
}

void disarm_pending(PendingSlot*& slot) {
  if (slot == nullptr) return;
  for (;;) {  // wait out a clean-up running on another thread right now
    int expected = kArmed;
    if (slot->state.compare_exchange_weak(expected, kFree)) break;
  }
  slot = nullptr;
}

// ---------------------------------------------------------------- input

// A regular file, read by offset.
class FileSource final : public ByteSource {
 public:
  FileSource(File f, std::uint64_t size) : f_(f), size_(size) {}
  ~FileSource() override {
    detail::unmap_input(mapping_);
    close_quietly(f_);
  }

  // The whole file mapped at the first view, where the process has opted in and the
  // platform's own file calls are in use (a test's replacements see every read).
  const std::uint8_t* view(std::uint64_t offset, std::uint64_t size, std::uint64_t used_from,
                           std::uint64_t used_size) override {
    if (offset > size_ || size > size_ - offset || size_ > std::numeric_limits<std::size_t>::max() ||
        &ops() != &sys::default_file_ops()) {
      return nullptr;
    }
    if (mapping_.data == nullptr &&
        !detail::map_input(f_, static_cast<std::size_t>(size_), mapping_, used_from, used_size)) {
      return nullptr;
    }
    return mapping_.data + offset;
  }
  [[nodiscard]] bool viewed_bytes_lost() const override {
    return detail::mapping_faulted(mapping_);
  }

  bool available(std::uint64_t end, std::uint64_t& count, Error&) override {
    count = end < size_ ? end : size_;
    return true;
  }

  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override {
    got = 0;
    while (got < n) {
      const std::size_t chunk = std::min(n - got, kMaxIo);
      std::size_t r = 0;
      if (const int e = retry([&] { return ops().read(f_, dst + got, chunk, offset + got, &r); })) {
        err = failure(Status::read_failed, e);
        return false;
      }
      if (r == 0) return true;  // the file ended (it may have shrunk since it was measured)
      got += r;
    }
    return true;
  }

 private:
  File f_;
  std::uint64_t size_;
  detail::Mapping mapping_;
};

// A pipe or device (or standard input), read as a stream.
class FileStream final : public StreamSource {
 public:
  FileStream(File f, bool owned) : f_(f), owned_(owned) {}
  ~FileStream() override {
    if (owned_) close_quietly(f_);
  }

 protected:
  bool read_some(std::uint8_t* dst, std::size_t n, std::size_t& got, Error& err) override {
    const std::size_t want = std::min(n, kMaxIo);
    if (const int e = retry([&] { return ops().read(f_, dst, want, sys::kAtPosition, &got); })) {
      err = failure(Status::read_failed, e);
      return false;
    }
    return true;
  }

 private:
  File f_;
  bool owned_;
};

std::unique_ptr<ByteSource> source_for(File f, bool owned, Error& err) {
  sys::FileInfo info;
  if (const int e = retry([&] { return ops().info(f, &info); })) {
    err = failure(Status::read_failed, e);
    if (owned) close_quietly(f);
    return nullptr;
  }
  if (info.kind == sys::Kind::directory) {
    err = make_error(Status::not_a_file);
    if (owned) close_quietly(f);
    return nullptr;
  }
  if (info.kind == sys::Kind::regular && owned) return std::make_unique<FileSource>(f, info.size);
  return std::make_unique<FileStream>(f, owned);
}

// ---------------------------------------------------------------- output

// Large enough that the disk gets long runs, small enough that it starts early.
constexpr std::uint64_t kDefaultWriteback = std::uint64_t{8} << 20;
std::atomic<std::uint64_t> g_writeback{kDefaultWriteback};

// Detached writes smaller than this are written at once: the queue would cost more
// than it saves.
constexpr std::size_t kMinDetached = std::size_t{256} << 10;
// Detached writes in flight at most; a writer keeps that many buffers besides the one
// it fills.
constexpr unsigned kDetachedDepth = 4;
// Files smaller than this are written plainly: a queue of their own costs a few mappings
// made and unmapped, and in a batch's threads every unmapping stops every core for a
// moment; a small file's writes save less than that.
constexpr std::uint64_t kMinQueuedFile = std::uint64_t{8} << 20;

// Writes to one open file, counting where the next byte goes. A file to be synced at
// commit has each `writeback` bytes sent on to the disk as they are written, so that the
// writeback overlaps the work that produces the rest instead of following all of it.
//
// A large new file (made in its directory, not written in place) can also take detached
// writes: large ones go to the system's queue of asynchronous writes at their offset,
// and the file's position moves past them at once, so that any plain write after them
// lands where it belongs. Every path out of the sink waits for those in flight first.
class FileSink : public BufferedSink {
 public:
  bool write_detached(const std::uint8_t* data, std::size_t n, Error& err) override {
    if (!queue_ || n < kMinDetached || n > detail::AsyncQueue::kMaxTransfer) {
      return write(data, n, err);
    }
    if (!detached_error_.ok()) {
      err = detached_error_;
      return false;
    }
    if (!drain(err) || !may_write(err)) return false;
    Detached& d = detached_[issued_ % kDetachedDepth];
    while (d.busy) {
      if (!reap(err)) return false;
    }
    if (const int e = retry([&] { return ops().seek(f_, n); })) {
      err = failure(Status::cannot_write, e);
      return false;
    }
    d = Detached{issued_, position_, data, n, true};
    if (const int e = queue_->start(true, f_, const_cast<std::uint8_t*>(data), n, position_,
                                    static_cast<std::uint32_t>(issued_ % kDetachedDepth))) {
      d.busy = false;
      err = failure(Status::cannot_write, e);
      detached_error_ = err;
      return false;
    }
    ++issued_;
    position_ += n;
    return true;
  }

  bool settle(std::size_t pending, Error& err) override {
    const std::uint64_t through = issued_ > pending ? issued_ - pending : 0;
    while (settled_ < through) {
      if (!reap(err)) return false;
    }
    if (!detached_error_.ok()) {
      err = detached_error_;
      return false;
    }
    return true;
  }

  [[nodiscard]] bool detaches() const override { return queue_ != nullptr; }

 protected:
  FileSink(File f, bool seekable, bool synced_later)
      : BufferedSink(seekable), f_(f), writeback_(synced_later ? g_writeback.load() : 0) {}
  ~FileSink() override { quiesce(); }

  // Lets write_detached() use the system's queue, where there is one.
  void allow_detached() {
    // A test's replacement file calls see every write; they take the plain ones.
    if (!queue_ && &ops() == &sys::default_file_ops()) {
      queue_ = detail::AsyncQueue::open(kDetachedDepth);
    }
  }

  // Waits for every detached write in flight; then the buffers may go, and the file with
  // them. Their first error, if any, stays for the next call.
  void quiesce() {
    Error ignored;
    while (queue_ && queue_->in_flight() != 0) {
      if (!reap(ignored)) break;
    }
  }
  // Everything detached written and its first error reported: for commit.
  bool settle_all(Error& err) { return settle(0, err); }

  bool write_all(const std::uint8_t* data, std::size_t n, Error& err) override {
    if (!detached_error_.ok()) {  // the file's position may be past bytes never written
      err = detached_error_;
      return false;
    }
    if (!may_write(err)) return false;
    while (n != 0) {
      const std::size_t chunk = std::min(n, kMaxIo);
      std::size_t w = 0;
      if (const int e = retry([&] { return ops().write(f_, data, chunk, &w); })) {
        err = failure(Status::cannot_write, e);
        return false;
      }
      if (w == 0) {  // no progress and no error: treat as a full disk rather than spin
        err = failure(Status::cannot_write, sys::no_space_error());
        return false;
      }
      data += w;
      n -= w;
      position_ += w;
    }
    if (writeback_ != 0 && position_ - written_back_ >= writeback_) {
      // Only a hint: the sync at commit reports whatever goes wrong with these bytes.
      retry([&] { return ops().start_writeback(f_, written_back_, position_ - written_back_); });
      written_back_ = position_;
    }
    return true;
  }

  bool seek_forward(std::uint64_t n, Error& err) override {
    if (!may_write(err)) return false;
    if (const int e = retry([&] { return ops().seek(f_, n); })) {
      err = failure(Status::cannot_write, e);
      return false;
    }
    position_ += n;
    return true;
  }

  virtual bool may_write(Error&) { return true; }

  File f_;
  std::uint64_t position_ = 0;

 private:
  struct Detached {
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;  // where its bytes go, moved on by partial writes
    const std::uint8_t* data = nullptr;
    std::size_t left = 0;
    bool busy = false;
  };

  // Takes one finished write from the queue: a partial one goes on from where it ended,
  // an interrupted one starts again, an error is kept for every later call.
  bool reap(Error& err) {
    detail::AsyncQueue::Done done;
    if (const int e = queue_->wait(done)) {
      err = failure(Status::cannot_write, e);
      if (detached_error_.ok()) detached_error_ = err;
      return false;
    }
    Detached& d = detached_[done.tag % kDetachedDepth];
    int e = 0;
    if (done.result > 0) {
      const auto w = static_cast<std::size_t>(done.result);
      d.data += w;
      d.offset += w;
      d.left -= w < d.left ? w : d.left;
    } else if (done.result == 0) {
      e = sys::no_space_error();  // no progress and no error, as for a plain write
    } else if (!sys::is_interrupted(static_cast<int>(-done.result)) && done.result != -EAGAIN) {
      e = static_cast<int>(-done.result);
    }
    if (e == 0 && d.left != 0) {
      e = queue_->start(true, f_, const_cast<std::uint8_t*>(d.data), d.left, d.offset, done.tag);
      if (e == 0) return true;
    }
    d.busy = false;
    if (e != 0 && detached_error_.ok()) detached_error_ = failure(Status::cannot_write, e);
    // Writes end in any order; those from the oldest on that are done are settled.
    while (settled_ < issued_) {
      const Detached& oldest = detached_[settled_ % kDetachedDepth];
      if (oldest.seq == settled_ && oldest.busy) break;
      ++settled_;
    }
    if (writeback_ != 0 && settled_ != 0) {
      const Detached& last = detached_[(settled_ - 1) % kDetachedDepth];
      if (last.seq == settled_ - 1 && last.offset - written_back_ >= writeback_) {
        retry([&] { return ops().start_writeback(f_, written_back_, last.offset - written_back_); });
        written_back_ = last.offset;
      }
    }
    return true;
  }

  std::uint64_t writeback_;  // 0: never
  std::uint64_t written_back_ = 0;

  std::unique_ptr<detail::AsyncQueue> queue_;  // null: every write is plain
  Detached detached_[kDetachedDepth];
  std::uint64_t issued_ = 0;   // detached writes started
  std::uint64_t settled_ = 0;  // of those, the first settled_ are done
  Error detached_error_;
};

// A device, FIFO or standard output: written as a stream, every result counts.
class StreamOut final : public FileSink {
 public:
  StreamOut(File f, bool owned) : FileSink(f, false, false), owned_(owned) {}
  ~StreamOut() override {
    if (owned_) close_quietly(f_);
  }

  bool commit(Error& err) override {
    if (!flush(err)) return false;
    if (!owned_) return true;
    const int e = ops().close(f_);
    f_ = kNoFile;
    if (e != 0) {
      err = failure(Status::cannot_write, e);
      return false;
    }
    return true;
  }

 private:
  bool owned_;
};

// An existing file written where it is. Its final size is reserved first, without
// truncating, so that a full disk or a size limit refuses the write before any old byte
// has changed; then it is overwritten from the start and cut to its new length. From the
// reservation to the end it is one step, which stop_output_changes() lets finish. A
// crash in the middle can leave old and new bytes mixed; only an error of the device
// itself part-way through can too.
class InPlaceOut final : public FileSink {
 public:
  // Gaps are written as zeros: a seek would leave the old bytes there.
  InPlaceOut(File f, const OutputOptions& options)
      : FileSink(f, false, options.durable), durable_(options.durable) {}
  ~InPlaceOut() override { close_quietly(f_); }
  [[nodiscard]] bool needs_final_size() const override { return true; }

  bool reserve(std::uint64_t final_size, Error& err) override {
    if (!step_) {
      step_ = std::make_unique<Step>();
      if (!step_->begun()) {
        step_.reset();
        err = failure(Status::cannot_write, sys::interrupted_error());
        return false;
      }
    }
    if (const int e = retry([&] { return ops().reserve(f_, final_size); })) {
      if (!reserved_) step_.reset();  // nothing has changed
      err = failure(Status::cannot_write, e);
      return false;
    }
    reserved_ = true;
    return true;
  }

  bool commit(Error& err) override {
    if (!flush(err)) return false;
    if (!reserved_) {  // nothing was written: an empty output
      if (!reserve(0, err)) return false;
    }
    int e = retry([&] { return ops().truncate(f_, position_); });
    if (e == 0 && durable_) e = retry([&] { return ops().sync(f_); });
    const int closed = ops().close(f_);
    f_ = kNoFile;
    step_.reset();
    if (e == 0) e = closed;
    if (e != 0) {
      err = failure(Status::cannot_write, e);
      return false;
    }
    return true;
  }

 protected:
  bool may_write(Error& err) override {
    if (reserved_) return true;
    err = failure(Status::cannot_write, sys::invalid_error());
    return false;
  }

 private:
  bool durable_;
  bool reserved_ = false;
  std::unique_ptr<Step> step_;  // from the reservation until the file is closed
};

// The directory an output goes into, and names in it as the file calls take them.
struct Place {
  File dir = kNoFile;  // POSIX: the open directory; Windows: none
  NativePath prefix;   // Windows: the directory with its separator; POSIX: empty

  NativePath at(const NativePath& name) const { return prefix + name; }
};

std::atomic<unsigned> g_temp_counter{0};

// Fixed length whatever the target's name: a temporary fits wherever the target does.
NativePath temp_name(unsigned attempt) {
  int local = 0;
  const auto tick = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  unsigned long long tag = tick ^ (static_cast<unsigned long long>(g_temp_counter.fetch_add(1)) << 40) ^
                           (reinterpret_cast<std::uintptr_t>(&local) << 8) ^ attempt;
  tag ^= tag >> 29;
  tag *= 0xbf58476d1ce4e5b9ULL;
  tag ^= tag >> 32;
  static const char kHex[] = "0123456789abcdef";
  NativePath name;
  for (const char c : std::string(".quindra-")) name.push_back(static_cast<PathChar>(c));
  for (int i = 0; i < 12; ++i) name.push_back(static_cast<PathChar>(kHex[(tag >> (4 * i)) & 15]));
  for (const char c : std::string(".tmp")) name.push_back(static_cast<PathChar>(c));
  return name;
}

// The new content goes to a temporary in the target's directory, which becomes the
// target at commit: synced first when it replaces a file (after a crash the target holds
// the old bytes or the new ones), then named and renamed over the target. On any failure
// before that, the target is untouched and the temporary is gone. A temporary without a
// name gets one only at commit, just before the rename: the one stretch in which a
// killed process leaves it behind.
class ReplacingOut final : public FileSink {
 public:
  ReplacingOut(Place place, NativePath target, bool existing, const OutputOptions& options)
      : FileSink(kNoFile, true, existing || options.durable),
        place_(std::move(place)),
        target_(std::move(target)),
        existing_(existing),
        durable_(options.durable) {}
  ~ReplacingOut() override { abandon(); }

  // The file is new: room for all of it is asked for at once, rather than block by block
  // as the writes come, and a full disk or size limit stops it before the first write.
  // A large one takes detached writes.
  bool reserve(std::uint64_t final_size, Error& err) override {
    if (const int e = retry([&] { return ops().allocate(f_, final_size); })) {
      err = failure(Status::cannot_write, e);
      return false;
    }
    if (final_size >= kMinQueuedFile) allow_detached();
    return true;
  }

  // Makes the file the new content goes to: without a name where the platform can, else
  // under a fresh hidden name, armed for the clean-up in the same step.
  int create(std::uint32_t mode) {
    static const PathChar kHere[] = {'.', 0};
    const int e =
        retry([&] { return ops().open(place_.dir, kHere, Open::write_unnamed, mode, &f_); });
    if (e == 0) {
      unnamed_ = true;
      return 0;
    }
    if (!sys::is_unsupported(e)) return e;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const Step step;
      if (!step.begun()) return sys::interrupted_error();
      temp_ = place_.at(temp_name(attempt));
      const int c = retry(
          [&] { return ops().open(place_.dir, temp_.c_str(), Open::write_new, mode, &f_); });
      if (c == 0) {
        slot_ = arm_pending(place_.dir, temp_.c_str());
        if (slot_ != nullptr) return 0;
        close_quietly(f_);
        retry([&] { return ops().remove(place_.dir, temp_.c_str()); });
        temp_.clear();
        return sys::no_memory_error();
      }
      temp_.clear();
      if (!sys::is_name_taken(c)) return c;
    }
    return sys::invalid_error();
  }
  File file() const { return f_; }

  bool commit(Error& err) override {
    if (!settle_all(err) || !flush(err)) return fail();
    const bool synced = existing_ || durable_;
    int e = 0;
    if (synced) e = retry([&] { return ops().sync(f_); });
    if (e != 0) return fail(err, e);
    // Naming a file without a name and renaming it over the target are one step, with
    // nothing between the two calls.
    Step step;
    if (unnamed_ && !step.begun()) return fail(err, sys::interrupted_error());
    bool named_as_target = false;
    if (unnamed_ && !name_file(named_as_target, e)) return fail(err, e);
    // A file not synced is closed before it takes the target's name, so that a failing
    // close (which may mean lost bytes) leaves the target as it was; a synced one only
    // after the rename, which then follows the naming at once.
    if (named_as_target || !synced || !unnamed_) {
      e = ops().close(f_);
      f_ = kNoFile;
      if (e != 0) {
        // Named as the target already: that name is ours, and the content may not be whole.
        if (named_as_target) retry([&] { return ops().remove(place_.dir, target_.c_str()); });
        return fail(err, e);
      }
    }
    if (!named_as_target) {
      e = retry([&] { return ops().rename(place_.dir, temp_.c_str(), target_.c_str()); });
      if (e != 0) {
        // The directory will not take the rename (a sticky directory, a bind-mounted
        // file): write the target in place, as a copy would.
        if (existing_ && sys::is_refused(e)) return write_over_target(err);
        return fail(err, e);
      }
      disarm_pending(slot_);
      temp_.clear();
      if (f_ != kNoFile) {
        // The content was synced: a close reporting an error now changes nothing.
        ops().close(f_);
        f_ = kNoFile;
      }
    }
    step.end();
    if (durable_ && place_.dir != kNoFile) {
      e = retry([&] { return ops().sync(place_.dir); });
      if (e != 0) return fail(err, e);
    }
    close_quietly(place_.dir);
    return true;
  }

 private:
  // A new target takes the name directly; otherwise (or when a file of that name has
  // appeared meanwhile) a hidden temporary name, renamed over the target next.
  bool name_file(bool& named_as_target, int& e) {
    if (!existing_) {
      e = retry([&] { return ops().name_unnamed(f_, place_.dir, target_.c_str()); });
      if (e == 0) {
        named_as_target = true;
        return true;
      }
      if (!sys::is_name_taken(e)) return false;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      temp_ = place_.at(temp_name(attempt));
      slot_ = arm_pending(place_.dir, temp_.c_str());
      if (slot_ == nullptr) {
        temp_.clear();
        e = sys::no_memory_error();
        return false;
      }
      e = retry([&] { return ops().name_unnamed(f_, place_.dir, temp_.c_str()); });
      if (e == 0) return true;
      disarm_pending(slot_);
      temp_.clear();
      if (!sys::is_name_taken(e)) return false;
    }
    return false;
  }

  // Copies the finished temporary over the target where it is, then removes it.
  bool write_over_target(Error& err) {
    close_quietly(f_);
    File target = kNoFile;
    int e = retry([&] {
      return ops().open(place_.dir, target_.c_str(), Open::write_existing, 0, &target);
    });
    if (e != 0) return fail(err, e);
    InPlaceOut out(target, OutputOptions{durable_});
    File from = kNoFile;
    e = retry([&] { return ops().open(place_.dir, temp_.c_str(), Open::read, 0, &from); });
    if (e != 0) return fail(err, e);
    const std::uint64_t size = position_;
    bool ok = out.reserve(size, err);
    std::uint8_t buf[32768];
    for (std::uint64_t at = 0; ok && at < size;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - at));
      std::size_t got = 0;
      e = retry([&] { return ops().read(from, buf, want, at, &got); });
      if (e != 0 || got == 0) {
        err = failure(Status::cannot_write, e != 0 ? e : sys::no_space_error());
        ok = false;
        break;
      }
      ok = out.write(buf, got, err);
      at += got;
    }
    close_quietly(from);
    if (ok) ok = out.commit(err);
    abandon();
    return ok;
  }

  bool fail() {
    abandon();
    return false;
  }
  bool fail(Error& err, int e) {
    err = failure(Status::cannot_write, e);
    return fail();
  }
  void abandon() {
    quiesce();
    close_quietly(f_);
    if (!temp_.empty()) retry([&] { return ops().remove(place_.dir, temp_.c_str()); });
    disarm_pending(slot_);
    temp_.clear();
    close_quietly(place_.dir);
  }

  Place place_;
  NativePath temp_;    // empty while the file has no name; armed in slot_ while it has one
  NativePath target_;
  bool unnamed_ = false;
  bool existing_;
  bool durable_;
  PendingSlot* slot_ = nullptr;
};

Error open_failure(int e) { return failure(Status::cannot_open_output, e); }

// The directory of `target` and the name of `target` in it.
int open_place(const NativePath& target, Place& place, NativePath& name) {
  const sys::PathParts parts = sys::split_path(target.c_str(), target.size());
  name = target.substr(parts.name_start);
  NativePath dir;
  if (parts.has_directory) {
    dir = target.substr(0, parts.name_start);
  } else {
    dir.push_back(static_cast<PathChar>('.'));
  }
  place.prefix = parts.has_directory ? target.substr(0, parts.name_start) : NativePath();
  if (name.empty()) return sys::is_directory_error();
#ifdef _WIN32
  // Names go to the file calls whole on Windows; there is no directory to hold open.
  (void)dir;
  return 0;
#else
  place.prefix.clear();
  return retry([&] { return ops().open(kNoFile, dir.c_str(), Open::directory, 0, &place.dir); });
#endif
}

std::unique_ptr<ByteSink> create_new(const NativePath& target, Error& err,
                                     const OutputOptions& options) {
  Place place;
  NativePath name;
  if (const int e = open_place(target, place, name)) {
    err = open_failure(e);
    return nullptr;
  }
  NativePath at = place.at(name);
  auto out = std::make_unique<ReplacingOut>(std::move(place), std::move(at), false, options);
  if (const int e = out->create(sys::new_file_mode())) {
    err = open_failure(e);
    return nullptr;
  }
  return out;
}

std::unique_ptr<ByteSink> replace_existing(const NativePath& target, Error& err,
                                           const OutputOptions& options) {
  // Opening it for writing changes nothing in it and is the permission check: a rename
  // would succeed over a file we may not write.
  File f = kNoFile;
  if (const int e = retry([&] {
        return ops().open(kNoFile, target.c_str(), Open::write_existing, 0, &f);
      })) {
    err = open_failure(e);
    return nullptr;
  }
  sys::FileInfo info;
  if (const int e = retry([&] { return ops().info(f, &info); })) {
    close_quietly(f);
    err = open_failure(e);
    return nullptr;
  }
  // Read-only binds every user on Windows, whatever else is true of the file; say so
  // ourselves rather than rely on the open, which backup rights (or Wine as root) pass.
  if (info.read_only) {
    close_quietly(f);
    err = open_failure(sys::access_denied_error());
    return nullptr;
  }
  if (info.kind != sys::Kind::regular) return std::make_unique<StreamOut>(f, true);
  // A rename would split the file from its other names.
  if (info.links > 1) return std::make_unique<InPlaceOut>(f, options);

  Place place;
  NativePath name;
  if (const int e = open_place(target, place, name)) {
    if (sys::is_refused(e)) return std::make_unique<InPlaceOut>(f, options);
    close_quietly(f);
    err = open_failure(e);
    return nullptr;
  }
  NativePath at = place.at(name);
  auto out = std::make_unique<ReplacingOut>(std::move(place), std::move(at), true, options);
  if (const int e = out->create(sys::replacement_mode(info))) {
    out.reset();
    // The directory is closed to us, the file is not.
    if (sys::is_refused(e)) return std::make_unique<InPlaceOut>(f, options);
    close_quietly(f);
    err = open_failure(e);
    return nullptr;
  }
  // A replacement that cannot keep the owner, group, permissions and extended attributes
  // would take the file from its owner: write it in place instead.
  if (retry([&] { return ops().carry_identity(f, out->file()); }) != 0) {
    out.reset();
    return std::make_unique<InPlaceOut>(f, options);
  }
  close_quietly(f);
  return out;
}

// The path a symbolic link finally leads to.
int resolve(const NativePath& path, NativePath& out) {
  std::size_t length = 0;
  std::vector<PathChar> buf(512);
  for (int tries = 0; tries < 3; ++tries) {
    if (const int e = retry([&] { return ops().resolve(path.c_str(), buf.data(), buf.size(), &length); })) {
      return e;
    }
    if (length < buf.size()) {
      out.assign(buf.data(), length);
      return 0;
    }
    buf.resize(length + 1);
  }
  return sys::invalid_error();
}

}  // namespace

std::unique_ptr<ByteSource> open_input_file(const NativePath& path, Error& err) {
  if (path.empty()) {
    err = failure(Status::cannot_open_input, sys::not_found_error());
    return nullptr;
  }
  File f = kNoFile;
  if (const int e = retry([&] { return ops().open(kNoFile, path.c_str(), Open::read, 0, &f); })) {
    err = failure(Status::cannot_open_input, e);
    // Windows cannot open a directory as a file; say what it is rather than "access denied".
    sys::FileInfo info;
    if (retry([&] { return ops().path_info(kNoFile, path.c_str(), &info); }) == 0 && info.kind == sys::Kind::directory) {
      err = make_error(Status::not_a_file);
    }
    return nullptr;
  }
  return source_for(f, true, err);
}

void set_writeback_interval(std::uint64_t bytes) {
  g_writeback.store(bytes != 0 ? bytes : kDefaultWriteback);
}

void remove_pending_temporaries() noexcept {
  for (PendingChunk* chunk = &g_pending; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (PendingSlot& slot : chunk->slots) {
      int expected = kArmed;
      if (!slot.state.compare_exchange_strong(expected, kRemoving)) continue;
      retry([&] { return ops().remove(slot.dir, slot.name); });
      slot.state.store(kArmed, std::memory_order_release);
    }
  }
}

void stop_output_changes() noexcept {
  g_stopping.store(true);
  while (g_steps.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::unique_ptr<ByteSink> open_output_file(const NativePath& path, Error& err,
                                           const OutputOptions& options) {
  if (path.empty()) {
    err = open_failure(sys::not_found_error());
    return nullptr;
  }
  NativePath target = path;
  sys::FileInfo at;
  int e = retry([&] { return ops().path_info(kNoFile, target.c_str(), &at); });
  if (e != 0 && !sys::is_missing(e)) {
    err = open_failure(e);
    return nullptr;
  }
  if (e == 0 && at.kind == sys::Kind::link) {
    // Replace what the link leads to and keep the link itself.
    NativePath resolved;
    if (resolve(path, resolved) != 0) {
      // A dangling link the platform cannot follow: create what it names, through it.
      File f = kNoFile;
      if (const int c = retry([&] {
            return ops().open(kNoFile, path.c_str(), Open::write_create, 0, &f);
          })) {
        err = open_failure(c);
        return nullptr;
      }
      return std::make_unique<InPlaceOut>(f, options);
    }
    target = std::move(resolved);
    e = retry([&] { return ops().path_info(kNoFile, target.c_str(), &at); });
    if (e != 0 && !sys::is_missing(e)) {
      err = open_failure(e);
      return nullptr;
    }
  }
  if (e != 0) return create_new(target, err, options);
  if (at.kind == sys::Kind::directory) {
    err = open_failure(sys::is_directory_error());
    return nullptr;
  }
  return replace_existing(target, err, options);
}

std::unique_ptr<ByteSource> open_standard_input(Error& err) {
  const File f = sys::standard_input();
  if (f == kNoFile) {
    err = failure(Status::cannot_open_input, sys::not_found_error());
    return nullptr;
  }
  return source_for(f, false, err);
}

std::unique_ptr<ByteSink> open_standard_output(Error& err) {
  const File f = sys::standard_output();
  if (f == kNoFile) {
    err = open_failure(sys::not_found_error());
    return nullptr;
  }
  // Gaps are written as zeros: standard output may be a pipe or a file opened for appending.
  return std::make_unique<StreamOut>(f, false);
}

}  // namespace quindra

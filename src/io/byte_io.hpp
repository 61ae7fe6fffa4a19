// Where image bytes come from and go to: files, standard streams, memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.hpp"

namespace quindra {

// Paths as the platform's file API takes them: UTF-8 bytes on POSIX, UTF-16 on Windows.
#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // How many bytes exist in [0, end): the length of the data, capped at `end`.
  // A stream reads ahead (and keeps) up to `end` bytes to find out.
  virtual bool available(std::uint64_t end, std::uint64_t& count, Error& err) = 0;
  // Reads up to n bytes at `offset`; `got` is short only at the end of the data.
  virtual bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
                       Error& err) = 0;
  // A promise that, beyond what has been read so far, nothing before `offset` will be
  // asked for: a stream may then pass over those bytes without keeping them.
  virtual void will_read_from(std::uint64_t offset) { (void)offset; }
  // A promise that nothing before `offset` will be asked for again: a stream read
  // straight through (a decoder's) may let go of what it has kept of those bytes.
  virtual void release_before(std::uint64_t offset) { (void)offset; }
  // Bytes [offset, offset + size) in place, valid while the source lives, where it can
  // show them without a copy (a mapped file); null otherwise. Of them only [used_from,
  // used_from + used_size) will be read, so a mapped file need make only those ready.
  // viewed_bytes_lost() then tells whether any were lost since (the file cut short under
  // the view).
  virtual const std::uint8_t* view(std::uint64_t offset, std::uint64_t size,
                                   std::uint64_t used_from, std::uint64_t used_size) {
    (void)offset;
    (void)size;
    (void)used_from;
    (void)used_size;
    return nullptr;
  }
  [[nodiscard]] virtual bool viewed_bytes_lost() const { return false; }
};

// A source over bytes someone else owns (a buffer, a fuzzer's input).
class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool available(std::uint64_t end, std::uint64_t& count, Error& err) override;
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A pipe, device or standard input: what has been read is kept, so that offsets can be
// read again, except a stretch passed over after will_read_from(); nothing past the
// furthest offset asked for is consumed.
class StreamSource : public ByteSource {
 public:
  bool available(std::uint64_t end, std::uint64_t& count, Error& err) override;
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override;
  void will_read_from(std::uint64_t offset) override;
  void release_before(std::uint64_t offset) override;
  // Bytes held in memory (what a test checks to see the stretch was not kept).
  std::size_t kept_bytes() const { return kept_.size(); }

 protected:
  // Reads up to n bytes from the stream; got = 0 at its end.
  virtual bool read_some(std::uint8_t* dst, std::size_t n, std::size_t& got, Error& err) = 0;

 private:
  bool fill(std::uint64_t end, Error& err);
  std::vector<std::uint8_t> kept_;  // the bytes before gap_start_, then those from gap_end_
  std::uint64_t consumed_ = 0;      // bytes taken from the stream, the gap included
  std::uint64_t gap_start_ = 0, gap_end_ = 0;
  std::uint64_t released_ = 0;  // bytes let go of at the front of kept_
  bool ended_ = false;
};

// Sequential output. skip() leaves a stretch the platform fills (zeros, or a hole);
// a skip at the very end never lengthens the output. Nothing is final until commit().
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Announces the output's final length before the first write. A file written in place
  // makes room for it here, so that no lack of space or size limit can stop the writes
  // once the first old byte has changed; it refuses to be written without this call.
  virtual bool reserve(std::uint64_t final_size, Error& err) {
    (void)final_size;
    (void)err;
    return true;
  }
  // Whether reserve() must come before the first write (a file written in place): a
  // writer that learns the length only at the end then holds the bytes until it does.
  [[nodiscard]] virtual bool needs_final_size() const { return false; }
  virtual bool write(const std::uint8_t* data, std::size_t n, Error& err) = 0;
  // Like write(), but the sink may go on reading `data` after it returns (a new file is
  // then written by the system while the caller fills its next buffer): the caller leaves
  // the bytes as they are until settle() has let them go, commit() has returned or the
  // sink is gone. An error of such a write is reported by a later call.
  virtual bool write_detached(const std::uint8_t* data, std::size_t n, Error& err) {
    return write(data, n, err);
  }
  // Waits until every detached write but the last `pending` is done with its bytes.
  virtual bool settle(std::size_t pending, Error& err) {
    (void)pending;
    (void)err;
    return true;
  }
  // Whether write_detached() may return before its bytes are written; known once the
  // final length is announced (reserve()).
  [[nodiscard]] virtual bool detaches() const { return false; }
  virtual bool skip(std::uint64_t n, Error& err) = 0;
  // Makes the output durable and visible; on failure (or without it) an existing file is
  // left as it was wherever the platform allows.
  virtual bool commit(Error& err) = 0;
};

// The platforms' file sinks: small writes are buffered, large ones pass straight through,
// and a skip becomes a seek (seekable files) or zeros (streams), only once data follows it.
class BufferedSink : public ByteSink {
 public:
  bool write(const std::uint8_t* data, std::size_t n, Error& err) override;
  bool skip(std::uint64_t n, Error& err) override;

 protected:
  explicit BufferedSink(bool seekable) : seekable_(seekable) {}
  bool flush(Error& err);
  // Writes out what is buffered and any skip before it: the next byte goes at the end.
  bool drain(Error& err);
  // Writes all n bytes, or fails with `err` set.
  virtual bool write_all(const std::uint8_t* data, std::size_t n, Error& err) = 0;
  virtual bool seek_forward(std::uint64_t n, Error& err) = 0;

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  bool materialise_skip(Error& err);

  bool seekable_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t pending_skip_ = 0;
};

// Collects everything in memory: in a vector of its own, or appended to the caller's,
// which then outlives the sink (a run owns its sink and drops it before returning).
class MemorySink final : public ByteSink {
 public:
  MemorySink() : bytes_(own_) {}
  explicit MemorySink(std::vector<std::uint8_t>& into) : bytes_(into) {}
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;

  bool write(const std::uint8_t* data, std::size_t n, Error& err) override;
  bool skip(std::uint64_t n, Error& err) override;
  bool commit(Error& err) override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>& bytes_;
  std::uint64_t pending_skip_ = 0;
};

// Files by path. An existing regular file is replaced atomically: the new content goes to
// a file without a name in the target's directory (O_TMPFILE; a hidden named temporary
// where the file system lacks it), synced, named, and renamed over the target at commit.
// A new file is made the same way, without the sync. The target is instead written in
// place, after its final size was reserved, when it has several hard links, when its
// directory refuses new names or the rename, and when a replacement could not carry its
// owner, group, permissions or extended attributes; devices and FIFOs are written as
// streams. A dangling symbolic link gets a new file where it leads, made the same way.
// A failure leaves an existing file as it was wherever the platform allows: a writer
// that does not know its size ahead (an encoder) writes to memory first, then reserves.
std::unique_ptr<ByteSource> open_input_file(const NativePath& path, Error& err);

struct OutputOptions {
  // Make the output and its directory entry durable before commit() returns.
  bool durable = false;
};
std::unique_ptr<ByteSink> open_output_file(const NativePath& path, Error& err,
                                           const OutputOptions& options = {});
// An output that will be synced at commit (a replacement, a durable output) asks the
// system to start writing each stretch of this many bytes as soon as it is written, so
// that the sync at commit finds little left to do. Sets it for outputs opened after the
// call; 0 restores the default. For tests, which use small images.
void set_writeback_interval(std::uint64_t bytes);

// For a program that ends on a signal, from a thread of its own (it waits, so not from a
// handler that may have interrupted a write): lets every in-place write that has begun
// finish, and every naming of a temporary with its rename over the target, and makes
// any such step asked for after it fail as interrupted, so that the files in flight are
// each either whole or untouched and remove_pending_temporaries() then finds every name.
// There is no way back: the program is expected to end.
void stop_output_changes() noexcept;

// Removes the named temporary files of outputs still being written (files without a name
// need nothing). Async-signal-safe; complete only after stop_output_changes(), as other
// threads may be making one meanwhile. The outputs it cut short then fail at commit.
void remove_pending_temporaries() noexcept;

// Standard input and output for the command-line tool's "-".
std::unique_ptr<ByteSource> open_standard_input(Error& err);
std::unique_ptr<ByteSink> open_standard_output(Error& err);

}  // namespace quindra

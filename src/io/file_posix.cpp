// Files on POSIX systems: reading by pread, and output that replaces a file atomically.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/byte_io.hpp"
#include "io/sys.hpp"

namespace quindra {
namespace {

const sys::FileOps& ops() { return sys::file_ops(); }

void close_quietly(int fd) {
  if (fd >= 0) ops().close(fd);
}

// ---------------------------------------------------------------- input

// Reads a regular file by offset, or a pipe or device as a stream kept in memory.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool regular, std::uint64_t size, bool owned)
      : fd_(fd), regular_(regular), size_(size), owned_(owned) {}
  ~FdSource() override {
    if (owned_) close_quietly(fd_);
  }

  bool available(std::uint64_t end, std::uint64_t& count, Error& err) override {
    if (regular_) {
      count = end < size_ ? end : size_;
      return true;
    }
    if (!fill_stream(end, err)) return false;
    count = end < stream_.size() ? end : stream_.size();
    return true;
  }

  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override {
    got = 0;
    if (!regular_) {
      if (n > std::numeric_limits<std::uint64_t>::max() - offset) return true;
      if (!fill_stream(offset + n, err)) return false;
      if (offset >= stream_.size()) return true;
      const auto start = static_cast<std::size_t>(offset);
      got = n < stream_.size() - start ? n : stream_.size() - start;
      std::memcpy(dst, stream_.data() + start, got);
      return true;
    }
    while (got < n) {
      const std::uint64_t at = offset + got;
      if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return true;
      const std::size_t chunk = n - got < kMaxIo ? n - got : kMaxIo;
      const ssize_t r = ops().pread(fd_, dst + got, chunk, static_cast<off_t>(at));
      if (r < 0) {
        if (errno == EINTR) continue;
        err = system_error(Status::read_failed);
        return false;
      }
      if (r == 0) return true;  // the file ended (it may have shrunk since we measured it)
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxIo = std::size_t{1} << 30;

  bool fill_stream(std::uint64_t end, Error& err) {
    while (!eof_ && stream_.size() < end) {
      std::uint8_t buf[65536];
      const std::uint64_t want64 = end - stream_.size();
      const std::size_t want = want64 < sizeof buf ? static_cast<std::size_t>(want64) : sizeof buf;
      const ssize_t r = ops().read(fd_, buf, want);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = system_error(Status::read_failed);
        return false;
      }
      if (r == 0) {
        eof_ = true;
        break;
      }
      try {
        stream_.insert(stream_.end(), buf, buf + r);
      } catch (const std::bad_alloc&) {
        err = make_error(Status::out_of_memory, static_cast<std::int64_t>(end));
        return false;
      }
    }
    return true;
  }

  int fd_;
  bool regular_;
  std::uint64_t size_;
  bool owned_;
  std::vector<std::uint8_t> stream_;
  bool eof_ = false;
};

std::unique_ptr<ByteSource> source_for_fd(int fd, bool owned, Error& err) {
  struct stat st {};
  if (ops().fstat(fd, &st) != 0) {
    err = system_error(Status::read_failed);
    if (owned) close_quietly(fd);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    err = make_error(Status::not_a_file);
    if (owned) close_quietly(fd);
    return nullptr;
  }
  const bool regular = S_ISREG(st.st_mode);
  const auto size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::make_unique<FdSource>(fd, regular, size, owned);
}

// ---------------------------------------------------------------- output

// Buffers small writes; passes large ones straight through. Skips become seeks for
// seekable files and zeros for streams, materialised only when more data follows.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, bool seekable) : fd_(fd), seekable_(seekable) {}

  bool write(const std::uint8_t* data, std::size_t n, Error& err) override {
    if (n == 0) return true;
    if (pending_skip_ != 0 && !materialise_skip(err)) return false;
    if (buffer_.size() + n <= kBuffer) {
      buffer_.insert(buffer_.end(), data, data + n);
      return true;
    }
    return flush(err) && write_all(data, n, err);
  }

  bool skip(std::uint64_t n, Error&) override {
    pending_skip_ += n;
    return true;
  }

 protected:
  static constexpr std::size_t kBuffer = 64 * 1024;

  bool flush(Error& err) {
    if (buffer_.empty()) return true;
    const bool ok = write_all(buffer_.data(), buffer_.size(), err);
    buffer_.clear();
    return ok;
  }

  int fd_;

 private:
  bool write_all(const std::uint8_t* data, std::size_t n, Error& err) {
    while (n != 0) {
      const std::size_t chunk = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
      const ssize_t w = ops().write(fd_, data, chunk);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = system_error(Status::cannot_write);
        return false;
      }
      if (w == 0) {  // no progress and no error: treat as a full disk rather than spin
        err = make_error(Status::cannot_write);
        err.sys = ENOSPC;
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool materialise_skip(Error& err) {
    if (!flush(err)) return false;
    if (seekable_) {
      if (pending_skip_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
          ops().lseek(fd_, static_cast<off_t>(pending_skip_), SEEK_CUR) < 0) {
        err = system_error(Status::cannot_write);
        if (err.sys == 0) err.sys = EFBIG;
        return false;
      }
    } else {
      static const std::uint8_t zeros[65536] = {};
      while (pending_skip_ != 0) {
        const std::size_t chunk =
            pending_skip_ < sizeof zeros ? static_cast<std::size_t>(pending_skip_) : sizeof zeros;
        if (!write_all(zeros, chunk, err)) return false;
        pending_skip_ -= chunk;
      }
    }
    pending_skip_ = 0;
    return true;
  }

  bool seekable_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t pending_skip_ = 0;
};

// Writes to a temporary file beside the target and renames it over the target at commit.
// Until then, and on any failure, the target is untouched and the temporary is removed.
class ReplacingFile final : public FdSink {
 public:
  ReplacingFile(int fd, std::string temp, std::string target)
      : FdSink(fd, true), temp_(std::move(temp)), target_(std::move(target)) {}
  ~ReplacingFile() override { abandon(); }

  bool commit(Error& err) override {
    if (!flush(err)) return fail();
    if (ops().fsync(fd_) != 0) return fail(err);
    const int fd = fd_;
    fd_ = -1;
    if (ops().close(fd) != 0) return fail(err);
    if (ops().rename(temp_.c_str(), target_.c_str()) != 0) return fail(err);
    temp_.clear();
    sync_directory();
    return true;
  }

 private:
  bool fail() {
    abandon();
    return false;
  }
  bool fail(Error& err) {
    err = system_error(Status::cannot_write);
    return fail();
  }
  void abandon() {
    if (fd_ >= 0) close_quietly(fd_);
    fd_ = -1;
    if (!temp_.empty()) ops().unlink(temp_.c_str());
    temp_.clear();
  }
  // The rename is done; a failure to persist the directory entry cannot be undone and
  // leaves either the old or the new file, both whole.
  void sync_directory() {
    const std::string dir = directory_of(target_);
    const int d = ops().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (d < 0) return;
    ops().fsync(d);
    ops().close(d);
  }

 public:
  static std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
  }

 private:
  std::string temp_;
  std::string target_;
};

// Writes a device, FIFO or multiply-linked file where it is; every result still counts.
class InPlaceFile final : public FdSink {
 public:
  InPlaceFile(int fd, bool regular, bool owned)
      : FdSink(fd, regular), regular_(regular), owned_(owned) {}
  ~InPlaceFile() override {
    if (owned_) close_quietly(fd_);
  }

  bool commit(Error& err) override {
    if (!flush(err)) return false;
    if (regular_ && ops().fsync(fd_) != 0) {
      err = system_error(Status::cannot_write);
      return false;
    }
    if (!owned_) return true;
    const int fd = fd_;
    fd_ = -1;
    if (ops().close(fd) != 0) {
      err = system_error(Status::cannot_write);
      return false;
    }
    return true;
  }

 private:
  bool regular_;
  bool owned_;
};

std::string temp_name_for(const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = ReplacingFile::directory_of(target);
  const auto slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const auto tick = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  const unsigned long long tag =
      (static_cast<unsigned long long>(getpid()) << 32) ^ tick ^
      (static_cast<unsigned long long>(counter.fetch_add(1)) << 16) ^ attempt;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", tag & 0xffffffffffffULL);
  std::string prefix = dir == "." && slash == std::string::npos ? "" : dir + "/";
  return prefix + "." + base + suffix;
}

std::unique_ptr<ByteSink> open_in_place(const std::string& path, Error& err) {
  const int fd = ops().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = system_error(Status::cannot_open_output);
    return nullptr;
  }
  struct stat st {};
  const bool regular = ops().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return std::make_unique<InPlaceFile>(fd, regular, true);
}

}  // namespace

std::unique_ptr<ByteSource> open_input_file(const NativePath& path, Error& err) {
  const int fd = ops().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    err = system_error(Status::cannot_open_input);
    return nullptr;
  }
  return source_for_fd(fd, true, err);
}

std::unique_ptr<ByteSink> open_output_file(const NativePath& path, Error& err) {
  if (path.empty()) {
    err = make_error(Status::cannot_open_output);
    err.sys = ENOENT;
    return nullptr;
  }
  std::string target = path;
  struct stat st {};
  bool exists = ops().lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    err = system_error(Status::cannot_open_output);
    return nullptr;
  }
  if (exists && S_ISLNK(st.st_mode)) {
    // Replace what the link points at and keep the link itself.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return open_in_place(path, err);  // dangling: create through it
    target = resolved;
    std::free(resolved);
    exists = ops().lstat(target.c_str(), &st) == 0;
    if (!exists) return open_in_place(path, err);
  }
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return open_in_place(target, err);

  if (exists) {
    // Renaming would succeed over a file we may not write; keep refusing those.
    const int probe = ops().open(target.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (probe < 0) {
      err = system_error(Status::cannot_open_output);
      return nullptr;
    }
    close_quietly(probe);
  }

  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temp_name_for(target, attempt);
    // A new file gets 0666 less the umask, exactly as a plain create would.
    const mode_t mode = exists ? 0600 : 0666;
    const int fd = ops().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (exists && (errno == EACCES || errno == EPERM)) {
        return open_in_place(target, err);  // the directory is closed to us, the file is not
      }
      err = system_error(Status::cannot_open_output);
      return nullptr;
    }
    if (exists) {
      if (ops().fchmod(fd, st.st_mode & 07777) != 0) {
        err = system_error(Status::cannot_open_output);
        close_quietly(fd);
        ops().unlink(temp.c_str());
        return nullptr;
      }
      if (geteuid() == 0) {
        // Root replacing someone's file hands it back to them; failure only changes ownership.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
      }
    }
    return std::make_unique<ReplacingFile>(fd, std::move(temp), std::move(target));
  }
  err = make_error(Status::cannot_open_output);
  err.sys = EEXIST;
  return nullptr;
}

std::unique_ptr<ByteSource> open_standard_input(Error& err) {
  return source_for_fd(STDIN_FILENO, false, err);
}

std::unique_ptr<ByteSink> open_standard_output(Error& err) {
  (void)err;
  // Gaps are written as zeros: standard output may be a pipe or a file opened for appending.
  return std::make_unique<InPlaceFile>(STDOUT_FILENO, false, false);
}

}  // namespace quindra

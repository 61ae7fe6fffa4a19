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

// The most one read or write call is asked for; larger transfers loop.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

void close_quietly(int fd) {
  if (fd >= 0) ops().close(fd);
}

// ---------------------------------------------------------------- input

// A regular file, read by offset.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { close_quietly(fd_); }

  bool available(std::uint64_t end, std::uint64_t& count, Error&) override {
    count = end < size_ ? end : size_;
    return true;
  }

  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override {
    got = 0;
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
  int fd_;
  std::uint64_t size_;
};

// A pipe or device (or standard input), read as a stream.
class FdStream final : public StreamSource {
 public:
  FdStream(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdStream() override {
    if (owned_) close_quietly(fd_);
  }

 protected:
  bool read_some(std::uint8_t* dst, std::size_t n, std::size_t& got, Error& err) override {
    for (;;) {
      const ssize_t r = ops().read(fd_, dst, n);
      if (r >= 0) {
        got = static_cast<std::size_t>(r);
        return true;
      }
      if (errno != EINTR) {
        err = system_error(Status::read_failed);
        return false;
      }
    }
  }

 private:
  int fd_;
  bool owned_;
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
  if (S_ISREG(st.st_mode) && owned) {
    return std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size));
  }
  return std::make_unique<FdStream>(fd, owned);
}

// ---------------------------------------------------------------- output

class FdSink : public BufferedSink {
 public:
  FdSink(int fd, bool seekable) : BufferedSink(seekable), fd_(fd) {}

 protected:
  bool write_all(const std::uint8_t* data, std::size_t n, Error& err) override {
    while (n != 0) {
      const std::size_t chunk = n < kMaxIo ? n : kMaxIo;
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

  bool seek_forward(std::uint64_t n, Error& err) override {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ops().lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      err = system_error(Status::cannot_write);
      if (err.sys == 0) err.sys = EFBIG;
      return false;
    }
    return true;
  }

  int fd_;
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

void remove_pending_temporaries() noexcept {}

std::unique_ptr<ByteSink> open_output_file(const NativePath& path, Error& err,
                                           const OutputOptions& options) {
  (void)options;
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

// Files on Windows: wide paths straight to CreateFileW, positioned reads, and output that
// replaces a file atomically with MoveFileExW.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

#include "io/byte_io.hpp"
#include "io/sys.hpp"

namespace quindra {
namespace {

const sys::FileOps& ops() { return sys::file_ops(); }

constexpr std::uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::uint32_t kMaxIo = 1u << 30;

bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }

void close_quietly(HANDLE h) {
  if (valid(h)) ops().close(h);
}

// Errors that only mean "no more data" on a pipe or at the end of a positioned read.
bool is_end_of_data(DWORD e) {
  return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA;
}

// ---------------------------------------------------------------- input

// A disk file, read by offset.
class DiskSource final : public ByteSource {
 public:
  DiskSource(HANDLE h, std::uint64_t size) : h_(h), size_(size) {}
  ~DiskSource() override { close_quietly(h_); }

  bool available(std::uint64_t end, std::uint64_t& count, Error&) override {
    count = end < size_ ? end : size_;
    return true;
  }

  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override {
    got = 0;
    while (got < n) {
      const std::uint64_t at = offset + got;
      if (at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return true;
      const std::size_t left = n - got;
      const auto chunk = static_cast<std::uint32_t>(left < kMaxIo ? left : kMaxIo);
      std::uint32_t r = 0;
      if (!ops().read(h_, dst + got, chunk, &r, static_cast<std::int64_t>(at))) {
        if (is_end_of_data(GetLastError())) return true;
        err = system_error(Status::read_failed);
        return false;
      }
      if (r == 0) return true;  // the file ended (it may have shrunk since we measured it)
      got += r;
    }
    return true;
  }

 private:
  HANDLE h_;
  std::uint64_t size_;
};

// A pipe or device (or standard input), read as a stream.
class HandleStream final : public StreamSource {
 public:
  HandleStream(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleStream() override {
    if (owned_) close_quietly(h_);
  }

 protected:
  bool read_some(std::uint8_t* dst, std::size_t n, std::size_t& got, Error& err) override {
    const auto want = static_cast<std::uint32_t>(n < kMaxIo ? n : kMaxIo);
    std::uint32_t r = 0;
    got = 0;
    if (!ops().read(h_, dst, want, &r, -1)) {
      if (is_end_of_data(GetLastError())) return true;
      err = system_error(Status::read_failed);
      return false;
    }
    got = r;
    return true;
  }

 private:
  HANDLE h_;
  bool owned_;
};

std::unique_ptr<ByteSource> source_for_handle(HANDLE h, bool owned, Error& err) {
  if (owned && ops().type(h) == FILE_TYPE_DISK) {
    std::int64_t size = 0;
    if (!ops().size(h, &size)) {
      err = system_error(Status::read_failed);
      close_quietly(h);
      return nullptr;
    }
    return std::make_unique<DiskSource>(h, static_cast<std::uint64_t>(size));
  }
  return std::make_unique<HandleStream>(h, owned);
}

// ---------------------------------------------------------------- output

class HandleSink : public BufferedSink {
 public:
  HandleSink(HANDLE h, bool seekable) : BufferedSink(seekable), h_(h) {}

 protected:
  bool write_all(const std::uint8_t* data, std::size_t n, Error& err) override {
    while (n != 0) {
      const auto chunk = static_cast<std::uint32_t>(n < kMaxIo ? n : kMaxIo);
      std::uint32_t w = 0;
      if (!ops().write(h_, data, chunk, &w)) {
        err = system_error(Status::cannot_write);
        return false;
      }
      if (w == 0) {  // no progress and no error: treat as a full disk rather than spin
        err = make_error(Status::cannot_write);
        err.sys = ERROR_DISK_FULL;
        return false;
      }
      data += w;
      n -= w;
    }
    return true;
  }

  bool seek_forward(std::uint64_t n, Error& err) override {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !ops().seek(h_, static_cast<std::int64_t>(n), FILE_CURRENT)) {
      err = system_error(Status::cannot_write);
      if (err.sys == 0) err.sys = ERROR_FILE_TOO_LARGE;
      return false;
    }
    return true;
  }

  HANDLE h_;
};

// Writes to a temporary file beside the target and moves it over the target at commit.
// Until then, and on any failure, the target is untouched and the temporary is deleted.
class ReplacingFile final : public HandleSink {
 public:
  ReplacingFile(HANDLE h, std::wstring temp, std::wstring target)
      : HandleSink(h, true), temp_(std::move(temp)), target_(std::move(target)) {}
  ~ReplacingFile() override { abandon(); }

  bool commit(Error& err) override {
    if (!flush(err)) return fail();
    if (!ops().flush(h_)) return fail(err);
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!ops().close(h)) return fail(err);
    if (!move_into_place()) return fail(err);
    temp_.clear();
    return true;
  }

 private:
  bool fail() {
    abandon();
    return false;
  }
  bool fail(Error& err) {
    err = system_error(Status::cannot_write);
    abandon();  // after capturing the error: the clean-up calls overwrite GetLastError
    return false;
  }
  // Another process (a virus scanner, an indexer, a concurrent call) may hold the target
  // for a moment; that is worth waiting out briefly before reporting a failure.
  bool move_into_place() {
    for (DWORD attempt = 1;; ++attempt) {
      if (ops().move_replace(temp_.c_str(), target_.c_str())) return true;
      const DWORD e = GetLastError();
      if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) || attempt == kMoveAttempts) {
        return false;
      }
      Sleep(attempt < 10 ? attempt * 5 : 50);
    }
  }
  static constexpr DWORD kMoveAttempts = 30;

  void abandon() {
    close_quietly(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!temp_.empty()) ops().remove(temp_.c_str());
    temp_.clear();
  }

  std::wstring temp_;
  std::wstring target_;
};

// Writes a device, pipe or multiply-linked file where it is; every result still counts.
class InPlaceFile final : public HandleSink {
 public:
  InPlaceFile(HANDLE h, bool disk, bool owned) : HandleSink(h, disk), disk_(disk), owned_(owned) {}
  ~InPlaceFile() override {
    if (owned_) close_quietly(h_);
  }

  bool commit(Error& err) override {
    if (!flush(err)) return false;
    if (disk_ && !ops().flush(h_)) {
      err = system_error(Status::cannot_write);
      return false;
    }
    if (!owned_) return true;
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!ops().close(h)) {
      err = system_error(Status::cannot_write);
      return false;
    }
    return true;
  }

 private:
  bool disk_;
  bool owned_;
};

std::size_t name_start(const std::wstring& path) {
  const auto sep = path.find_last_of(L"\\/:");
  return sep == std::wstring::npos ? 0 : sep + 1;
}

std::wstring temp_name_for(const std::wstring& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const std::size_t start = name_start(target);
  const unsigned long long tag =
      (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount64() ^
      (static_cast<unsigned long long>(counter.fetch_add(1)) << 16) ^ attempt;
  wchar_t suffix[32];
  std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%012llx.tmp",
                tag & 0xffffffffffffULL);
  return target.substr(0, start) + L"." + target.substr(start) + suffix;
}

// The file a link or junction leads to, so that the link itself stays in place.
bool final_path(HANDLE h, std::wstring& out) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < buf.size()) {
      out.assign(buf.data(), n);
      return true;
    }
    buf.resize(n + 1);
  }
  return false;
}

}  // namespace

std::unique_ptr<ByteSource> open_input_file(const NativePath& path, Error& err) {
  if (path.empty()) {
    err = make_error(Status::cannot_open_input);
    err.sys = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  const HANDLE h =
      ops().create(path.c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!valid(h)) {
    err = system_error(Status::cannot_open_input);
    // A directory cannot be opened as a file; say what it is rather than "access denied".
    const std::uint32_t attrs = ops().attributes(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      err = make_error(Status::not_a_file);
    }
    return nullptr;
  }
  return source_for_handle(h, true, err);
}

void remove_pending_temporaries() noexcept {}

std::unique_ptr<ByteSink> open_output_file(const NativePath& path, Error& err,
                                           const OutputOptions& options) {
  (void)options;
  if (path.empty()) {
    err = make_error(Status::cannot_open_output);
    err.sys = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  // Opening the existing file for writing changes nothing in it; it refuses read-only
  // files (which a move would replace) and tells disk files from devices such as NUL.
  std::wstring target = path;
  std::uint32_t attrs = FILE_ATTRIBUTE_NORMAL;
  const HANDLE probe = ops().create(path.c_str(), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
  const bool exists = valid(probe);
  if (!exists) {
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND) {
      err = make_error(Status::cannot_open_output);
      err.sys = static_cast<int>(e);
      return nullptr;
    }
  } else {
    const bool disk = ops().type(probe) == FILE_TYPE_DISK;
    if (!disk || ops().links(probe) > 1) {
      if (disk && !ops().set_end(probe)) {
        err = system_error(Status::cannot_open_output);
        close_quietly(probe);
        return nullptr;
      }
      return std::make_unique<InPlaceFile>(probe, disk, true);
    }
    const std::uint32_t current = ops().attributes(path.c_str());
    // Read-only binds every user on Windows; say so ourselves rather than rely on the
    // open above, which a process with backup rights (or Wine run as root) passes.
    if (current != INVALID_FILE_ATTRIBUTES && (current & FILE_ATTRIBUTE_READONLY) != 0) {
      err = make_error(Status::cannot_open_output);
      err.sys = ERROR_ACCESS_DENIED;
      close_quietly(probe);
      return nullptr;
    }
    if (current != INVALID_FILE_ATTRIBUTES) {
      if ((current & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !final_path(probe, target)) {
        err = system_error(Status::cannot_open_output);
        close_quietly(probe);
        return nullptr;
      }
      // The replacement keeps the attributes a person sees (hidden, system, archive).
      const std::uint32_t kept = current & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                            FILE_ATTRIBUTE_ARCHIVE |
                                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      if (kept != 0) attrs = kept;
    }
    close_quietly(probe);
  }

  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::wstring temp = temp_name_for(target, attempt);
    const HANDLE h = ops().create(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, attrs);
    if (!valid(h)) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      err = make_error(Status::cannot_open_output);
      err.sys = static_cast<int>(e);
      return nullptr;
    }
    return std::make_unique<ReplacingFile>(h, std::move(temp), std::move(target));
  }
  err = make_error(Status::cannot_open_output);
  err.sys = ERROR_FILE_EXISTS;
  return nullptr;
}

std::unique_ptr<ByteSource> open_standard_input(Error& err) {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!valid(h)) {
    err = system_error(Status::cannot_open_input);
    return nullptr;
  }
  return source_for_handle(h, false, err);
}

std::unique_ptr<ByteSink> open_standard_output(Error& err) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!valid(h)) {
    err = system_error(Status::cannot_open_output);
    return nullptr;
  }
  // Gaps are written as zeros: standard output may be a pipe or a file opened for appending.
  return std::make_unique<InPlaceFile>(h, false, false);
}

}  // namespace quindra

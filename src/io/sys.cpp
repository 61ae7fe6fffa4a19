#include "io/sys.hpp"

#include <atomic>
#include <cstdlib>

#include "io/pages.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace quindra::sys {
namespace {

const AllocOps kDefaultAlloc = {
    pages::allocate,
    pages::release,
};
std::atomic<const AllocOps*> g_alloc{&kDefaultAlloc};

#ifndef _WIN32
const FileOps kDefaultFile = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::close,
    ::fstat,
    ::lstat,
    ::read,
    ::pread,
    ::write,
    ::lseek,
    ::fsync,
    ::fchmod,
    ::rename,
    ::unlink,
};
std::atomic<const FileOps*> g_file{&kDefaultFile};
#else
const FileOps kDefaultFile = {
    [](const wchar_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
       std::uint32_t flags) -> Handle {
      return ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    },
    [](Handle h) -> int { return ::CloseHandle(h); },
    [](Handle h, void* buf, std::uint32_t n, std::uint32_t* got, std::int64_t offset) -> int {
      DWORD done = 0;
      BOOL ok;
      if (offset >= 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        ok = ::ReadFile(h, buf, n, &done, &at);
      } else {
        ok = ::ReadFile(h, buf, n, &done, nullptr);
      }
      *got = done;
      return ok;
    },
    [](Handle h, const void* buf, std::uint32_t n, std::uint32_t* written) -> int {
      DWORD done = 0;
      const BOOL ok = ::WriteFile(h, buf, n, &done, nullptr);
      *written = done;
      return ok;
    },
    [](Handle h, std::int64_t distance, std::uint32_t method) -> int {
      LARGE_INTEGER d;
      d.QuadPart = distance;
      return ::SetFilePointerEx(h, d, nullptr, method);
    },
    [](Handle h) -> int { return ::SetEndOfFile(h); },
    [](Handle h) -> int { return ::FlushFileBuffers(h); },
    [](Handle h) -> std::uint32_t { return ::GetFileType(h); },
    [](Handle h, std::int64_t* size) -> int {
      LARGE_INTEGER s;
      const BOOL ok = ::GetFileSizeEx(h, &s);
      *size = ok ? s.QuadPart : 0;
      return ok;
    },
    [](Handle h) -> std::uint32_t {
      BY_HANDLE_FILE_INFORMATION info;
      return ::GetFileInformationByHandle(h, &info) ? info.nNumberOfLinks : 0;
    },
    [](const wchar_t* path) -> std::uint32_t { return ::GetFileAttributesW(path); },
    [](const wchar_t* from, const wchar_t* to) -> int {
      return ::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    },
    [](const wchar_t* path) -> int { return ::DeleteFileW(path); },
};
std::atomic<const FileOps*> g_file{&kDefaultFile};
#endif

}  // namespace

const AllocOps& alloc_ops() { return *g_alloc.load(std::memory_order_acquire); }
void set_alloc_ops(const AllocOps* ops) {
  g_alloc.store(ops ? ops : &kDefaultAlloc, std::memory_order_release);
}

const FileOps& file_ops() { return *g_file.load(std::memory_order_acquire); }
void set_file_ops(const FileOps* ops) {
  g_file.store(ops ? ops : &kDefaultFile, std::memory_order_release);
}

}  // namespace quindra::sys

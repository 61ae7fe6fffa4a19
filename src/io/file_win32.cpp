// The file calls on Windows: wide paths straight to CreateFileW, positioned reads, moves
// with MoveFileExW; each returns GetLastError(). What to call when is decided in
// file_layer.cpp.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

#include "io/sys.hpp"

namespace quindra::sys {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

HANDLE handle(File f) { return reinterpret_cast<HANDLE>(f); }
File file(HANDLE h) { return reinterpret_cast<File>(h); }
int fail() {
  const DWORD e = GetLastError();
  return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
}

// Errors that only mean "no more data" on a pipe or at the end of a positioned read.
bool is_end_of_data(DWORD e) {
  return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA;
}

int open_file(File, const wchar_t* path, Open how, std::uint32_t mode, File* out) {
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (how) {
    case Open::read:
      h = CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case Open::write_existing:
      h = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
      break;
    case Open::write_create:
      h = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case Open::write_new:
      h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                      mode != 0 ? mode : FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case Open::write_unnamed:
      return ERROR_NOT_SUPPORTED;
    case Open::directory:
      *out = kNoFile;  // names are whole on Windows: nothing to hold open
      return 0;
  }
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return fail();
  *out = file(h);
  return 0;
}

int close_file(File f) { return CloseHandle(handle(f)) ? 0 : fail(); }

int file_info(File f, FileInfo* out) {
  FileInfo info;
  const DWORD type = GetFileType(handle(f));
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail();
    info.kind = Kind::other;
    *out = info;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(handle(f), &bh)) return fail();
  info.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory
                                                                   : Kind::regular;
  info.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info.links = bh.nNumberOfLinks;
  info.read_only = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The replacement keeps the attributes a person sees (hidden, system, archive).
  info.attributes = bh.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                           FILE_ATTRIBUTE_ARCHIVE |
                                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  *out = info;
  return 0;
}

int path_info(File, const wchar_t* path, FileInfo* out) {
  const DWORD attrs = GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail();
  FileInfo info;
  info.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::link
              : (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0   ? Kind::directory
                                                          : Kind::regular;
  info.read_only = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  *out = info;
  return 0;
}

int read_file(File f, void* buf, std::size_t n, std::uint64_t offset, std::size_t* got) {
  const auto want = static_cast<DWORD>(n < kMaxIo ? n : kMaxIo);
  DWORD done = 0;
  BOOL ok;
  if (offset != kAtPosition) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *got = 0;
      return 0;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    ok = ReadFile(handle(f), buf, want, &done, &at);
  } else {
    ok = ReadFile(handle(f), buf, want, &done, nullptr);
  }
  *got = done;
  if (!ok) {
    const DWORD e = GetLastError();
    if (is_end_of_data(e)) {
      *got = 0;
      return 0;
    }
    return static_cast<int>(e);
  }
  return 0;
}

int write_file(File f, const void* buf, std::size_t n, std::size_t* written) {
  DWORD done = 0;
  const BOOL ok = WriteFile(handle(f), buf, static_cast<DWORD>(n < kMaxIo ? n : kMaxIo), &done,
                            nullptr);
  *written = done;
  return ok ? 0 : fail();
}

int seek_file(File f, std::uint64_t forward) {
  if (forward > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ERROR_FILE_TOO_LARGE;
  }
  LARGE_INTEGER d;
  d.QuadPart = static_cast<LONGLONG>(forward);
  return SetFilePointerEx(handle(f), d, nullptr, FILE_CURRENT) ? 0 : fail();
}

// Sets the end of the file, leaving the position where it was.
int set_end(File f, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ERROR_FILE_TOO_LARGE;
  }
  LARGE_INTEGER zero{}, here{}, to{};
  if (!SetFilePointerEx(handle(f), zero, &here, FILE_CURRENT)) return fail();
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handle(f), to, nullptr, FILE_BEGIN)) return fail();
  const int e = SetEndOfFile(handle(f)) ? 0 : fail();
  SetFilePointerEx(handle(f), here, nullptr, FILE_BEGIN);
  return e;
}

// Growing the file allocates its clusters and changes none of the existing bytes.
int reserve_file(File f, std::uint64_t size) {
  LARGE_INTEGER now;
  if (!GetFileSizeEx(handle(f), &now)) return fail();
  if (size <= static_cast<std::uint64_t>(now.QuadPart)) return 0;
  return set_end(f, size);
}

// NTFS allocates clusters as the cache manager writes behind; a new file needs nothing.
int allocate_file(File, std::uint64_t) { return 0; }

int truncate_file(File f, std::uint64_t size) { return set_end(f, size); }

int sync_file(File f) {
  if (f == kNoFile) return 0;  // a directory: its entries are the file system's to flush
  return FlushFileBuffers(handle(f)) ? 0 : fail();
}

// Windows has no call that starts writing a range without waiting for it; the cache
// manager writes behind on its own.
int start_writeback(File, std::uint64_t, std::uint64_t) { return 0; }

// The new file has the attributes it was created with and the security of its directory.
int carry_identity(File, File) { return 0; }

int name_unnamed(File, File, const wchar_t*) { return ERROR_NOT_SUPPORTED; }

// Another process (a virus scanner, an indexer, a concurrent call) may hold the target
// for a moment; that is worth waiting out briefly before reporting a failure.
int rename_file(File, const wchar_t* from, const wchar_t* to) {
  constexpr DWORD kAttempts = 30;
  for (DWORD attempt = 1;; ++attempt) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) || attempt == kAttempts) {
      return static_cast<int>(e);
    }
    Sleep(attempt < 10 ? attempt * 5 : 50);
  }
}

int remove_file(File, const wchar_t* name) { return DeleteFileW(name) ? 0 : fail(); }

// The file a link or junction leads to, so that the link itself stays in place.
int resolve_path(const wchar_t* path, wchar_t* out, std::size_t capacity, std::size_t* length) {
  const HANDLE h = CreateFileW(path, 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  const DWORD cap = static_cast<DWORD>(capacity < 0x7fffffff ? capacity : 0x7fffffff);
  const DWORD n = GetFinalPathNameByHandleW(h, out, cap, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const int e = n == 0 ? fail() : 0;
  CloseHandle(h);
  if (e != 0) return e;
  // Too small a buffer: n counts the terminator; otherwise it does not.
  *length = n < cap ? n : n - 1;
  return 0;
}

const FileOps kWin32 = {
    open_file,     close_file,    file_info,      path_info,    read_file,
    write_file,    seek_file,     reserve_file,   allocate_file, truncate_file, sync_file,
    start_writeback, carry_identity, name_unnamed, rename_file,    remove_file,  resolve_path,
};

}  // namespace

const FileOps& default_file_ops() { return kWin32; }

bool is_interrupted(int) { return false; }
bool is_missing(int e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }
bool is_name_taken(int e) { return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS; }
bool is_unsupported(int e) {
  return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION || e == ERROR_CALL_NOT_IMPLEMENTED;
}
bool is_refused(int e) {
  return e == ERROR_ACCESS_DENIED || e == ERROR_NOT_SAME_DEVICE || e == ERROR_SHARING_VIOLATION ||
         e == ERROR_WRITE_PROTECT || e == ERROR_LOCK_VIOLATION;
}
int no_space_error() { return ERROR_DISK_FULL; }
int too_large_error() { return ERROR_FILE_TOO_LARGE; }
int is_directory_error() { return ERROR_ACCESS_DENIED; }  // what CreateFileW says of one
int not_found_error() { return ERROR_FILE_NOT_FOUND; }
int invalid_error() { return ERROR_INVALID_PARAMETER; }
int access_denied_error() { return ERROR_ACCESS_DENIED; }
int interrupted_error() { return ERROR_OPERATION_ABORTED; }
int no_memory_error() { return ERROR_NOT_ENOUGH_MEMORY; }

std::uint32_t new_file_mode() { return FILE_ATTRIBUTE_NORMAL; }
std::uint32_t replacement_mode(const FileInfo& target) {
  return target.attributes != 0 ? target.attributes : FILE_ATTRIBUTE_NORMAL;
}

File standard_input() {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  return h == INVALID_HANDLE_VALUE || h == nullptr ? kNoFile : file(h);
}
File standard_output() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h == INVALID_HANDLE_VALUE || h == nullptr ? kNoFile : file(h);
}

PathParts split_path(const wchar_t* path, std::size_t length) {
  std::size_t i = length;
  while (i > 0 && path[i - 1] != L'\\' && path[i - 1] != L'/' && path[i - 1] != L':') --i;
  return {i, i > 0};
}

}  // namespace quindra::sys

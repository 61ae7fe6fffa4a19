// The operating-system calls the module makes, behind one table so that tests can make
// any of them fail. Production code never changes the table.
#pragma once

#include <cstddef>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <cstdint>
#endif

namespace quindra::sys {

struct AllocOps {
  void* (*allocate)(std::size_t n);  // null on failure
  void (*release)(void* p);
};

const AllocOps& alloc_ops();
// Replaces the allocator; null restores the default. For tests only.
void set_alloc_ops(const AllocOps* ops);

inline void* allocate(std::size_t n) { return alloc_ops().allocate(n); }
inline void release(void* p) { alloc_ops().release(p); }

#ifndef _WIN32
struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  ssize_t (*read)(int fd, void* buf, std::size_t n);
  ssize_t (*pread)(int fd, void* buf, std::size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, std::size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

const FileOps& file_ops();
// Replaces the file calls; null restores the defaults. For tests only.
void set_file_ops(const FileOps* ops);
#else
// The Win32 calls, with the few arguments the module varies. Handles are HANDLE and
// results BOOL; kept as plain types so that this header does not pull in <windows.h>.
using Handle = void*;
struct FileOps {
  // CreateFileW; INVALID_HANDLE_VALUE on failure.
  Handle (*create)(const wchar_t* path, std::uint32_t access, std::uint32_t share,
                   std::uint32_t disposition, std::uint32_t flags_and_attributes);
  int (*close)(Handle h);
  // ReadFile at `offset` (positioned) or, with offset < 0, from the current position.
  int (*read)(Handle h, void* buf, std::uint32_t n, std::uint32_t* got, std::int64_t offset);
  int (*write)(Handle h, const void* buf, std::uint32_t n, std::uint32_t* written);
  int (*seek)(Handle h, std::int64_t distance, std::uint32_t method);  // SetFilePointerEx
  int (*set_end)(Handle h);                                            // SetEndOfFile
  int (*flush)(Handle h);                                              // FlushFileBuffers
  std::uint32_t (*type)(Handle h);                                     // GetFileType
  int (*size)(Handle h, std::int64_t* size);                           // GetFileSizeEx
  std::uint32_t (*links)(Handle h);  // nNumberOfLinks, 0 when it cannot be told
  std::uint32_t (*attributes)(const wchar_t* path);                    // GetFileAttributesW
  int (*move_replace)(const wchar_t* from, const wchar_t* to);         // MoveFileExW
  int (*remove)(const wchar_t* path);                                  // DeleteFileW
};

const FileOps& file_ops();
// Replaces the file calls; null restores the defaults. For tests only.
void set_file_ops(const FileOps* ops);
#endif

}  // namespace quindra::sys

// The operating-system calls the module makes, behind one table so that tests can make
// any of them fail. Production code never changes the table.
#pragma once

#include <cstddef>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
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
#endif

}  // namespace quindra::sys

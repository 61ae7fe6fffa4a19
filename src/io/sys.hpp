// The operating-system calls the module makes, behind one table so that tests can make
// any of them fail. Production code never changes the table.
//
// The file calls are few and narrow: each does one thing the platform does its own way
// (file_posix.cpp, file_win32.cpp); every decision about what to call when (probe,
// reserve, write, sync, replace or write in place, clean up) is made once, in
// file_layer.cpp, for both.
#pragma once

#include <cstddef>
#include <cstdint>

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

// A file descriptor on POSIX, a HANDLE on Windows.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

enum class Kind : std::uint8_t {
  missing,
  regular,    // a disk file
  directory,
  link,       // a symbolic link (a reparse point on Windows), not followed
  other,      // a device, FIFO, socket or console
};

struct FileInfo {
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  std::uint32_t links = 1;
  bool read_only = false;        // Windows' read-only attribute, which binds every user
  std::uint32_t attributes = 0;  // Windows: attributes a replacement carries over
};

enum class Open : std::uint8_t {
  read,             // an existing file or stream, for reading
  write_existing,   // an existing file, for writing, its content kept
  write_create,     // for writing, created when missing, content kept
  write_new,        // a new file, for reading and writing, failing if the name is taken;
                    // `mode` is the permission bits (POSIX) or the attributes (Windows)
  write_unnamed,    // a file without a name in the directory `dir` (O_TMPFILE), for
                    // reading and writing; unsupported where the platform lacks it
  directory,        // a directory, for names relative to it and for syncing it
};

// Where a call looks for `path`: relative to `dir` on POSIX (an open directory, or
// kNoFile for the working directory); on Windows `dir` is ignored and `path` is whole.
//
// Every call returns 0 or the system's error code (errno, GetLastError()). Calls that a
// signal may interrupt return the platform's EINTR; the caller retries them.
struct FileOps {
  int (*open)(File dir, const PathChar* path, Open how, std::uint32_t mode, File* out);
  int (*close)(File f);  // the file is closed even when this reports an error
  int (*info)(File f, FileInfo* out);
  int (*path_info)(File dir, const PathChar* path, FileInfo* out);  // links not followed
  // Reads up to n bytes at `offset`, or from the current position with kAtPosition;
  // *got = 0 at the end of the data.
  int (*read)(File f, void* buf, std::size_t n, std::uint64_t offset, std::size_t* got);
  int (*write)(File f, const void* buf, std::size_t n, std::size_t* written);
  int (*seek)(File f, std::uint64_t forward);  // moves the position forward
  // Makes sure the file can grow to `size` bytes without running out of space or over a
  // size limit, changing none of its bytes.
  int (*reserve)(File f, std::uint64_t size);
  // Has the file system set aside room for the first `size` bytes of a file about to be
  // written, where it can (where it cannot, nothing is done and 0 returned): its writes
  // then find the room made, and a full disk or a size limit refuses it before them.
  int (*allocate)(File f, std::uint64_t size);
  int (*truncate)(File f, std::uint64_t size);  // cuts (or extends) the file to `size`
  int (*sync)(File f);                          // file or directory content to the disk
  // Starts writing `length` bytes at `offset` to the disk without waiting for them, so
  // that a sync later has less left to do; a no-op where the platform has no such call.
  // A failure changes nothing: the sync still decides.
  int (*start_writeback)(File f, std::uint64_t offset, std::uint64_t length);
  // Gives `to` the owner, group, permissions and extended attributes (ACLs included) of
  // `from`; an error when any of them cannot be carried.
  int (*carry_identity)(File from, File to);
  // Gives a file opened with write_unnamed the name `name` in `dir`.
  int (*name_unnamed)(File f, File dir, const PathChar* name);
  int (*rename)(File dir, const PathChar* from, const PathChar* to);  // replaces `to`
  int (*remove)(File dir, const PathChar* name);
  // The path a symbolic link finally leads to; writes at most `capacity` units with the
  // terminator, and reports in *length the units needed without it. Where the platform
  // can, a dangling link leads to the missing file it names (in a directory that exists).
  int (*resolve)(const PathChar* path, PathChar* out, std::size_t capacity,
                 std::size_t* length);
};
inline constexpr std::uint64_t kAtPosition = ~std::uint64_t{0};

const FileOps& file_ops();
// Replaces the file calls; null restores the defaults. For tests only.
void set_file_ops(const FileOps* ops);
// The platform's own calls, whatever the table holds (for fakes that wrap them).
const FileOps& default_file_ops();

// What the platform's error codes mean to the file layer.
bool is_interrupted(int error);   // EINTR
bool is_missing(int error);       // no such file
bool is_name_taken(int error);    // the name exists already
bool is_unsupported(int error);   // the file system cannot do this (no O_TMPFILE, say)
// The directory or the target refuses a new name or a rename over the target, though the
// target itself may be written: EACCES, EPERM, EBUSY, EXDEV, EROFS and their Windows kin.
bool is_refused(int error);
int no_space_error();     // ENOSPC, ERROR_DISK_FULL
int too_large_error();    // EFBIG, ERROR_FILE_TOO_LARGE
int is_directory_error(); // EISDIR, ERROR_ACCESS_DENIED
int not_found_error();    // ENOENT, ERROR_FILE_NOT_FOUND
int invalid_error();      // EINVAL, ERROR_INVALID_PARAMETER
int access_denied_error();  // EACCES, ERROR_ACCESS_DENIED
int interrupted_error();  // EINTR, ERROR_OPERATION_ABORTED: the program is stopping
int no_memory_error();    // ENOMEM, ERROR_NOT_ENOUGH_MEMORY

// The mode (POSIX permission bits, Windows attributes) a new output is created with, and
// the one a replacement of `target` starts with before its identity is carried over.
std::uint32_t new_file_mode();
std::uint32_t replacement_mode(const FileInfo& target);

// Standard input and output; kNoFile when the process has none.
File standard_input();
File standard_output();

// Splits a path into the directory that holds its last component and that component.
struct PathParts {
  std::size_t name_start;  // where the last component begins
  bool has_directory;      // false: the working directory (or the drive's, on Windows)
};
PathParts split_path(const PathChar* path, std::size_t length);

}  // namespace quindra::sys

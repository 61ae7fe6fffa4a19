// The file calls in a WebAssembly build: there are no files. The core's file layer links
// against these; every call fails, and the tests here go through memory only.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "io/sys.hpp"

namespace quindra::sys {
namespace {

// The stubs return the error number itself instead of setting errno, and leave their out
// parameters untouched, so a caller must test the result before reading those.
int open_file(File, const char*, Open, std::uint32_t, File*) { return ENOSYS; }
// Gives 0 where the other stubs give ENOSYS: no file is ever opened here, so there is nothing to
// release.
int close_file(File) { return 0; }
int file_info(File, FileInfo*) { return ENOSYS; }
int path_info(File, const char*, FileInfo*) { return ENOSYS; }
int read_file(File, void*, std::size_t, std::uint64_t, std::size_t*) { return ENOSYS; }
int write_file(File, const void*, std::size_t, std::size_t*) { return ENOSYS; }
int seek_file(File, std::uint64_t) { return ENOSYS; }
int reserve_file(File, std::uint64_t) { return ENOSYS; }
int allocate_file(File, std::uint64_t) { return ENOSYS; }
int truncate_file(File, std::uint64_t) { return ENOSYS; }
int sync_file(File) { return ENOSYS; }
int start_writeback(File, std::uint64_t, std::uint64_t) { return ENOSYS; }
int carry_identity(File, File) { return ENOSYS; }
int name_unnamed(File, File, const char*) { return ENOSYS; }
int rename_file(File, const char*, const char*) { return ENOSYS; }
int remove_file(File, const char*) { return ENOSYS; }
int resolve_path(const char*, char*, std::size_t, std::size_t*) { return ENOSYS; }

// Filled by position, so the order must follow the members of FileOps. Seek, reserve, allocate and
// truncate share one signature, and swapping them would still compile.
const FileOps kNone = {
    open_file,       close_file,     file_info,    path_info,   read_file,   write_file,
    seek_file,       reserve_file,   allocate_file, truncate_file, sync_file,  start_writeback,
    carry_identity,  name_unnamed,   rename_file,  remove_file, resolve_path,
};

}  // namespace

const FileOps& default_file_ops() { return kNone; }

bool is_interrupted(int e) { return e == EINTR; }
bool is_missing(int e) { return e == ENOENT; }
bool is_name_taken(int e) { return e == EEXIST; }
// Matches the ENOSYS of the stubs, so their failures count as unsupported, not as missing or
// refused.
bool is_unsupported(int e) { return e == ENOSYS; }
bool is_refused(int e) { return e == EACCES || e == EPERM; }
int no_space_error() { return ENOSPC; }
int too_large_error() { return EFBIG; }
int is_directory_error() { return EISDIR; }
int not_found_error() { return ENOENT; }
int invalid_error() { return EINVAL; }
int access_denied_error() { return EACCES; }

std::uint32_t new_file_mode() { return 0666; }
std::uint32_t replacement_mode(const FileInfo&) { return 0600; }

// The usual descriptor numbers, but reading or writing them through the table above still gives
// ENOSYS.
File standard_input() { return 0; }
File standard_output() { return 1; }

// Scans back to just after the last slash, within length: "a/b.bmp" with 7 gives {2, true},
// "b.bmp" or an empty path {0, false}.
PathParts split_path(const char* path, std::size_t length) {
  std::size_t i = length;
  while (i > 0 && path[i - 1] != '/') --i;
  return {i, i > 0};
}

}  // namespace quindra::sys

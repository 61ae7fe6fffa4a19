// The file calls on Linux: one system call (or a short fixed sequence) each, the errno
// returned. What to call when is decided in file_layer.cpp.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/sys.hpp"

namespace quindra::sys {
namespace {

int fail() { return errno != 0 ? errno : EIO; }
int dir_fd(File dir) { return dir == kNoFile ? AT_FDCWD : static_cast<int>(dir); }
int fd_of(File f) { return static_cast<int>(f); }

// Nothing the module writes may sit on standard input, output or error: a host (or the
// tool) that closed one of them would otherwise see other text land inside the image.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// statx rather than fstat/lstat: glibc 2.33 moved those to new symbol versions, and the
// library should load on older systems.
constexpr unsigned kStatMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                               STATX_SIZE;
int stat_at(int dir, const char* path, int flags, struct statx* st) {
  return ::statx(dir, path, flags | AT_NO_AUTOMOUNT, kStatMask, st) == 0 ? 0 : fail();
}
int stat_fd(int fd, struct statx* st) { return stat_at(fd, "", AT_EMPTY_PATH, st); }

FileInfo info_of(const struct statx& st) {
  FileInfo info;
  const mode_t mode = st.stx_mode;
  info.kind = S_ISREG(mode) ? Kind::regular
              : S_ISDIR(mode) ? Kind::directory
              : S_ISLNK(mode) ? Kind::link
                              : Kind::other;
  info.size = st.stx_size;
  info.links = st.stx_nlink;
  return info;
}

int open_file(File dir, const char* path, Open how, std::uint32_t mode, File* out) {
  int fd = -1;
  switch (how) {
    case Open::read:
      fd = ::openat(dir_fd(dir), path, O_RDONLY | O_CLOEXEC);
      break;
    case Open::write_existing:
      fd = above_standard(::openat(dir_fd(dir), path, O_WRONLY | O_CLOEXEC));
      break;
    case Open::write_create:
      fd = above_standard(::openat(dir_fd(dir), path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      break;
    case Open::write_new:
      fd = above_standard(::openat(dir_fd(dir), path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                   static_cast<mode_t>(mode)));
      break;
    case Open::write_unnamed:
#ifdef O_TMPFILE
      // Naming it later goes through /proc; without /proc use a named file instead.
      if (::access("/proc/self/fd", F_OK) != 0) return EOPNOTSUPP;
      fd = above_standard(
          ::openat(dir_fd(dir), path, O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
      break;
#else
      return EOPNOTSUPP;
#endif
    case Open::directory:
      fd = ::openat(dir_fd(dir), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A directory we may search and write but not list is still one to work in.
      if (fd < 0 && errno == EACCES) {
        fd = ::openat(dir_fd(dir), path, O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      break;
  }
  if (fd < 0) return fail();
  *out = fd;
  return 0;
}

int close_file(File f) { return ::close(fd_of(f)) == 0 ? 0 : fail(); }

int file_info(File f, FileInfo* out) {
  struct statx st {};
  if (const int e = stat_fd(fd_of(f), &st)) return e;
  *out = info_of(st);
  return 0;
}

int path_info(File dir, const char* path, FileInfo* out) {
  struct statx st {};
  if (const int e = stat_at(dir_fd(dir), path, AT_SYMLINK_NOFOLLOW, &st)) return e;
  *out = info_of(st);
  return 0;
}

int read_file(File f, void* buf, std::size_t n, std::uint64_t offset, std::size_t* got) {
  ssize_t r;
  if (offset == kAtPosition) {
    r = ::read(fd_of(f), buf, n);
  } else {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      *got = 0;
      return 0;
    }
    r = ::pread(fd_of(f), buf, n, static_cast<off_t>(offset));
  }
  if (r < 0) return fail();
  *got = static_cast<std::size_t>(r);
  return 0;
}

int write_file(File f, const void* buf, std::size_t n, std::size_t* written) {
  const ssize_t w = ::write(fd_of(f), buf, n);
  if (w < 0) return fail();
  *written = static_cast<std::size_t>(w);
  return 0;
}

int seek_file(File f, std::uint64_t forward) {
  if (forward > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  return ::lseek(fd_of(f), static_cast<off_t>(forward), SEEK_CUR) < 0 ? fail() : 0;
}

// EFBIG where `size` bytes could not all be written: off_t or the file-size limit, which
// applies to every write beyond it, even inside a file that is already that long (and
// which fallocate would answer with SIGXFSZ rather than an error).
int check_size_limit(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return EFBIG;
  }
  return 0;
}

int reserve_file(File f, std::uint64_t size) {
  if (size == 0) return 0;
  if (const int e = check_size_limit(size)) return e;
  if (::fallocate(fd_of(f), 0, 0, static_cast<off_t>(size)) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return fail();
  // The file system allocates no space ahead: write zeros past the end instead, which
  // changes none of the existing bytes and fails now rather than half-way.
  struct statx st {};
  if (const int e = stat_fd(fd_of(f), &st)) return e;
  static const char zeros[65536] = {};
  for (std::uint64_t at = st.stx_size; at < size;) {
    const std::uint64_t left = size - at;
    const std::size_t chunk = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
    const ssize_t w = ::pwrite(fd_of(f), zeros, chunk, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail();
    if (w == 0) return ENOSPC;
    at += static_cast<std::uint64_t>(w);
  }
  return 0;
}

int allocate_file(File f, std::uint64_t size) {
  if (size == 0) return 0;
  if (const int e = check_size_limit(size)) return e;
  // The size stays what the writes make it, whatever was announced.
  if (::fallocate(fd_of(f), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
  // A file system that allocates nowhere ahead (or not this way) does it as the writes come.
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return 0;
  return fail();
}

int truncate_file(File f, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  return ::ftruncate(fd_of(f), static_cast<off_t>(size)) == 0 ? 0 : fail();
}

int sync_file(File f) { return ::fsync(fd_of(f)) == 0 ? 0 : fail(); }

int start_writeback(File f, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMax || length > kMax - offset) return EFBIG;
  return ::sync_file_range(fd_of(f), static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0
             ? 0
             : fail();
#else
  (void)f;
  (void)offset;
  (void)length;
  return 0;
#endif
}

// The names of a file's extended attributes, each ending in a zero byte.
int attribute_names(int fd, std::vector<char>& names) {
  for (;;) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return fail();
    names.resize(static_cast<std::size_t>(n));
    if (n == 0) return 0;
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return fail();  // grew in between: ask again
  }
}

// The security label comes from the system's policy for the new file, as for a copy.
bool carried(const char* name) { return std::strcmp(name, "security.selinux") != 0; }

bool listed(const std::vector<char>& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    if (std::strcmp(names.data() + at, name) == 0) return true;
  }
  return false;
}

int carry_attributes(int from, int to) {
  std::vector<char> names, present;
  if (const int e = attribute_names(from, names)) {
    return e == EOPNOTSUPP ? 0 : e;  // a file system without them: nothing to carry
  }
  if (const int e = attribute_names(to, present); e != 0 && !(e == EOPNOTSUPP && names.empty())) {
    return e;
  }
  // Whatever the new file inherited (a directory's default ACL) and the old one lacked.
  for (std::size_t at = 0; at < present.size(); at += std::strlen(present.data() + at) + 1) {
    const char* name = present.data() + at;
    if (carried(name) && !listed(names, name) && ::fremovexattr(to, name) != 0) return fail();
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (!carried(name)) continue;
    for (;;) {
      const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
      if (n < 0) return fail();
      value.resize(static_cast<std::size_t>(n) + 1);
      const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
      if (got < 0 && errno == ERANGE) continue;
      if (got < 0) return fail();
      if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return fail();
      break;
    }
  }
  return 0;
}

int carry_identity(File from_file, File to_file) {
  const int from = fd_of(from_file), to = fd_of(to_file);
  struct statx a {}, b {};
  if (const int e = stat_fd(from, &a)) return e;
  if (const int e = stat_fd(to, &b)) return e;
  // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if ((a.stx_uid != b.stx_uid || a.stx_gid != b.stx_gid) && ::fchown(to, a.stx_uid, a.stx_gid) != 0) {
    return fail();
  }
  if (::fchmod(to, a.stx_mode & 07777) != 0) return fail();
  // The system may drop a bit silently (set-group-ID for a group we are not in).
  if (const int e = stat_fd(to, &b)) return e;
  if (a.stx_uid != b.stx_uid || a.stx_gid != b.stx_gid ||
      (a.stx_mode & 07777) != (b.stx_mode & 07777)) {
    return EPERM;
  }
  return carry_attributes(from, to);
}

int name_unnamed(File f, File dir, const char* name) {
  // By /proc, which needs no privilege; by the descriptor itself where /proc is missing
  // (that needs CAP_DAC_READ_SEARCH).
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_of(f));
  if (::linkat(AT_FDCWD, proc, dir_fd(dir), name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return fail();
  return ::linkat(fd_of(f), "", dir_fd(dir), name, AT_EMPTY_PATH) == 0 ? 0 : fail();
}

int rename_file(File dir, const char* from, const char* to) {
  return ::renameat(dir_fd(dir), from, dir_fd(dir), to) == 0 ? 0 : fail();
}

int remove_file(File dir, const char* name) {
  // unlinkat is async-signal-safe: this is what a signal handler's clean-up calls.
  return ::unlinkat(dir_fd(dir), name, 0) == 0 ? 0 : errno;
}

// The canonical path of an existing file; for a dangling link, the file its last link
// names, in its canonical directory, so that two links to one missing file agree.
int resolve_path(const char* path, char* out, std::size_t capacity, std::size_t* length) {
  std::string at = path;
  std::string found;
  for (int hops = 0;; ++hops) {
    if (char* resolved = ::realpath(at.c_str(), nullptr)) {
      found = resolved;
      std::free(resolved);
      break;
    }
    if (errno != ENOENT) return fail();
    if (hops == 40) return ELOOP;
    const std::string::size_type slash = at.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    char link[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof link) {
      const std::string next(link, static_cast<std::size_t>(n));
      at = next[0] == '/' ? next : dir + "/" + next;
      continue;
    }
    if (n >= 0) return ENAMETOOLONG;
    if (errno != ENOENT && errno != EINVAL) return fail();
    // The last component is missing (EINVAL: not a link, ENOENT: nothing there).
    if (name.empty() || name == "." || name == "..") return ENOENT;
    char* base = ::realpath(dir.c_str(), nullptr);
    if (base == nullptr) return fail();
    found = base;
    std::free(base);
    found += (found == "/" ? "" : "/") + name;
    break;
  }
  *length = found.size();
  if (found.size() < capacity) std::memcpy(out, found.c_str(), found.size() + 1);
  return 0;
}

const FileOps kPosix = {
    open_file,     close_file,    file_info,      path_info,    read_file,
    write_file,    seek_file,     reserve_file,   allocate_file, truncate_file, sync_file,
    start_writeback, carry_identity, name_unnamed, rename_file,    remove_file,  resolve_path,
};

}  // namespace

const FileOps& default_file_ops() { return kPosix; }

bool is_interrupted(int e) { return e == EINTR; }
bool is_missing(int e) { return e == ENOENT; }
bool is_name_taken(int e) { return e == EEXIST; }
bool is_unsupported(int e) {
  // EISDIR and EINVAL: kernels and file systems that do not know O_TMPFILE.
  return e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS || e == EISDIR || e == EINVAL;
}
bool is_refused(int e) {
  return e == EACCES || e == EPERM || e == EBUSY || e == EXDEV || e == EROFS;
}
int no_space_error() { return ENOSPC; }
int too_large_error() { return EFBIG; }
int is_directory_error() { return EISDIR; }
int not_found_error() { return ENOENT; }
int invalid_error() { return EINVAL; }
int access_denied_error() { return EACCES; }
int interrupted_error() { return EINTR; }
int no_memory_error() { return ENOMEM; }

std::uint32_t new_file_mode() { return 0666; }  // less the umask, as a plain create
std::uint32_t replacement_mode(const FileInfo&) { return 0600; }

File standard_input() { return STDIN_FILENO; }
File standard_output() { return STDOUT_FILENO; }

PathParts split_path(const char* path, std::size_t length) {
  std::size_t i = length;
  while (i > 0 && path[i - 1] != '/') --i;
  return {i, i > 0};
}

}  // namespace quindra::sys

#include "io/sys.hpp"

#include <atomic>
#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quindra::sys {
namespace {

const AllocOps kDefaultAlloc = {
    [](std::size_t n) { return std::malloc(n == 0 ? 1 : n); },
    [](void* p) { std::free(p); },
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
#endif

}  // namespace

const AllocOps& alloc_ops() { return *g_alloc.load(std::memory_order_acquire); }
void set_alloc_ops(const AllocOps* ops) {
  g_alloc.store(ops ? ops : &kDefaultAlloc, std::memory_order_release);
}

#ifndef _WIN32
const FileOps& file_ops() { return *g_file.load(std::memory_order_acquire); }
void set_file_ops(const FileOps* ops) {
  g_file.store(ops ? ops : &kDefaultFile, std::memory_order_release);
}
#endif

}  // namespace quindra::sys

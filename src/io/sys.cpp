/*
 * Keeps the current memory and file call tables behind atomic pointers; only addresses are stored,
 * so an installed table must outlive its use.
 */
#include "io/sys.hpp"

#include <atomic>
#include <cstdlib>

#include "io/pages.hpp"

namespace quindra::sys {
namespace {

const AllocOps kDefaultAlloc = {
    pages::allocate,
    pages::release,
};
// Never null, so alloc_ops() dereferences it unchecked.
std::atomic<const AllocOps*> g_alloc{&kDefaultAlloc};

// Null: the platform's own calls.
std::atomic<const FileOps*> g_file{nullptr};

}  // namespace

const AllocOps& alloc_ops() { return *g_alloc.load(std::memory_order_acquire); }
// A block still held across a swap goes to the new table's release.
void set_alloc_ops(const AllocOps* ops) {
  g_alloc.store(ops ? ops : &kDefaultAlloc, std::memory_order_release);
}

const FileOps& file_ops() {
  const FileOps* ops = g_file.load(std::memory_order_acquire);
  return ops ? *ops : default_file_ops();
}
void set_file_ops(const FileOps* ops) { g_file.store(ops, std::memory_order_release); }

}  // namespace quindra::sys

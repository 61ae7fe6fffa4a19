#include "io/pages.hpp"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quindra::pages {

#if defined(__linux__) && defined(MADV_HUGEPAGE)

void* allocate(std::size_t n) {
  // Small blocks would waste most of a huge page; they take the ordinary heap.
  if (n < kHugePage) return std::malloc(n == 0 ? 1 : n);
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, n) != 0) return nullptr;
  // Whole huge pages only: the tail keeps ordinary pages, so nothing is wasted. Advice
  // the kernel lacks or refuses changes nothing but speed.
  (void)madvise(p, n & ~(kHugePage - 1), MADV_HUGEPAGE);
  return p;
}

void release(void* p) { std::free(p); }

#else

// Windows grants large pages only with a privilege; elsewhere there is no advice to give.
void* allocate(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
void release(void* p) { std::free(p); }

#endif

}  // namespace quindra::pages

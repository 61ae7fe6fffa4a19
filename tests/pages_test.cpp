// Image-sized blocks: 2 MiB-aligned on Linux, whatever the size, and fully usable.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "io/pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quindra {
namespace {

TEST(Pages, BlocksOfEverySizeAreUsableAndLargeOnesHugePageAligned) {
  // The sizes sit on both sides of the huge-page boundary; zero must still give a non-null
  // pointer.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                        pages::kHugePage - 1, pages::kHugePage, pages::kHugePage + 1,
                        3 * pages::kHugePage + 12345}) {
    SCOPED_TRACE(n);
    auto* p = static_cast<std::uint8_t*>(pages::allocate(n));
    ASSERT_NE(p, nullptr);
    if (n > 0) {
      // Filling all n bytes touches every page of the block. A size of 0 is skipped because p[n -
      // 1] would lie before its start.
      std::memset(p, 0x5A, n);
      EXPECT_EQ(p[n - 1], 0x5A);
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Smaller blocks are not checked for alignment.
    if (n >= pages::kHugePage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % pages::kHugePage, 0u);
    }
#endif
    pages::release(p);
  }
}

}  // namespace
}  // namespace quindra

// Memory for image-sized blocks. Large blocks are aligned to 2 MiB and offered to the
// kernel for transparent huge pages, where the system has them: reading 144 MB into such
// a block faults a few dozen pages instead of 35,000, and the remap's scattered reads
// miss the TLB far less. Anything else falls back silently to ordinary pages.
#pragma once

#include <cstddef>

namespace quindra::pages {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// n bytes (at least 1), or null when memory is short. Release with release().
void* allocate(std::size_t n);
void release(void* p);

}  // namespace quindra::pages

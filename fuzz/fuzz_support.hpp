// What both fuzz targets share: the whole effect run in memory, and the properties
// every output must have whichever way it was produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/status.hpp"

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define QUINDRA_FUZZ_MSAN 1
#endif
#endif

// A failed property aborts, so that libFuzzer keeps the input and the replay test fails.
#define QUINDRA_FUZZ_CHECK(cond)                                                        \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace quindra::fuzz {

// The production pipeline (read, chunked remap, write) with the input in memory and the
// output collected in `out`. `opened` tells whether the output was ever opened.
Error run_in_memory(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                    bool& opened);

// True for the statuses the code defines; anything else is a stray value.
bool known_status(Status s);

// The output of a successful run against its input: the header block as read except
// biSizeImage (which holds the pixel-block size), the pixel block at bfOffBits, nothing
// after it. Aborts on any difference.
void check_frame(const std::uint8_t* in, std::size_t in_size, const std::vector<std::uint8_t>& out);

// Under MemorySanitizer, aborts if any output byte is unset; elsewhere does nothing.
inline void check_initialised(const std::vector<std::uint8_t>& bytes) {
#ifdef QUINDRA_FUZZ_MSAN
  if (!bytes.empty()) __msan_check_mem_is_initialized(bytes.data(), bytes.size());
#else
  (void)bytes;
#endif
}

}  // namespace quindra::fuzz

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

// Debian's libFuzzer shares the C++ library's inline functions with the instrumented
// target, so once a run returns, libFuzzer's own string code can read stack the target
// left with stale "unset" marks (an Error's padding, say) and MemorySanitizer reports it
// inside libFuzzer. Clearing the marks of the stack the run used, after every check on
// its output is done, stops that without hiding anything the run itself did.
#ifdef QUINDRA_FUZZ_MSAN
__attribute__((noinline)) inline void clear_stack_marks() {
  volatile char below[32 * 1024];
  __msan_unpoison(const_cast<char*>(below), sizeof below);
}
#else
inline void clear_stack_marks() {}
#endif

}  // namespace quindra::fuzz

// Defines the libFuzzer entry around `body`, a function with the same signature.
#define QUINDRA_FUZZ_ENTRY(body)                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const int r = body(data, size);                                                    \
    quindra::fuzz::clear_stack_marks();                                                \
    return r;                                                                          \
  }

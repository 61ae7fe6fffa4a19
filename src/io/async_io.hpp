// Reads and writes that the kernel carries out while the calling thread goes on (io_uring
// on Linux), for the file layer: one thread can then remap while its output is written,
// and read a large block in several parts at once. Nothing here starts a thread: the
// kernel's own workers do the copying. Where the platform has no such queue (Windows,
// WebAssembly, an old kernel, one that forbids it, qemu-user), open() gives null and the
// file layer makes its plain, synchronous calls instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/sys.hpp"

namespace quindra::detail {

class AsyncQueue {
 public:
  // A queue for up to `depth` transfers in flight at once; null where there is none.
  static std::unique_ptr<AsyncQueue> open(unsigned depth);
  virtual ~AsyncQueue() = default;  // implementations wait for every transfer started

  struct Done {
    std::uint32_t tag = 0;
    std::int64_t result = 0;  // bytes moved, or minus the error
  };
  // Starts reading or writing `n` bytes (at most kMaxTransfer) at `offset` of `f`. The
  // bytes must stay where they are until the transfer is done. 0, or the error that kept
  // it from starting; at most the depth asked for may be in flight (wait() first when full).
  virtual int start(bool write, sys::File f, void* buf, std::size_t n, std::uint64_t offset,
                    std::uint32_t tag) = 0;
  // Waits for one transfer started to finish; 0, or the error of the waiting itself.
  virtual int wait(Done& done) = 0;
  [[nodiscard]] virtual unsigned in_flight() const = 0;

  static constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
};

// Whether the file layer uses the queue where it helps; on by default. For tests, which
// compare both ways of writing.
void set_async_io(bool on);
[[nodiscard]] bool async_io_enabled();

}  // namespace quindra::detail

// Input files read straight from the page cache through a read-only mapping, for a
// process that owns a SIGBUS handler: a file cut short under its mapping makes a read of
// the lost pages fault, and only the process can turn that into a read error. The
// library never maps (it cannot own a signal handler); the tool opts in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quindra {

// Lets file sources hand out views of their mapped bytes; off by default. Call once,
// before any input is opened, after installing on_mapped_input_fault() for SIGBUS.
void enable_mapped_input();
[[nodiscard]] bool mapped_input_enabled();

// For the SIGBUS handler: when `address` lies in a live mapping of an input, replaces the
// page with zeros (so the faulting read goes on), marks the input as faulted and returns
// true; false for any other address. Async-signal-safe.
bool on_mapped_input_fault(const void* address) noexcept;

namespace detail {
// One input's mapping, registered while it lives so the fault handler can find it.
struct Mapping {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int slot = -1;
};
// Maps `size` bytes of the open file descriptor `fd`, the bytes [used_from, used_from +
// used_size) populated up front (the rest on demand); false (and nothing mapped) where
// the platform cannot or the mapping fails.
bool map_input(std::intptr_t fd, std::size_t size, Mapping& out, std::uint64_t used_from = 0,
               std::uint64_t used_size = ~std::uint64_t{0});
void unmap_input(Mapping& m);
// Whether a fault hit this mapping since it was made (its bytes then read partly zeros).
bool mapping_faulted(const Mapping& m);
}  // namespace detail

}  // namespace quindra

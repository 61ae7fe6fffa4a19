#include "io/mapped_input.hpp"

#include <algorithm>
#include <atomic>

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#define QUINDRA_MAPS_INPUT 1
#else
#define QUINDRA_MAPS_INPUT 0
#endif
#if QUINDRA_MAPS_INPUT
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quindra {

namespace {

std::atomic<bool> g_enabled{false};

#if QUINDRA_MAPS_INPUT
// Linux's advice to read a range's pages in now (5.14 on); elsewhere a value no kernel
// takes, and the pages come as they are read.
#ifdef MADV_POPULATE_READ
constexpr int kPopulateRead = MADV_POPULATE_READ;
#elif defined(__linux__)
constexpr int kPopulateRead = 22;
#else
constexpr int kPopulateRead = -1;
#endif
#endif

// Live mappings, few at a time (one per file being converted); a slot's range is
// published before its mapping is used and withdrawn before it is unmapped.
constexpr int kSlots = 64;
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
  std::atomic<std::uintptr_t> replaced{0};  // the last page replaced by zeros
  std::atomic<bool> taken{false};
};
Slot g_slots[kSlots];

}  // namespace

void enable_mapped_input() { g_enabled.store(true, std::memory_order_release); }
bool mapped_input_enabled() { return g_enabled.load(std::memory_order_acquire); }

bool on_mapped_input_fault(const void* address) noexcept {
#if !QUINDRA_MAPS_INPUT
  (void)address;
  return false;
#else
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (Slot& s : g_slots) {
    const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= s.end.load(std::memory_order_acquire)) continue;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t lost_at = at & ~(page - 1);
    // The same page again: its replacement did not take, and returning would fault for
    // ever. The default action ends the process instead.
    if (s.replaced.exchange(lost_at) == lost_at) return false;
    void* const lost = reinterpret_cast<void*>(lost_at);
    // A private page of zeros in place of the lost one: the read goes on, and the run
    // fails before it commits anything.
    if (mmap(lost, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      return false;
    }
    s.faulted.store(true, std::memory_order_release);
    return true;
  }
  return false;
#endif
}

namespace detail {

bool map_input(std::intptr_t fd, std::size_t size, Mapping& out, std::uint64_t used_from,
               std::uint64_t used_size) {
#if !QUINDRA_MAPS_INPUT
  (void)fd;
  (void)size;
  (void)out;
  (void)used_from;
  (void)used_size;
  return false;
#else
  if (size == 0 || !mapped_input_enabled()) return false;
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    bool expected = false;
    if (g_slots[i].taken.compare_exchange_strong(expected, true)) slot = i;
  }
  if (slot < 0) return false;
  // Populated now: the pages are in the page cache already (or read ahead in one go),
  // and the remap then takes no fault per page. Only the bytes that will be read, where
  // that is less than the file and the kernel can (the rest is never touched).
  const std::uint64_t from = std::min<std::uint64_t>(used_from, size);
  const std::uint64_t used = std::min<std::uint64_t>(used_size, size - from);
  const bool part = used < size;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (part ? 0 : MAP_POPULATE), static_cast<int>(fd), 0);
  if (p == MAP_FAILED) {
    g_slots[slot].taken.store(false);
    return false;
  }
  if (part && used > 0) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t start = from / page * page;
    // An older kernel refuses the advice: the pages then come as they are read.
    (void)madvise(static_cast<std::uint8_t*>(p) + start, static_cast<std::size_t>(from + used - start),
                  kPopulateRead);
  }
  Slot& s = g_slots[slot];
  s.faulted.store(false);
  s.replaced.store(0);
  s.end.store(reinterpret_cast<std::uintptr_t>(p) + size, std::memory_order_release);
  s.begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
  out.data = static_cast<const std::uint8_t*>(p);
  out.size = size;
  out.slot = slot;
  return true;
#endif
}

void unmap_input(Mapping& m) {
#if QUINDRA_MAPS_INPUT
  if (m.data == nullptr) return;
  Slot& s = g_slots[m.slot];
  s.begin.store(0, std::memory_order_release);
  s.end.store(0, std::memory_order_release);
  munmap(const_cast<std::uint8_t*>(m.data), m.size);
  s.taken.store(false, std::memory_order_release);
#endif
  m = Mapping{};
}

bool mapping_faulted(const Mapping& m) {
  return m.data != nullptr && g_slots[m.slot].faulted.load(std::memory_order_acquire);
}

}  // namespace detail

}  // namespace quindra

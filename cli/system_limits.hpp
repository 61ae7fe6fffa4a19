// What the machine lets this process use: CPUs, memory, and the standard descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quindra::cli {

// The CPUs this process may run on: its affinity mask, lowered by a cgroup v2 CPU quota
// (cpu.max) on its cgroup or any parent. At least 1.
unsigned usable_cpus();

// About half of the memory available to this process: MemAvailable, or a cgroup v2
// memory.max (less what the cgroup already uses) where that is lower. At least 1.
std::uint64_t default_memory_budget();

// The same, reading /proc and /sys under `root` instead of "/" (tests use fake trees).
unsigned usable_cpus_under(const std::string& root);
std::uint64_t default_memory_budget_under(const std::string& root);

// The stack each thread the tool starts gets, whatever the stack limit says (threads
// otherwise take the whole limit, 8 MiB or far more, of address space each).
inline constexpr std::size_t kThreadStack = std::size_t{2} << 20;

// Keeps what each thread costs small: the stack above for every thread started from now
// on, and under an address-space limit one allocator arena for all threads (each further
// one reserves 64 MiB). Before any thread is started.
void limit_thread_overhead();

// The address space left for images under RLIMIT_AS: the limit, less what the process
// maps now, the stacks of `threads` more threads and a margin for the libraries; the
// largest value without a limit. The memory plan holds no more than this at once.
std::uint64_t address_space_room(unsigned threads);
// The same from given figures (tests): the limit (0: none) and the bytes mapped now.
std::uint64_t address_space_room_for(std::uint64_t limit, std::uint64_t mapped, unsigned threads);

// Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no file the tool
// writes can land on one of them and take another thread's messages into it.
void ensure_standard_descriptors();

// Whether descriptor `fd` (0 to 2) was closed when ensure_standard_descriptors() ran: an
// image asked of a closed standard stream must fail, not go to /dev/null.
bool standard_descriptor_was_closed(int fd);

}  // namespace quindra::cli

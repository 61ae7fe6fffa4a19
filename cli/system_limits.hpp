// What the machine lets this process use: CPUs, memory, and the standard descriptors.
#pragma once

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

// Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no file the tool
// writes can land on one of them and take another thread's messages into it.
void ensure_standard_descriptors();

// Whether descriptor `fd` (0 to 2) was closed when ensure_standard_descriptors() ran: an
// image asked of a closed standard stream must fail, not go to /dev/null.
bool standard_descriptor_was_closed(int fd);

}  // namespace quindra::cli

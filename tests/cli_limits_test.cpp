// The tool's reading of CPU and memory limits, over fake /proc and /sys trees: cgroup v2
// quotas and limits at any level of the hierarchy, and what happens without them.
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_bmp.hpp"
#include "system_limits.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

class Limits : public ::testing::Test {
 protected:
  fs::path root = fs::path(temp_dir());

  void put(const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  }
  // A process in /app/worker of a cgroup v2 mounted at /sys/fs/cgroup.
  void cgroup_process() {
    put("proc/self/mountinfo",
        "24 1 0:21 / /proc rw - proc proc rw\n"
        "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    put("proc/self/cgroup", "0::/app/worker\n");
    fs::create_directories(root / "sys/fs/cgroup/app/worker");
    put("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable:    8000000 kB\n");
  }
  static unsigned affinity() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                        : 1;
  }
};

TEST_F(Limits, ACpuQuotaAnywhereAboveLowersTheJobs) {
  cgroup_process();
  EXPECT_EQ(cli::usable_cpus_under(root.string()), affinity()) << "no quota anywhere";
  put("sys/fs/cgroup/app/worker/cpu.max", "max 100000\n");
  EXPECT_EQ(cli::usable_cpus_under(root.string()), affinity());
  // 1.5 CPUs' worth of time: two workers keep it busy. The parent's quota counts too.
  put("sys/fs/cgroup/app/cpu.max", "150000 100000\n");
  EXPECT_EQ(cli::usable_cpus_under(root.string()), std::min(affinity(), 2u));
  put("sys/fs/cgroup/app/worker/cpu.max", "50000 100000\n");
  EXPECT_EQ(cli::usable_cpus_under(root.string()), 1u) << "never below one";
}

TEST_F(Limits, MemoryIsHalfOfWhatIsAvailableOrWhatTheCgroupLeaves) {
  cgroup_process();
  EXPECT_EQ(cli::default_memory_budget_under(root.string()), 8000000ull * 1024 / 2);
  put("sys/fs/cgroup/app/worker/memory.max", "max\n");
  EXPECT_EQ(cli::default_memory_budget_under(root.string()), 8000000ull * 1024 / 2);
  // 1 GiB allowed above, 256 MiB of it in use: 768 MiB left, half of it for images.
  put("sys/fs/cgroup/app/memory.max", "1073741824\n");
  put("sys/fs/cgroup/app/memory.current", "268435456\n");
  EXPECT_EQ(cli::default_memory_budget_under(root.string()), 384ull << 20);
  // A cgroup already over its limit still lets one image through, alone.
  put("sys/fs/cgroup/app/memory.current", "2000000000\n");
  EXPECT_EQ(cli::default_memory_budget_under(root.string()), 1u);
}

TEST_F(Limits, WithoutCgroupOrMeminfoTheDefaultsStillWork) {
  EXPECT_EQ(cli::usable_cpus_under(root.string()), affinity());
  EXPECT_EQ(cli::default_memory_budget_under(root.string()), std::uint64_t{1} << 30);
  // A container whose mount shows its own group at the top.
  put("proc/self/mountinfo", "30 24 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  put("proc/self/cgroup", "0::/docker/abc\n");
  put("sys/fs/cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(cli::usable_cpus_under(root.string()), 1u);
}

// What an address-space limit leaves for images: the limit less what is mapped, the
// threads' stacks and a margin; never zero, and unbounded without a limit.
TEST_F(Limits, AddressSpaceRoomCountsMappingsAndThreadStacks) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const std::uint64_t stack = cli::kThreadStack + 4096;
  EXPECT_EQ(cli::address_space_room_for(0, 500 * MiB, 64), UINT64_MAX);
  EXPECT_EQ(cli::address_space_room_for(1024 * MiB, 100 * MiB, 8),
            1024 * MiB - 100 * MiB - 8 * stack - 64 * MiB);
  EXPECT_EQ(cli::address_space_room_for(1024 * MiB, 100 * MiB, 1) -
                cli::address_space_room_for(1024 * MiB, 100 * MiB, 9),
            8 * stack);
  EXPECT_EQ(cli::address_space_room_for(100 * MiB, 90 * MiB, 4), 1u);
}

}  // namespace
}  // namespace quindra::test

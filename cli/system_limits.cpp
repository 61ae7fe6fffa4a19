/*
 * Works out how many CPUs, how much memory and how much address space the process may use, and
 * prepares its threads and standard descriptors. The CPU and memory figures start from a
 * machine-wide value, then walk the same list of cgroup directories, and the tightest limit on the
 * way wins. A file that is missing or holds no number sets no limit. The thread stack size set as
 * the default is also what the address-space estimate charges for each thread, so the two must
 * stay in step.
 */
#include "system_limits.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace quindra::cli {
namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The directories of this process's cgroup v2 and of each of its parents, innermost first.
std::vector<std::string> cgroup_dirs(const std::string& root) {
  std::string mount;
  std::string cgroup_root;  // the group the mount shows at its top
  std::ifstream mounts(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    // The file system type follows the dash. Fields before it vary in number, so it is searched
    // for; the trailing space in the compared text makes the type match whole.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, mount_root, point;
    fields >> id >> parent >> dev >> mount_root >> point;
    mount = root + point;
    cgroup_root = mount_root;
    break;
  }
  if (mount.empty()) return {};
  std::string path;
  std::ifstream groups(root + "/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return {mount};
  // With a mount root of /a/b, the path /a/b/c becomes /c. A root of just "/" is skipped, as
  // erasing it would take the path's leading slash.
  if (cgroup_root.size() > 1 && path.rfind(cgroup_root, 0) == 0) path.erase(0, cgroup_root.size());
  // Assigned as a character: a string literal here trips a GCC 12 -Wrestrict false positive.
  if (path.empty()) path.assign(1, '/');
  // In a cgroup namespace the mount's root is the process's own group already.
  std::string dir = mount + (path == "/" ? "" : path);
  if (access(dir.c_str(), F_OK) != 0) dir = mount;
  std::vector<std::string> dirs;
  // For a mount at /sys/fs/cgroup and the path /a/b this lists .../a/b, .../a and the mount
  // itself, then stops.
  for (;;) {
    dirs.push_back(dir);
    if (dir.size() <= mount.size()) break;
    dir.erase(dir.find_last_of('/'));
  }
  return dirs;
}

// The first character must be a digit because strtoull would also take spaces and a sign, wrapping
// "-1" to a huge value. Text after the number is allowed, which the "kB" in meminfo relies on. On
// failure v is left alone.
bool parse_u64(const std::string& text, std::uint64_t& v) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  v = n;
  return true;
}

}  // namespace

unsigned usable_cpus() { return usable_cpus_under(""); }

unsigned usable_cpus_under(const std::string& root) {
  unsigned count = 0;
  for (int size = 1024; size <= 262144 && count == 0; size *= 4) {
    cpu_set_t* set = CPU_ALLOC(static_cast<unsigned>(size));
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<unsigned>(size));
    if (sched_getaffinity(0, bytes, set) == 0) {
      count = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  // cpu.max is "QUOTA PERIOD" or "max PERIOD": QUOTA/PERIOD CPUs' worth of time.
  for (const std::string& dir : cgroup_dirs(root)) {
    std::istringstream fields(read_first_line(dir + "/cpu.max"));
    std::string quota_text, period_text;
    fields >> quota_text >> period_text;
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    if (!parse_u64(quota_text, quota) || !parse_u64(period_text, period) || period == 0) continue;
    // Rounded up: 150000 over 100000 gives 2 CPUs, and 50000 over 100000 gives 1.
    const std::uint64_t cpus = std::max<std::uint64_t>(1, (quota + period - 1) / period);
    // Compared in 64 bits first, so the narrowing cast only sees a value below count.
    if (cpus < count) count = static_cast<unsigned>(cpus);
  }
  return std::max(1u, count);
}

std::uint64_t default_memory_budget() { return default_memory_budget_under(""); }

std::uint64_t default_memory_budget_under(const std::string& root) {
  std::uint64_t available = std::numeric_limits<std::uint64_t>::max();
  std::ifstream meminfo(root + "/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::uint64_t kb = 0;
    const auto digits = line.find_first_of("0123456789");
    if (digits != std::string::npos && parse_u64(line.substr(digits), kb)) {
      available = kb * 1024;
    }
  }
  for (const std::string& dir : cgroup_dirs(root)) {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    if (!parse_u64(read_first_line(dir + "/memory.max"), limit)) continue;
    if (!parse_u64(read_first_line(dir + "/memory.current"), used)) used = 0;
    // Usage above the limit counts as nothing left, where a plain subtraction would wrap to a huge
    // figure.
    available = std::min(available, limit > used ? limit - used : 0);
  }
  if (available == std::numeric_limits<std::uint64_t>::max()) {
    available = std::uint64_t{2} << 30;  // nothing to go by: a modest 2 GiB
  }
  return std::max<std::uint64_t>(1, available / 2);
}

namespace {
// Room for what the libraries and the codecs allocate besides the images the plan counts.
constexpr std::uint64_t kMargin = std::uint64_t{64} << 20;

// 0 means no limit, or one that could not be read.
std::uint64_t as_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}
}  // namespace

void limit_thread_overhead() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  if (as_limit() != 0) mallopt(M_ARENA_MAX, 1);
}

std::uint64_t address_space_room_for(std::uint64_t limit, std::uint64_t mapped, unsigned threads) {
  if (limit == 0) return std::numeric_limits<std::uint64_t>::max();
  // A 1024 MiB limit with 100 MiB mapped and 4 threads leaves just under 852 MiB.
  const std::uint64_t taken = mapped + std::uint64_t{threads} * (kThreadStack + 4096) + kMargin;
  return limit > taken ? limit - taken : 1;
}

std::uint64_t address_space_room(unsigned threads) {
  const std::uint64_t limit = as_limit();
  if (limit == 0) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t pages = 0;
  // The first field is the total mapped size in pages, hence the multiplication by the page size.
  std::istringstream statm(read_first_line("/proc/self/statm"));
  statm >> pages;
  const long page = sysconf(_SC_PAGESIZE);
  return address_space_room_for(limit, pages * static_cast<std::uint64_t>(page > 0 ? page : 4096),
                                threads);
}

namespace {
bool g_was_closed[3] = {false, false, false};
}  // namespace

bool standard_descriptor_was_closed(int fd) { return fd >= 0 && fd <= 2 && g_was_closed[fd]; }

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Noted before the open below, after which the descriptor no longer looks closed.
    g_was_closed[fd] = true;
    // The lowest free descriptor is this one, as the ones below it are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == -1) _exit(127);  // nowhere safe to write: better not to start
    // When the numbers match, closing would undo the repair.
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace quindra::cli

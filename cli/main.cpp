// quindra-fisheye: the fisheye effect from the command line.
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/fisheye_file.hpp"
#include "version.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: quindra-fisheye [OPTION]... INPUT OUTPUT\n"
    "  or:  quindra-fisheye [OPTION]... -o DIR INPUT...\n"
    "Apply a fisheye distortion to 24-bit BMP images.\n"
    "\n"
    "The centre of each picture is magnified inside a circle whose radius is half the\n"
    "smaller side. INPUT and OUTPUT may be the same file; an existing OUTPUT is replaced\n"
    "atomically and is left untouched if anything fails. Use - for standard input or\n"
    "standard output.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  write each INPUT to DIR under its own file name\n"
    "  -j, --jobs N          process up to N files at once (default: number of CPUs)\n"
    "  -q, --quiet           no progress lines in batch mode\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was processed, 1 when any file failed (the others\n"
    "are still processed), 2 for a usage error.\n";

std::mutex g_stderr;

void say(const std::string& line) {
  const std::lock_guard<std::mutex> lock(g_stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int usage_error(const std::string& message) {
  say("quindra-fisheye: " + message + "\nTry 'quindra-fisheye --help' for more information.\n");
  return 2;
}

std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Runs one file; on failure prints "FILE: reason", naming whichever file was at fault.
bool process(const std::string& input, const std::string& output) {
  using namespace quindra;
  Error err;
  std::unique_ptr<ByteSource> source =
      input == "-" ? open_standard_input(err) : open_input_file(input, err);
  if (source) {
    err = fisheye(std::move(source), [&output](Error& e) {
      return output == "-" ? open_standard_output(e) : open_output_file(output, e);
    });
  }
  if (err.ok()) return true;
  const std::string& culprit = is_input_failure(err.status) ? input : output;
  say((culprit == "-" ? std::string(is_input_failure(err.status) ? "standard input"
                                                                 : "standard output")
                      : culprit) +
      ": " + describe(err) + "\n");
  return false;
}

bool parse_jobs(const char* text, unsigned& jobs) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 1024) return false;
  jobs = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string out_dir;
  bool have_out_dir = false;
  bool quiet = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());

  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::printf("quindra-fisheye %s\n", QUINDRA_VERSION_STRING);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      quiet = true;
    } else if (arg == "-o" || arg == "--output-dir") {
      const char* v = value("-o");
      if (!v) return usage_error("option '" + arg + "' needs a directory");
      out_dir = v;
      have_out_dir = true;
    } else if (arg.rfind("--output-dir=", 0) == 0) {
      out_dir = arg.substr(13);
      have_out_dir = true;
    } else if (arg == "-j" || arg == "--jobs") {
      const char* v = value("-j");
      if (!v || !parse_jobs(v, jobs)) return usage_error("option '" + arg + "' needs a number from 1 to 1024");
    } else if (arg.rfind("--jobs=", 0) == 0) {
      if (!parse_jobs(arg.c_str() + 7, jobs)) return usage_error("option '--jobs' needs a number from 1 to 1024");
    } else if (arg.size() > 2 && arg[1] == 'j' && arg[0] == '-') {
      if (!parse_jobs(arg.c_str() + 2, jobs)) return usage_error("option '-j' needs a number from 1 to 1024");
    } else {
      return usage_error("unknown option '" + arg + "'");
    }
  }

  if (!have_out_dir) {
    if (positional.size() != 2) {
      return usage_error(positional.size() < 2 ? "missing INPUT or OUTPUT" : "too many files (use -o DIR for several)");
    }
    return process(positional[0], positional[1]) ? 0 : 1;
  }

  if (positional.empty()) return usage_error("no INPUT files given");
  if (out_dir.empty()) return usage_error("the output directory must not be empty");
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const std::string& in : positional) {
    if (in == "-") return usage_error("'-' cannot be used with -o");
    const std::string name = base_name(in);
    if (!seen.insert(name).second) return usage_error("two inputs are both named '" + name + "'");
    outputs.push_back(out_dir + (out_dir.back() == '/' ? "" : "/") + name);
  }

  const std::size_t total = positional.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> all_ok{true};
  const auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < total;) {
      if (!process(positional[i], outputs[i])) all_ok = false;
      const std::size_t n = ++done;
      if (quiet) continue;
      // Appended piece by piece: GCC 12 warns (-Wrestrict) on "[" + std::string at -O3.
      std::string line(1, '[');
      line += std::to_string(n);
      line += '/';
      line += std::to_string(total);
      line += "] ";
      line += base_name(positional[i]);
      line += '\n';
      say(line);
    }
  };
  const std::size_t threads = std::min<std::size_t>(jobs, total);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  return all_ok ? 0 : 1;
}

// Starting the command-line tool as a separate process, as a person or a script would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quindra::test {

struct ToolRun {
  int code = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident memory
};

struct ToolSetup {
  const std::vector<std::uint8_t>* input = nullptr;  // fed through a pipe on stdin
  std::vector<std::string> prefix;                   // e.g. {"prlimit", "--fsize=1000"}
  std::vector<std::string> env;                      // "NAME=value" added to the environment
  std::vector<int> closed;                           // descriptors of 0-2 to leave closed
  bool terminal = false;  // standard error is a pseudo-terminal (raw: no "\r\n" added)
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUINDRA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUINDRA_TEST_SANITIZED 1
#endif
#endif
// Under an emulator or a sanitizer, the tool's memory and address space are not its
// own alone: tests of its peak memory have nothing to measure there.
#if defined(QUINDRA_CLI_EMULATED) || defined(QUINDRA_TEST_SANITIZED)
inline constexpr bool kToolMemoryMeasurable = false;
#else
inline constexpr bool kToolMemoryMeasurable = true;
#endif

inline ToolSetup with_stdin(const std::vector<std::uint8_t>& input) {
  ToolSetup s;
  s.input = &input;
  return s;
}

ToolRun run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const ToolSetup& setup = {});

}  // namespace quindra::test

// The command-line tool, run as a person runs it: exit codes, messages, batch mode, streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_command.hpp"
#include "support/test_bmp.hpp"

extern char** environ;

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string text_of(const fs::path& p) {
  const auto b = read_file(p);
  return {b.begin(), b.end()};
}

// Runs the tool in `cwd`; `input`, when given, is fed through a pipe on standard input.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& cwd,
                 const std::vector<std::uint8_t>* input = nullptr) {
  std::signal(SIGPIPE, SIG_IGN);  // the tool may stop reading before we stop writing
  const fs::path capture = temp_dir();
  const std::string out = (capture / "out").string();
  const std::string err = (capture / "err").string();
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input != nullptr) {
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // Cross builds start the tool through the emulator that runs the tests themselves.
  std::vector<std::string> argv_strings{QUINDRA_CLI_COMMAND};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv_strings[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun r;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv_strings[0] << ": " << std::strerror(spawned);
    return r;
  }
  if (input != nullptr) {
    close(pipe_fds[0]);
    std::size_t done = 0;
    while (done < input->size()) {
      const ssize_t w = write(pipe_fds[1], input->data() + done, input->size() - done);
      if (w <= 0) break;  // the tool stopped reading; its exit code tells why
      done += static_cast<std::size_t>(w);
    }
    close(pipe_fds[1]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = text_of(out);
  r.err = text_of(err);
  return r;
}

class Cli : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  std::vector<std::uint8_t> image = make_image(64, 48, 24, 21).bytes();

  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir / name, bytes);
  }
  ToolRun run(const std::vector<std::string>& args) { return run_tool(args, dir); }
};

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const ToolRun r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: quindra-fisheye", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-o, --output-dir DIR"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const ToolRun r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "quindra-fisheye 1.0.0.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, OneFileIsDistortedSilently) {
  put("in.bmp", image);
  const ToolRun r = run({"in.bmp", "out.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "out.bmp"), processed(image));
}

TEST_F(Cli, SameFileForInputAndOutput) {
  put("photo.bmp", image);
  EXPECT_EQ(run({"photo.bmp", "photo.bmp"}).code, 0);
  EXPECT_EQ(read_file(dir / "photo.bmp"), processed(image));
}

TEST_F(Cli, UsageErrorsExitWithTwoAndTouchNothing) {
  put("a.bmp", image);
  put("b.bmp", image);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a.bmp"},
      {"a.bmp", "b.bmp", "c.bmp"},
      {"--frobnicate", "a.bmp", "b.bmp"},
      {"-j", "0", "-o", "out", "a.bmp"},
      {"-j", "many", "-o", "out", "a.bmp"},
      {"-j"},
      {"-o"},
      {"-o", "out"},
      {"-o", "out", "-"},
      {"-o", "", "a.bmp"},
      {"-o", "out", "a.bmp", "sub/a.bmp"},  // both would be written to out/a.bmp
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += "'" + a + "' ";
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 2) << joined;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_NE(r.err.find("Try 'quindra-fisheye --help'"), std::string::npos) << joined << r.err;
  }
  EXPECT_EQ(read_file(dir / "b.bmp"), image);
  EXPECT_FALSE(file_exists(dir / "out"));
  EXPECT_FALSE(file_exists(dir / "c.bmp"));
}

TEST_F(Cli, ErrorsNameTheFileAndTheReason) {
  put("photo.bmp", make_image(16, 4, 8).bytes());
  ToolRun r = run({"photo.bmp", "out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "photo.bmp: 8-bit images are not supported; a 24-bit BMP is needed\n");
  EXPECT_FALSE(file_exists(dir / "out.bmp"));

  // 400 pixels of 3 bytes make 1200-byte rows; 1000 of them announced, 800000 bytes kept.
  auto truncated = make_image(400, 1000).bytes();
  truncated.resize(54 + 800000);
  put("photo.bmp", truncated);
  r = run({"photo.bmp", "out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "photo.bmp: file is truncated: 1200000 bytes of pixel data announced, 800000 present\n");

  r = run({"missing.bmp", "out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "missing.bmp: cannot open for reading: No such file or directory\n");

  put("tiny.bmp", std::vector<std::uint8_t>(20, 0x42));
  r = run({"tiny.bmp", "out.bmp"});
  EXPECT_EQ(r.err, "tiny.bmp: file is too short to be a BMP: 20 bytes, the headers need 54\n");

  // An output failure names the output.
  put("good.bmp", image);
  r = run({"good.bmp", "nodir/out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "nodir/out.bmp: cannot open for writing: No such file or directory\n");
  r = run({"good.bmp", "/dev/full"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "/dev/full: write failed: No space left on device\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, BatchModeProcessesEveryFileAndReportsProgress) {
  std::set<std::string> names;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "img" + std::to_string(i) + ".bmp";
    names.insert(name);
    put(name, make_image(20 + i, 10 + i, 24, static_cast<std::uint32_t>(i)).bytes());
  }
  put("img7.bmp", make_image(16, 4, 8).bytes());  // one bad file among them
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-j", "4", "-o", "out"};
  args.insert(args.end(), names.begin(), names.end());
  const ToolRun r = run(args);
  EXPECT_EQ(r.code, 1) << "one file failed";
  EXPECT_EQ(r.out, "");

  // One progress line per file, counts 1 to 25 each once, in finishing order.
  std::istringstream lines(r.err);
  std::set<int> counts;
  std::set<std::string> reported;
  std::vector<std::string> errors;
  for (std::string line; std::getline(lines, line);) {
    // "[n/25] name"
    const auto slash = line.find("/25] ");
    if (line.size() > 1 && line[0] == '[' && slash != std::string::npos &&
        line.find_first_not_of("0123456789", 1) == slash) {
      counts.insert(std::stoi(line.substr(1, slash - 1)));
      reported.insert(line.substr(slash + 5));
    } else {
      errors.push_back(line);
    }
  }
  EXPECT_EQ(counts.size(), 25u);
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), 25);
  EXPECT_EQ(reported, names);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "img7.bmp: 8-bit images are not supported; a 24-bit BMP is needed"});
  for (const auto& name : names) {
    if (name == "img7.bmp") {
      EXPECT_FALSE(file_exists(dir / "out" / name));
    } else {
      EXPECT_EQ(read_file(dir / "out" / name), processed(read_file(dir / name))) << name;
    }
  }
}

TEST_F(Cli, QuietBatchPrintsOnlyErrorsAndSucceedsWhenAllDo) {
  put("a.bmp", image);
  put("b.bmp", make_image(5, 5).bytes());
  fs::create_directory(dir / "sub");
  put("sub/c.bmp", make_image(7, 3).bytes());
  fs::create_directory(dir / "out");
  ToolRun r = run({"-q", "-o", "out/", "a.bmp", "b.bmp", "sub/c.bmp"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "out" / "c.bmp"), processed(read_file(dir / "sub" / "c.bmp")));

  r = run({"-q", "-j1", "-o", "out", "missing.bmp", "a.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "missing.bmp: cannot open for reading: No such file or directory\n");
}

TEST_F(Cli, BatchIntoAMissingDirectoryFailsEachFile) {
  put("a.bmp", image);
  put("b.bmp", image);
  const ToolRun r = run({"-q", "-o", "absent", "a.bmp", "b.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("absent/a.bmp: cannot open for writing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("absent/b.bmp: cannot open for writing"), std::string::npos) << r.err;
}

TEST_F(Cli, DashReadsStandardInputAndWritesStandardOutput) {
  // A gap before bfOffBits reaches a stream as zero bytes.
  TestImage img = make_image(33, 17, 24, 5);
  img.header.file.bfOffBits = 66;
  img.gap.assign(12, 0xAA);
  const std::vector<std::uint8_t> bytes = img.bytes();
  const std::vector<std::uint8_t> expected = processed(bytes);
  put("in.bmp", bytes);

  ToolRun r = run_tool({"-", "out.bmp"}, dir, &bytes);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out.bmp"), expected);

  r = run({"in.bmp", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<std::uint8_t>(r.out.begin(), r.out.end()), expected);

  r = run_tool({"-", "-"}, dir, &bytes);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<std::uint8_t>(r.out.begin(), r.out.end()), expected);

  const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  r = run_tool({"-", "-"}, dir, &shorter);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("standard input: file is truncated", 0), 0u) << r.err;
}

}  // namespace
}  // namespace quindra::test

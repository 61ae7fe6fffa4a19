#include "cli_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli_command.hpp"
#include "support/test_bmp.hpp"

extern char** environ;

namespace quindra::test {

namespace fs = std::filesystem;

namespace {

// Linux keeps a spawned child's peak as at least this process's at the exec: reset to
// what is resident now, with freed memory first handed back.
void forget_peak_memory() {
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const fs::path& cwd,
                 const ToolSetup& setup) {
  std::signal(SIGPIPE, SIG_IGN);  // the tool may stop reading before we stop writing
  forget_peak_memory();
  const fs::path capture = temp_dir();
  const std::string out = (capture / "out").string();
  const std::string err = (capture / "err").string();
  const auto closed = [&](int fd) {
    return std::find(setup.closed.begin(), setup.closed.end(), fd) != setup.closed.end();
  };
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.input != nullptr) {
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  } else if (closed(0)) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (closed(1)) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // A terminal's master side stays here; the child gets the slave as its standard error.
  int master = -1;
  int slave = -1;
  if (setup.terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    termios raw{};
    EXPECT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
  } else if (closed(2)) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // Cross builds start the tool through the emulator that runs the tests themselves.
  std::vector<std::string> argv_strings = setup.prefix;
  for (const char* word : {QUINDRA_CLI_COMMAND}) argv_strings.emplace_back(word);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& add : setup.env) {
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_strings.push_back(add);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv_strings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (slave >= 0) close(slave);  // the child's copy is the last: its exit ends the reads
  ToolRun r;
  if (spawned != 0) {
    if (master >= 0) close(master);
    ADD_FAILURE() << "cannot start " << argv_strings[0] << ": " << std::strerror(spawned);
    return r;
  }
  if (setup.input != nullptr) {
    close(pipe_fds[0]);
    std::size_t done = 0;
    while (done < setup.input->size()) {
      const ssize_t w =
          write(pipe_fds[1], setup.input->data() + done, setup.input->size() - done);
      if (w <= 0) break;  // the tool stopped reading; its exit code tells why
      done += static_cast<std::size_t>(w);
    }
    close(pipe_fds[1]);
  }
  // Read as it comes, so that the child never waits on a full terminal; the master
  // reads EIO once the child and its copy of the slave are gone.
  if (master >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        r.err.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(master);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.max_rss_kb = usage.ru_maxrss;
  if (!closed(1)) {
    const auto b = read_file(out);
    r.out.assign(b.begin(), b.end());
  }
  if (!closed(2) && !setup.terminal) {
    const auto b = read_file(err);
    r.err.assign(b.begin(), b.end());
  }
  return r;
}

}  // namespace quindra::test

// A stopping signal at any point of a file's writing, on each way an output is written,
// in the tool's own process (forked, with its signal thread): the process ends with
// 128 + the signal, no temporary is left, a target written in place is never a mix, and
// every target is either untouched or wholly the new file. Then whole batches, many jobs
// at once, stopped at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "convert.hpp"
#include "signals.hpp"
#include "support/fake_files.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;
using cli::ConvertOptions;
using cli::convert_file;

const std::vector<std::uint8_t> kOld = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};

struct Way {
  const char* name;
  bool existing;  // the target exists (with kOld) before
  bool linked;    // it has a second name: written in place
  bool dangling;  // the output path is a symbolic link to a missing file
  bool unnamed;   // the file system has files without names (O_TMPFILE)
  Call refused;   // a call the system always refuses (rename, carry_identity), else open
};

const Way kWays[] = {
    {"new output", false, false, false, true, Call::open},
    {"new output, named temporary", false, false, false, false, Call::open},
    {"through a dangling link", false, false, true, true, Call::open},
    {"existing output", true, false, false, true, Call::open},
    {"existing output, named temporary", true, false, false, false, Call::open},
    {"hard-linked output, in place", true, true, false, true, Call::open},
    {"rename refused, in place", true, false, false, true, Call::rename},
    {"rename refused, named temporary, in place", true, false, false, false, Call::rename},
    {"identity not carried, in place", true, false, false, true, Call::carry_identity},
};

void arm(FakeFiles& fake, const Way& w) {
  fake.no_unnamed = !w.unnamed;
  if (w.refused == Call::rename) fake.fail(Call::rename, 0, EBUSY);
  if (w.refused == Call::carry_identity) fake.fail(Call::carry_identity, 0, EPERM);
}

// Waits for a forked child; its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::set<std::string> temporaries(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".quindra-", 0) == 0) found.insert(name);
  }
  return found;
}

class StopSignal : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  fs::path in = dir / "in.bmp";
  std::vector<std::uint8_t> input = make_image(160, 120).bytes();

  std::string target_name(const std::string& ext) const { return "out." + ext; }
  void set_up(const Way& w, const std::string& ext) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "ref") fs::remove_all(e.path());
    }
    write_file(in, input);
    const fs::path target = dir / target_name(ext);
    if (w.existing) write_file(target, kOld);
    if (w.linked) fs::create_hard_link(target, dir / "alias");
    if (w.dangling) fs::create_symlink(target_name(ext), dir / ("link." + ext));
  }
  fs::path output(const Way& w, const std::string& ext) const {
    return dir / (w.dangling ? "link." + ext : target_name(ext));
  }
};

// Probes and converts, as the tool does for one file.
cli::Outcome convert_path(const std::string& input, const std::string& output) {
  codecs::Probe probe = cli::probe_file(input);
  return cli::convert_file(probe, input, output, ConvertOptions{});
}

TEST_F(StopSignal, AtAnyFileCallTheTargetIsWholeOrUntouchedAndNoTemporaryStays) {
  std::vector<std::string> formats = {"bmp"};
#if QUINDRA_HAVE_CODECS
  formats.emplace_back("png");
#endif
  fs::create_directory(dir / "ref");
  for (const std::string& ext : formats) {
    const fs::path ref = dir / "ref" / ("out." + ext);
    write_file(in, input);
    ASSERT_TRUE(convert_path(in.string(), ref.string()).ok);
    const std::vector<std::uint8_t> expected = read_file(ref);
    for (const Way& w : kWays) {
      set_up(w, ext);
      int calls = 0;
      {
        FakeFiles fake;
        arm(fake, w);
        const cli::Outcome o = convert_path(in.string(), output(w, ext).string());
        ASSERT_TRUE(o.ok) << w.name << ": " << o.reason << "\n" << fake.trace();
        calls = fake.calls();
      }
      ASSERT_EQ(read_file(dir / target_name(ext)), expected) << w.name;
      for (int n = 1; n <= calls; ++n) {
        for (const int signo : {SIGTERM, SIGINT}) {
          set_up(w, ext);
          const pid_t pid = fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            alarm(30);  // a hang ends as SIGALRM, which the parent reports
            cli::install_signal_handlers();
            FakeFiles fake;
            arm(fake, w);
            bool sent = false;
            fake.before_call(n, [&] {
              sent = true;
              kill(getpid(), signo);
            });
            convert_path(in.string(), output(w, ext).string());
            // The signal's thread ends the process, however far this one got.
            while (sent) pause();
            _exit(0);
          }
          const int code = wait_for(pid);
          SCOPED_TRACE(ext + ", " + w.name + ", signal " + std::to_string(signo) +
                       " before call " + std::to_string(n) + " of " + std::to_string(calls));
          EXPECT_EQ(code, 128 + signo);
          EXPECT_EQ(temporaries(dir), std::set<std::string>{});
          const fs::path target = dir / target_name(ext);
          if (!fs::exists(target)) {
            EXPECT_FALSE(w.existing) << "the old file is gone";
            continue;
          }
          const std::vector<std::uint8_t> now = read_file(target);
          if (now != expected) {
            EXPECT_EQ(now, w.existing ? kOld : std::vector<std::uint8_t>{})
                << "neither the old file nor the new one (" << now.size() << " bytes)";
            EXPECT_TRUE(w.existing) << "a new target was left incomplete";
          }
          if (w.linked) {
            EXPECT_EQ(read_file(dir / "alias"), now);
          }
        }
      }
    }
  }
}

// Many jobs replacing outputs (some written in place), stopped by SIGINT or SIGTERM at a
// random moment, with and without files that have no name: every target is the old
// file or the whole new one, and no temporary is left.
TEST_F(StopSignal, ABatchStoppedAtRandomMomentsLeavesNoTemporaryAndNoHalfFile) {
  constexpr int kFiles = 120;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "ref");
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "img" + std::to_string(i) + ".bmp";
    names.push_back(name);
    write_file(dir / "in" / name, make_image(96 + i % 7, 64 + i % 5, 24, static_cast<std::uint32_t>(i)).bytes());
  }
  cli::Options ref;
  ref.batch = true;
  ref.quiet = true;
  ref.out_dir = (dir / "ref").string();
  for (const std::string& n : names) ref.files.push_back((dir / "in" / n).string());
  ASSERT_EQ(cli::run_batch(ref), 0);

  std::mt19937 random(20240611);
  const fs::path out = dir / "out";
  int stopped = 0;
  for (int round = 0; round < 24; ++round) {
    const bool unnamed = round % 2 == 0;
    const int signo = round % 4 < 2 ? SIGTERM : SIGINT;
    fs::remove_all(out);
    fs::remove_all(dir / "alias");
    fs::create_directories(out);
    fs::create_directories(dir / "alias");
    // Two targets in three exist; every third of those has a second name.
    for (int i = 0; i < kFiles; ++i) {
      if (i % 3 == 2) continue;
      write_file(out / names[static_cast<std::size_t>(i)], kOld);
      if (i % 3 == 1) fs::create_hard_link(out / names[static_cast<std::size_t>(i)], dir / "alias" / names[static_cast<std::size_t>(i)]);
    }
    cli::Options o = ref;
    o.out_dir = out.string();
    o.jobs = 16;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(60);
      cli::install_signal_handlers();
      // Each thread's calls go straight to the system; only O_TMPFILE is taken away.
      static sys::FileOps named = sys::default_file_ops();
      static const sys::FileOps real = sys::default_file_ops();
      named.open = [](sys::File d, const sys::PathChar* p, sys::Open how, std::uint32_t mode,
                      sys::File* f) {
        return how == sys::Open::write_unnamed ? EOPNOTSUPP : real.open(d, p, how, mode, f);
      };
      if (!unnamed) sys::set_file_ops(&named);
      _exit(cli::run_batch(o));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kill(pid, signo);
    const int code = wait_for(pid);
    SCOPED_TRACE("round " + std::to_string(round) + (unnamed ? "" : ", named temporaries"));
    ASSERT_TRUE(code == 0 || code == 128 + signo) << code;
    if (code != 0) ++stopped;
    EXPECT_EQ(temporaries(out), std::set<std::string>{});
    for (int i = 0; i < kFiles; ++i) {
      const std::string& name = names[static_cast<std::size_t>(i)];
      if (!fs::exists(out / name)) {
        EXPECT_EQ(i % 3, 2) << name << ": an existing target is gone";
        continue;
      }
      const std::vector<std::uint8_t> now = read_file(out / name);
      if (now == read_file(dir / "ref" / name)) continue;
      EXPECT_NE(i % 3, 2) << name << ": a new target was left incomplete";
      EXPECT_EQ(now, kOld) << name << ": neither old nor new (" << now.size() << " bytes)";
      if (i % 3 == 1) {
        EXPECT_EQ(read_file(dir / "alias" / name), now);
      }
    }
  }
  EXPECT_GT(stopped, 0) << "every batch finished before its signal";
}

}  // namespace
}  // namespace quindra::test

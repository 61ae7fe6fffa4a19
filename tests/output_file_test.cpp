// The output file on POSIX systems, below the export: which calls make a replacement
// durable, when the file is written in place and how that stays safe, names that fit,
// temporaries that a signal clean-up or a SIGKILL leaves behind, descriptors 0 to 2,
// and a stream that skips what it will never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bmp/bmp_io.hpp"
#include "io/async_io.hpp"
#include "io/byte_io.hpp"
#include "support/fake_files.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::FakeFiles;

const std::vector<std::uint8_t> kOld(5000, 0x61);
const std::vector<std::uint8_t> kNew = [] {
  std::vector<std::uint8_t> v(70000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}();

// The whole output through a sink, as the BMP writer drives it: reserve, write (in
// pieces of `piece` bytes), commit.
Error write_output(const fs::path& path, const std::vector<std::uint8_t>& bytes,
                   const OutputOptions& options = {}, std::size_t piece = SIZE_MAX) {
  Error err;
  auto sink = open_output_file(path.string(), err, options);
  if (!sink) return err;
  if (!sink->reserve(bytes.size(), err)) return err;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    if (!sink->write(bytes.data() + at, n, err)) return err;
    at += n;
  }
  if (!sink->commit(err)) return err;
  return {};
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `body` in a child process (for identities, limits and closed descriptors that
// must not leak into the test runner) and returns its exit code.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Acts as an unprivileged user: root passes every permission check.
bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {}) {
  if (geteuid() != 0) return true;
  return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

class OutputFile : public ::testing::Test {
 protected:
  fs::path dir = fs::path(test::temp_dir());
  fs::path in(const char* name) const { return dir / name; }
};

// ------------------------------------------------------------ durability

struct Synced {
  bool file_before_naming = false;  // the new content, before it got a name or moved
  bool file_after = false;          // anything synced after the rename
  bool directory = false;
  // The stretches whose writeback was started, in order, and whether each was started on
  // the file synced later and before that sync.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writeback;
  bool writeback_before_sync_of_same_file = true;
  bool writeback_failed = false;  // the system refused it (a wrong flag would go unseen)
};

Synced syncs_of(const FakeFiles& fake) {
  Synced s;
  std::set<sys::File> dirs;
  std::vector<sys::File> started;  // files with writeback started and not yet synced
  bool named = false;
  for (const test::CallRecord& r : fake.log()) {
    if (r.call == Call::open && r.how == sys::Open::directory) dirs.insert(r.file);
    if (r.call == Call::rename || (r.call == Call::name_unnamed && r.result == 0)) named = true;
    if (r.call == Call::start_writeback) {
      s.writeback.emplace_back(r.offset, r.length);
      if (r.result != 0) s.writeback_failed = true;
      started.push_back(r.file);
    }
    if (r.call != Call::sync) continue;
    std::erase(started, r.file);
    if (dirs.count(r.file) != 0) {
      s.directory = true;
    } else if (named) {
      s.file_after = true;
    } else {
      s.file_before_naming = true;
    }
  }
  if (!started.empty()) s.writeback_before_sync_of_same_file = false;
  return s;
}

// Sets how often writeback is started, for one test.
struct WritebackEvery {
  explicit WritebackEvery(std::uint64_t bytes) { set_writeback_interval(bytes); }
  ~WritebackEvery() { set_writeback_interval(0); }
};

// What is synced at commit is also sent on to the disk while it is written, a stretch at
// a time; an output that is not synced never starts writeback.
TEST_F(OutputFile, SyncsExactlyWhatThePolicyNames) {
  struct Case {
    const char* name;
    bool existing, links, durable, unnamed;
    bool file_synced, directory_synced;
  };
  const Case cases[] = {
      // A new file: no sync; a crash may lose it but never an existing one.
      {"new file", false, false, false, true, false, false},
      {"new file, named temporary", false, false, false, false, false, false},
      // A replacement: the content is on the disk before the rename, the directory not.
      {"replacement", true, false, false, true, true, false},
      {"replacement, named temporary", true, false, false, false, true, false},
      // Durable: the file and its directory entry, before commit returns.
      {"durable new file", false, false, true, true, true, true},
      {"durable replacement", true, false, true, false, true, true},
      // In place there is nothing to rename: synced only when asked to be durable.
      {"in place", true, true, false, true, false, false},
      {"durable in place", true, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out.bmp";
    // Three pieces, each written straight through and each longer than the interval.
    const std::vector<std::uint8_t> content = [] {
      std::vector<std::uint8_t> v;
      for (int i = 0; i < 3; ++i) v.insert(v.end(), kNew.begin(), kNew.end());
      return v;
    }();
    for (const bool small_interval : {true, false}) {
      SCOPED_TRACE(small_interval ? "writeback every 64 KiB" : "default writeback interval");
      fs::remove(out);
      fs::remove(dir / "alias.bmp");
      if (c.existing) test::write_file(out, kOld);
      if (c.links) fs::create_hard_link(out, dir / "alias.bmp");
      FakeFiles fake;
      fake.no_unnamed = !c.unnamed;
      {
        WritebackEvery every(small_interval ? 65536 : 0);
        ASSERT_TRUE(write_output(out, content, OutputOptions{c.durable}, kNew.size()).ok())
            << fake.trace();
      }
      const Synced s = syncs_of(fake);
      if (c.links) {
        EXPECT_EQ(fake.count(Call::rename), 0) << fake.trace();
        EXPECT_EQ(s.file_after || s.file_before_naming, c.file_synced) << fake.trace();
      } else {
        EXPECT_EQ(s.file_before_naming, c.file_synced) << fake.trace();
        EXPECT_FALSE(s.file_after) << fake.trace();
      }
      EXPECT_EQ(s.directory, c.directory_synced) << fake.trace();
      // The default interval is far larger than this output: no writeback before commit.
      using Stretches = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
      const std::uint64_t n = kNew.size();
      const Stretches expected =
          c.file_synced && small_interval ? Stretches{{0, n}, {n, n}, {2 * n, n}} : Stretches{};
      EXPECT_EQ(s.writeback, expected) << fake.trace();
      EXPECT_TRUE(s.writeback_before_sync_of_same_file) << fake.trace();
      EXPECT_FALSE(s.writeback_failed) << fake.trace();
      EXPECT_EQ(test::read_file(out), content);
    }
  }
}

// ------------------------------------------------------------ names and temporaries

TEST_F(OutputFile, LongestNamesAndPathsFit) {
  // A 255-byte name, and a path of PATH_MAX - 1 bytes: a temporary longer than the
  // target's own name would not fit beside either.
  fs::path deep = dir;
  while (deep.string().size() < PATH_MAX - 250) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::size_t room = PATH_MAX - 1 - deep.string().size() - 1;
  ASSERT_LE(room, 255u);
  const fs::path targets[] = {dir / std::string(255, 'n'), deep / std::string(room, 'p')};
  for (const fs::path& target : targets) {
    ASSERT_LE(target.filename().string().size(), 255u);
    for (const bool existing : {false, true}) {
      for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(std::to_string(target.string().size()) + "-byte path" +
                     (existing ? ", existing" : ", new") + (unnamed ? "" : ", named temporary"));
        fs::remove(target);
        if (existing) test::write_file(target, kOld);
        FakeFiles fake;
        fake.no_unnamed = !unnamed;
        const Error err = write_output(target, kNew);
        EXPECT_TRUE(err.ok()) << describe(err) << "\n" << fake.trace();
        EXPECT_EQ(test::read_file(target), kNew);
        EXPECT_EQ(listing(target.parent_path()).size(),
                  target.parent_path() == dir ? 2u : 1u);  // the target (and `deep`'s root)
      }
    }
  }
}

TEST_F(OutputFile, AnOutputInFlightHasNoNameWhereTheFileSystemAllows) {
  test::write_file(dir / "out.bmp", kOld);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named temporary");
    FakeFiles fake;
    fake.no_unnamed = !unnamed;
    Error err;
    auto sink = open_output_file((dir / "out.bmp").string(), err);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->reserve(kNew.size(), err) && sink->write(kNew.data(), kNew.size(), err));
    const std::set<std::string> during = listing(dir);
    if (unnamed) {
      EXPECT_EQ(during, std::set<std::string>{"out.bmp"});
    } else {
      ASSERT_EQ(during.size(), 2u);
      for (const std::string& name : during) {
        if (name != "out.bmp") {
          EXPECT_EQ(name[0], '.') << name << " is hidden";
        }
      }
    }
    // What a signal handler calls: the named temporary goes, the output then fails.
    remove_pending_temporaries();
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.bmp"});
    const bool committed = sink->commit(err);
    EXPECT_EQ(committed, unnamed) << "a temporary removed under it fails the commit";
    EXPECT_EQ(test::read_file(dir / "out.bmp"), unnamed ? kNew : kOld);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.bmp"});
    test::write_file(dir / "out.bmp", kOld);
  }
}

// However many named temporaries are in flight at once (one per job of a large -j, and
// more), the clean-up finds each of them.
TEST_F(OutputFile, TheCleanUpFindsEveryNamedTemporaryHoweverMany) {
  FakeFiles fake;
  fake.no_unnamed = true;
  std::vector<std::unique_ptr<ByteSink>> sinks;
  for (int i = 0; i < 600; ++i) {
    Error err;
    sinks.push_back(open_output_file((dir / ("out" + std::to_string(i) + ".bmp")).string(), err));
    ASSERT_TRUE(sinks.back()) << i << ": " << describe(err);
  }
  ASSERT_EQ(listing(dir).size(), 600u);
  remove_pending_temporaries();
  EXPECT_EQ(listing(dir), std::set<std::string>{});
  sinks.clear();
}

TEST_F(OutputFile, SigkillInTheMiddleLeavesNoTemporary) {
  test::write_file(dir / "old.bmp", kOld);
  for (const char* name : {"old.bmp", "new.bmp"}) {
    SCOPED_TRACE(name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      Error err;
      auto sink = open_output_file((dir / name).string(), err);
      if (!sink || !sink->reserve(kNew.size(), err) ||
          !sink->write(kNew.data(), kNew.size(), err)) {
        _exit(1);
      }
      const char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      pause();
      _exit(3);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(listing(dir), std::set<std::string>{"old.bmp"});
    EXPECT_EQ(test::read_file(dir / "old.bmp"), kOld);
  }
}

// A host or a tool that closed standard output or error must not get its text written
// into the image: outputs never take descriptors 0 to 2.
TEST_F(OutputFile, OutputsNeverSitOnTheStandardDescriptors) {
  test::write_file(dir / "linked.bmp", kOld);
  fs::create_hard_link(dir / "linked.bmp", dir / "alias.bmp");
  test::write_file(dir / "old.bmp", kOld);
  for (const char* name : {"new.bmp", "old.bmp", "linked.bmp"}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(name) + (unnamed ? "" : ", named temporary"));
      const int code = in_child([&] {
        FakeFiles fake;
        fake.no_unnamed = !unnamed;
        close(0);
        close(1);
        close(2);
        Error err;
        auto sink = open_output_file((dir / name).string(), err);
        if (!sink || !sink->reserve(kNew.size(), err)) return 1;
        // Other threads' lines, printed while the output is open.
        for (int fd = 0; fd <= 2; ++fd) {
          if (write(fd, "stray text\n", 11) > 0) return 10 + fd;
        }
        if (!sink->write(kNew.data(), kNew.size(), err) || !sink->commit(err)) return 2;
        return 0;
      });
      EXPECT_EQ(code, 0);
      EXPECT_EQ(test::read_file(dir / name), kNew);
    }
  }
}

// ------------------------------------------------------------ in place

// A file with a second name is written where it is, and stays one file. Its size is
// reserved first: where it cannot be, the file is left exactly as it was.
TEST_F(OutputFile, InPlaceWritesReserveTheSizeFirst) {
  const fs::path out = dir / "out.bmp";
  test::write_file(out, kOld);
  fs::create_hard_link(out, dir / "alias.bmp");
  const ino_t before = inode(out);

  // No space: the reservation fails, nothing is written.
  {
    FakeFiles fake;
    fake.fail(Call::reserve, 1, ENOSPC);
    const Error err = write_output(out, kNew);
    EXPECT_EQ(err.status, Status::cannot_write);
    EXPECT_EQ(err.sys, ENOSPC);
    EXPECT_EQ(fake.count(Call::write), 0) << fake.trace();
  }
  EXPECT_EQ(test::read_file(dir / "alias.bmp"), kOld);

  // A real file-size limit between the old and the new size.
  const int code = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kOld.size() + 100, kOld.size() + 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    const Error err = write_output(out, kNew);
    return err.status == Status::cannot_write && err.sys == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test::read_file(out), kOld) << "the old bytes survive a size limit";

  // Shorter and longer than before: cut to the new length.
  for (std::size_t size : {std::size_t{10}, kNew.size()}) {
    const std::vector<std::uint8_t> bytes(kNew.begin(), kNew.begin() + static_cast<long>(size));
    ASSERT_TRUE(write_output(out, bytes).ok());
    EXPECT_EQ(test::read_file(dir / "alias.bmp"), bytes);
  }
  EXPECT_EQ(inode(out), before);
  EXPECT_EQ(fs::hard_link_count(out), 2u);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"alias.bmp", "out.bmp"}));
}

TEST_F(OutputFile, InPlaceWithoutAReservationWritesNothing) {
  const fs::path out = dir / "out.bmp";
  test::write_file(out, kOld);
  fs::create_hard_link(out, dir / "alias.bmp");
  Error err;
  auto sink = open_output_file(out.string(), err);
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->write(kNew.data(), kNew.size(), err) && sink->commit(err));
  sink.reset();
  EXPECT_EQ(test::read_file(out), kOld);
}

// When the system refuses the rename (a bind-mounted file, a sticky directory, another
// file system), the finished content is copied over the target where it is.
TEST_F(OutputFile, ARefusedRenameWritesInPlace) {
  const fs::path out = dir / "out.bmp";
  for (const int refusal : {EPERM, EBUSY, EXDEV}) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(std::strerror(refusal)) + (unnamed ? "" : ", named temporary"));
      test::write_file(out, kOld);
      const ino_t before = inode(out);
      FakeFiles fake;
      fake.no_unnamed = !unnamed;
      fake.fail(Call::rename, 0, refusal);
      const Error err = write_output(out, kNew);
      EXPECT_TRUE(err.ok()) << describe(err) << "\n" << fake.trace();
      EXPECT_EQ(test::read_file(out), kNew);
      EXPECT_EQ(inode(out), before);
      EXPECT_EQ(listing(dir), std::set<std::string>{"out.bmp"});
    }
  }
}

TEST_F(OutputFile, ABindMountedFileIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const fs::path source = dir / "source.bmp";
  const fs::path out = dir / "mounted.bmp";
  test::write_file(source, kOld);
  test::write_file(out, std::vector<std::uint8_t>(3, 0));
  if (mount(source.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount refused here: " << std::strerror(errno);
  }
  const Error err = write_output(out, kNew);
  const std::vector<std::uint8_t> seen = test::read_file(out);
  umount(out.c_str());
  EXPECT_TRUE(err.ok()) << describe(err);
  EXPECT_EQ(seen, kNew);
  EXPECT_EQ(test::read_file(source), kNew) << "the mounted file itself was written";
  EXPECT_EQ(listing(dir), (std::set<std::string>{"mounted.bmp", "source.bmp"}));
}

// Unprivileged callers: a writable file in a directory they may not write, and a file of
// someone else's that a replacement could not hand back. Both are written in place, and
// the file keeps its owner, group, mode and extended attributes.
TEST_F(OutputFile, FilesAReplacementWouldTakeOverAreWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files of other users";
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t dir_mode;
    bool xattr;
  };
  // The caller is 65533, in group 65534.
  const Case cases[] = {
      {"another user's file, group-writable", 65534, 65534, 0660, 0777, false},
      {"another user's file with an extended attribute", 65534, 65534, 0666, 0777, true},
      {"own file in a directory closed to us", 65533, 65533, 0644, 0555, false},
      {"another user's file in a sticky directory", 65534, 65534, 0666, 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sub = dir / "sub";
    fs::remove_all(sub);
    fs::create_directory(sub);
    const fs::path out = sub / "out.bmp";
    test::write_file(out, kOld);
    ASSERT_EQ(chown(out.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
    if (c.xattr) {
      if (setxattr(out.c_str(), "user.origin", "camera", 6, 0) != 0) {
        ADD_FAILURE() << "user extended attributes unsupported in " << dir;
        continue;
      }
    }
    ASSERT_EQ(chmod(sub.c_str(), c.dir_mode), 0);
    const ino_t before = inode(out);
    const int code = in_child([&] {
      if (!become(65533, 65533, {65534})) return 100;
      return write_output(out, kNew).ok() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before) << "written in place";
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.xattr) {
      char value[16] = {};
      EXPECT_EQ(getxattr(out.c_str(), "user.origin", value, sizeof value), 6);
      EXPECT_STREQ(value, "camera");
    }
    EXPECT_EQ(test::read_file(out), kNew);
    EXPECT_EQ(listing(sub), std::set<std::string>{"out.bmp"});
    chmod(sub.c_str(), 0777);
  }
}

// Root can hand a replacement back to its owner, so it replaces (atomically) and carries
// owner, group, mode and extended attributes; attributes the directory would have given
// the new file but the old one lacked are not added.
TEST_F(OutputFile, AReplacementCarriesTheIdentityOfTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  const fs::path out = dir / "out.bmp";
  test::write_file(out, kOld);
  ASSERT_EQ(chown(out.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  ASSERT_EQ(setxattr(out.c_str(), "user.origin", "camera", 6, 0), 0);
  for (const bool unnamed : {true, false}) {
    // Kept open, so that the replacement cannot reuse its inode number.
    std::FILE* old = std::fopen(out.c_str(), "rb");
    const ino_t before = inode(out);
    FakeFiles fake;
    fake.no_unnamed = !unnamed;
    ASSERT_TRUE(write_output(out, kNew).ok());
    EXPECT_NE(inode(out), before) << "replaced, not written in place";
    std::fclose(old);
  }
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char value[16] = {};
  EXPECT_EQ(getxattr(out.c_str(), "user.origin", value, sizeof value), 6);
  EXPECT_EQ(test::read_file(out), kNew);
}

TEST_F(OutputFile, ACarryFailureFallsBackToWritingInPlace) {
  const fs::path out = dir / "out.bmp";
  test::write_file(out, kOld);
  const ino_t before = inode(out);
  for (const bool unnamed : {true, false}) {
    FakeFiles fake;
    fake.no_unnamed = !unnamed;
    fake.fail(Call::carry_identity, 1, EPERM);
    ASSERT_TRUE(write_output(out, kNew).ok()) << fake.trace();
    EXPECT_EQ(inode(out), before);
    EXPECT_EQ(test::read_file(out), kNew);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.bmp"});
  }
}

// ------------------------------------------------------------ detached writes

// Turns the system's queue of asynchronous writes on or off, for one test.
struct AsyncIo {
  explicit AsyncIo(bool on) { detail::set_async_io(on); }
  ~AsyncIo() { detail::set_async_io(true); }
};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) >> 3);
  return v;
}

// Large writes to a large new file or a replacement may still be under way when
// write_detached() returns: each lands at its own place among plain writes and skips,
// with writeback started as they finish, queued or not. A small file is written plainly.
TEST_F(OutputFile, DetachedWritesLandAmongPlainOnes) {
  const WritebackEvery often(1 << 20);
  const std::vector<std::uint8_t> head = pattern(54, 1), tail = pattern(1000, 2),
                                  small = pattern(7, 3);
  std::vector<std::vector<std::uint8_t>> pieces;
  for (unsigned i = 0; i < 30; ++i) pieces.push_back(pattern(300000 + i, 10 + i));
  std::vector<std::uint8_t> want = head;
  want.resize(want.size() + 100, 0);
  for (const auto& p : pieces) want.insert(want.end(), p.begin(), p.end());
  want.insert(want.end(), small.begin(), small.end());
  want.insert(want.end(), tail.begin(), tail.end());

  const fs::path out = dir / "out.bin";
  for (const bool queued : {true, false}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(queued ? "queued" : "plain") + (existing ? ", replacing" : ", new"));
      const AsyncIo io(queued);
      fs::remove(out);
      if (existing) test::write_file(out, kOld);
      Error err;
      auto sink = open_output_file(out.string(), err);
      ASSERT_TRUE(sink) << describe(err);
      ASSERT_TRUE(sink->reserve(want.size(), err)) << describe(err);
#if !QUINDRA_UNDER_EMULATOR
      EXPECT_EQ(sink->detaches(), queued);
#endif
      ASSERT_TRUE(sink->write(head.data(), head.size(), err) && sink->skip(100, err));
      for (const auto& p : pieces) {
        ASSERT_TRUE(sink->write_detached(p.data(), p.size(), err)) << describe(err);
        ASSERT_TRUE(sink->settle(2, err)) << describe(err);
      }
      ASSERT_TRUE(sink->write_detached(small.data(), small.size(), err));
      ASSERT_TRUE(sink->write(tail.data(), tail.size(), err) && sink->commit(err)) << describe(err);
      sink.reset();
      EXPECT_TRUE(test::read_file(out) == want);
      EXPECT_EQ(listing(dir), std::set<std::string>{"out.bin"});
    }
  }
  Error err;
  auto small_file = open_output_file((dir / "small.bin").string(), err);
  ASSERT_TRUE(small_file && small_file->reserve(1 << 20, err));
  EXPECT_FALSE(small_file->detaches());
}

// A detached write that fails part-way (here at the file-size limit, SIGXFSZ ignored,
// by a writer that writes more than it announced) fails the output at the next call or
// at commit, and leaves neither the file nor a temporary; queued or not.
TEST_F(OutputFile, AFailedDetachedWriteFailsTheOutput) {
  const fs::path out = dir / "limited.bin";
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "plain");
    const AsyncIo io(queued);
    const int code = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit {9 << 20, 9 << 20};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      std::vector<std::vector<std::uint8_t>> pieces(40, pattern(300000, 5));
      Error err;
      auto sink = open_output_file(out.string(), err);
      if (!sink || !sink->reserve(std::uint64_t{17} << 19, err)) return 11;
      bool ok = true;
      for (const auto& p : pieces) {
        ok = sink->write_detached(p.data(), p.size(), err);
        if (!ok) break;
      }
      if (ok && sink->commit(err)) return 12;
      if (err.sys != EFBIG) return 13;
      sink.reset();
      return fs::exists(out) ? 14 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(listing(dir).empty());
  }
}

// ------------------------------------------------------------ standard input

// A stream generated on the fly: a BMP whose pixels start a long way after its header.
class GapStream final : public StreamSource {
 public:
  GapStream(std::vector<std::uint8_t> head, std::uint64_t gap, std::vector<std::uint8_t> tail)
      : head_(std::move(head)), gap_(gap), tail_(std::move(tail)) {}
  std::size_t most_kept = 0;

 protected:
  bool read_some(std::uint8_t* dst, std::size_t n, std::size_t& got, Error&) override {
    most_kept = std::max(most_kept, kept_bytes());
    const std::uint64_t total = head_.size() + gap_ + tail_.size();
    got = static_cast<std::size_t>(std::min<std::uint64_t>(n, total - at_));
    for (std::size_t i = 0; i < got; ++i, ++at_) {
      if (at_ < head_.size()) {
        dst[i] = head_[static_cast<std::size_t>(at_)];
      } else if (at_ < head_.size() + gap_) {
        dst[i] = 0x5A;
      } else {
        dst[i] = tail_[static_cast<std::size_t>(at_ - head_.size() - gap_)];
      }
    }
    return true;
  }

 private:
  std::vector<std::uint8_t> head_;
  std::uint64_t gap_;
  std::vector<std::uint8_t> tail_;
  std::uint64_t at_ = 0;
};

TEST(StreamInput, BytesBeforeThePixelsAreNotKept) {
  test::TestImage img = test::make_image(100, 100);
  const std::uint64_t gap = std::uint64_t{1} << 28;  // 256 MiB between header and pixels
  img.header.file.bfOffBits = static_cast<std::uint32_t>(54 + gap);
  GapStream stream(test::header_bytes(img.header), gap, img.pixels);
  BmpImage image;
  const Error err = read_bmp(stream, image);
  ASSERT_TRUE(err.ok()) << describe(err);
  EXPECT_EQ(std::vector<std::uint8_t>(image.pixels.data(), image.pixels.data() + img.pixels.size()),
            img.pixels);
  EXPECT_LT(std::max(stream.most_kept, stream.kept_bytes()), std::size_t{1} << 20);
}

TEST(StreamInput, PixelsOverlappingTheHeaderAreReadAgain) {
  // bfOffBits inside the header: the pixels start within bytes already read.
  test::TestImage img = test::make_image(3, 2);
  img.header.file.bfOffBits = 30;
  const std::vector<std::uint8_t> file = img.bytes();
  GapStream stream(file, 0, {});
  BmpImage image;
  ASSERT_TRUE(read_bmp(stream, image).ok());
  EXPECT_TRUE(std::equal(image.pixels.data(), image.pixels.data() + img.pixels.size(),
                         file.begin() + 30));
}

}  // namespace
}  // namespace quindra

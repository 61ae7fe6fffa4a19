// The exported BMPFishEye where POSIX file systems matter: failed writes, links, modes,
// devices, and paths that have no UTF-8 spelling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/export_call.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

class ExportPosix : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  std::vector<std::uint8_t> image = make_image(101, 67, 24, 4).bytes();
  std::vector<std::uint8_t> old = std::vector<std::uint8_t>(777, 0x3C);

  fs::path put(const fs::path& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir / name;
    write_file(p, bytes);
    return p;
  }
  std::set<std::string> listing(const fs::path& where) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(where)) names.insert(e.path().filename().string());
    return names;
  }
  std::set<std::string> listing() const { return listing(dir); }
};

// Runs `body` in a child process (for limits and identities that must not leak into the
// test runner) and returns its exit status; the child's standard output goes to `out`.
int in_child(const std::function<int()>& body, const fs::path& out) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(120);
    const int code = body();
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string text_of(const fs::path& p) {
  const auto bytes = read_file(p);
  return {bytes.begin(), bytes.end()};
}

TEST_F(ExportPosix, LoneSurrogatesFailInsteadOfNamingAnotherFile) {
  // Were the surrogate dropped or replaced, these paths would name existing files.
  const fs::path in = put("a.bmp", image);
  put("a\xEF\xBF\xBD.bmp", image);  // U+FFFD
  const HostPath base = host_path(dir / "a");
  for (QuindraPathChar unit : {QuindraPathChar{0xD800}, QuindraPathChar{0xDFFF}}) {
    HostPath bad = base;
    bad += unit;
    bad += u".bmp";
    const HostPath good = host_path(in);

    ExportCall call = call_export(bad.c_str(), good.c_str());
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.line, kOpenInputLine);

    call = call_export(good.c_str(), bad.c_str());
    EXPECT_EQ(call.result, 2);
    EXPECT_EQ(call.line, kOpenOutputLine);
  }
  // A high surrogate followed by the terminator, and one followed by another high one.
  HostPath high_at_end = base;
  high_at_end += QuindraPathChar{0xDBFF};
  HostPath two_high = base;
  two_high += QuindraPathChar{0xD83D};
  two_high += QuindraPathChar{0xD83D};
  for (const HostPath& bad : {high_at_end, two_high}) {
    const HostPath good = host_path(in);
    EXPECT_EQ(call_export(good.c_str(), bad.c_str()).result, 2);
  }
  EXPECT_EQ(read_file(in), image);
  EXPECT_EQ(listing(), (std::set<std::string>{"a.bmp", "a\xEF\xBF\xBD.bmp"}));
}

// A host may pass anything as the output with an input that cannot be opened: the output
// pointer is not even read until the input has been.
TEST_F(ExportPosix, TheOutputPathIsNotReadBeforeTheInput) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const HostPath missing = host_path(dir / "missing.bmp");
  const ExportCall call = call_export(missing.c_str(), static_cast<const QuindraPathChar*>(page));
  munmap(page, 4096);
  EXPECT_EQ(call.result, 1);
  EXPECT_EQ(call.line, kOpenInputLine);
}

TEST_F(ExportPosix, FullDiskIsAWriteFailure) {
  // /dev/full takes small writes into the stream buffer and fails them when flushed.
  for (auto geometry : {std::pair{101, 67}, std::pair{1, 1}}) {
    const fs::path in = put("in.bmp", make_image(geometry.first, geometry.second).bytes());
    const ExportCall call = call_export(in, "/dev/full");
    EXPECT_EQ(call.result, 2);
    EXPECT_EQ(call.line, kWriteOutputLine);
  }
}

TEST_F(ExportPosix, ParentThatIsARegularFileFailsToOpen) {
  const fs::path in = put("in.bmp", image);
  put("plain", old);
  const ExportCall call = call_export(in, dir / "plain" / "out.bmp");
  EXPECT_EQ(call.result, 2);
  EXPECT_EQ(call.line, kOpenOutputLine);
  EXPECT_EQ(read_file(dir / "plain"), old);
  EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "plain"}));
}

TEST_F(ExportPosix, DirectoryAsOutputFailsToOpen) {
  const fs::path in = put("in.bmp", image);
  fs::create_directory(dir / "out.bmp");
  const ExportCall call = call_export(in, dir / "out.bmp");
  EXPECT_EQ(call.result, 2);
  EXPECT_EQ(call.line, kOpenOutputLine);
  EXPECT_TRUE(fs::is_directory(dir / "out.bmp"));
  EXPECT_TRUE(fs::is_empty(dir / "out.bmp"));
  EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "out.bmp"}));
}

TEST_F(ExportPosix, FileSizeLimitLeavesTheExistingOutputAndNoTemporary) {
  const fs::path in = put("in.bmp", image);
  const fs::path out = put("out.bmp", old);
  const fs::path fresh = dir / "fresh.bmp";
  const fs::path printed = fs::path(temp_dir()) / "stdout";
  // Large enough to pass the stream buffer: the limit bites in the middle of the pixels.
  const int code = in_child(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 121;
        const HostPath host_in = host_path(in);
        const HostPath host_out = host_path(out);
        const HostPath host_fresh = host_path(fresh);
        const std::int32_t a = BMPFishEye(host_in.c_str(), host_out.c_str());
        const std::int32_t b = BMPFishEye(host_in.c_str(), host_fresh.c_str());
        return a == 2 && b == 2 ? 0 : 122;
      },
      printed);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text_of(printed), std::string(kWriteOutputLine) + kWriteOutputLine);
  EXPECT_EQ(read_file(out), old);
  EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "out.bmp"}));
}

TEST_F(ExportPosix, SymlinkedOutputKeepsItsLinkAndReplacesTheTarget) {
  const fs::path in = put("in.bmp", image);
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "target.bmp", old);
  fs::create_symlink("real/target.bmp", dir / "link.bmp");
  const ExportCall call = call_export(in, dir / "link.bmp");
  EXPECT_EQ(call.result, 999);
  EXPECT_TRUE(fs::is_symlink(dir / "link.bmp"));
  EXPECT_EQ(fs::read_symlink(dir / "link.bmp"), fs::path("real/target.bmp"));
  EXPECT_EQ(read_file(dir / "real" / "target.bmp"), processed(image));
  // The temporary lived beside the target, and is gone.
  EXPECT_EQ(listing(dir / "real"), std::set<std::string>{"target.bmp"});
  EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "link.bmp", "real"}));
}

TEST_F(ExportPosix, ExistingPermissionBitsAreKept) {
  const fs::path in = put("in.bmp", image);
  for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0755}}) {
    const fs::path out = put("out.bmp", old);
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    EXPECT_EQ(call_export(in, out).result, 999);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(out), processed(image));
  }
}

TEST_F(ExportPosix, NewOutputGetsThePlainCreateMode) {
  const fs::path in = put("in.bmp", image);
  const mode_t saved = umask(027);
  const ExportCall call = call_export(in, dir / "new.bmp");
  umask(saved);
  EXPECT_EQ(call.result, 999);
  struct stat st {};
  ASSERT_EQ(stat((dir / "new.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_t{0640});
}

TEST_F(ExportPosix, HardLinkedOutputIsWrittenInPlace) {
  const fs::path in = put("in.bmp", image);
  const fs::path out = put("out.bmp", old);
  fs::create_hard_link(out, dir / "other-name.bmp");
  EXPECT_EQ(call_export(in, out).result, 999);
  // Both names still share one file, which now holds the new image.
  EXPECT_EQ(fs::hard_link_count(out), 2u);
  EXPECT_EQ(read_file(dir / "other-name.bmp"), processed(image));
}

TEST_F(ExportPosix, FifoOutputIsWrittenInPlace) {
  // bfOffBits beyond 54: a stream cannot seek, so the gap arrives as zero bytes.
  TestImage img = make_image(20, 9, 24, 8);
  img.header.file.bfOffBits = 70;
  img.gap.assign(16, 0xEE);
  const fs::path in = put("in.bmp", img.bytes());
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = read_file(fifo); });
  const ExportCall call = call_export(in, fifo);
  reader.join();
  EXPECT_EQ(call.result, 999);
  EXPECT_EQ(received, processed(img.bytes()));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ExportPosix, UnwritableExistingOutputFailsToOpenEvenWhereRenameWouldWork) {
  // The directory is open to everyone, so only the file's own mode stands in the way.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const fs::path in = put("in.bmp", image);
  const fs::path out = put("locked.bmp", old);
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  ASSERT_EQ(chmod(in.c_str(), 0644), 0);
  const fs::path printed = fs::path(temp_dir()) / "stdout";
  ASSERT_EQ(chmod(printed.parent_path().c_str(), 0777), 0);
  const int code = in_child(
      [&] {
        // Root passes every permission check: act as nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 121;
        const HostPath host_in = host_path(in);
        const HostPath host_out = host_path(out);
        return BMPFishEye(host_in.c_str(), host_out.c_str());
      },
      printed);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(text_of(printed), kOpenOutputLine);
  EXPECT_EQ(read_file(out), old);
  EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "locked.bmp"}));
}

}  // namespace
}  // namespace quindra::test

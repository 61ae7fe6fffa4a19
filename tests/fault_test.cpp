// Fault injection through the allocator and file-call seams: every allocation, write,
// sync, close and rename the export makes is failed in turn, and the input shrinks or
// fails under the reader. A refusal never opens the output; a failed write reports 2
// and leaves an existing output byte-identical with no temporary file beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "bmp/bmp_header.hpp"
#include "fisheye/fisheye.hpp"
#include "io/sys.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

namespace fs = std::filesystem;
using test::make_image;
using test::read_file;
using test::write_file;

// ------------------------------------------------------------ the injected calls

// The tables hold plain function pointers, so the faults live in globals; the tests run
// one at a time and every test restores the real calls.
struct Injection {
  int alloc_fail_at = 0;  // 1-based index of the allocation to refuse; 0: none
  int allocs = 0;
  std::vector<std::size_t> alloc_sizes;

  int output_fd = -1;  // the temporary output file, once opened
  int output_opens = 0;
  int write_fail_at = 0;
  int writes = 0;
  bool write_partial = false;  // the failing write first moves half its bytes
  bool write_eintr = false;    // the failing write is interrupted once instead
  int fail_errno = EIO;
  bool fail_fsync = false, fail_close = false, fail_rename = false, fail_lseek = false;
  int fsyncs = 0;

  std::uint64_t shrink_to = UINT64_MAX;  // pread sees the input end here
  bool pread_error = false, pread_eintr = false, fstat_error = false;
};
Injection g;
sys::FileOps g_real;

void* inj_allocate(std::size_t n) {
  ++g.allocs;
  g.alloc_sizes.push_back(n);
  if (g.allocs == g.alloc_fail_at) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void inj_release(void* p) { std::free(p); }
const sys::AllocOps kAlloc{inj_allocate, inj_release};

int inj_open(const char* path, int flags, mode_t mode) {
  const int fd = g_real.open(path, flags, mode);
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    ++g.output_opens;
    if (flags & O_EXCL) g.output_fd = fd;
  }
  return fd;
}
int inj_close(int fd) {
  if (fd != g.output_fd) return g_real.close(fd);
  g.output_fd = -1;  // the number may be reused, e.g. for the directory sync
  g_real.close(fd);
  if (g.fail_close) {
    errno = EIO;
    return -1;
  }
  return 0;
}
int inj_fstat(int fd, struct stat* st) {
  if (g.fstat_error) {
    errno = EIO;
    return -1;
  }
  return g_real.fstat(fd, st);
}
ssize_t inj_pread(int fd, void* buf, std::size_t n, off_t offset) {
  if (g.pread_eintr) {
    g.pread_eintr = false;
    errno = EINTR;
    return -1;
  }
  if (g.pread_error && offset > 0) {
    errno = EIO;
    return -1;
  }
  const auto at = static_cast<std::uint64_t>(offset);
  if (at >= g.shrink_to) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, g.shrink_to - at));
  return g_real.pread(fd, buf, n, offset);
}
ssize_t inj_write(int fd, const void* buf, std::size_t n) {
  if (fd == g.output_fd && ++g.writes == g.write_fail_at) {
    if (g.write_eintr) {
      g.write_fail_at = 0;
      errno = EINTR;
      return -1;
    }
    if (g.write_partial && n > 1) {
      g.write_partial = false;
      --g.writes;  // the rest arrives as the next call, which fails
      return g_real.write(fd, buf, n / 2);
    }
    errno = g.fail_errno;
    return -1;
  }
  return g_real.write(fd, buf, n);
}
off_t inj_lseek(int fd, off_t offset, int whence) {
  if (fd == g.output_fd && g.fail_lseek) {
    errno = EFBIG;
    return -1;
  }
  return g_real.lseek(fd, offset, whence);
}
int inj_fsync(int fd) {
  if (fd == g.output_fd) {
    ++g.fsyncs;
    if (g.fail_fsync) {
      errno = EIO;
      return -1;
    }
  }
  return g_real.fsync(fd);
}
int inj_rename(const char* from, const char* to) {
  if (g.fail_rename) {
    errno = EXDEV;
    return -1;
  }
  return g_real.rename(from, to);
}

// The sweep: the Nth file call of any kind fails (0: none). A failed close still closes.
int g_call = 0;
int g_fail_call = 0;
bool fail_now() { return ++g_call == g_fail_call; }
template <typename R>
R failed(int e) {
  errno = e;
  return static_cast<R>(-1);
}
const sys::FileOps& sweep_ops() {
  static const sys::FileOps ops{
      [](const char* p, int f, mode_t m) { return fail_now() ? failed<int>(EACCES) : g_real.open(p, f, m); },
      [](int fd) {
        const bool fail = fail_now();
        const int r = g_real.close(fd);
        return fail ? failed<int>(EIO) : r;
      },
      [](int fd, struct stat* st) { return fail_now() ? failed<int>(EIO) : g_real.fstat(fd, st); },
      [](const char* p, struct stat* st) { return fail_now() ? failed<int>(EIO) : g_real.lstat(p, st); },
      [](int fd, void* b, std::size_t n) { return fail_now() ? failed<ssize_t>(EIO) : g_real.read(fd, b, n); },
      [](int fd, void* b, std::size_t n, off_t o) {
        return fail_now() ? failed<ssize_t>(EIO) : g_real.pread(fd, b, n, o);
      },
      [](int fd, const void* b, std::size_t n) {
        return fail_now() ? failed<ssize_t>(ENOSPC) : g_real.write(fd, b, n);
      },
      [](int fd, off_t o, int w) { return fail_now() ? failed<off_t>(EFBIG) : g_real.lseek(fd, o, w); },
      [](int fd) { return fail_now() ? failed<int>(EIO) : g_real.fsync(fd); },
      [](int fd, mode_t m) { return fail_now() ? failed<int>(EPERM) : g_real.fchmod(fd, m); },
      [](const char* a, const char* b) { return fail_now() ? failed<int>(EXDEV) : g_real.rename(a, b); },
      [](const char* p) { return fail_now() ? failed<int>(EIO) : g_real.unlink(p); },
  };
  return ops;
}

// ------------------------------------------------------------ the fixture

struct Outcome {
  std::int32_t result;
  std::string line;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Injection{};
    g_real = sys::file_ops();
    ops_ = g_real;
    ops_.open = inj_open;
    ops_.close = inj_close;
    ops_.fstat = inj_fstat;
    ops_.pread = inj_pread;
    ops_.write = inj_write;
    ops_.lseek = inj_lseek;
    ops_.fsync = inj_fsync;
    ops_.rename = inj_rename;
    dir_ = test::temp_dir();
    in_ = dir_ + "/in.bmp";
    out_ = dir_ + "/out.bmp";
  }
  void TearDown() override {
    sys::set_file_ops(nullptr);
    sys::set_alloc_ops(nullptr);
  }

  // Calls the export with the faults armed, capturing its line.
  Outcome call(const std::string& in, const std::string& out,
               const sys::FileOps* ops = nullptr) {
    const std::u16string in16(in.begin(), in.end()), out16(out.begin(), out.end());
    sys::set_alloc_ops(&kAlloc);
    sys::set_file_ops(ops ? ops : &ops_);
    ::testing::internal::CaptureStdout();
    const std::int32_t r = BMPFishEye(in16.c_str(), out16.c_str());
    const std::string line = ::testing::internal::GetCapturedStdout();
    sys::set_file_ops(nullptr);
    sys::set_alloc_ops(nullptr);
    return {r, line};
  }

  // A clean run first, so each test knows how many calls it can fail and what the
  // output should be.
  std::vector<std::uint8_t> clean_run(const std::vector<std::uint8_t>& input) {
    write_file(in_, input);
    const std::string ref = dir_ + "/reference.bmp";
    const Injection saved = g;
    const Outcome o = call(in_, ref);
    EXPECT_EQ(o.result, 999);
    clean_ = g;
    g = saved;
    auto bytes = read_file(ref);
    fs::remove(ref);
    return bytes;
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  void expect_write_failure(const Outcome& o, const std::vector<std::uint8_t>& old) {
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.line, "Failed to write output file.\n");
    EXPECT_EQ(read_file(out_), old);
    EXPECT_EQ(entries(), (std::set<std::string>{"in.bmp", "out.bmp"}));
  }

  sys::FileOps ops_{};
  Injection clean_;
  std::string dir_, in_, out_;
};

const std::vector<std::uint8_t> kOld = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};

// ------------------------------------------------------------ allocation

// The pipeline allocates exactly two blocks: the pixel block, then the output chunk.
TEST_F(FaultTest, EachAllocationFailureRefusesBeforeTheOutputIsOpened) {
  const auto img = make_image(300, 300);
  clean_run(img.bytes());
  ASSERT_EQ(clean_.alloc_sizes.size(), 2u);
  EXPECT_EQ(clean_.alloc_sizes[0], img.pixels.size());  // the pixel block
  EXPECT_LT(clean_.alloc_sizes[1], img.pixels.size());  // a chunk of rows
  EXPECT_EQ(clean_.alloc_sizes[1] % static_cast<std::size_t>(img.stride()), 0u);

  for (int which = 1; which <= 2; ++which) {
    SCOPED_TRACE(which == 1 ? "pixel block" : "chunk buffer");
    for (const bool existing : {false, true}) {
      if (existing) write_file(out_, kOld);
      g = Injection{};
      g.alloc_fail_at = which;
      const Outcome o = call(in_, out_);
      EXPECT_EQ(o.result, 1);
      EXPECT_EQ(o.line, "Failed to read input file.\n");
      EXPECT_EQ(g.output_opens, 0);
      if (existing) {
        EXPECT_EQ(read_file(out_), kOld);
      } else {
        EXPECT_FALSE(test::file_exists(out_));
      }
      fs::remove(out_);
    }
  }
}

TEST_F(FaultTest, SnapshotAllocationFailureLeavesTheBlockUntouched) {
  const auto img = make_image(7, 5);
  std::vector<std::uint8_t> block = img.pixels;
  g.alloc_fail_at = 1;
  sys::set_alloc_ops(&kAlloc);
  const Error err = ApplyFishEye(block.data(), 7, 5, img.stride());
  sys::set_alloc_ops(nullptr);
  EXPECT_EQ(err.status, Status::out_of_memory);
  EXPECT_EQ(g.alloc_sizes, (std::vector<std::size_t>{img.pixels.size()}));
  EXPECT_EQ(block, img.pixels);
}

// ------------------------------------------------------------ output

// Large enough for several writes: the header, chunks passed straight through, the
// buffered tail flushed at commit.
TEST_F(FaultTest, EveryWriteFailureKeepsTheExistingOutput) {
  const auto input = make_image(300, 300).bytes();
  clean_run(input);
  ASSERT_GE(clean_.writes, 3);
  struct Mode {
    const char* name;
    bool partial;
    int err;
  };
  for (const Mode mode : {Mode{"EIO", false, EIO}, Mode{"ENOSPC after half", true, ENOSPC},
                          Mode{"EFBIG", false, EFBIG}}) {
    for (int k = 1; k <= clean_.writes; ++k) {
      SCOPED_TRACE(std::string(mode.name) + ", write " + std::to_string(k) + " of " +
                   std::to_string(clean_.writes));
      write_file(out_, kOld);
      g = Injection{};
      g.write_fail_at = k;
      g.write_partial = mode.partial;
      g.fail_errno = mode.err;
      expect_write_failure(call(in_, out_), kOld);
    }
  }
}

TEST_F(FaultTest, SyncCloseRenameAndSeekFailuresKeepTheExistingOutput) {
  auto img = make_image(40, 30);
  img.header.file.bfOffBits = 54 + 1024;  // a gap, so the output seeks
  img.gap.assign(1024, 0x11);
  clean_run(img.bytes());
  ASSERT_EQ(clean_.fsyncs, 1);
  struct Case {
    const char* name;
    bool Injection::*flag;
  };
  for (const Case c : {Case{"fsync", &Injection::fail_fsync}, Case{"close", &Injection::fail_close},
                       Case{"rename", &Injection::fail_rename},
                       Case{"lseek", &Injection::fail_lseek}}) {
    SCOPED_TRACE(c.name);
    write_file(out_, kOld);
    g = Injection{};
    g.*c.flag = true;
    expect_write_failure(call(in_, out_), kOld);
  }
}

TEST_F(FaultTest, AFailedWriteToANewOutputLeavesNoFile) {
  clean_run(make_image(300, 300).bytes());
  g.write_fail_at = clean_.writes;  // the flush at commit
  const Outcome o = call(in_, out_);
  EXPECT_EQ(o.result, 2);
  EXPECT_EQ(o.line, "Failed to write output file.\n");
  EXPECT_EQ(entries(), (std::set<std::string>{"in.bmp"}));
}

TEST_F(FaultTest, InterruptedCallsAreRetried) {
  const auto expected = clean_run(make_image(300, 300).bytes());
  for (int k = 1; k <= clean_.writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    g = Injection{};
    g.write_fail_at = k;
    g.write_eintr = true;
    g.pread_eintr = true;
    const Outcome o = call(in_, out_);
    EXPECT_EQ(o.result, 999);
    EXPECT_EQ(read_file(out_), expected);
  }
}

// Whichever single file call fails, the outcome is clean: 999 with exactly the normal
// output (the failure was one that may be tolerated, such as the directory sync after
// the rename), or 1 or 2 with the old file byte-identical and no temporary left.
TEST_F(FaultTest, AnySingleFailingFileCallGivesACleanOutcome) {
  auto img = make_image(300, 300);
  img.header.file.bfOffBits = 54 + 1024;
  img.gap.assign(1024, 0x22);
  const auto input = img.bytes();
  const auto expected = clean_run(input);

  struct Target {
    const char* name;
    bool existing, same;
  };
  for (const Target t : {Target{"new output", false, false}, Target{"existing output", true, false},
                         Target{"input replaced", false, true}}) {
    const std::string& out = t.same ? in_ : out_;
    // Count this case's calls on a clean run.
    write_file(in_, input);
    if (t.existing) write_file(out_, kOld);
    g_call = 0;
    g_fail_call = 0;
    ASSERT_EQ(call(in_, out, &sweep_ops()).result, 999);
    const int calls = g_call;
    ASSERT_GT(calls, 8);

    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(t.name) + ", failing file call " + std::to_string(n) + " of " +
                   std::to_string(calls));
      write_file(in_, input);
      fs::remove(out_);
      if (t.existing) write_file(out_, kOld);
      g_call = 0;
      g_fail_call = n;
      const Outcome o = call(in_, out, &sweep_ops());
      std::set<std::string> files{"in.bmp"};
      if (o.result == 999) {
        EXPECT_EQ(o.line, "Fisheye effect applied and saved to output.bmp\n");
        EXPECT_EQ(read_file(out), expected);
        if (!t.same) files.insert("out.bmp");
      } else {
        ASSERT_TRUE(o.result == 1 || o.result == 2) << o.result;
        EXPECT_EQ(read_file(in_), input);
        if (t.existing) {
          EXPECT_EQ(read_file(out_), kOld);
          files.insert("out.bmp");
        }
      }
      EXPECT_EQ(entries(), files);
    }
  }
}

// ------------------------------------------------------------ input

// The size check passed on fstat's length; the reads then find less (the file shrank)
// or fail. Nothing unset may reach an output, so none is opened.
TEST_F(FaultTest, InputThatShrinksOrFailsAfterTheSizeCheckIsRefused) {
  const auto img = make_image(20, 10);
  write_file(in_, img.bytes());
  const std::uint64_t pixels_at = img.header.file.bfOffBits;
  struct Case {
    const char* name;
    std::uint64_t shrink_to;
    bool pread_error, fstat_error;
  };
  for (const Case c : {Case{"no pixel data left", pixels_at, false, false},
                       Case{"one byte short", pixels_at + img.pixels.size() - 1, false, false},
                       Case{"headers cut", 20, false, false},
                       Case{"read error", UINT64_MAX, true, false},
                       Case{"fstat error", UINT64_MAX, false, true}}) {
    SCOPED_TRACE(c.name);
    write_file(out_, kOld);
    g = Injection{};
    g.shrink_to = c.shrink_to;
    g.pread_error = c.pread_error;
    g.fstat_error = c.fstat_error;
    const Outcome o = call(in_, out_);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.line, "Failed to read input file.\n");
    EXPECT_EQ(g.output_opens, 0);
    EXPECT_EQ(g.allocs, c.shrink_to < 54 || c.fstat_error ? 0 : 1);
    EXPECT_EQ(read_file(out_), kOld);
  }
}

}  // namespace
}  // namespace quindra

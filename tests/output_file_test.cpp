// Replacing the output file when a system call fails part-way: the old file survives
// byte for byte and no temporary file is left; interrupted and short writes still succeed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "export/fisheye_file.hpp"
#include "io/sys.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

namespace fs = std::filesystem;

// Which call to break, and how. The table is swapped in only around one pipeline run.
enum class Fault { write_error, write_zero, write_short, write_eintr, lseek, fsync, close, rename, fchmod };

Fault g_fault;
int g_calls;
const sys::FileOps* g_real;

ssize_t faulty_write(int fd, const void* buf, std::size_t n) {
  if (fd > 2) {
    switch (g_fault) {
      case Fault::write_error:
        if (++g_calls == 2) {
          errno = EIO;
          return -1;
        }
        break;
      case Fault::write_zero:
        return 0;
      case Fault::write_short:
        return g_real->write(fd, buf, n > 7 ? 7 : n);
      case Fault::write_eintr:
        if (++g_calls % 2 == 1) {
          errno = EINTR;
          return -1;
        }
        break;
      default:
        break;
    }
  }
  return g_real->write(fd, buf, n);
}
off_t faulty_lseek(int fd, off_t offset, int whence) {
  if (g_fault == Fault::lseek) {
    errno = EFBIG;
    return -1;
  }
  return g_real->lseek(fd, offset, whence);
}
int faulty_fsync(int fd) {
  if (g_fault == Fault::fsync) {
    errno = EIO;
    return -1;
  }
  return g_real->fsync(fd);
}
int faulty_close(int fd) {
  // Only descriptors open for writing: the input's close is not what is tested here.
  const bool writing = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
  const int r = g_real->close(fd);
  if (g_fault == Fault::close && writing) {
    errno = EIO;  // as NFS reports a failed write-back
    return -1;
  }
  return r;
}
int faulty_rename(const char* from, const char* to) {
  if (g_fault == Fault::rename) {
    errno = EXDEV;
    return -1;
  }
  return g_real->rename(from, to);
}
int faulty_fchmod(int fd, mode_t mode) {
  if (g_fault == Fault::fchmod) {
    errno = EPERM;
    return -1;
  }
  return g_real->fchmod(fd, mode);
}

struct FaultCase {
  const char* name;
  Fault fault;
  Status status;  // ok where the code must work around the fault
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class OutputFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  fs::path dir = fs::path(test::temp_dir());
  // Several chunks of rows, after a gap that the output skips with a seek.
  std::vector<std::uint8_t> image = [] {
    test::TestImage img = test::make_image(300, 400, 24, 6);
    img.header.file.bfOffBits = 70;
    img.gap.assign(16, 0x99);
    return img.bytes();
  }();
  std::vector<std::uint8_t> old = std::vector<std::uint8_t>(5000, 0x61);

  Error run(const fs::path& in, const fs::path& out) {
    static const sys::FileOps real = sys::file_ops();
    static sys::FileOps table = real;
    g_real = &real;
    table.write = faulty_write;
    table.lseek = faulty_lseek;
    table.fsync = faulty_fsync;
    table.close = faulty_close;
    table.rename = faulty_rename;
    table.fchmod = faulty_fchmod;
    g_fault = GetParam().fault;
    g_calls = 0;
    const NativePath out_path = out.string();
    sys::set_file_ops(&table);
    const Error err = fisheye_file(in.string(), &out_path);
    sys::set_file_ops(nullptr);
    return err;
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_P(OutputFault, ReplacedFileSurvivesOrIsWhollyNew) {
  const fs::path in = dir / "in.bmp";
  const fs::path out = dir / "out.bmp";
  test::write_file(in, image);
  test::write_file(out, old);
  const Error err = run(in, out);
  EXPECT_EQ(err.status, GetParam().status) << describe(err);
  if (GetParam().status == Status::ok) {
    EXPECT_EQ(test::read_file(out), test::processed(image));
  } else {
    EXPECT_EQ(test::read_file(out), old);
    EXPECT_NE(err.sys, 0) << "the reason is kept for the message";
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "out.bmp"}));
}

TEST_P(OutputFault, NewFileIsCreatedWholeOrNotAtAll) {
  const fs::path in = dir / "in.bmp";
  test::write_file(in, image);
  const Error err = run(in, dir / "new.bmp");
  if (GetParam().fault == Fault::fchmod) {
    EXPECT_TRUE(err.ok()) << "a new file takes no mode from anywhere";
    return;
  }
  EXPECT_EQ(err.status, GetParam().status) << describe(err);
  if (GetParam().status == Status::ok) {
    EXPECT_EQ(listing(), (std::set<std::string>{"in.bmp", "new.bmp"}));
  } else {
    EXPECT_EQ(listing(), std::set<std::string>{"in.bmp"});
  }
}

TEST_P(OutputFault, InPlaceWritesReportEveryFailure) {
  // A second hard link makes the output be written where it is.
  const fs::path in = dir / "in.bmp";
  const fs::path out = dir / "out.bmp";
  test::write_file(in, image);
  test::write_file(out, old);
  fs::create_hard_link(out, dir / "alias.bmp");
  const Error err = run(in, out);
  const Fault f = GetParam().fault;
  if (f == Fault::rename || f == Fault::fchmod) {
    EXPECT_TRUE(err.ok()) << "writing in place neither renames nor changes modes";
  } else {
    EXPECT_EQ(err.status, GetParam().status) << describe(err);
  }
  if (err.ok()) {
    EXPECT_EQ(test::read_file(dir / "alias.bmp"), test::processed(image));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFault,
    ::testing::Values(FaultCase{"WriteError", Fault::write_error, Status::cannot_write},
                      FaultCase{"WriteMakesNoProgress", Fault::write_zero, Status::cannot_write},
                      FaultCase{"ShortWrites", Fault::write_short, Status::ok},
                      FaultCase{"InterruptedWrites", Fault::write_eintr, Status::ok},
                      FaultCase{"Seek", Fault::lseek, Status::cannot_write},
                      FaultCase{"Fsync", Fault::fsync, Status::cannot_write},
                      FaultCase{"Close", Fault::close, Status::cannot_write},
                      FaultCase{"Rename", Fault::rename, Status::cannot_write},
                      FaultCase{"Fchmod", Fault::fchmod, Status::cannot_open_output}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quindra

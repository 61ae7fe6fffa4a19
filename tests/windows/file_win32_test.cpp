// The Windows output file: an existing file stays byte-identical and no temporary file
// remains whatever call fails; the replacement goes through a temporary beside it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "io/byte_io.hpp"
#include "io/sys.hpp"

namespace {

using quindra::Error;
using quindra::Status;
namespace sys = quindra::sys;

std::wstring fresh_dir() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, base);
  static unsigned n = 0;
  const std::wstring dir = std::wstring(base) + L"quindra-win32-" +
                           std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n) +
                           L"-ß";
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::vector<std::wstring> names_in(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW d;
  const HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (std::wstring(d.cFileName) != L"." && std::wstring(d.cFileName) != L"..") {
      names.push_back(d.cFileName);
    }
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return names;
}

std::string contents(const std::wstring& path) {
  Error err;
  auto src = quindra::open_input_file(path, err);
  if (!src) return "<missing>";
  std::uint64_t n = 0;
  src->available(1 << 20, n, err);
  std::string s(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  src->read_at(0, reinterpret_cast<std::uint8_t*>(s.data()), s.size(), got, err);
  s.resize(got);
  return s;
}

bool write_whole(const std::wstring& path, const std::string& text, Error& err) {
  auto sink = quindra::open_output_file(path, err);
  if (!sink) return false;
  return sink->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), err) &&
         sink->commit(err);
}

// The default calls with one of them made to fail.
enum class Broken { none, create_temp, write, flush, close, move };
Broken g_broken = Broken::none;
std::wstring g_moved_from;

const sys::FileOps& defaults() {
  static const sys::FileOps ops = [] {
    sys::set_file_ops(nullptr);
    return sys::file_ops();
  }();
  return ops;
}

sys::FileOps breaking_ops() {
  sys::FileOps ops = defaults();
  ops.create = [](const wchar_t* path, std::uint32_t access, std::uint32_t share,
                  std::uint32_t disposition, std::uint32_t flags) -> sys::Handle {
    if (g_broken == Broken::create_temp && disposition == CREATE_NEW) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return defaults().create(path, access, share, disposition, flags);
  };
  ops.write = [](sys::Handle h, const void* buf, std::uint32_t n, std::uint32_t* w) -> int {
    if (g_broken == Broken::write) {
      SetLastError(ERROR_DISK_FULL);
      *w = 0;
      return 0;
    }
    return defaults().write(h, buf, n, w);
  };
  ops.flush = [](sys::Handle h) -> int {
    if (g_broken == Broken::flush) {
      SetLastError(ERROR_IO_DEVICE);
      return 0;
    }
    return defaults().flush(h);
  };
  ops.close = [](sys::Handle h) -> int {
    const int ok = defaults().close(h);  // the handle is gone either way
    if (g_broken == Broken::close) {
      SetLastError(ERROR_IO_DEVICE);
      return 0;
    }
    return ok;
  };
  ops.move_replace = [](const wchar_t* from, const wchar_t* to) -> int {
    g_moved_from = from;
    if (g_broken == Broken::move) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
    return defaults().move_replace(from, to);
  };
  return ops;
}

class Win32Output : public ::testing::Test {
 protected:
  void SetUp() override {
    g_moved_from.clear();
    ops_ = breaking_ops();
    sys::set_file_ops(&ops_);
    dir_ = fresh_dir();
    target_ = dir_ + L"\\画像.bmp";
  }
  void TearDown() override {
    g_broken = Broken::none;
    sys::set_file_ops(nullptr);
    for (const auto& n : names_in(dir_)) DeleteFileW((dir_ + L"\\" + n).c_str());
    RemoveDirectoryW(dir_.c_str());
  }
  sys::FileOps ops_{};
  std::wstring dir_;
  std::wstring target_;
};

TEST_F(Win32Output, ReplacesThroughATemporaryBesideTheTarget) {
  Error err;
  ASSERT_TRUE(write_whole(target_, "old contents", err));
  ASSERT_TRUE(write_whole(target_, "new", err));
  EXPECT_EQ(contents(target_), "new");
  EXPECT_EQ(g_moved_from.rfind(dir_ + L"\\.画像.bmp.", 0), 0u);
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
}

TEST_F(Win32Output, AnyFailureLeavesTheExistingFileAndNoTemporary) {
  const struct {
    Broken broken;
    Status status;
  } cases[] = {
      {Broken::create_temp, Status::cannot_open_output},
      {Broken::write, Status::cannot_write},
      {Broken::flush, Status::cannot_write},
      {Broken::close, Status::cannot_write},
      {Broken::move, Status::cannot_write},
  };
  for (const auto& c : cases) {
    Error err;
    g_broken = Broken::none;
    ASSERT_TRUE(write_whole(target_, "precious", err));
    g_broken = c.broken;
    err = Error{};
    EXPECT_FALSE(write_whole(target_, std::string(100000, 'x'), err)) << int(c.broken);
    EXPECT_EQ(err.status, c.status) << int(c.broken);
    EXPECT_NE(err.sys, 0) << int(c.broken);
    g_broken = Broken::none;
    EXPECT_EQ(contents(target_), "precious") << int(c.broken);
    EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"}) << int(c.broken);
  }
}

TEST_F(Win32Output, ANewFileThatFailsLeavesNothing) {
  g_broken = Broken::write;
  Error err;
  EXPECT_FALSE(write_whole(target_, std::string(100000, 'x'), err));
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(Win32Output, AnAbandonedOutputLeavesNothing) {
  Error err;
  ASSERT_TRUE(write_whole(target_, "precious", err));
  {
    auto sink = quindra::open_output_file(target_, err);
    ASSERT_TRUE(sink);
    const std::uint8_t b[3] = {1, 2, 3};
    ASSERT_TRUE(sink->write(b, 3, err));
  }  // destroyed without commit
  EXPECT_EQ(contents(target_), "precious");
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
}

TEST_F(Win32Output, RefusesAReadOnlyFileAndAMissingDirectory) {
  Error err;
  ASSERT_TRUE(write_whole(target_, "precious", err));
  SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_READONLY);
  err = Error{};
  EXPECT_FALSE(write_whole(target_, "new", err));
  EXPECT_EQ(err.status, Status::cannot_open_output);
  SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(contents(target_), "precious");

  err = Error{};
  EXPECT_FALSE(write_whole(dir_ + L"\\missing\\x.bmp", "new", err));
  EXPECT_EQ(err.status, Status::cannot_open_output);
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
}

// A file with a second name is written where it is, so both names see the new bytes.
TEST_F(Win32Output, WritesAHardLinkedFileInPlace) {
  Error err;
  ASSERT_TRUE(write_whole(target_, "precious", err));
  const std::wstring other = dir_ + L"\\other.bmp";
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), target_.c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(write_whole(target_, "new", err));
  EXPECT_EQ(contents(other), "new");
  EXPECT_EQ(contents(target_), "new");
}

// A device is written where it is: there is nothing beside it to rename.
TEST_F(Win32Output, WritesTheNullDeviceInPlace) {
  Error err;
  EXPECT_TRUE(write_whole(L"NUL", std::string(1000, 'x'), err)) << err.sys;
  EXPECT_TRUE(g_moved_from.empty());
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST(Win32Input, TellsMissingFilesFromDirectories) {
  Error err;
  EXPECT_EQ(quindra::open_input_file(L"C:\\no\\such\\file.bmp", err), nullptr);
  EXPECT_EQ(err.status, Status::cannot_open_input);
  err = Error{};
  const std::wstring dir = fresh_dir();
  EXPECT_EQ(quindra::open_input_file(dir, err), nullptr);
  EXPECT_EQ(err.status, Status::not_a_file);
  RemoveDirectoryW(dir.c_str());
}

}  // namespace

// The Windows output file: an existing file stays byte-identical and no temporary file
// remains whatever call fails; the replacement goes through a temporary beside it, and
// links, refusals and read-only files are handled as on every platform.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "io/byte_io.hpp"
#include "support/fake_files.hpp"

namespace {

using quindra::Error;
using quindra::Status;
namespace test = quindra::test;
using test::Call;
using test::FakeFiles;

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

bool write_whole(const std::wstring& path, const std::string& text, Error& err,
                 const quindra::OutputOptions& options = {}) {
  auto sink = quindra::open_output_file(path, err, options);
  if (!sink) return false;
  return sink->reserve(text.size(), err) &&
         sink->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), err) &&
         sink->commit(err);
}

class Win32Output : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir();
    target_ = dir_ + L"\\画像.bmp";
  }
  void TearDown() override {
    for (const auto& n : names_in(dir_)) {
      SetFileAttributesW((dir_ + L"\\" + n).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW((dir_ + L"\\" + n).c_str());
    }
    RemoveDirectoryW(dir_.c_str());
  }
  std::wstring dir_;
  std::wstring target_;
};

TEST_F(Win32Output, ReplacesThroughATemporaryAndSyncsItFirst) {
  Error err;
  {
    FakeFiles fake;
    ASSERT_TRUE(write_whole(target_, "old contents", err));
    EXPECT_EQ(fake.count(Call::sync), 0) << "a new file is not synced: " << fake.trace();
  }
  FakeFiles fake;
  ASSERT_TRUE(write_whole(target_, "new", err));
  EXPECT_EQ(contents(target_), "new");
  EXPECT_EQ(fake.count(Call::rename), 1);
  const std::string trace = fake.trace();
  EXPECT_LT(trace.find("sync"), trace.find("rename")) << trace;
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
}

TEST_F(Win32Output, AnyFailureLeavesTheExistingFileAndNoTemporary) {
  // Opens: the target (its check), then the temporary. Closes: the target, the temporary.
  const struct {
    const char* name;
    Call call;
    int nth;
    Status status;
  } cases[] = {
      {"temporary not created", Call::open, 2, Status::cannot_open_output},
      {"write", Call::write, 1, Status::cannot_write},
      {"flush", Call::sync, 1, Status::cannot_write},
      {"close", Call::close, 2, Status::cannot_write},
      {"move", Call::rename, 1, Status::cannot_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    ASSERT_TRUE(write_whole(target_, "precious", err));
    FakeFiles fake;
    fake.fail(c.call, c.nth, ERROR_IO_DEVICE);
    err = Error{};
    EXPECT_FALSE(write_whole(target_, std::string(100000, 'x'), err)) << fake.trace();
    EXPECT_EQ(err.status, c.status);
    EXPECT_NE(err.sys, 0);
    EXPECT_EQ(contents(target_), "precious");
    EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
  }
}

// A move the system refuses, and a directory that refuses the temporary: the target is
// written where it is, after its size was reserved.
TEST_F(Win32Output, RefusalsWriteInPlace) {
  for (const Call refused : {Call::rename, Call::open}) {
    SCOPED_TRACE(test::call_name(refused));
    Error err;
    ASSERT_TRUE(write_whole(target_, "precious", err));
    FakeFiles fake;
    if (refused == Call::rename) fake.fail(Call::rename, 0, ERROR_ACCESS_DENIED);
    if (refused == Call::open) fake.fail(Call::open, 2, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(write_whole(target_, "new", err)) << err.sys << " " << fake.trace();
    EXPECT_EQ(fake.count(Call::reserve), 1) << fake.trace();
    EXPECT_EQ(contents(target_), "new");
    EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
  }
}

TEST_F(Win32Output, ANewFileThatFailsLeavesNothing) {
  FakeFiles fake;
  fake.fail(Call::write, 0, ERROR_DISK_FULL);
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

// Read-only gives 2 whatever the number of links (a second name once skipped the check).
TEST_F(Win32Output, RefusesAReadOnlyFileAndAMissingDirectory) {
  Error err;
  ASSERT_TRUE(write_whole(target_, "precious", err));
  const std::wstring other = dir_ + L"\\other.bmp";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two links" : "one link");
    if (linked) {
      ASSERT_TRUE(CreateHardLinkW(other.c_str(), target_.c_str(), nullptr)) << GetLastError();
    }
    SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_READONLY);
    err = Error{};
    EXPECT_FALSE(write_whole(target_, "new", err));
    EXPECT_EQ(err.status, Status::cannot_open_output);
    SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(contents(target_), "precious");
  }
  DeleteFileW(other.c_str());

  err = Error{};
  EXPECT_FALSE(write_whole(dir_ + L"\\missing\\x.bmp", "new", err));
  EXPECT_EQ(err.status, Status::cannot_open_output);
  EXPECT_EQ(names_in(dir_), std::vector<std::wstring>{L"画像.bmp"});
}

// A file with a second name is written where it is, so both names see the new bytes; its
// size is reserved first, and a failing reservation leaves it as it was.
TEST_F(Win32Output, WritesAHardLinkedFileInPlace) {
  Error err;
  ASSERT_TRUE(write_whole(target_, "precious", err));
  const std::wstring other = dir_ + L"\\other.bmp";
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), target_.c_str(), nullptr)) << GetLastError();
  {
    FakeFiles fake;
    fake.fail(Call::reserve, 1, ERROR_DISK_FULL);
    EXPECT_FALSE(write_whole(target_, std::string(100000, 'x'), err));
    EXPECT_EQ(fake.count(Call::write), 0);
  }
  EXPECT_EQ(contents(other), "precious");
  ASSERT_TRUE(write_whole(target_, "new", err));
  EXPECT_EQ(contents(other), "new");
  EXPECT_EQ(contents(target_), "new");
}

// The temporary's name is as short as it can be, so it fits wherever the target's does.
TEST_F(Win32Output, TheLongestNamesFit) {
  const std::wstring target = dir_ + L"\\" + std::wstring(251, L'n') + L".bmp";
  for (const char* text : {"new", "replaced"}) {
    Error err;
    EXPECT_TRUE(write_whole(target, text, err)) << text << ": " << err.sys;
    EXPECT_EQ(contents(target), text);
    EXPECT_EQ(names_in(dir_).size(), 1u);
  }
}

// A device is written where it is: there is nothing beside it to rename.
TEST_F(Win32Output, WritesTheNullDeviceInPlace) {
  FakeFiles fake;
  Error err;
  EXPECT_TRUE(write_whole(L"NUL", std::string(1000, 'x'), err)) << err.sys;
  EXPECT_EQ(fake.count(Call::rename), 0);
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

// The exported BMPFishEye, called through the shared library as a host calls it: result
// codes, the one line on standard output, and what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "export/result.hpp"
#include "support/export_call.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

// Drives the shared library's entry point through call_export and compares the result code and
// captured line with the constants of the status table. The fixture holds the state the tests
// share: a directory and the bytes of one valid image. A test puts its input there, makes the
// call, then reads the target back and compares the directory listing with an exact set of names.
// Expected pixels come from processed(), applied to the bytes in memory. One test stands apart and
// walks the status table without touching the disk; the refusal cases reuse the fixture with a
// table of malformed inputs.
class Export : public ::testing::Test {
 protected:
  // Listings are compared with exact sets, so the directory has to be empty when a test starts.
  // GoogleTest builds a new fixture, and so calls temp_dir() again, for each test.
  fs::path dir = fs::path(temp_dir());
  // A row of 37 pixels takes 111 bytes and is padded to 112, so the comparisons cover a fill byte
  // as well.
  std::vector<std::uint8_t> image = make_image(37, 23, 24, 11).bytes();

  // The name must be relative: joining an absolute path would discard dir.
  fs::path put(const fs::path& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir / name;
    write_file(p, bytes);
    return p;
  }
  // Every name in the directory: a leftover temporary file shows up here.
  std::set<fs::path> listing() const {
    std::set<fs::path> names;
    // Directory order is unspecified, hence the set. The iterator does not descend, so a
    // subdirectory counts as one name.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
};

// Every status has its row, and the row agrees with the side the status is on: a status
// added without one cannot pass as an input failure (nor as a success).
TEST(CallResult, EveryStatusHasTheCodeAndLineOfItsSide) {
  // Relies on the status values running from 0 to kStatusCount - 1 without gaps.
  for (int i = 0; i < kStatusCount; ++i) {
    const auto status = static_cast<Status>(i);
    SCOPED_TRACE(describe(make_error(status)));
    const CallResult r = call_result(status);
    const std::string line = r.line;
    if (status == Status::ok) {
      EXPECT_EQ(r.code, 999);
      EXPECT_EQ(line, kSuccessLine);
    } else if (is_input_failure(status)) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(line, status == Status::cannot_open_input ? kOpenInputLine : kReadInputLine);
    } else {
      // Takes whatever is neither ok nor an input failure, so a status that is_input_failure does
      // not claim must carry code 2.
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(line, status == Status::cannot_open_output ? kOpenOutputLine : kWriteOutputLine);
    }
    EXPECT_NE(describe(make_error(status)), "unknown error");
  }
}

TEST_F(Export, WritesTheDistortedImageAndSaysSo) {
  const fs::path in = put("in.bmp", image);
  const ExportCall call = call_export(in, dir / "out.bmp");
  EXPECT_EQ(call.result, 999);
  EXPECT_EQ(call.line, kSuccessLine);
  EXPECT_EQ(read_file(dir / "out.bmp"), processed(image));
  EXPECT_EQ(read_file(in), image) << "the input is never changed";
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(listing(), (std::set<fs::path>{"in.bmp", "out.bmp"}));
}

TEST_F(Export, TheSuccessLineNamesOutputBmpWhateverThePath) {
  const fs::path in = put("in.bmp", image);
  fs::create_directory(dir / "sub");
  const ExportCall call = call_export(in, dir / "sub" / "picture.result");
  EXPECT_EQ(call.result, 999);
  EXPECT_EQ(call.line, kSuccessLine);
  // The name in the message is fixed text; no file of that name may appear.
  EXPECT_FALSE(file_exists(dir / "output.bmp"));
}

TEST_F(Export, NullInputFailsBeforeTheOutputIsLookedAt) {
  const HostPath out = host_path(dir / "out.bmp");
  // The cast gives both list elements the same pointer type, which the loop needs to deduce the
  // list. With both paths null the result must still be 1, not 2, which shows that the input is
  // judged first.
  for (const QuindraPathChar* output : {static_cast<const QuindraPathChar*>(nullptr), out.c_str()}) {
    const ExportCall call = call_export(nullptr, output);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.line, kOpenInputLine);
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(Export, MissingInputCreatesNoOutput) {
  for (const fs::path& in : {dir / "absent.bmp", dir / "no-such-dir" / "in.bmp", fs::path()}) {
    const ExportCall call = call_export(in, dir / "out.bmp");
    EXPECT_EQ(call.result, 1) << in;
    EXPECT_EQ(call.line, kOpenInputLine) << in;
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(Export, NullOrEmptyOutputPathFailsToOpen) {
  const fs::path in = put("in.bmp", image);
  const HostPath host_in = host_path(in);
  // A null pointer cannot be expressed as a path, so this call uses the raw pointer form.
  ExportCall call = call_export(host_in.c_str(), nullptr);
  EXPECT_EQ(call.result, 2);
  EXPECT_EQ(call.line, kOpenOutputLine);
  call = call_export(in, fs::path());
  EXPECT_EQ(call.result, 2);
  EXPECT_EQ(call.line, kOpenOutputLine);
  EXPECT_EQ(listing(), std::set<fs::path>{"in.bmp"});
  EXPECT_EQ(read_file(in), image);
}

TEST_F(Export, OutputInAMissingDirectoryFailsToOpen) {
  const fs::path in = put("in.bmp", image);
  const ExportCall call = call_export(in, dir / "no-such-dir" / "out.bmp");
  EXPECT_EQ(call.result, 2);
  EXPECT_EQ(call.line, kOpenOutputLine);
  // The missing parent directory must not be created either.
  EXPECT_EQ(listing(), std::set<fs::path>{"in.bmp"});
}

TEST_F(Export, SamePathForInputAndOutputReplacesTheFile) {
  const fs::path p = put("photo.bmp", image);
  const ExportCall call = call_export(p, p);
  EXPECT_EQ(call.result, 999);
  EXPECT_EQ(call.line, kSuccessLine);
  // The expectation is computed from the bytes in memory, because the file that held the input has
  // been replaced by now.
  EXPECT_EQ(read_file(p), processed(image));
  EXPECT_EQ(listing(), std::set<fs::path>{"photo.bmp"});
}

TEST_F(Export, ExistingOutputIsReplacedWithNothingLeftBehind) {
  const fs::path in = put("in.bmp", image);
  // The new file has 54 + 23 * 112 = 2630 bytes; overwriting without truncation would leave 97370
  // old bytes at the end, and the comparison would fail.
  put("out.bmp", std::vector<std::uint8_t>(100000, 0x77));  // longer than the new file
  const ExportCall call = call_export(in, dir / "out.bmp");
  EXPECT_EQ(call.result, 999);
  EXPECT_EQ(read_file(dir / "out.bmp"), processed(image));
  EXPECT_EQ(listing(), (std::set<fs::path>{"in.bmp", "out.bmp"}));
}

TEST_F(Export, DirectoryAsInputIsRefused) {
  fs::create_directory(dir / "folder.bmp");
  const ExportCall call = call_export(dir / "folder.bmp", dir / "out.bmp");
  EXPECT_EQ(call.result, 1);
  // POSIX opens a directory and then cannot read it; Windows cannot open it at all.
  EXPECT_TRUE(call.line == kReadInputLine || call.line == kOpenInputLine) << call.line;
  EXPECT_EQ(listing(), std::set<fs::path>{"folder.bmp"});
}

struct RefusedInput {
  const char* name;
  std::vector<std::uint8_t> (*file)();
};

void PrintTo(const RefusedInput& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture. TestWithParam would bring in a second
// ::testing::Test base.
class ExportRefusal : public Export, public ::testing::WithParamInterface<RefusedInput> {};

TEST_P(ExportRefusal, PrintsTheReadLineAndLeavesTheOutputAlone) {
  const fs::path in = put("in.bmp", GetParam().file());
  // Once with no output file, once with one that must survive untouched.
  ExportCall call = call_export(in, dir / "out.bmp");
  EXPECT_EQ(call.result, 1);
  EXPECT_EQ(call.line, kReadInputLine);
  EXPECT_EQ(listing(), std::set<fs::path>{"in.bmp"});

  const std::vector<std::uint8_t> old(321, 0x5C);
  put("out.bmp", old);
  call = call_export(in, dir / "out.bmp");
  EXPECT_EQ(call.result, 1);
  EXPECT_EQ(call.line, kReadInputLine);
  EXPECT_EQ(read_file(dir / "out.bmp"), old);
  EXPECT_EQ(listing(), (std::set<fs::path>{"in.bmp", "out.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportRefusal,
    ::testing::Values(
        RefusedInput{"Empty", [] { return std::vector<std::uint8_t>{}; }},
        RefusedInput{"ShortHeader",
                     [] {
                       auto f = make_image(4, 4).bytes();
                       // One byte short of the 54 bytes of the two headers.
                       f.resize(53);
                       return f;
                     }},
        RefusedInput{"HeightInt32Min",
                     [] {
                       TestImage i = make_image(4, 4);
                       // A negative height means rows stored top-down, but this one has no
                       // positive counterpart in 32 bits, so it cannot simply be negated.
                       i.header.info.biHeight = INT32_MIN;
                       return i.bytes();
                     }},
        RefusedInput{"EightBit", [] { return make_image(16, 4, 8).bytes(); }},
        RefusedInput{"TooLarge",
                     [] {
                       TestImage i = make_image(4, 4);
                       i.header.info.biWidth = 100000;
                       // The headers now claim 100000 * 300000 = 30,000,000,000 bytes of pixels,
                       // more than 32 bits can count, while the file still holds a 4 x 4 image.
                       i.header.info.biHeight = 100000;
                       return i.bytes();
                     }},
        RefusedInput{"Truncated",
                     [] {
                       auto f = make_image(40, 40).bytes();
                       // The headers stay valid and promise 40 * 120 = 4800 pixel bytes; the file
                       // has 4799.
                       f.resize(f.size() - 1);
                       return f;
                     }}),
    [](const ::testing::TestParamInfo<RefusedInput>& param) { return std::string(param.param.name); });

TEST_F(Export, NonAsciiPathsReachTheFileSystemUnchanged) {
  // Accents, CJK, and a character outside the Basic Multilingual Plane (a surrogate pair).
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {fs::path(u8"caf\u00e9 \u00f1and\u00fa.bmp"), fs::path(u8"r\u00e9sultat.bmp")},
      {fs::path(u8"\u5199\u771f.bmp"), fs::path(u8"\u9b5a\u773c\u30ec\u30f3\u30ba.bmp")},
      {fs::path(u8"\U0001F4F7.bmp"), fs::path(u8"\U0001F41F out.bmp")},
  };
  for (const auto& [in_name, out_name] : cases) {
    const fs::path in = put(in_name, image);
    const HostPath host_in = host_path(in);
    const HostPath host_out = host_path(dir / out_name);
    const ExportCall call = call_export(host_in.c_str(), host_out.c_str());
    EXPECT_EQ(call.result, 999) << out_name;
    EXPECT_EQ(read_file(dir / out_name), processed(image)) << out_name;
  }
  // The three cases share the directory, two names each. A name altered on the way would show up
  // as an extra entry.
  EXPECT_EQ(listing().size(), 6u);
}

TEST_F(Export, SurrogatePairIsDecodedNotCopiedUnitByUnit) {
  // Spelled out by hand: U+1F4F7 is D83D DCF7 in UTF-16.
  const fs::path in = put("in.bmp", image);
  HostPath out = host_path(dir);
  out += QuindraPathChar{'/'};
  // 0x1F4F7 - 0x10000 = 0xF4F7; its upper bits, 0x3D, are added to 0xD800, and its low ten, 0xF7,
  // to 0xDC00.
  out += static_cast<QuindraPathChar>(0xD83D);
  out += static_cast<QuindraPathChar>(0xDCF7);
  const HostPath host_in = host_path(in);
  const ExportCall call = call_export(host_in.c_str(), out.c_str());
  EXPECT_EQ(call.result, 999);
  // Where names are UTF-8, the character takes four bytes; encoding each unit separately would
  // give six, and this lookup would miss the file.
  EXPECT_TRUE(file_exists(dir / fs::path(u8"\U0001F4F7")));
}

}  // namespace
}  // namespace quindra::test

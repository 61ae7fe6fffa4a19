// The command-line tool, run as a person runs it: exit codes, messages, batch mode, streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

// Runs the tool as a child process on small pictures and checks its exit code, both output streams
// and the files it leaves. A test writes its input under dir with put and starts the tool there
// with run, so relative names in arguments and messages resolve against dir. Expected pictures
// come from processed(), computed in the test's own process from the same input bytes. The exit
// codes checked are 0 for success, 1 when a file fails and 2 for a usage error. gtest constructs
// the fixture anew for each test, so a test may change image or dir without affecting the next.
class Cli : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  // 64 pixels of 3 bytes make 192-byte rows, already a multiple of 4, so this picture has no fill
  // bytes.
  std::vector<std::uint8_t> image = make_image(64, 48, 24, 21).bytes();

  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir / name, bytes);
  }
  // With the default setup the child's standard input is /dev/null; tests that feed "-" call
  // run_tool themselves with with_stdin.
  ToolRun run(const std::vector<std::string>& args) { return run_tool(args, dir); }
};

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const ToolRun r = run({flag});
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test; the later text
    // may vary.
    EXPECT_EQ(r.out.rfind("Usage: quindra-fisheye", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-o, --output-dir=DIR"), std::string::npos);
    EXPECT_NE(r.out.find("This build reads BMP"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const ToolRun r = run({flag});
    EXPECT_EQ(r.code, 0);
    // The expected prefix stops at "BMP", so it matches whether or not the build goes on to list
    // further formats.
    EXPECT_EQ(r.out.rfind("quindra-fisheye 1.0.0.1\nReads and writes BMP", 0), 0u) << r.out;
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
  // The expected bytes come from the copy in memory, because the file on disk has been replaced by
  // then.
  EXPECT_EQ(read_file(dir / "photo.bmp"), processed(image));
}

// a.bmp and b.bmp exist, so those operands cannot cause a failure by being absent. c.bmp and
// sub/a.bmp do not exist, yet their cases still expect 2 rather than 1: the arguments must be
// refused before any file is opened.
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
      {"-x", "a.bmp", "b.bmp"},
      {"--qu=50", "a.bmp", "b.bmp"},  // --quality or --quiet
      {"--quality=0", "a.bmp", "b.bmp"},
      {"--quality=101", "a.bmp", "b.bmp"},
      {"--quality", "high", "a.bmp", "b.bmp"},
      {"--quality= 50", "a.bmp", "b.bmp"},
      {"--quality=+50", "a.bmp", "b.bmp"},
      {"-j", " 2", "-o", "out", "a.bmp"},
      {"--max-memory=0", "-o", "out", "a.bmp"},
      {"--max-memory=12X", "-o", "out", "a.bmp"},
      {"--max-memory= 5M", "-o", "out", "a.bmp"},
      {"--max-memory=5mb", "-o", "out", "a.bmp"},
      {"--sync=yes", "a.bmp", "b.bmp"},
  };
  for (const auto& args : cases) {
    std::string joined;
    // Each argument is quoted so that an empty one, or one with a leading space, shows up in a
    // failure message.
    for (const auto& a : args) joined += "'" + a + "' ";
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 2) << joined;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_NE(r.err.find("Try 'quindra-fisheye --help'"), std::string::npos) << joined << r.err;
  }
  // b.bmp is the output operand in many of the cases, so unchanged bytes show that none of them
  // wrote to it.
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

  // 0x42 is 'B', so the file starts with "BB" and lacks the BMP signature as well. The exact match
  // below requires the length error alone, with no signature warning beside it.
  put("tiny.bmp", std::vector<std::uint8_t>(20, 0x42));
  r = run({"tiny.bmp", "out.bmp"});
  EXPECT_EQ(r.err, "tiny.bmp: file is too short to be a BMP: 20 bytes, the headers need 54\n");

  // An output failure names the output.
  put("good.bmp", image);
  r = run({"good.bmp", "nodir/out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "nodir/out.bmp: cannot open for writing: No such file or directory\n");
  // Linux lets /dev/full be opened but fails writes to it with ENOSPC, so this reaches the write
  // error where the case above stops at opening.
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
  // This overwrites the good img7.bmp from the loop, so there are still 25 names.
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
    // "[n/25] name", or "[n/25] name: failed: reason"
    const auto slash = line.find("/25] ");
    // A progress line needs digits only between '[' and the slash. For "[7/25] img3.bmp" slash is
    // 2, the count is the one character at 1, and the name starts at 2 + 5 = 7, since "/25] " is
    // five characters long.
    if (line.size() > 1 && line[0] == '[' && slash != std::string::npos &&
        line.find_first_not_of("0123456789", 1) == slash) {
      counts.insert(std::stoi(line.substr(1, slash - 1)));
      std::string name = line.substr(slash + 5);
      const auto failed = name.find(": failed: ");
      if (failed != std::string::npos) {
        // The whole text is kept as the error before resize cuts name back to the bare file name
        // for reported.
        errors.push_back(name);
        name.resize(failed);
      }
      reported.insert(name);
    } else {
      // Anything that is not a progress line lands here, so an unexpected message makes the exact
      // comparison of errors fail.
      errors.push_back(line);
    }
  }
  // 25 distinct integers with minimum 1 and maximum 25 can only be 1 to 25 without a hole.
  EXPECT_EQ(counts.size(), 25u);
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), 25);
  EXPECT_EQ(reported, names);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "img7.bmp: failed: 8-bit images are not supported; a 24-bit BMP is needed",
                        "1 of 25 files failed"}));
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
  // sub/c.bmp is written as out/c.bmp: only the last part of the input path is kept. That is why
  // two inputs with the same file name are a usage error.
  EXPECT_EQ(read_file(dir / "out" / "c.bmp"), processed(read_file(dir / "sub" / "c.bmp")));

  // The failing file comes first on a single job, and the summary counts one failure in two, so
  // the batch must carry on after an error. With -q the error line has neither the "[n/2]" count
  // nor "failed:".
  r = run({"-q", "-j1", "-o", "out", "missing.bmp", "a.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "missing.bmp: cannot open for reading: No such file or directory\n"
            "1 of 2 files failed\n");
}

TEST_F(Cli, AnUnusableOutputDirectoryIsOneErrorBeforeAnyFile) {
  put("a.bmp", image);
  put("b.bmp", image);
  put("plain", image);
  struct Case {
    const char* dir;
    const char* line;
  };
  // Two inputs are given but one line is expected, so the directory has to be checked once, ahead
  // of the files. "plain" is a regular file, which gives a different system error from a missing
  // name.
  for (const Case& c : {Case{"absent", "absent: cannot write into this directory: No such file or directory\n"},
                        Case{"plain", "plain: cannot write into this directory: Not a directory\n"}}) {
    for (const char* quiet : {"-q", "-v"}) {
      const ToolRun r = run({quiet, "-o", c.dir, "a.bmp", "b.bmp"});
      EXPECT_EQ(r.code, 1) << c.dir;
      EXPECT_EQ(r.err, c.line);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(read_file(dir / "plain"), image);
}

TEST_F(Cli, DashReadsStandardInputAndWritesStandardOutput) {
  // A gap before bfOffBits reaches a stream as zero bytes.
  TestImage img = make_image(33, 17, 24, 5);
  // The headers take 54 bytes, so an offset of 66 leaves the 12 gap bytes filled on the next line.
  img.header.file.bfOffBits = 66;
  img.gap.assign(12, 0xAA);
  const std::vector<std::uint8_t> bytes = img.bytes();
  const std::vector<std::uint8_t> expected = processed(bytes);
  put("in.bmp", bytes);

  ToolRun r = run_tool({"-", "out.bmp"}, dir, with_stdin(bytes));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out.bmp"), expected);

  r = run({"in.bmp", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<std::uint8_t>(r.out.begin(), r.out.end()), expected);

  r = run_tool({"-", "-"}, dir, with_stdin(bytes));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<std::uint8_t>(r.out.begin(), r.out.end()), expected);

  // 33 pixels take 99 bytes, padded to 100 per row, so 17 rows need 1700 bytes; dropping the last
  // byte leaves 1699.
  const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  r = run_tool({"-", "-"}, dir, with_stdin(shorter));
  EXPECT_EQ(r.code, 1);
  // Standard output must stay empty on failure, so a reader down the pipe never receives part of a
  // picture.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("standard input: file is truncated", 0), 0u) << r.err;
}

// A build without the codecs says so for PNG and JPEG; one with them decodes them. Either
// way the name is no guide: a PNG called .bmp is a PNG.
TEST_F(Cli, PngAndJpegAreReadOnlyWhereTheBuildHasThem) {
  // The build is asked at run time what it supports, and each expectation below is chosen from the
  // answer.
  const bool codecs = run({"--version"}).out.find("PNG") != std::string::npos;
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  std::vector<std::uint8_t> fake(png_signature.begin(), png_signature.end());
  // Only the signature is genuine; the zeros after it are no valid PNG content, so a build with
  // the codec must report corruption.
  fake.resize(64, 0);
  put("fake.bmp", fake);
  put("fake.jpg", {0xff, 0xd8, 0xff, 0xe0, 0, 0});
  ToolRun r = run({"fake.bmp", "out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind(codecs ? "fake.bmp: corrupt PNG: "
                               : "fake.bmp: PNG images are not supported by this build (it reads BMP only)",
                        0),
            0u)
      << r.err;
  r = run({"fake.jpg", "out.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind(codecs ? "fake.jpg: corrupt JPEG: "
                               : "fake.jpg: JPEG images are not supported by this build (it reads BMP only)",
                        0),
            0u)
      << r.err;
  put("in.bmp", image);
  // For input the content decides the format, but for output the extension does: the same BMP is
  // now to be written as PNG.
  r = run({"in.bmp", "out.png"});
  EXPECT_EQ(r.code, codecs ? 0 : 1) << r.err;
  if (!codecs) {
    EXPECT_EQ(r.err, "out.png: cannot write PNG: this build writes BMP only\n");
  }
  EXPECT_FALSE(file_exists(dir / "out.bmp"));
}

// A file with no known signature is read as a BMP, as the library reads any file, and
// the tool says so once it has succeeded.
TEST_F(Cli, AFileWithoutTheBmpSignatureIsReadAsOneWithAWarning) {
  std::vector<std::uint8_t> unsigned_bmp = image;
  unsigned_bmp[0] = 'X';
  put("raw.dat", unsigned_bmp);
  const ToolRun r = run({"raw.dat", "out.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "raw.dat: warning: no BMP signature ('BM') and no other known format; read as a BMP "
            "anyway\n");
  // The expected bytes are computed from the altered input, not from image, so the changed first
  // byte is part of the comparison.
  EXPECT_EQ(read_file(dir / "out.bmp"), processed(unsigned_bmp));
}

}  // namespace
}  // namespace quindra::test

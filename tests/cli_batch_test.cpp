// The tool's options and batches, each run as a separate process: option syntax, the
// number of jobs, the memory bound, outputs that are one file, closed standard
// descriptors, failed writes, threads that cannot be started, outputs left alone (-n),
// directory trees (-r) and the progress line on a terminal.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "support/test_bmp.hpp"

namespace quindra::test {
namespace {

namespace fs = std::filesystem;

class CliBatch : public ::testing::Test {
 protected:
  fs::path dir = fs::path(temp_dir());
  std::vector<std::uint8_t> image = make_image(40, 30, 24, 3).bytes();

  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir / name, bytes);
  }
  ToolRun run(const std::vector<std::string>& args, const ToolSetup& setup = {}) {
    return run_tool(args, dir, setup);
  }
  std::vector<std::string> some_inputs(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back("in" + std::to_string(i) + ".bmp");
      put(names.back(), make_image(30 + i, 20 + i, 24, static_cast<std::uint32_t>(i)).bytes());
    }
    return names;
  }
  void expect_processed(const std::string& out_dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      EXPECT_EQ(read_file(dir / out_dir / name), processed(read_file(dir / name))) << name;
    }
  }
};

TEST_F(CliBatch, ShortOptionsBundleAndLongOnesTakeEqualsAndAbbreviations) {
  const std::vector<std::string> names = some_inputs(3);
  const std::vector<std::vector<std::string>> spellings = {
      {"-qj2", "-oout"},
      {"-qo", "out"},
      {"--output-dir=out", "--quiet", "--jobs=2"},
      {"--out=out", "--qui", "--j", "2"},
      {"-q", "--output-dir", "out", "--sync"},
  };
  for (const auto& options : spellings) {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::vector<std::string> args = options;
    args.insert(args.end(), names.begin(), names.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 0) << options[0] << r.err;
    EXPECT_EQ(r.err, "") << options[0];
    expect_processed("out", names);
  }
  // Operands before options, and "--" before an operand that looks like one.
  put("-odd.bmp", image);
  fs::create_directory(dir / "o2");
  const ToolRun r = run({"in0.bmp", "-qo", "o2", "--", "-odd.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  expect_processed("o2", {"in0.bmp", "-odd.bmp"});
}

TEST_F(CliBatch, UnknownAndAmbiguousOptionsGetTheStandardMessages) {
  ToolRun r = run({"--qu", "a", "b"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("quindra-fisheye: option '--qu' is ambiguous", 0), 0u) << r.err;
  r = run({"--frobnicate", "a", "b"});
  EXPECT_EQ(r.err,
            "quindra-fisheye: unrecognized option '--frobnicate'\n"
            "Try 'quindra-fisheye --help' for more information.\n");
  r = run({"-j"});
  EXPECT_EQ(r.err,
            "quindra-fisheye: option requires an argument -- 'j'\n"
            "Try 'quindra-fisheye --help' for more information.\n");
}

// The plan a verbose batch announces: "N files, J jobs at a time, about M MiB ...".
int jobs_in(const std::string& err) {
  const auto plan = err.find("quindra-fisheye: ");
  const auto jobs = err.find(" job", plan);
  if (plan == std::string::npos || jobs == std::string::npos) return -1;
  const auto start = err.rfind(' ', jobs - 1) + 1;
  return std::stoi(err.substr(start, jobs - start));
}

// Every size suffix is a power of 1024, however it is spelled.
TEST_F(CliBatch, MemorySizesTakeBinarySuffixesInEverySpelling) {
  put("a.bmp", image);
  for (const char* size : {"5M", "5MB", "5MiB", "5120K", "5242880"}) {
    const ToolRun r = run({"-v", "-q", std::string("--max-memory=") + size, "-o", ".", "a.bmp"});
    EXPECT_EQ(r.code, 0) << size << r.err;
    EXPECT_NE(r.err.find("about 5 MiB of images at once"), std::string::npos) << size << r.err;
  }
}

TEST_F(CliBatch, DefaultJobsAreTheCpusThisProcessMayRunOn) {
  const std::vector<std::string> names = some_inputs(6);
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-v", "-q", "-o", "out"};
  args.insert(args.end(), names.begin(), names.end());

  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &original)) cpus.push_back(c);
  }
  // The child inherits this thread's mask.
  for (const std::size_t allowed : {std::size_t{1}, std::size_t{2}}) {
    if (cpus.size() < allowed) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    const ToolRun r = run(args);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(jobs_in(r.err), static_cast<int>(allowed)) << r.err;
  }
  // Never more jobs than files; -j wins over the CPUs.
  ToolRun r = run({"-v", "-q", "-j", "64", "-o", "out", "in0.bmp", "in1.bmp"});
  EXPECT_EQ(jobs_in(r.err), 2) << r.err;
  r = run({"-v", "-q", "-j", "3", "-o", "out", "in0.bmp", "in1.bmp", "in2.bmp", "in3.bmp"});
  EXPECT_EQ(jobs_in(r.err), 3) << r.err;
  expect_processed("out", names);
}

constexpr bool kMeasurable = kToolMemoryMeasurable;

TEST_F(CliBatch, MemoryBoundKeepsLargeImagesFromRunningTogether) {
  // Eight 12 MB images, eight jobs: run together they would hold about 100 MB.
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("big" + std::to_string(i) + ".bmp");
    put(names.back(), make_image(2000, 2000, 24, static_cast<std::uint32_t>(i)).bytes());
  }
  // Without the allocator's quarantine, freed blocks are given back as in a plain build.
  ToolSetup setup;
  setup.env = {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1"};
  // A budget of about one image, and one smaller than any image (each still runs,
  // alone). The child's peak counts this process's peak before the spawn too, so both
  // run before this process reads any image back.
  std::vector<ToolRun> runs;
  for (const char* budget : {"--max-memory=14M", "--max-memory=1K"}) {
    const std::string out = std::string("out") + std::to_string(runs.size());
    fs::create_directory(dir / out);
    std::vector<std::string> args = {"-q", "-j", "8", budget, "-o", out};
    args.insert(args.end(), names.begin(), names.end());
    runs.push_back(run(args, setup));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].code, 0) << runs[i].err;
    EXPECT_EQ(runs[i].err, "");
    if (kMeasurable) {
      EXPECT_LT(runs[i].max_rss_kb, 60 * 1024) << "one image at a time";
    }
    expect_processed("out" + std::to_string(i), names);
  }
}

// Workers keep their blocks from file to file, inside the bound: a worker that kept a
// large block gives it back when the next large file needs the room, or when its next
// file is far smaller, and no file waits for ever on memory another worker keeps.
TEST_F(CliBatch, KeptBlocksStayInsideTheMemoryBound) {
  std::vector<std::string> names;
  for (int i = 0; i < 18; ++i) {
    const bool big = i % 6 == 0;
    names.push_back((big ? "big" : "small") + std::to_string(i) + ".bmp");
    put(names.back(), big ? make_image(2000, 2000, 24, static_cast<std::uint32_t>(i)).bytes()
                          : make_image(301, 203, 24, static_cast<std::uint32_t>(i)).bytes());
  }
  ToolSetup setup;
  setup.env = {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1"};
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-q", "-j", "4", "--max-memory=20M", "-o", "out"};
  args.insert(args.end(), names.begin(), names.end());
  const ToolRun r = run(args, setup);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (kMeasurable) {
    // About 17 MB here; 39 MB under a bound that lets the three large blocks be kept.
    EXPECT_LT(r.max_rss_kb, 30 * 1024) << "one large image at a time";
  }
  expect_processed("out", names);
}

TEST_F(CliBatch, OutputsThatAreOneFileAreAUsageErrorAndNothingIsWritten) {
  put("a.bmp", image);
  fs::create_directory(dir / "sub");
  put("sub/b.bmp", make_image(9, 9).bytes());
  put("sub/c.bmp", make_image(7, 5).bytes());
  fs::create_directory(dir / "out");
  const std::vector<std::uint8_t> old(100, 0x55);
  put("out/a.bmp", old);
  fs::create_symlink("a.bmp", dir / "out" / "b.bmp");
  fs::create_hard_link(dir / "out" / "a.bmp", dir / "out" / "c.bmp");
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{"a.bmp", "sub/b.bmp"}, {"a.bmp", "sub/c.bmp"},
        {"sub/b.bmp", "sub/c.bmp"}}) {
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 2) << inputs[1];
    EXPECT_NE(r.err.find("are the same file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "out" / "a.bmp"), old);
  }
}

// Two dangling links to one missing file, and an output that is another job's input:
// usage errors before anything is written.
TEST_F(CliBatch, OutputsOneThroughDanglingLinksOrAnotherJobsInputAreUsageErrors) {
  fs::create_directories(dir / "xi");
  fs::create_directories(dir / "xo");
  fs::create_directories(dir / "dd");
  put("xi/a.bmp", image);
  put("xi/b.bmp", make_image(9, 9).bytes());
  fs::create_hard_link(dir / "xi/b.bmp", dir / "xo/a.bmp");
  fs::create_symlink("x.bmp", dir / "dd/p.bmp");
  fs::create_symlink("x.bmp", dir / "dd/q.bmp");
  put("p.bmp", image);
  put("q.bmp", image);
  const std::vector<std::uint8_t> b = read_file(dir / "xi/b.bmp");
  ToolRun r = run({"-j2", "-o", "xo", "xi/a.bmp", "xi/b.bmp"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("'xo/a.bmp' is also the input 'xi/b.bmp'"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / "xi/b.bmp"), b);
  EXPECT_FALSE(fs::exists(dir / "xo/b.bmp"));
  r = run({"-o", "dd", "p.bmp", "q.bmp"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("'dd/p.bmp' and 'dd/q.bmp' are the same file"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "dd/x.bmp"));
}

TEST_F(CliBatch, ClosedStandardDescriptorsNeverReceiveAnImage) {
  const std::vector<std::string> names = some_inputs(24);
  for (const std::vector<int>& closed : {std::vector<int>{2}, {1}, {0, 1, 2}}) {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::vector<std::string> args = {"-j", "4", "-o", "out"};
    args.insert(args.end(), names.begin(), names.end());
    ToolSetup setup;
    setup.closed = closed;
    const ToolRun r = run(args, setup);
    EXPECT_EQ(r.code, 0) << closed.size();
    expect_processed("out", names);
  }
}

// "-" on a stream that was closed at start is an error, not /dev/null.
TEST_F(CliBatch, AClosedStandardStreamAskedForAnImageFails) {
  put("a.bmp", image);
  struct Case {
    std::vector<std::string> args;
    int closed;
    const char* message;
  };
  for (const Case& c : {Case{{"a.bmp", "-"}, 1, "standard output is closed\n"},
                        Case{{"-", "b.bmp"}, 0, "standard input is closed\n"}}) {
    ToolSetup setup;
    setup.closed = {c.closed};
    const ToolRun r = run(c.args, setup);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(fs::exists(dir / "b.bmp"));
  }
}

TEST_F(CliBatch, AFailedWriteLeavesTheTargetAsItWasAndNoTemporary) {
  put("big.bmp", make_image(300, 300).bytes());
  const std::vector<std::uint8_t> old(5000, 0x33);
  put("target.bmp", old);
  // A file-size limit smaller than the image: the write fails with EFBIG.
  ToolSetup limited;
  limited.prefix = {"prlimit", "--fsize=100000"};
  const ToolRun r = run({"big.bmp", "target.bmp"}, limited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "target.bmp: write failed: File too large\n");
  EXPECT_EQ(read_file(dir / "target.bmp"), old);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "big.bmp" || name == "target.bmp") << name;
  }
}

TEST_F(CliBatch, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
  if (!kMeasurable) GTEST_SKIP() << "an emulator or sanitizer reserves more address space";
  const std::vector<std::string> names = some_inputs(12);
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-v", "-j", "32", "-o", "out"};
  args.insert(args.end(), names.begin(), names.end());
  // Each thread's stack takes address space: under the tightest limit the tool runs
  // in at all, a few stacks fit, not 32 (limits 2 MB apart, about one stack).
  ToolRun r;
  for (int mb = 10; mb <= 1000 && r.code != 0; mb += 2) {
    ToolSetup limited;
    limited.prefix = {"prlimit", "--as=" + std::to_string(mb) + "000000"};
    r = run(args, limited);
  }
  ASSERT_EQ(r.code, 0) << r.err;
  // The plan names the workers that did start: fewer than asked for, at least one.
  const int jobs = jobs_in(r.err);
  EXPECT_GE(jobs, 1) << r.err;
  EXPECT_LT(jobs, 12) << "the limit should have stopped some threads";
  std::istringstream lines(r.err);
  int progress = 0;
  std::string line;
  std::getline(lines, line);  // the plan
  while (std::getline(lines, line)) {
    EXPECT_EQ(line[0], '[') << "nothing but progress: " << line;
    ++progress;
  }
  EXPECT_EQ(progress, 12);
  expect_processed("out", names);
}

// Under an address-space limit a batch of files that each fit alone all succeed: the
// threads cost little of it, and the plan holds no more images at once than it leaves.
TEST_F(CliBatch, FilesThatFitOneAtATimeAllSucceedUnderAnAddressSpaceLimit) {
  if (!kMeasurable) GTEST_SKIP() << "an emulator or sanitizer reserves more address space";
  // About 22 MB each (with the row buffers some 38 MB): eight at once would not fit.
  put("big.bmp", make_image(3000, 2500).bytes());
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("big" + std::to_string(i) + ".bmp");
    fs::create_hard_link(dir / "big.bmp", dir / names.back());
  }
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-q", "-j", "8", "-o", "out"};
  args.insert(args.end(), names.begin(), names.end());
  ToolSetup limited;
  limited.prefix = {"prlimit", "--as=300000000"};
  const ToolRun r = run(args, limited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::uint8_t> expected = processed(read_file(dir / "big.bmp"));
  for (const std::string& name : names) {
    EXPECT_TRUE(read_file(dir / "out" / name) == expected) << name;
  }
}

// -n leaves whatever is at an output's name, a dangling link too, and counts the files
// it skips; an output it leaves is no clash with another job's input.
TEST_F(CliBatch, NoClobberLeavesOutputsThatExistAndCountsThem) {
  put("a.bmp", image);
  put("b.bmp", make_image(9, 7).bytes());
  put("c.bmp", make_image(5, 5).bytes());
  put("bad.bmp", std::vector<std::uint8_t>(60, 0x42));
  fs::create_directory(dir / "out");
  const std::vector<std::uint8_t> old(100, 0x55);
  put("out/b.bmp", old);
  fs::create_symlink("missing.bmp", dir / "out" / "c.bmp");

  ToolRun r = run({"-n", "-o", "out", "a.bmp", "b.bmp", "c.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "[1/1] a.bmp\n2 of 3 files skipped\n");
  expect_processed("out", {"a.bmp"});
  EXPECT_EQ(read_file(dir / "out" / "b.bmp"), old);
  EXPECT_FALSE(fs::exists(dir / "out" / "missing.bmp"));

  // Everything there already: nothing to run, still a success. -q says nothing.
  r = run({"--no-clobber", "-q", "-o", "out", "a.bmp", "b.bmp", "c.bmp"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  r = run({"-n", "-o", "out", "a.bmp", "b.bmp"});
  EXPECT_EQ(r.err, "2 of 2 files skipped\n");

  // A failure is counted with the skips, under -q too.
  r = run({"-nq", "-o", "out", "a.bmp", "bad.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bad.bmp: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "1 of 2 files failed, 1 skipped\n");

  // Without -n, out/b.bmp would be replaced while b.bmp's own job reads it.
  fs::create_directory(dir / "xo");
  fs::create_hard_link(dir / "b.bmp", dir / "xo" / "a.bmp");
  const std::vector<std::uint8_t> b = read_file(dir / "b.bmp");
  r = run({"-o", "xo", "a.bmp", "b.bmp"});
  EXPECT_EQ(r.code, 2) << r.err;
  r = run({"-n", "-o", "xo", "a.bmp", "b.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "b.bmp"), b);
  expect_processed("xo", {"b.bmp"});

  // One INPUT, one OUTPUT: an existing OUTPUT is left, a missing one written.
  r = run({"-n", "a.bmp", "out/b.bmp"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "out" / "b.bmp"), old);
  r = run({"-n", "a.bmp", "single.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "single.bmp"), processed(image));
}

class CliTree : public CliBatch {
 protected:
  // in/a.bmp, in/sub/b.bmp, in/sub/deep/c.img (a BMP by its bytes), and what a walk
  // must leave: text, a file named .bmp that is no image, a format this build does not
  // read, a link to a directory.
  void SetUp() override {
    fs::create_directories(dir / "in" / "sub" / "deep");
    fs::create_directory(dir / "in" / "empty");
    put("in/a.bmp", image);
    put("in/sub/b.bmp", make_image(9, 7).bytes());
    put("in/sub/deep/c.img", make_image(12, 5).bytes());
    const std::string text = "not an image\n";
    put("in/notes.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
    put("in/fake.bmp", std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    put("in/anim.gif", std::vector<std::uint8_t>(gif.begin(), gif.end()));
    fs::create_directory_symlink("sub", dir / "in" / "linked");
    fs::create_symlink("sub/b.bmp", dir / "in" / "b-link.bmp");
  }
  // Every file under `root`, relative to it.
  std::set<std::string> files_under(const std::string& root) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir / root)) {
      if (!e.is_directory()) files.insert(fs::relative(e.path(), dir / root).string());
    }
    return files;
  }
};

TEST_F(CliTree, RecursiveMirrorsTheImagesOfATreeAndNothingElse) {
  fs::create_directory(dir / "out");
  put("extra.bmp", make_image(6, 6).bytes());
  const ToolRun r = run({"-r", "-j2", "-f", "bmp", "-o", "out", "in", "extra.bmp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(files_under("out"), (std::set<std::string>{"a.bmp", "b-link.bmp", "sub/b.bmp",
                                                       "sub/deep/c.bmp", "extra.bmp"}));
  EXPECT_EQ(read_file(dir / "out/sub/deep/c.bmp"), processed(read_file(dir / "in/sub/deep/c.img")));
  EXPECT_EQ(read_file(dir / "out/b-link.bmp"), processed(read_file(dir / "in/sub/b.bmp")));
  expect_processed("out", {"extra.bmp"});
  // A file found in the tree is named with its path; one given, by its name.
  EXPECT_NE(r.err.find("/5] in/sub/deep/c.img\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/5] extra.bmp\n"), std::string::npos) << r.err;

  // -n resumes it: only what is missing is written.
  fs::remove(dir / "out/sub/b.bmp");
  const ToolRun again = run({"-rn", "-f", "bmp", "-o", "out", "in"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "[1/1] in/sub/b.bmp\n3 of 4 files skipped\n");
}

// The output directory inside the tree it is written from is not read back as input.
TEST_F(CliTree, AnOutputDirectoryInsideTheTreeIsNotWalked) {
  fs::create_directory(dir / "in" / "out");
  for (int round = 0; round < 2; ++round) {
    const ToolRun r = run({"-r", "-q", "-o", "in/out", "in"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(files_under("in/out"),
              (std::set<std::string>{"a.bmp", "b-link.bmp", "sub/b.bmp", "sub/deep/c.img"}));
  }
}

// The checks of a batch cover every file a walk finds, before any file starts; a
// directory that cannot be made fails only the files that would go in it.
TEST_F(CliTree, PlanChecksCoverTheFilesFoundAndMissingLevelsAreMade) {
  fs::create_directories(dir / "other" / "sub");
  put("other/sub/b.bmp", image);
  fs::create_directory(dir / "out");
  ToolRun r = run({"-r", "-o", "out", "in", "other"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("'in/sub/b.bmp' and 'other/sub/b.bmp' would both be written to "
                       "'sub/b.bmp'"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "out"));

  fs::create_directory(dir / "o2");
  fs::create_directory(dir / "o2" / "sub");
  fs::create_hard_link(dir / "in/a.bmp", dir / "o2/sub/b.bmp");
  r = run({"-r", "-o", "o2", "in"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("'o2/sub/b.bmp' is also the input 'in/a.bmp'"), std::string::npos) << r.err;
  EXPECT_EQ(files_under("o2"), std::set<std::string>{"sub/b.bmp"});

  r = run({"-r", "in", "o3"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("-r needs -o DIR"), std::string::npos) << r.err;

  // out4/sub is a file: the two files under sub/ fail, the others are written.
  fs::create_directory(dir / "out4");
  put("out4/sub", image);
  r = run({"-r", "-j1", "-o", "out4", "in"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[3/4] in/sub/b.bmp: failed: out4/sub: cannot make this directory: "
                       "File exists\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("2 of 4 files failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(files_under("out4"), (std::set<std::string>{"a.bmp", "b-link.bmp", "sub"}));

  r = run({"-r", "-o", "out", "in/empty"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "quindra-fisheye: no image files found\n");
}

// A progress line, "[3/6] 40 %, 0:01 left\033[K" (the estimate optional): its count and
// share, and whether it has an estimate. False when `piece` is not one, whole.
struct ProgressPiece {
  int done = 0;
  int total = 0;
  int percent = 0;
  bool estimate = false;
};
bool parse_progress(const std::string& piece, ProgressPiece& p) {
  int used = 0;
  if (std::sscanf(piece.c_str(), "[%d/%d] %d %%%n", &p.done, &p.total, &p.percent, &used) != 3) {
    return false;
  }
  std::string rest = piece.substr(static_cast<std::size_t>(used));
  int minutes = 0;
  int seconds = 0;
  int after = 0;
  // %n is reached only when " left" matched too.
  p.estimate = std::sscanf(rest.c_str(), ", %d:%2d left%n", &minutes, &seconds, &after) == 2 &&
               after > 0 && seconds < 60;
  if (p.estimate) rest.erase(0, static_cast<std::size_t>(after));
  return rest == "\033[K";
}

// On a terminal a batch keeps one line, redrawn in place; an error gets a line of its
// own and the progress comes back below it. -q keeps only the errors there too.
TEST_F(CliBatch, OnATerminalOneProgressLineIsRedrawnInPlace) {
  const std::vector<std::string> names = some_inputs(5);
  put("bad.bmp", std::vector<std::uint8_t>(60, 0x42));
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-j1", "-o", "out", names[0], names[1], "bad.bmp"};
  args.insert(args.end(), names.begin() + 2, names.end());
  ToolSetup terminal;
  terminal.terminal = true;
  ToolRun r = run(args, terminal);
  EXPECT_EQ(r.code, 1);
  expect_processed("out", names);

  // Split at each "\r": every piece is the line, or the error's clearing of it.
  const std::string& err = r.err;
  ASSERT_EQ(err.rfind("\r[0/6] 0 %\033[K", 0), 0u) << err;
  const std::string last = "\r[6/6] 100 %\033[K\n1 of 6 files failed\n";
  ASSERT_GE(err.size(), last.size());
  EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
  int count = 0;
  int percent = 0;
  int estimates = 0;
  bool error_seen = false;
  std::size_t at = 0;
  const std::string body = err.substr(0, err.size() - last.size());
  while (at < body.size()) {
    ASSERT_EQ(body[at], '\r') << body.substr(at);
    const std::size_t next = body.find('\r', at + 1);
    const std::string piece = body.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    at = next == std::string::npos ? body.size() : next;
    if (piece.rfind("\033[Kbad.bmp: ", 0) == 0) {
      EXPECT_EQ(piece.back(), '\n') << piece;
      EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
      error_seen = true;
      continue;
    }
    ProgressPiece p;
    ASSERT_TRUE(parse_progress(piece, p)) << piece;
    // One job: the count goes up by one each time, the share never goes down.
    EXPECT_EQ(p.total, 6) << piece;
    EXPECT_EQ(p.done, count++) << piece;
    EXPECT_GE(p.percent, percent) << piece;
    percent = p.percent;
    if (p.estimate) ++estimates;
  }
  EXPECT_TRUE(error_seen) << err;
  EXPECT_EQ(count, 6) << err;
  EXPECT_EQ(estimates, 5) << "every line between the first and the last has one: " << err;
  EXPECT_EQ(err.find("in0.bmp"), std::string::npos) << "no line per file: " << err;

  args.insert(args.begin(), "-q");
  r = run(args, terminal);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("bad.bmp: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n1 of 6 files failed\n"), std::string::npos) << r.err;
}

// The options an option list names, from lines such as "  -o, --output-dir=DIR  ..."
// or "      --sync  ...": "-o" and "--output-dir", "--sync".
std::set<std::string> options_in(const std::vector<std::string>& lines) {
  std::set<std::string> found;
  for (std::string line : lines) {
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind("-", 0) != 0) continue;
    if (line.size() > 3 && line[1] != '-' && line.compare(2, 2, ", ") == 0) {
      found.insert(line.substr(0, 2));
      line.erase(0, 4);
    }
    if (line.rfind("--", 0) != 0) continue;
    found.insert(line.substr(0, line.find_first_of("= ")));
  }
  return found;
}

TEST_F(CliBatch, ManPageAndHelpListTheSameOptions) {
  const ToolRun r = run({"--help"});
  ASSERT_EQ(r.code, 0);
  std::vector<std::string> help;
  std::istringstream help_text(r.out);
  for (std::string line; std::getline(help_text, line);) {
    if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0) help.push_back(line);
  }
  // The man page's entries are the line after each ".TP", in roff: "\fB\-o\fR, ...".
  std::ifstream in(QUINDRA_MAN_PAGE);
  ASSERT_TRUE(in) << QUINDRA_MAN_PAGE;
  std::vector<std::string> man;
  bool entry = false;
  for (std::string line; std::getline(in, line);) {
    if (entry) {
      std::string plain;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
          plain += '-';
          ++i;
        } else if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f') {
          i += 2;
        } else {
          plain += line[i];
        }
      }
      man.push_back(plain);
    }
    entry = line == ".TP";
  }
  const std::set<std::string> from_help = options_in(help);
  EXPECT_EQ(from_help.size(), 28u) << r.out;  // 21 long options, 7 of them with a short one
  EXPECT_EQ(from_help, options_in(man));
}

}  // namespace
}  // namespace quindra::test

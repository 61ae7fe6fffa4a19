// Fault injection through the seams, at the export: every allocation is refused in turn,
// every file call of a run is failed in turn on each way an output can be written (new,
// replaced, the input itself, in place, with or without files that have no name), every
// interruptible call is interrupted, and the input shrinks or fails under the reader.
// A refusal never opens the output; a failure reports 1 or 2, leaves no temporary file,
// and leaves an existing output byte-identical (written in place: unless the failure
// came after the space was reserved, which only a failing device can do).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "io/byte_io.hpp"
#include "bmp/bmp_header.hpp"
#include "fisheye/fisheye.hpp"
#include "support/fake_files.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::FakeAlloc;
using test::FakeFiles;
using test::make_image;
using test::read_file;
using test::write_file;

struct Outcome {
  std::int32_t result;
  std::string line;
};

Outcome call(const std::string& in, const std::string& out) {
  const std::u16string in16(in.begin(), in.end()), out16(out.begin(), out.end());
  ::testing::internal::CaptureStdout();
  const std::int32_t r = BMPFishEye(in16.c_str(), out16.c_str());
  return {r, ::testing::internal::GetCapturedStdout()};
}

const std::vector<std::uint8_t> kOld = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};

class FaultTest : public ::testing::Test {
 protected:
  std::string dir_ = test::temp_dir();
  std::string in_ = dir_ + "/in.bmp";
  std::string out_ = dir_ + "/out.bmp";

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
};

// ------------------------------------------------------------ allocation

// The pipeline allocates exactly two blocks: the pixel block, then the output chunk.
TEST_F(FaultTest, EachAllocationFailureRefusesBeforeTheOutputIsOpened) {
  const auto img = make_image(300, 300);
  write_file(in_, img.bytes());
  std::vector<std::size_t> sizes;
  {
    FakeAlloc alloc;
    ASSERT_EQ(call(in_, dir_ + "/reference.bmp").result, 999);
    sizes = alloc.sizes;
  }
  fs::remove(dir_ + "/reference.bmp");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], img.pixels.size());  // the pixel block
  EXPECT_LT(sizes[1], img.pixels.size());  // a chunk of rows
  EXPECT_EQ(sizes[1] % static_cast<std::size_t>(img.stride()), 0u);

  for (int which = 1; which <= 2; ++which) {
    SCOPED_TRACE(which == 1 ? "pixel block" : "chunk buffer");
    for (const bool existing : {false, true}) {
      if (existing) write_file(out_, kOld);
      FakeFiles files;
      FakeAlloc alloc(which);
      const Outcome o = call(in_, out_);
      EXPECT_EQ(o.result, 1);
      EXPECT_EQ(o.line, "Failed to read input file.\n");
      EXPECT_EQ(files.opens_for_writing(), 0);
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
  std::vector<std::size_t> sizes;
  Error err;
  {
    FakeAlloc alloc(1);
    err = ApplyFishEye(block.data(), 7, 5, img.stride());
    sizes = alloc.sizes;
  }
  EXPECT_EQ(err.status, Status::out_of_memory);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{img.pixels.size()}));
  EXPECT_EQ(block, img.pixels);
}

// ------------------------------------------------------------ output

// Each way an output is written. A gap before the pixels makes the output seek, and the
// image is large enough for several writes.
struct Way {
  const char* name;
  bool existing;  // the output exists (with kOld) before the call
  bool same;      // the output is the input
  bool linked;    // the target has a second name: written in place
  bool unnamed;   // the file system has files without names (O_TMPFILE)
  Call refused;   // a call the system always refuses (rename, carry_identity), else open
};

const Way kWays[] = {
    {"new output", false, false, false, true, Call::open},
    {"new output, named temporary", false, false, false, false, Call::open},
    {"existing output", true, false, false, true, Call::open},
    {"existing output, named temporary", true, false, false, false, Call::open},
    {"input replaced", false, true, false, true, Call::open},
    {"input replaced, named temporary", false, true, false, false, Call::open},
    {"hard-linked output, in place", true, false, true, true, Call::open},
    {"hard-linked input replaced, in place", false, true, true, true, Call::open},
    {"rename refused, in place", true, false, false, true, Call::rename},
    {"rename refused, named temporary, in place", true, false, false, false, Call::rename},
    {"identity not carried, in place", true, false, false, true, Call::carry_identity},
};

class WayTest : public FaultTest {
 protected:
  // Writeback is started every 16 KiB of a synced output, so that these small images
  // start it too and the sweeps fail and interrupt it as well.
  WayTest() { set_writeback_interval(16384); }
  ~WayTest() override { set_writeback_interval(0); }

  std::vector<std::uint8_t> input_ = [] {
    auto img = make_image(300, 300);
    img.header.file.bfOffBits = 54 + 1024;
    img.gap.assign(1024, 0x22);
    return img.bytes();
  }();
  std::vector<std::uint8_t> expected_ = test::processed(input_);

  const std::string& target(const Way& w) const { return w.same ? in_ : out_; }

  void set_up(const Way& w) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    write_file(in_, input_);
    if (w.existing) write_file(out_, kOld);
    if (w.linked) fs::create_hard_link(target(w), dir_ + "/alias.bmp");
  }
  void arm(FakeFiles& fake, const Way& w) const {
    fake.no_unnamed = !w.unnamed;
    if (w.refused == Call::rename) fake.fail(Call::rename, 0, EBUSY);
    if (w.refused == Call::carry_identity) fake.fail(Call::carry_identity, 0, EPERM);
  }
  std::set<std::string> files_after(const Way& w, bool written) const {
    std::set<std::string> files{"in.bmp"};
    if (w.existing || (written && !w.same)) files.insert("out.bmp");
    if (w.linked) files.insert("alias.bmp");
    return files;
  }
  // The directory's names; a temporary whose removal was the call made to fail cannot be
  // helped and is left out.
  std::set<std::string> without_failed_removal(const FakeFiles& fake, int n) const {
    std::set<std::string> names = entries();
    const auto& log = fake.log();
    if (n <= static_cast<int>(log.size()) && log[static_cast<std::size_t>(n - 1)].call == Call::remove) {
      std::erase_if(names, [](const std::string& s) { return s.rfind(".quindra-", 0) == 0; });
    }
    return names;
  }
  // What the target must hold after a clean run.
  void expect_written(const Way& w) {
    EXPECT_EQ(read_file(target(w)), expected_);
    if (w.linked) {
      EXPECT_EQ(read_file(dir_ + "/alias.bmp"), expected_);
    }
    EXPECT_EQ(entries(), files_after(w, true));
  }
};

// Whichever single file call fails, the outcome is clean: 999 with exactly the normal
// output (a failure that may be tolerated), or 1 or 2 with nothing left behind and the
// old file byte-identical.
TEST_F(WayTest, AnySingleFailingFileCallGivesACleanOutcome) {
  for (const Way& w : kWays) {
    // A clean run first: how many calls there are, and where the in-place reservation is.
    set_up(w);
    int calls = 0, reserved_at = 0;
    {
      FakeFiles fake;
      arm(fake, w);
      const Outcome o = call(in_, target(w));
      ASSERT_EQ(o.result, 999) << w.name << "\n" << fake.trace();
      calls = fake.calls();
      for (int i = 0; i < calls; ++i) {
        if (fake.log()[static_cast<std::size_t>(i)].call == Call::reserve) reserved_at = i + 1;
      }
      const bool in_place = w.linked || w.refused != Call::open;
      EXPECT_EQ(reserved_at != 0, in_place) << w.name << ": " << fake.trace();
      // A replacement is synced at commit, so its writes start writeback as they go (a
      // refused rename finds the content written already); a new file and a file
      // written in place without --sync are never synced.
      const bool replaced = (w.existing || w.same) && !w.linked && w.refused != Call::carry_identity;
      EXPECT_EQ(fake.count(Call::start_writeback) != 0, replaced) << w.name << ": " << fake.trace();
    }
    expect_written(w);
    ASSERT_GT(calls, 8);

    for (int n = 1; n <= calls; ++n) {
      set_up(w);
      FakeFiles fake;
      arm(fake, w);
      fake.fail_call(n);
      const Outcome o = call(in_, target(w));
      SCOPED_TRACE(std::string(w.name) + ", failing call " + std::to_string(n) + " of " +
                   std::to_string(calls) + ": " + fake.trace());
      if (o.result == 999) {
        EXPECT_EQ(o.line, "Fisheye effect applied and saved to output.bmp\n");
        EXPECT_EQ(read_file(target(w)), expected_);
        EXPECT_EQ(without_failed_removal(fake, n), files_after(w, true));
        continue;
      }
      ASSERT_TRUE(o.result == 1 || o.result == 2) << o.result;
      EXPECT_EQ(without_failed_removal(fake, n), files_after(w, false));
      // Written in place, a failure after the reservation can only be a device error,
      // which may leave a mix, as a crash would.
      if (reserved_at != 0 && n > reserved_at) continue;
      EXPECT_EQ(read_file(in_), input_);
      if (w.existing) {
        EXPECT_EQ(read_file(out_), kOld);
      }
    }
  }
}

// An encoder's output (PNG, JPEG) is whole in memory before the file is opened: reserved,
// then written in pieces. Whichever file call fails, the target is the new file, or else
// the old one (written in place, a failure after the reservation can only be a device
// error), and no temporary is left.
TEST_F(WayTest, AnEncodedOutputReservedThenWrittenFailsCleanlyAtAnyCall) {
  const std::vector<std::uint8_t> encoded(70000, 0x5a);
  const auto write_encoded = [&](const std::string& path) {
    Error err;
    std::unique_ptr<ByteSink> sink = open_output_file(path, err);
    if (!sink || !sink->reserve(encoded.size(), err)) return false;
    for (std::size_t at = 0; at < encoded.size(); at += 30000) {
      if (!sink->write(encoded.data() + at, std::min<std::size_t>(30000, encoded.size() - at), err)) {
        return false;
      }
    }
    return sink->commit(err);
  };
  for (const Way& w : kWays) {
    set_up(w);
    int calls = 0, reserved_at = 0;
    {
      FakeFiles fake;
      arm(fake, w);
      ASSERT_TRUE(write_encoded(target(w))) << w.name << "\n" << fake.trace();
      calls = fake.calls();
      for (int i = 0; i < calls; ++i) {
        if (fake.log()[static_cast<std::size_t>(i)].call == Call::reserve) reserved_at = i + 1;
      }
      EXPECT_EQ(reserved_at != 0, w.linked || w.refused != Call::open) << w.name << ": " << fake.trace();
    }
    EXPECT_EQ(read_file(target(w)), encoded) << w.name;
    for (int n = 1; n <= calls; ++n) {
      set_up(w);
      FakeFiles fake;
      arm(fake, w);
      fake.fail_call(n);
      const bool ok = write_encoded(target(w));
      SCOPED_TRACE(std::string(w.name) + ", failing call " + std::to_string(n) + " of " +
                   std::to_string(calls) + ": " + fake.trace());
      EXPECT_EQ(without_failed_removal(fake, n), files_after(w, ok));
      if (ok) {
        EXPECT_EQ(read_file(target(w)), encoded);
        continue;
      }
      if (reserved_at != 0 && n > reserved_at) continue;
      EXPECT_EQ(read_file(in_), input_);
      if (w.existing) {
        EXPECT_EQ(read_file(out_), kOld);
      }
    }
  }
}

// A signal handler's clean-up (remove_pending_temporaries) at any point of a run: the
// output is then either complete or not written, and no temporary is left.
TEST_F(WayTest, ASignalCleanUpAtAnyPointLeavesNothingHalfDone) {
  for (const Way& w : kWays) {
    set_up(w);
    int calls = 0;
    {
      FakeFiles fake;
      arm(fake, w);
      ASSERT_EQ(call(in_, target(w)).result, 999);
      calls = fake.calls();
    }
    for (int n = 1; n <= calls; ++n) {
      set_up(w);
      FakeFiles fake;
      arm(fake, w);
      fake.before_call(n, [] { remove_pending_temporaries(); });
      const Outcome o = call(in_, target(w));
      SCOPED_TRACE(std::string(w.name) + ", clean-up before call " + std::to_string(n) + ": " +
                   fake.trace());
      EXPECT_EQ(entries(), files_after(w, o.result == 999));
      if (o.result == 999) {
        EXPECT_EQ(read_file(target(w)), expected_);
      } else {
        EXPECT_EQ(o.result, 2);
        EXPECT_EQ(read_file(in_), input_);
        if (w.existing) {
          EXPECT_EQ(read_file(out_), kOld);
        }
      }
    }
  }
}

// Interrupted calls are made again, whichever they are; short writes are completed.
TEST_F(WayTest, InterruptedCallsAndShortWritesStillSucceed) {
  for (const Way& w : kWays) {
    for (const bool interrupt : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (interrupt ? ", every call interrupted" : ", short writes"));
      set_up(w);
      FakeFiles fake;
      arm(fake, w);
      fake.emulate_eintr = interrupt;
      if (!interrupt) fake.short_writes = 7;
      const Outcome o = call(in_, target(w));
      EXPECT_EQ(o.result, 999) << fake.trace();
      expect_written(w);
    }
  }
}

// Writes that move nothing without an error are a full disk, not a reason to spin.
TEST_F(WayTest, AWriteThatMakesNoProgressFails) {
  for (const Way& w : {kWays[0], kWays[2], kWays[6]}) {
    SCOPED_TRACE(w.name);
    set_up(w);
    FakeFiles fake;
    arm(fake, w);
    fake.stalled_writes = true;
    const Outcome o = call(in_, target(w));
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.line, "Failed to write output file.\n");
    EXPECT_EQ(entries(), files_after(w, false));
    if (w.existing && !w.linked) {
      EXPECT_EQ(read_file(out_), kOld);
    }
  }
}

// ------------------------------------------------------------ input

// The size check passed on the file's length; the reads then find less (the file shrank)
// or fail. Nothing unset may reach an output, so none is opened.
TEST_F(FaultTest, InputThatShrinksOrFailsAfterTheSizeCheckIsRefused) {
  const auto img = make_image(20, 10);
  write_file(in_, img.bytes());
  const std::uint64_t pixels_at = img.header.file.bfOffBits;
  struct Case {
    const char* name;
    std::uint64_t shrink_to;
    Call failing;  // open: none
    int allocations;
  };
  for (const Case c : {Case{"no pixel data left", pixels_at, Call::open, 1},
                       Case{"one byte short", pixels_at + img.pixels.size() - 1, Call::open, 1},
                       Case{"headers cut", 20, Call::open, 0},
                       Case{"read error", UINT64_MAX, Call::read, 0},
                       Case{"info error", UINT64_MAX, Call::info, 0}}) {
    SCOPED_TRACE(c.name);
    write_file(out_, kOld);
    FakeFiles fake;
    FakeAlloc alloc;
    fake.read_limit = c.shrink_to;
    if (c.failing != Call::open) fake.fail(c.failing, 1, EIO);
    const Outcome o = call(in_, out_);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.line, "Failed to read input file.\n");
    EXPECT_EQ(fake.opens_for_writing(), 0);
    EXPECT_EQ(static_cast<int>(alloc.sizes.size()), c.allocations);
    EXPECT_EQ(read_file(out_), kOld);
  }
}

}  // namespace
}  // namespace quindra

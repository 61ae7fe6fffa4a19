// The read and write procedures: the bytes of the output file, and every input that is
// refused before an output is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bmp/bmp_io.hpp"
#include "fisheye/fisheye.hpp"
#include "io/sys.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fake_files.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Runs the whole pipeline on `file` into memory; `opened` tells whether an output was asked for.
struct Outcome {
  Error err;
  bool opened = false;
  std::vector<std::uint8_t> out;
};

// A sink that hands its bytes to the caller when it is destroyed (fisheye() owns it).
class CapturingSink final : public ByteSink {
 public:
  explicit CapturingSink(std::vector<std::uint8_t>& into, bool& committed)
      : into_(into), committed_(committed) {}
  bool write(const std::uint8_t* d, std::size_t n, Error& e) override { return mem_.write(d, n, e); }
  bool skip(std::uint64_t n, Error& e) override { return mem_.skip(n, e); }
  bool commit(Error& e) override {
    committed_ = true;
    const bool ok = mem_.commit(e);
    into_ = mem_.bytes();
    return ok;
  }

 private:
  MemorySink mem_;
  std::vector<std::uint8_t>& into_;
  bool& committed_;
};

Outcome process(const std::vector<std::uint8_t>& file) {
  Outcome r;
  bool committed = false;
  r.err = fisheye(std::make_unique<MemorySource>(file.data(), file.size()),
                  [&](Error&) -> std::unique_ptr<ByteSink> {
                    r.opened = true;
                    return std::make_unique<CapturingSink>(r.out, committed);
                  });
  if (r.err.ok()) {
    EXPECT_TRUE(committed);
  }
  return r;
}

// What the output must be, worked out from the input file alone: the header block with
// biSizeImage replaced at offset 0, then the distorted pixel data at bfOffBits (over the
// header's tail when bfOffBits < 54), then the bytes after the pixel data that bfSize
// counts where the file has them (else bfSize becomes the length written), and nothing
// copied from anywhere else.
std::vector<std::uint8_t> expected_output(const std::vector<std::uint8_t>& file) {
  std::uint8_t raw[kHeaderBlockSize];
  std::copy_n(file.begin(), kHeaderBlockSize, raw);
  BmpHeaderBlock h = decode_header(raw);
  const std::int64_t w = std::abs(std::int64_t{h.info.biWidth});
  const std::int64_t ht = std::abs(std::int64_t{h.info.biHeight});
  const std::int64_t stride = (w * h.info.biBitCount + 31) / 32 * 4;
  const auto size = static_cast<std::size_t>(stride * ht);
  const std::size_t off = h.file.bfOffBits;

  std::vector<std::uint8_t> pixels;
  if (size != 0) {
    pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(off),
                  file.begin() + static_cast<std::ptrdiff_t>(off + size));
  }
  EXPECT_TRUE(ApplyFishEye(pixels.data(), static_cast<std::int32_t>(w),
                           static_cast<std::int32_t>(ht), static_cast<std::int32_t>(stride))
                  .ok());
  h.info.biSizeImage = static_cast<std::uint32_t>(size);
  const std::size_t written = std::max<std::size_t>(kHeaderBlockSize, size == 0 ? 0 : off + size);
  const bool carried = h.file.bfSize > written && file.size() >= h.file.bfSize;
  if (h.file.bfSize > written && !carried) h.file.bfSize = static_cast<std::uint32_t>(written);
  std::vector<std::uint8_t> out = test::header_bytes(h);
  if (size != 0) {
    if (out.size() < off + size) out.resize(off + size, 0);
    std::copy(pixels.begin(), pixels.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
  }
  if (carried) {
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(written),
               file.begin() + static_cast<std::ptrdiff_t>(h.file.bfSize));
  }
  return out;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// ---------------------------------------------------------------- output layout

struct LayoutCase {
  std::string name;
  std::function<std::vector<std::uint8_t>()> file;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> image_file(std::int32_t w, std::int32_t h,
                                     const std::function<void(test::TestImage&)>& edit = {}) {
  test::TestImage img = test::make_image(w, h, 24, 7);
  if (edit) edit(img);
  return img.bytes();
}

// A file whose pixel data starts at `off` < 54: those bytes are the header's own.
std::vector<std::uint8_t> overlapping_file(std::int32_t w, std::int32_t h, std::uint32_t off) {
  test::TestImage img = test::make_image(w, h, 24, 3);
  img.header.file.bfOffBits = off;
  std::vector<std::uint8_t> file = test::header_bytes(img.header);
  const std::size_t end = off + img.pixels.size();
  for (std::size_t i = file.size(); i < end; ++i) file.push_back(static_cast<std::uint8_t>(i * 37));
  return file;
}

class OutputLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(OutputLayout, MatchesTheHeaderAndDistortedPixelsByteForByte) {
  const std::vector<std::uint8_t> file = GetParam().file();
  const Outcome r = process(file);
  ASSERT_TRUE(r.err.ok()) << describe(r.err);
  EXPECT_EQ(r.out, expected_output(file));
  EXPECT_LE(u32_at(r.out, 2), r.out.size()) << "bfSize never claims bytes that are not there";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLayout,
    ::testing::Values(
        // Stride 12: 9 pixel bytes and 3 fill bytes, the fill carried through unchanged.
        LayoutCase{"ThreeWide", [] { return image_file(3, 5); }},
        LayoutCase{"FourWideNoFill", [] { return image_file(4, 6); }},
        LayoutCase{"Larger", [] { return image_file(37, 23); }},
        LayoutCase{"TopDown", [] { return image_file(9, -7); }},
        LayoutCase{"NegativeWidth", [] { return image_file(-9, 7); }},
        LayoutCase{"SizeImageZero",
                   [] { return image_file(5, 5, [](auto& i) { i.header.info.biSizeImage = 0; }); }},
        LayoutCase{"SizeImageWrong",
                   [] { return image_file(5, 5, [](auto& i) { i.header.info.biSizeImage = 1; }); }},
        // A bfSize past the end of the file: the output's says what it holds.
        LayoutCase{"FileSizeWrong",
                   [] { return image_file(5, 5, [](auto& i) { i.header.file.bfSize = 12345; }); }},
        // A bfSize that counts bytes after the pixel data (a colour profile): carried,
        // so that the output's bfSize is true; bytes it does not count are dropped.
        LayoutCase{"ProfileAfterThePixels",
                   [] {
                     return image_file(5, 3, [](auto& i) {
                       i.trailer.assign(40, 0xEE);
                       i.header.file.bfSize += 30;
                     });
                   }},
        // A colour table and trailing bytes in the input are not carried over.
        LayoutCase{"OffsetAbove54",
                   [] {
                     return image_file(6, 4, [](auto& i) {
                       i.header.file.bfOffBits = 138;
                       i.gap.assign(138 - 54, 0xCC);
                       i.trailer.assign(17, 0xDD);
                     });
                   }},
        LayoutCase{"ThirtyTwoBit",
                   [] {
                     test::TestImage i = test::make_image(6, 5, 32, 9);
                     return i.bytes();
                   }},
        // Pixel data read from inside the header, written back over it.
        LayoutCase{"OffsetBelow54", [] { return overlapping_file(5, 4, 20); }},
        LayoutCase{"OffsetZero", [] { return overlapping_file(4, 3, 0); }},
        // 36 bytes at offset 10 end at 46: the header's last 8 bytes stay in the output.
        LayoutCase{"OverlapShorterThanHeader", [] { return overlapping_file(3, 3, 10); }},
        LayoutCase{"EmptyWidth", [] { return image_file(0, 5); }},
        LayoutCase{"EmptyHeight", [] { return image_file(5, 0); }},
        // An empty image reads nothing, wherever bfOffBits points.
        LayoutCase{"EmptyWithOffsetPastTheEnd",
                   [] {
                     return image_file(7, 0, [](auto& i) { i.header.file.bfOffBits = 100000; });
                   }},
        // Bytes that bfSize counts after an empty image's header follow the header, not
        // its bfOffBits (a far one once made the output gigabytes long).
        LayoutCase{"EmptyWithProfileAndFarOffset",
                   [] {
                     return image_file(0, 3, [](auto& i) {
                       i.header.file.bfOffBits = 100000;
                       i.trailer.assign(20, 0xEE);
                       i.header.file.bfSize = 54 + 20;
                     });
                   }},
        // A gap before no pixel data at all is never written: the output ends at 54.
        LayoutCase{"EmptyWithGap",
                   [] {
                     return image_file(0, 3, [](auto& i) {
                       i.header.file.bfOffBits = 70;
                       i.gap.assign(16, 0xCC);
                     });
                   }}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) { return param.param.name; });

TEST(OutputLayout, FieldsAreRewrittenOrKeptAsTheyShouldBe) {
  test::TestImage img = test::make_image(3, -4, 24, 5);
  img.header.file.bfOffBits = 70;
  img.gap.assign(16, 0xAB);
  img.header.file.bfSize = 99;
  img.header.info.biSizeImage = 0;
  const Outcome r = process(img.bytes());
  ASSERT_TRUE(r.err.ok());
  ASSERT_EQ(r.out.size(), 70u + 48u);
  EXPECT_EQ(u32_at(r.out, 34), 48u) << "biSizeImage is RowStride (12) x height (4)";
  EXPECT_EQ(u32_at(r.out, 2), 99u) << "bfSize is written back as read";
  EXPECT_EQ(static_cast<std::int32_t>(u32_at(r.out, 22)), -4) << "biHeight keeps its sign";
  EXPECT_EQ(u32_at(r.out, 10), 70u);
  EXPECT_TRUE(std::all_of(r.out.begin() + 54, r.out.begin() + 70, [](auto b) { return b == 0; }))
      << "the stretch before bfOffBits holds nothing from the input";
}

TEST(OutputLayout, ThreeAndFourPixelRowsBothTakeTwelveBytes) {
  // 3 pixels: 9 bytes and 3 fill bytes; 4 pixels: 12 bytes and none.
  for (std::int32_t w : {3, 4}) {
    const Outcome r = process(image_file(w, 5));
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(u32_at(r.out, 34), 60u) << w;
    EXPECT_EQ(r.out.size(), 54u + 60u) << w;
  }
}

TEST(OutputLayout, LargeImagesAreWrittenInSeveralChunksWithoutSeams) {
  // More than one chunk of rows, with a partial last chunk.
  const std::vector<std::uint8_t> file = image_file(1001, 300);
  const Outcome r = process(file);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.out, expected_output(file));
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  std::string name;
  std::function<std::vector<std::uint8_t>()> file;
  Status status;
  std::int64_t a = -1;  // the number the message quotes, where it matters
  std::int64_t b = -1;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Just the 54 header bytes of a w x h image, plus `pixel_bytes` bytes of data after them.
std::vector<std::uint8_t> header_only(std::int32_t w, std::int32_t h, std::uint16_t bits = 24,
                                      std::size_t pixel_bytes = 0) {
  test::TestImage img = test::make_image(1, 1, bits);
  img.header.info.biWidth = w;
  img.header.info.biHeight = h;
  std::vector<std::uint8_t> file = test::header_bytes(img.header);
  file.resize(file.size() + pixel_bytes, 0x11);
  return file;
}

std::vector<std::uint8_t> depth_file(std::uint16_t bits) {
  // 8 pixels a row: any depth below 24 stores fewer than 24 bytes a row.
  test::TestImage img = test::make_image(8, 4, bits);
  return img.bytes();
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsReportedAndOpensNoOutput) {
  const RefusalCase& c = GetParam();
  const Outcome r = process(c.file());
  EXPECT_EQ(r.err.status, c.status) << describe(r.err);
  EXPECT_FALSE(r.opened) << "an output was opened for a refused input";
  if (c.a >= 0) {
    EXPECT_EQ(r.err.a, c.a);
  }
  if (c.b >= 0) {
    EXPECT_EQ(r.err.b, c.b);
  }
  EXPECT_TRUE(is_input_failure(r.err.status));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"Empty", [] { return std::vector<std::uint8_t>{}; }, Status::short_header, 0},
        RefusalCase{"FileHeaderOnly",
                    [] {
                      auto f = header_only(2, 2);
                      f.resize(14);
                      return f;
                    },
                    Status::short_header, 14},
        RefusalCase{"OneByteShort",
                    [] {
                      auto f = header_only(2, 2);
                      f.resize(53);
                      return f;
                    },
                    Status::short_header, 53},
        RefusalCase{"WidthInt32Min", [] { return header_only(kInt32Min, 1); },
                    Status::bad_dimension, 0},
        RefusalCase{"HeightInt32Min", [] { return header_only(1, kInt32Min); },
                    Status::bad_dimension, 1},
        // 89478485 x 24 + 31 passes 2^31 - 1; one pixel fewer fits exactly and is merely short.
        RefusalCase{"RowBitsOverflow", [] { return header_only(89478485, 1); }, Status::too_large},
        RefusalCase{"RowBitsAtTheLimit", [] { return header_only(89478484, 1); },
                    Status::truncated, 268435452, 0},
        RefusalCase{"RowBitsOverflowWithHugeDepth", [] { return header_only(32769, 1, 65535); },
                    Status::too_large},
        // Stride 3000: 715828 rows pass 2^31 - 1, 715827 rows do not.
        RefusalCase{"BlockSizeOverflow", [] { return header_only(1000, 715828); },
                    Status::too_large},
        RefusalCase{"BlockSizeOverflowNegative", [] { return header_only(-1000, -715828); },
                    Status::too_large},
        RefusalCase{"BlockSizeAtTheLimit", [] { return header_only(1000, 715827); },
                    Status::truncated, 2147481000},
        RefusalCase{"MaxDimensions", [] { return header_only(kInt32Max, kInt32Max); },
                    Status::too_large},
        RefusalCase{"Depth0", [] { return depth_file(0); }, Status::unsupported_depth, 0},
        RefusalCase{"Depth1", [] { return depth_file(1); }, Status::unsupported_depth, 1},
        RefusalCase{"Depth4", [] { return depth_file(4); }, Status::unsupported_depth, 4},
        RefusalCase{"Depth8", [] { return depth_file(8); }, Status::unsupported_depth, 8},
        RefusalCase{"Depth16", [] { return depth_file(16); }, Status::unsupported_depth, 16},
        RefusalCase{"OnePixelShort",
                    [] {
                      auto f = test::make_image(10, 10).bytes();
                      f.pop_back();
                      return f;
                    },
                    Status::truncated, 320, 319},
        RefusalCase{"NoPixelData", [] { return header_only(10, 10); }, Status::truncated, 320, 0},
        RefusalCase{"OffsetPastTheEnd",
                    [] {
                      test::TestImage i = test::make_image(2, 2);
                      i.header.file.bfOffBits = 0xFFFFFFF0u;
                      return test::header_bytes(i.header);
                    },
                    Status::truncated, 16, 0},
        // bfOffBits < 54 ends the data early; the file must still hold all of it.
        RefusalCase{"OverlapRunsPastTheEnd",
                    [] {
                      test::TestImage i = test::make_image(4, 4);  // 48 bytes from offset 10
                      i.header.file.bfOffBits = 10;
                      auto f = test::header_bytes(i.header);
                      f.resize(57);
                      return f;
                    },
                    Status::truncated, 48, 47}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

TEST(Refusal, ThirtyTwoBitImagesAreProcessed) {
  const Outcome r = process(test::make_image(8, 4, 32).bytes());
  EXPECT_TRUE(r.err.ok()) << describe(r.err);
  EXPECT_TRUE(r.opened);
}

TEST(Refusal, EmptyImageOfMaximalHeightFinishesAtOnce) {
  // Width 0, height 2^31 - 1: a valid image with no pixels, 54 bytes long.
  const std::vector<std::uint8_t> file = header_only(0, kInt32Max);
  const Outcome r = process(file);
  ASSERT_TRUE(r.err.ok()) << describe(r.err);
  EXPECT_EQ(r.out, expected_output(file));
}

// A file that shrinks between being measured and being read.
class ShrinkingSource final : public ByteSource {
 public:
  explicit ShrinkingSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool available(std::uint64_t end, std::uint64_t& count, Error&) override {
    count = end;
    return true;
  }
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override {
    MemorySource m(bytes_.data(), bytes_.size());
    return m.read_at(offset, dst, n, got, err);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

class FailingSource final : public ByteSource {
 public:
  bool available(std::uint64_t end, std::uint64_t& count, Error&) override {
    count = end;
    return true;
  }
  bool read_at(std::uint64_t, std::uint8_t*, std::size_t, std::size_t& got, Error& err) override {
    got = 0;
    err = make_error(Status::read_failed);
    err.sys = EIO;
    return false;
  }
};

TEST(Refusal, ShortReadAfterMeasuringIsTruncation) {
  auto file = test::make_image(10, 10).bytes();
  file.resize(file.size() - 5);
  bool opened = false;
  const Error err = fisheye(std::make_unique<ShrinkingSource>(file), [&](Error&) {
    opened = true;
    return std::unique_ptr<ByteSink>(std::make_unique<MemorySink>());
  });
  EXPECT_EQ(err.status, Status::truncated);
  EXPECT_EQ(err.b, 315);
  EXPECT_FALSE(opened);
}

TEST(Refusal, ReadErrorIsReported) {
  bool opened = false;
  const Error err = fisheye(std::make_unique<FailingSource>(), [&](Error&) {
    opened = true;
    return std::unique_ptr<ByteSink>(std::make_unique<MemorySink>());
  });
  EXPECT_EQ(err.status, Status::read_failed);
  EXPECT_FALSE(opened);
}

TEST(Refusal, AllocationFailureOpensNoOutput) {
  const auto file = test::make_image(20, 20).bytes();
  // 1: the pixel block; 2: the row buffer for writing.
  for (int which : {1, 2}) {
    Outcome r;
    {
      test::FakeAlloc alloc(which);
      r = process(file);
    }
    EXPECT_EQ(r.err.status, Status::out_of_memory) << "allocation " << which;
    EXPECT_FALSE(r.opened) << "allocation " << which;
  }
}

TEST(Refusal, ShortFileIsRefusedBeforeThePixelBlockIsAllocated) {
  // Announces almost 2 GiB of pixels in a 54-byte file.
  const std::vector<std::uint8_t> file = header_only(1000, 715827);
  test::FakeAlloc alloc;
  const Outcome r = process(file);
  EXPECT_EQ(r.err.status, Status::truncated);
  EXPECT_TRUE(alloc.sizes.empty());
}

TEST(Refusal, SnapshotAllocationFailureLeavesTheBlockAlone) {
  std::vector<std::uint8_t> block(12 * 3, 0x42);
  block[0] = 1;
  const auto before = block;
  Error err;
  {
    test::FakeAlloc alloc(1);
    err = ApplyFishEye(block.data(), 3, 3, 12);
  }
  EXPECT_EQ(err.status, Status::out_of_memory);
  EXPECT_EQ(block, before);
}

// ---------------------------------------------------------------- write failures

// Fails the n-th call (write, skip or commit, counted together) and records what it saw.
class FailingSink final : public ByteSink {
 public:
  FailingSink(int fail_at, bool& committed) : fail_at_(fail_at), committed_(committed) {}
  bool write(const std::uint8_t* d, std::size_t n, Error& e) override {
    return step(e) && mem_.write(d, n, e);
  }
  bool skip(std::uint64_t n, Error& e) override { return step(e) && mem_.skip(n, e); }
  bool commit(Error& e) override {
    if (!step(e)) return false;
    committed_ = true;
    return true;
  }

 private:
  bool step(Error& e) {
    if (calls_++ != fail_at_) return true;
    e = make_error(Status::cannot_write);
    e.sys = ENOSPC;
    return false;
  }
  int fail_at_;
  int calls_ = 0;
  bool& committed_;
  MemorySink mem_;
};

TEST(WriteFailure, EveryStepOfWritingIsChecked) {
  // Header, skip to bfOffBits, three chunks of rows, commit: six calls, each may fail.
  test::TestImage img = test::make_image(1000, 200, 24, 2);
  img.header.file.bfOffBits = 60;
  img.gap.assign(6, 0);
  const auto file = img.bytes();
  for (int fail_at = 0; fail_at < 6; ++fail_at) {
    bool committed = false;
    const Error err = fisheye(std::make_unique<MemorySource>(file.data(), file.size()),
                              [&](Error&) -> std::unique_ptr<ByteSink> {
                                return std::make_unique<FailingSink>(fail_at, committed);
                              });
    EXPECT_EQ(err.status, Status::cannot_write) << "failing call " << fail_at;
    EXPECT_FALSE(committed) << "failing call " << fail_at;
    EXPECT_FALSE(is_input_failure(err.status));
  }
}

}  // namespace
}  // namespace quindra

// Pixel data at file offsets of 2^31 and beyond, in sparse files: the reader and the
// writer position with 64-bit offsets on every target, 32-bit ones included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "fisheye/fisheye.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

// Runs BMPFishEye on small images whose pixels sit between 2^31 and just under 2^32 bytes into the
// file. Each parameterised run writes an input with a hole, converts it, then reads header, gap
// and pixels back by position and compares them with the effect computed in memory. A signed
// 32-bit off_t could not hold these offsets, so a narrower build stops here.
static_assert(sizeof(off_t) == 8, "the build must use 64-bit file offsets");

std::int32_t call(const std::string& in, const std::string& out) {
  const std::u16string in16(in.begin(), in.end()), out16(out.begin(), out.end());
  return BMPFishEye(in16.c_str(), out16.c_str());
}

// Shrinks the result to what pread delivered, so a short read or failed open fails the comparison
// instead of passing off leftover zeros as file content.
std::vector<std::uint8_t> read_at(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  const ssize_t got = pread(fd, bytes.data(), n, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

class LargeOffset : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LargeOffset, PixelDataFarIntoASparseFileIsReadAndWrittenThere) {
  const std::uint32_t offset = GetParam();
  auto img = test::make_image(9, 6);
  img.header.file.bfOffBits = offset;
  // Taken after bfOffBits is set, so these bytes announce the far offset.
  const std::vector<std::uint8_t> header = test::header_bytes(img.header);

  const std::string dir = test::temp_dir();
  const std::string in = dir + "/in.bmp", out = dir + "/out.bmp";
  {
    const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), 54);
    // Writing past the end leaves a hole, so the file measures over 2 GiB but needs few disk
    // blocks.
    ASSERT_EQ(pwrite(fd, img.pixels.data(), img.pixels.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(img.pixels.size()));
    close(fd);
  }
  ASSERT_EQ(call(in, out), 999);

  std::vector<std::uint8_t> expected = img.pixels;
  ASSERT_TRUE(ApplyFishEye(expected.data(), 9, 6, img.stride()).ok());
  EXPECT_EQ(size_of(out), std::uint64_t{offset} + img.pixels.size());
  EXPECT_EQ(read_at(out, offset, img.pixels.size()), expected);
  std::vector<std::uint8_t> head = header;
  head[34] = static_cast<std::uint8_t>(img.pixels.size());  // biSizeImage, < 256 here
  head[35] = head[36] = head[37] = 0;
  EXPECT_EQ(read_at(out, 0, 54), head);
  EXPECT_EQ(read_at(out, offset - 16, 16), std::vector<std::uint8_t>(16, 0));
}

// 0x80000000 is the first value past the signed 32-bit range, 0x80000001 is odd, and 0xFFFFFF00
// plus fewer than 256 pixel bytes still ends below 2^32.
INSTANTIATE_TEST_SUITE_P(Offsets, LargeOffset,
                         ::testing::Values(0x80000000u, 0x80000001u, 0xFFFFFF00u),
                         [](const auto& p) { return "at_" + std::to_string(p.param); });

// Announced pixel data beyond the end of a short file is refused by its length, before
// anything the size of the offset is attempted.
TEST(LargeOffset, AnnouncedDataBeyondAShortFileIsRefused) {
  auto img = test::make_image(2, 2);
  // The file holds only its header, so the announced offset lies far past its end.
  img.header.file.bfOffBits = 0xFFFFFFFFu;
  const std::string dir = test::temp_dir();
  test::write_file(dir + "/in.bmp", test::header_bytes(img.header));
  EXPECT_EQ(call(dir + "/in.bmp", dir + "/out.bmp"), 1);
  EXPECT_FALSE(test::file_exists(dir + "/out.bmp"));
}

}  // namespace
}  // namespace quindra

// Golden outputs: whole files through the pipeline, fingerprinted by SHA-256 and
// compared with digests recorded once on x86-64. Every build (AArch64, 32-bit ARM,
// Windows, 32-bit x86) must reproduce them bit for bit: a fused multiply-add, x87
// intermediates or a reordered operation moves some sample points across a pixel
// boundary and changes the digest.
//
// The inputs are pseudo-random noise (make_image), so almost any change of a sampled
// source pixel changes the output bytes; the fill bytes are random as well and must
// come through untouched. To re-record after a deliberate change of the arithmetic,
// run on x86-64 and copy the digests the failures print.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fisheye/fisheye.hpp"
#include "pipeline/pipeline.hpp"
#include "support/sha256.hpp"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

using test::sha256_hex;

std::vector<std::uint8_t> run_pipeline(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out;
  const Error err = fisheye_in_memory(input.data(), input.size(), out);
  EXPECT_TRUE(err.ok()) << describe(err);
  return out;
}

TEST(Sha256, KnownDigests) {
  const auto of = [](const std::string& s) {
    return sha256_hex(std::vector<std::uint8_t>(s.begin(), s.end()));
  };
  EXPECT_EQ(of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks, the padding spilling into the second.
  EXPECT_EQ(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

struct GoldenCase {
  const char* name;
  std::int32_t biWidth;
  std::int32_t biHeight;  // negative: rows stored top-down
  std::uint32_t seed;
  const char* sha256;     // of the whole output file
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, OutputMatchesTheRecordedDigest) {
  const GoldenCase c = GetParam();
  const test::TestImage image = test::make_image(c.biWidth, c.biHeight, 24, c.seed);
  const std::vector<std::uint8_t> input = image.bytes();
  const std::vector<std::uint8_t> output = run_pipeline(input);
  ASSERT_EQ(output.size(), input.size());
  EXPECT_EQ(sha256_hex(output), c.sha256);

  // The in-place remap must agree with the streamed rows the pipeline wrote.
  std::vector<std::uint8_t> block = image.pixels;
  const std::int32_t height = c.biHeight < 0 ? -c.biHeight : c.biHeight;
  ASSERT_TRUE(ApplyFishEye(block.data(), c.biWidth, height, image.stride()).ok());
  EXPECT_EQ(0, std::memcmp(block.data(), output.data() + 54, block.size()))
      << "ApplyFishEye differs from the pipeline";
}

// Every row fill, 0 to 3 bytes (the fill equals width mod 4); wide, tall, square and
// degenerate shapes; both row orders. A wrong rounding moves a sample across a pixel
// boundary only rarely (about one pixel in 50,000 at these sizes), so the four large
// images were picked to change in tens of pixels each under a fused multiply-add,
// double-precision intermediates, or 1 - dist / R in place of the reciprocal; sizes
// such as 1024 x 1024 change in none. About 6.9 million pixels in all: a second under
// qemu.
INSTANTIATE_TEST_SUITE_P(
    Images, Golden,
    ::testing::Values(
        GoldenCase{"wide_2301x777_top_down", 2301, -777, 11,
                   "ff2a4192c11bc4b569c1fb6924a38cdb8eb088b310828381bad9fdf4084542a2"},
        GoldenCase{"square_1200x1200", 1200, 1200, 12,
                   "2d0950566957b72a0d4f123012767057feafbd78298a463dad4ae3b80868a448"},
        GoldenCase{"tall_899x2101", 899, 2101, 13,
                   "9a49e0bc3c8b577ceb8e6c24564efe395ca1cccf61b353a473fa38dd001c0f6a"},
        GoldenCase{"landscape_1726x971_top_down", 1726, -971, 14,
                   "c29257f0a905f408ba8ccd3c4a15ad88eead1e565a02e4866b02bf3d1f3c5643"},
        GoldenCase{"odd_101x99", 101, 99, 15,
                   "37892432247012eca39811fcd205519279014a26cb7548cf3ed62cab89553a36"},
        GoldenCase{"strip_4099x3", 4099, 3, 16,
                   "7fa7170041e70071d4d66edd6cab9d273a33516a6263dc7b87758f6423540a73"},
        GoldenCase{"column_1x1500_top_down", 1, -1500, 17,
                   "f84bfe4e4d5d79dcc96b2e7efed126e5f4a6a42c280b895381013ef0d6cd79b7"},
        GoldenCase{"small_6x7_top_down", 6, -7, 18,
                   "a66ad7690566ed53c110e1623dd6d44bf43a2274d8f45bdd92b3f5c2886819d1"},
        GoldenCase{"small_3x3", 3, 3, 19,
                   "3998136750f44434555868fcb96f7cc61e0a03717e622000f1263c0c3b985e0f"},
        GoldenCase{"single_1x1", 1, 1, 20,
                   "e49f3603041b485aa2bd86363c93f3f1d9651faf874b3d236ecee30601c2a16b"}),
    [](const ::testing::TestParamInfo<GoldenCase>& case_info) {
      return std::string(case_info.param.name);
    });

}  // namespace
}  // namespace quindra

// Calls of the export from several threads at once: on different files, and on one
// input with different outputs. Every output must equal the one a lone call produces;
// under ThreadSanitizer the run must also be free of data races.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "support/test_bmp.hpp"

namespace quindra {
namespace {

constexpr int kThreads = 8;

// Test paths are ASCII: each byte is one UTF-16 code unit.
std::int32_t call(const std::string& in, const std::string& out) {
  const std::basic_string<QuindraPathChar> in16(in.begin(), in.end()), out16(out.begin(), out.end());
  return BMPFishEye(in16.c_str(), out16.c_str());
}

// Runs job(i) for every thread index, all released at the same moment.
template <typename Job>
void together(Job job) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      job(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Concurrency, CallsOnDifferentFilesMatchLoneCalls) {
  const std::string dir = test::temp_dir();
  std::vector<std::vector<std::uint8_t>> expected(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    const std::string in = dir + "/in" + std::to_string(i) + ".bmp";
    test::write_file(in, test::make_image(97 + 13 * i, 61 + 7 * i, 24,
                                          static_cast<std::uint32_t>(i + 1)).bytes());
    ASSERT_EQ(call(in, dir + "/ref" + std::to_string(i) + ".bmp"), 999);
    expected[static_cast<std::size_t>(i)] = test::read_file(dir + "/ref" + std::to_string(i) + ".bmp");
  }
  std::vector<std::int32_t> results(kThreads);
  together([&](int i) {
    results[static_cast<std::size_t>(i)] =
        call(dir + "/in" + std::to_string(i) + ".bmp", dir + "/out" + std::to_string(i) + ".bmp");
  });
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], 999);
    EXPECT_EQ(test::read_file(dir + "/out" + std::to_string(i) + ".bmp"),
              expected[static_cast<std::size_t>(i)]);
  }
}

TEST(Concurrency, CallsOnOneInputWithDifferentOutputsMatchALoneCall) {
  const std::string dir = test::temp_dir();
  const std::string in = dir + "/in.bmp";
  const auto input = test::make_image(211, 150).bytes();
  test::write_file(in, input);
  ASSERT_EQ(call(in, dir + "/ref.bmp"), 999);
  const auto expected = test::read_file(dir + "/ref.bmp");
  std::vector<std::int32_t> results(kThreads);
  together([&](int i) {
    results[static_cast<std::size_t>(i)] = call(in, dir + "/out" + std::to_string(i) + ".bmp");
  });
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], 999);
    EXPECT_EQ(test::read_file(dir + "/out" + std::to_string(i) + ".bmp"), expected);
  }
  EXPECT_EQ(test::read_file(in), input);
}

// All threads replace the same existing output: each rename is atomic, so the file ends
// up whole, holding one complete result, with no temporary left.
TEST(Concurrency, CallsReplacingOneOutputLeaveOneWholeResult) {
  const std::string dir = test::temp_dir();
  const std::string in = dir + "/in.bmp", out = dir + "/out.bmp";
  test::write_file(in, test::make_image(120, 90).bytes());
  ASSERT_EQ(call(in, out), 999);
  const auto expected = test::read_file(out);
  std::vector<std::int32_t> results(kThreads);
  together([&](int i) { results[static_cast<std::size_t>(i)] = call(in, out); });
  for (const std::int32_t r : results) EXPECT_EQ(r, 999);
  EXPECT_EQ(test::read_file(out), expected);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace quindra

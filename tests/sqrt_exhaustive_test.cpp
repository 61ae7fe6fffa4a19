// The vector variants take a single-precision square root where the reference rounds a
// double root to single. This proves the two agree on every float, NaNs aside (both give
// a NaN; the remap never takes the root of a NaN or a negative). It takes a while, so it
// is opt-in: quindra_tests --gtest_also_run_disabled_tests --gtest_filter='*Exhaustive*'
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quindra {
namespace {

TEST(SquareRoot, DISABLED_ExhaustiveSingleEqualsRoundedDouble) {
  std::uint64_t mismatches = 0;
  std::uint32_t first = 0;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; ++bits) {
    const auto b32 = static_cast<std::uint32_t>(bits);
    float s;
    std::memcpy(&s, &b32, sizeof s);
    const float single = std::sqrt(s);
    const auto rounded = static_cast<float>(std::sqrt(static_cast<double>(s)));
    if (std::isnan(single) && std::isnan(rounded)) continue;
    std::uint32_t a, b;
    std::memcpy(&a, &single, sizeof a);
    std::memcpy(&b, &rounded, sizeof b);
    if (a != b && mismatches++ == 0) first = b32;
  }
  EXPECT_EQ(mismatches, 0u) << "first at bit pattern 0x" << std::hex << first;
}

}  // namespace
}  // namespace quindra

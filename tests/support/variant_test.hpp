// Tests run once for each vector variant of the remap built here (index 0 of the table is
// the reference they compare with, so it is not among them).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "fisheye/fisheye_variants.hpp"

namespace quindra::test {

class VariantTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    const RemapVariant& v = variant();
    if (v.supported()) return;
    // A CI machine without the instruction set would test nothing: that is a failure.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << v.name << " is not supported by this CPU";
    GTEST_SKIP() << v.name << " is not supported by this CPU";
  }
  const RemapVariant& variant() const { return kRemapVariants[GetParam()]; }
};

// The variant's own name, which ctest selects tests by.
inline std::string variant_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return kRemapVariants[info.param].name;
}

}  // namespace quindra::test

// A minimal host for scripted tests: calls the export once and exits with its result
// (0 for 999). With --make W H PATH it writes a test image instead.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QuindraBMPFishEye.h"
#include "support/test_bmp.hpp"

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--make") {
    quindra::test::write_file(
        argv[4], quindra::test::make_image(std::atoi(argv[2]), std::atoi(argv[3])).bytes());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT | --make W H PATH\n", argv[0]);
    return 64;
  }
  // Test paths are ASCII: each byte is one UTF-16 code unit.
  const std::string in = argv[1], out = argv[2];
  const std::u16string in16(in.begin(), in.end()), out16(out.begin(), out.end());
  const std::int32_t r = BMPFishEye(in16.c_str(), out16.c_str());
  return r == 999 ? 0 : r;
}

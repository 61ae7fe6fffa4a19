// Writes the seed inputs for both fuzz targets: small valid images and the variants at
// the edges of what the reader accepts or refuses. Usage: quindra-make-corpus DIR
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_bmp.hpp"

using quindra::test::make_image;
using quindra::test::TestImage;

namespace {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  auto add = [&](const std::string& name, const TestImage& img) {
    out.push_back({name, img.bytes()});
  };
  // Sizes and paddings: widths 1..5 cover every fill length of a 24-bit row.
  for (int w = 1; w <= 5; ++w) add("w" + std::to_string(w) + "x3", make_image(w, 3));
  add("8x6", make_image(8, 6));
  add("17x9", make_image(17, 9));
  add("top-down-6x5", make_image(6, -5));
  add("negative-width-5x4", make_image(-5, 4));
  add("32bit-4x3", make_image(4, 3, 32));
  for (const std::uint16_t bits : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{8}, std::uint16_t{16}}) {
    add("depth" + std::to_string(bits) + "-4x3", make_image(4, 3, bits));
  }
  add("width0-x4", make_image(0, 4));
  add("height0-4x", make_image(4, 0));
  // The smallest image whose outer pixels sample beyond the int32 range.
  add("1627x1", make_image(1627, 1));
  {
    TestImage img = make_image(5, 3);
    img.header.file.bfOffBits = 54 + 16;  // a gap, as a colour table would leave
    img.gap.assign(16, 0xA5);
    add("offset70-5x3", img);
  }
  {
    TestImage img = make_image(2, 2);
    img.header.file.bfOffBits = 40;  // pixel data overlapping the header
    add("offset40-2x2", img);
  }
  {
    TestImage img = make_image(1, 1);
    img.header.file.bfOffBits = 10;
    add("offset10-1x1", img);
  }
  {
    TestImage img = make_image(3, 3);
    img.trailer.assign(7, 0x5A);
    add("trailer-3x3", img);
  }
  {
    std::vector<std::uint8_t> bytes = make_image(6, 4).bytes();
    bytes.resize(bytes.size() - 5);
    out.push_back({"truncated-6x4", bytes});
  }
  {
    std::vector<std::uint8_t> bytes = make_image(2, 2).bytes();
    bytes.resize(30);
    out.push_back({"short-header", bytes});
  }
  {
    TestImage img = make_image(1, 1);
    img.header.info.biWidth = INT32_MIN;
    add("width-int-min", img);
  }
  {
    TestImage img = make_image(1, 1);
    img.header.info.biWidth = 50000;
    img.header.info.biHeight = 50000;
    add("too-large", img);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const Seed& s : seeds()) {
    const std::string path = std::string(argv[1]) + "/" + s.name + ".bmp";
    quindra::test::write_file(path, s.bytes);
  }
  return 0;
}

// Runs on Linux: writes the BMP inputs the Windows host feeds the DLL, with what the Linux
// library answers for each (result, standard-output line, output file), so that the DLL
// can be compared with it byte for byte.
//
//   quindra-linux-reference DIR   writes DIR/manifest.txt, DIR/NAME.in.bmp, DIR/NAME.out.bmp
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "QuindraBMPFishEye.h"
#include "support/test_bmp.hpp"

namespace {

using quindra::test::make_image;
using quindra::test::TestImage;

struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::u16string utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The line the library printed, read back from the file standard output went to.
std::string call_capturing(const std::string& in, const std::string& out, std::int32_t& result,
                           const std::string& capture) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (saved < 0 || fd < 0 || dup2(fd, 1) < 0) {
    std::perror("redirecting standard output");
    std::exit(1);
  }
  close(fd);
  result = BMPFishEye(utf16(in).c_str(), utf16(out).c_str());
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream f(capture, std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(capture.c_str());
  return line;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  auto add = [&](std::string name, const TestImage& img) { all.push_back({std::move(name), img.bytes()}); };
  // Sizes that exercise row padding, odd centres, a degenerate radius and top-down rows.
  add("one_pixel", make_image(1, 1, 24, 1));
  add("two_by_three", make_image(2, 3, 24, 2));
  add("odd_padding", make_image(7, 5, 24, 3));
  add("square", make_image(64, 64, 24, 4));
  add("landscape", make_image(301, 199, 24, 5));
  add("portrait", make_image(97, 255, 24, 6));
  add("top_down", make_image(120, -90, 24, 7));
  add("negative_width", make_image(-33, 21, 24, 8));
  add("one_row", make_image(513, 1, 24, 9));
  add("bits32", make_image(40, 30, 32, 10));
  {
    TestImage img = make_image(50, 40, 24, 11);  // pixels after a gap, bytes after the rows
    img.gap.assign(70, 0xA5);
    img.header.file.bfOffBits = 54 + 70;
    img.trailer.assign(9, 0x5A);
    add("gap_and_trailer", img);
  }
  // Refused inputs.
  add("depth8", make_image(16, 16, 8, 12));
  {
    TestImage img = make_image(30, 20, 24, 13);
    Case c{"truncated", img.bytes()};
    c.bytes.resize(c.bytes.size() - 100);
    all.push_back(std::move(c));
  }
  {
    Case c{"short_header", make_image(4, 4, 24, 14).bytes()};
    c.bytes.resize(30);
    all.push_back(std::move(c));
  }
  add("height_int32_min", make_image(4, 4, 24, 15));
  all.back().bytes[22] = 0;
  all.back().bytes[23] = 0;
  all.back().bytes[24] = 0;
  all.back().bytes[25] = 0x80;
  all.push_back({"empty", {}});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream manifest(dir + "/manifest.txt", std::ios::binary | std::ios::trunc);
  for (const Case& c : cases()) {
    const std::string in = dir + "/" + c.name + ".in.bmp";
    const std::string out = dir + "/" + c.name + ".out.bmp";
    std::remove(out.c_str());
    quindra::test::write_file(in, c.bytes);
    std::int32_t result = 0;
    const std::string line = call_capturing(in, out, result, dir + "/" + c.name + ".stdout");
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
      std::fprintf(stderr, "%s: expected one line on standard output, got \"%s\"\n",
                   c.name.c_str(), line.c_str());
      return 1;
    }
    // NAME RESULT LINE (the line without its newline, to the end of the manifest line)
    manifest << c.name << ' ' << result << ' ' << line;
  }
  manifest.close();
  if (!manifest) {
    std::fprintf(stderr, "cannot write %s/manifest.txt\n", dir.c_str());
    return 1;
  }
  return 0;
}

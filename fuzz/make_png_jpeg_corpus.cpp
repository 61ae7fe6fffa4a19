// Seeds for the PNG and JPEG fuzz targets: every kind of PNG the tool's tests use, and
// baseline, progressive and gray JPEGs, small. Usage: quindra-make-png-jpeg-corpus DIR
// (writes DIR/png/ and DIR/jpeg/).
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli_images.hpp"
#include "support/test_bmp.hpp"

using namespace quindra::test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir / "png");
  std::filesystem::create_directories(dir / "jpeg");
  for (const PngCase& c : png_cases()) write_file(dir / "png" / (c.name + ".png"), c.file);
  write_file(dir / "jpeg" / "baseline.jpg", encode_jpeg(pattern(24, 16, 3, 8, 1), 80));
  write_file(dir / "jpeg" / "progressive.jpg",
             encode_jpeg(pattern(17, 11, 3, 8, 2), 60, JpegKind::progressive));
  write_file(dir / "jpeg" / "gray.jpg", encode_jpeg(pattern(9, 20, 1, 8, 3), 95));
  return 0;
}

// Draws the sample pictures: a grid (to see the distortion) and a photo-like scene.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp/bmp_header.hpp"

namespace {

struct Rgb {
  double r, g, b;
};

Rgb grid(int x, int y, int, int) {
  const bool line = x % 40 < 3 || y % 40 < 3;
  if (line) return {20, 20, 30};
  const bool dark = ((x / 40) + (y / 40)) % 2 == 0;
  const double t = x / 640.0;
  return dark ? Rgb{230, 120 + 80 * t, 40} : Rgb{250, 245, 235};
}

Rgb photo(int x, int y, int w, int h) {
  const double u = static_cast<double>(x) / w;
  const double v = static_cast<double>(y) / h;  // 0 at the bottom row
  Rgb c{40 + 180 * v, 90 + 120 * v, 160 + 80 * v};  // sky
  const double sx = u - 0.68, sy = v - 0.62;
  const double sun = std::sqrt(sx * sx + sy * sy);
  if (sun < 0.09) c = {255, 220, 120};
  else if (sun < 0.2) {
    const double glow = (0.2 - sun) / 0.11;
    c = {c.r + (255 - c.r) * glow * 0.6, c.g + (200 - c.g) * glow * 0.5, c.b * (1 - glow * 0.3)};
  }
  const double ridge = 0.32 + 0.08 * std::sin(u * 9.0) + 0.04 * std::sin(u * 23.0 + 1.0);
  if (v < ridge) c = {50 + 40 * v, 90 + 110 * v, 60 + 30 * v};  // hills
  if (v < 0.15) {
    const double ripple = 0.5 + 0.5 * std::sin(x * 0.35 + std::sin(y * 0.7) * 3.0);
    c = {30 + 30 * ripple, 70 + 40 * ripple, 120 + 60 * ripple};  // water
  }
  return c;
}

bool write_bmp(const char* path, int w, int h, Rgb (*paint)(int, int, int, int)) {
  const int stride = (w * 24 + 31) / 32 * 4;
  quindra::BmpHeaderBlock hb;
  hb.file.bfType = 0x4D42;
  hb.file.bfOffBits = 54;
  hb.file.bfSize = static_cast<std::uint32_t>(54 + stride * h);
  hb.info.biSize = 40;
  hb.info.biWidth = w;
  hb.info.biHeight = h;
  hb.info.biPlanes = 1;
  hb.info.biBitCount = 24;
  hb.info.biSizeImage = static_cast<std::uint32_t>(stride * h);
  hb.info.biXPelsPerMeter = hb.info.biYPelsPerMeter = 2835;
  std::uint8_t raw[quindra::kHeaderBlockSize];
  quindra::encode_header(hb, raw);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = paint(x, y, w, h);
      std::uint8_t* p = &pixels[static_cast<std::size_t>(y * stride + 3 * x)];
      p[0] = static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, c.b))));
      p[1] = static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, c.g))));
      p[2] = static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, c.r))));
    }
  }
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(raw, 1, sizeof raw, f) == sizeof raw &&
            std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "grid") != 0 && std::strcmp(argv[1], "photo") != 0)) {
    std::fputs("usage: quindra-make-sample grid|photo OUTPUT.bmp\n", stderr);
    return 2;
  }
  const bool is_grid = std::strcmp(argv[1], "grid") == 0;
  if (!write_bmp(argv[2], 640, 480, is_grid ? grid : photo)) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}

// Draws the sample pictures: a grid (to see the distortion) and a photo-like scene.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp/bmp_header.hpp"

namespace {

struct Rgb {
  double r, g, b;
};

// Deterministic value noise in [0, 1]: texture without a random number generator.
double hash(int x, int y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}
double noise(double x, double y) {
  const int xi = static_cast<int>(std::floor(x));
  const int yi = static_cast<int>(std::floor(y));
  const double fx = x - xi, fy = y - yi;
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double a = hash(xi, yi), b = hash(xi + 1, yi), c = hash(xi, yi + 1), d = hash(xi + 1, yi + 1);
  return a + (b - a) * sx + (c - a) * sy + (a - b - c + d) * sx * sy;
}
double fbm(double x, double y) {
  return 0.5 * noise(x, y) + 0.25 * noise(2 * x, 2 * y) + 0.125 * noise(4 * x, 4 * y) +
         0.125 * noise(8 * x, 8 * y);
}
Rgb mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// 5 x 7 glyphs for the labels, one row per byte from the top, bit 4 the left column.
constexpr std::uint8_t kGlyphs[][7] = {
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D
};

// Whether (gx, gy), in pixels from the top left of a glyph drawn `scale` times its size,
// is ink.
bool glyph_ink(int glyph, int gx, int gy, int scale) {
  if (gx < 0 || gy < 0 || gx >= 5 * scale || gy >= 7 * scale) return false;
  return (kGlyphs[glyph][gy / scale] >> (4 - gx / scale)) & 1;
}

// A grid whose middle can be followed through the effect. The effect shows only the
// middle 71 pixels or so inside its circle (radius R, half the smaller side), so that part
// is a block of eight numbered colour cells around the centre, which is marked by a
// cross and a red dot; the dot spreads into a red ring near radius R, where the circle
// shrinks onto the centre. Beyond R the picture folds back outwards, and four lettered
// squares mark where the corners of the result come from. Behind it: thin lines every
// 8 pixels, bold ones every 32, on pale cells tinted from warm (left) to cool (right).
Rgb grid(int x, int y, int w, int h) {
  // (dx, dy) from the centre the effect uses, up positive; the picture is drawn top-down
  // (rows are stored bottom-up), so that the labels read upright.
  const int dx = x - w / 2, dy = y - h / 2;
  const int top = -dy;  // down positive, for the glyphs

  // The centre: a red dot on a black cross, in a white cell.
  constexpr int kCell = 20;
  if (dx * dx + dy * dy <= 2) return {230, 20, 20};
  const int cell_col = (dx + kCell * 3 / 2 + kCell * 10) / kCell - 10;  // 0..2 inside the block
  const int cell_row = (top + kCell * 3 / 2 + kCell * 10) / kCell - 10;
  if (cell_col >= 0 && cell_col < 3 && cell_row >= 0 && cell_row < 3) {
    const int lx = dx + kCell * 3 / 2 - cell_col * kCell;  // 0..19 inside the cell
    const int ly = top + kCell * 3 / 2 - cell_row * kCell;
    if (lx == 0 || ly == 0) return {30, 30, 40};  // the cell borders
    if (cell_col == 1 && cell_row == 1) {
      if (dx == 0 || dy == 0) return {20, 20, 20};
      return {250, 250, 250};
    }
    // Cells numbered 1 2 3 / 4 . 5 / 6 7 8, as read.
    const int index = cell_row * 3 + cell_col;
    const int number = index < 4 ? index : index - 1;
    static constexpr Rgb kColours[8] = {{215, 40, 40},  {245, 140, 20}, {245, 215, 30},
                                        {50, 165, 60},  {30, 175, 200}, {45, 80, 205},
                                        {130, 60, 185}, {215, 50, 155}};
    const Rgb c = kColours[number];
    if (glyph_ink(number, lx - 5, ly - 3, 2)) {
      return number == 2 || number == 1 ? Rgb{20, 20, 20} : Rgb{255, 255, 255};
    }
    return c;
  }

  // Four lettered squares, A B above and C D below, 64 pixels either side and 48 up or
  // down: along the diagonals, at distances that the corners of the result show.
  for (int i = 0; i < 4; ++i) {
    const int sx = i % 2 == 0 ? -64 : 64, sy = i < 2 ? -48 : 48;
    const int lx = dx - sx + 16, ly = top - sy + 16;
    if (lx >= 0 && lx < 32 && ly >= 0 && ly < 32) {
      if (lx < 2 || ly < 2 || lx >= 30 || ly >= 30) return {20, 20, 30};
      if (glyph_ink(8 + i, lx - 9, ly - 6, 3)) return {255, 255, 255};
      static constexpr Rgb kSquares[4] = {{35, 45, 120}, {20, 110, 55}, {150, 80, 20},
                                          {140, 20, 100}};
      return kSquares[i];
    }
  }

  // The background grid; the centre sits in the middle of a bold square.
  const int gx = ((dx + 16) % 32 + 32) % 32, gy = ((top + 16) % 32 + 32) % 32;
  if (gx == 0 || gy == 0) return {70, 75, 100};
  if (gx % 8 == 0 || gy % 8 == 0) return {175, 180, 200};
  const double u = static_cast<double>(x) / w;
  Rgb c = mix(Rgb{250, 228, 200}, Rgb{205, 228, 250}, u);
  if ((((dx + 16 + 4096) >> 5) + ((top + 16 + 4096) >> 5)) % 2 == 0) c = mix(c, Rgb{0, 0, 0}, 0.08);
  return c;
}

// A landscape: sky with clouds, mountains, a lake, and a small red house with windows,
// a fence and trees at the centre, where the effect magnifies most.
Rgb photo(int x, int y, int w, int h) {
  const double u = static_cast<double>(x) / w;
  const double v = static_cast<double>(y) / h;  // 0 at the bottom row
  const double grain = (hash(x, y) - 0.5) * 10;

  Rgb c = mix(Rgb{150, 190, 230}, Rgb{40, 90, 180}, v);  // sky
  const double cloud = fbm(u * 6, v * 10);
  if (cloud > 0.55) c = mix(c, Rgb{250, 250, 250}, std::fmin(1.0, (cloud - 0.55) * 4));
  const double sx = (u - 0.82) * w / h, sy = v - 0.85;
  if (std::sqrt(sx * sx + sy * sy) < 0.06) c = {255, 235, 160};

  const double peaks = 0.55 + 0.12 * std::sin(u * 7.0) + 0.06 * std::sin(u * 19.0 + 2) +
                       0.05 * fbm(u * 20, 0.5);
  if (v < peaks) {
    c = mix(Rgb{90, 100, 130}, Rgb{140, 150, 170}, (v - 0.3) / 0.4);  // mountains
    if (v > peaks - 0.04) c = {235, 240, 245};                       // snow
  }
  const double hill = 0.47 + 0.02 * std::sin(u * 11.0 + 1);
  if (v < hill) c = mix(Rgb{50, 110, 40}, Rgb{110, 160, 60}, fbm(u * 40, v * 40));  // meadow

  // The house: walls with windows, a roof, a door, standing on the picture's centre.
  const double hx = (u - 0.5) * w, hy = (v - 0.5) * h + 22;  // pixels from the house's foot
  if (std::abs(hx) < 20 && hy >= 0 && hy < 26) {
    c = {225, 215, 190};
    if (static_cast<int>(hy) % 6 == 0) c = {200, 190, 170};  // boards
    const auto window = [&](double wx, double wy) {
      return std::abs(hx - wx) < 5 && std::abs(hy - wy) < 4.5;
    };
    if (window(-11, 16) || window(11, 16)) {
      c = std::abs(hx - (hx < 0 ? -11 : 11)) < 0.6 || std::abs(hy - 16) < 0.6 ? Rgb{240, 240, 240}
                                                                               : Rgb{60, 90, 140};
    }
    if (std::abs(hx) < 4 && hy < 13) c = {110, 60, 30};  // door
    if (std::abs(hx - 2) < 1 && std::abs(hy - 6) < 1) c = {230, 200, 60};
  }
  if (hy >= 26 && hy < 26 + (24 - std::abs(hx)) * 0.7 && std::abs(hx) < 24) {
    c = (static_cast<int>(hy) / 3 + (static_cast<int>(hx + 100) / 5) % 2) % 2 ? Rgb{170, 40, 30}
                                                                               : Rgb{140, 30, 25};
  }
  if (std::abs(hx - 12) < 2.5 && hy > 30 && hy < 42 && hy >= 26 + (24 - std::abs(hx)) * 0.7) {
    c = {120, 110, 110};  // chimney
  }
  // Trees either side: round crowns on trunks.
  for (const double tx : {-42.0, 38.0, 64.0}) {
    const double dx = hx - tx, dy = hy - 26;
    if (std::abs(dx) < 2 && hy >= -3 && hy < 20) c = {90, 60, 30};
    const double r = std::sqrt(dx * dx + dy * dy * 1.3);
    if (r < 12 + 4 * fbm(dx * 0.3 + tx, dy * 0.3)) {
      c = mix(Rgb{20, 80, 20}, Rgb{70, 140, 50}, fbm(dx * 0.4 + tx, dy * 0.4));
    }
  }
  // A picket fence in front.
  if (hy > -9 && hy < -1 && std::abs(hx) < 80 && std::abs(hx) > 5) {
    const int px = static_cast<int>(hx + 200);
    if (px % 5 < 2 || (hy > -6 && hy < -5)) c = {245, 245, 240};
  }
  // The lake, with ripples and a reflection of the sky.
  if (v < 0.22) {
    const double ripple = 0.5 + 0.5 * std::sin(x * 0.25 + std::sin(y * 0.9) * 3.0 + fbm(u * 30, v * 60) * 4);
    c = mix(Rgb{30, 70, 120}, Rgb{120, 160, 200}, ripple * (0.4 + v * 2));
  }
  return {c.r + grain, c.g + grain, c.b + grain};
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

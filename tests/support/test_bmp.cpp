/*
 * Builds BMP files from a header and separate byte blocks, moves whole files to and from disk, and
 * computes the result a processed file should have. make_image fills in a consistent header and
 * pixels, which a test may alter before bytes() joins the parts. processed() takes such a byte
 * vector through the library's reader, remap and writer in memory. Failures in the file helpers
 * and in processed() are thrown as std::runtime_error, so a broken setup can't pass for a test
 * result.
 */
#include "support/test_bmp.hpp"

#include "bmp/bmp_io.hpp"
#include "fisheye/fisheye.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

namespace quindra::test {

std::int32_t TestImage::stride() const {
  const std::int64_t w = header.info.biWidth < 0 ? -std::int64_t{header.info.biWidth}
                                                 : header.info.biWidth;
  // Rows are padded to whole 32-bit words: 5 pixels of 24 bits give (120 + 31) / 32 * 4 = 16
  // bytes, 15 of pixels and 1 of fill.
  return static_cast<std::int32_t>((w * header.info.biBitCount + 31) / 32 * 4);
}

std::vector<std::uint8_t> TestImage::bytes() const {
  std::vector<std::uint8_t> out = header_bytes(header);
  out.insert(out.end(), gap.begin(), gap.end());
  const std::size_t off = header.file.bfOffBits;
  // Only ever grows, filling with zeros: an offset beyond the header and gap leaves zeros between,
  // while an offset of 50 lets the pixels overwrite the last 4 header bytes.
  if (out.size() < off + pixels.size()) out.resize(off + pixels.size());
  std::copy(pixels.begin(), pixels.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// The header describes a file without gap or trailer. A test that adds a gap must also raise
// bfOffBits, because bytes() places the pixels by that field alone.
TestImage make_image(std::int32_t biWidth, std::int32_t biHeight, std::uint16_t bits,
                     std::uint32_t seed) {
  TestImage img;
  img.header.file.bfType = 0x4D42;
  img.header.file.bfOffBits = 54;
  img.header.info.biSize = 40;
  img.header.info.biWidth = biWidth;
  img.header.info.biHeight = biHeight;
  img.header.info.biPlanes = 1;
  img.header.info.biBitCount = bits;
  img.header.info.biXPelsPerMeter = 2835;
  img.header.info.biYPelsPerMeter = 2835;
  const std::int64_t h = biHeight < 0 ? -std::int64_t{biHeight} : biHeight;
  const std::size_t size = static_cast<std::size_t>(img.stride()) * static_cast<std::size_t>(h);
  img.header.file.bfSize = static_cast<std::uint32_t>(54 + size);
  img.header.info.biSizeImage = static_cast<std::uint32_t>(size);
  img.pixels.resize(size);
  // The + 1 makes seed 0 start from state 1; an xorshift state of zero would stay zero.
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& b : img.pixels) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

std::vector<std::uint8_t> header_bytes(const BmpHeaderBlock& header) {
  std::uint8_t raw[kHeaderBlockSize];
  encode_header(header, raw);
  return {raw, raw + kHeaderBlockSize};
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Looks at the link itself, so a dangling symbolic link counts as existing. A status error counts
// as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

namespace {

struct TempDirs {
  std::vector<std::filesystem::path> paths;
  ~TempDirs() {
    std::error_code ec;
    for (auto& p : paths) std::filesystem::remove_all(p, ec);
  }
};

}  // namespace

std::string temp_dir() {
  static std::mutex lock;
  const std::lock_guard<std::mutex> guard(lock);
  static TempDirs dirs;
  static std::random_device seed;
  static std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quindra-test-" + std::to_string(rng() % 1000000000000ULL));
    std::error_code ec;
    // True only for a directory made by this call, so a name already taken leads to another
    // attempt. The lock covers the generator and the clean-up list.
    if (std::filesystem::create_directory(dir, ec)) {
      dirs.paths.push_back(dir);
      return dir.string();
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

std::vector<std::uint8_t> processed(const std::vector<std::uint8_t>& file) {
  // Through the in-place remap and a whole-block write: a different road from the export's.
  MemorySource source(file.data(), file.size());
  BmpImage image;
  if (!read_bmp(source, image).ok()) throw std::runtime_error("test image refused");
  const ImageGeometry& g = image.geometry;
  if (!ApplyFishEye(image.pixels.data(), g.width, g.height, g.RowStride).ok())
    throw std::runtime_error("no memory for the snapshot");
  MemorySink sink;
  if (!write_bmp(sink, image.header, g, image.pixels, &image.trailer).ok()) throw std::runtime_error("write");
  return sink.bytes();
}

}  // namespace quindra::test

// Builds BMP files in memory for tests, and reads and writes files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp/bmp_header.hpp"

namespace quindra::test {

struct TestImage {
  BmpHeaderBlock header;
  std::vector<std::uint8_t> gap;      // bytes between the 54-byte header and bfOffBits
  std::vector<std::uint8_t> pixels;   // RowStride * height bytes
  std::vector<std::uint8_t> trailer;  // bytes after the pixel data

  // The file as stored. With bfOffBits < 54 the pixel data overlaps the header.
  std::vector<std::uint8_t> bytes() const;
  std::int32_t stride() const;
};

// A 24-bit (or `bits`-bit) image with pseudo-random pixels and fill bytes from `seed`.
TestImage make_image(std::int32_t biWidth, std::int32_t biHeight, std::uint16_t bits = 24,
                     std::uint32_t seed = 1);

// The 54 header bytes as encoded.
std::vector<std::uint8_t> header_bytes(const BmpHeaderBlock& header);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
bool file_exists(const std::filesystem::path& path);

// The output the module must write for `file`, computed by the library's own parts.
std::vector<std::uint8_t> processed(const std::vector<std::uint8_t>& file);

// A fresh empty directory under the system's temporary directory, removed at exit.
std::string temp_dir();

}  // namespace quindra::test

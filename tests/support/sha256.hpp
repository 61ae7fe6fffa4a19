// SHA-256 (FIPS 180-4), enough to fingerprint test outputs the same way on every
// platform: plain C++, no byte-order or word-size assumptions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quindra::test {

class Sha256 {
 public:
  Sha256();
  void update(const std::uint8_t* data, std::size_t n);
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

// Lower-case hex digest of `bytes`.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace quindra::test

// The image's pixel rows in memory, exactly as they are stored in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "io/sys.hpp"

namespace quindra {

// One heap block, released by its owner. Allocation failure is a value, never an exception.
class PixelBlock {
 public:
  PixelBlock() = default;
  static PixelBlock allocate(std::size_t size) {
    PixelBlock b;
    b.data_ = static_cast<std::uint8_t*>(sys::allocate(size));
    b.size_ = b.data_ ? size : 0;
    return b;
  }
  PixelBlock(PixelBlock&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PixelBlock& operator=(PixelBlock&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  PixelBlock(const PixelBlock&) = delete;
  PixelBlock& operator=(const PixelBlock&) = delete;
  ~PixelBlock() { reset(); }

  void reset() {
    if (data_) sys::release(data_);
    data_ = nullptr;
    size_ = 0;
  }
  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quindra

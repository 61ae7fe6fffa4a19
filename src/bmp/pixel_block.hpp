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
    b.capacity_ = b.size_;
    return b;
  }
  PixelBlock(PixelBlock&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  PixelBlock& operator=(PixelBlock&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  // Makes the block `size` bytes, keeping the memory it has when that is large enough
  // (its bytes are then stale). False, and no block, when memory is short.
  [[nodiscard]] bool reuse_or_allocate(std::size_t size) {
    if (data_ != nullptr && size <= capacity_) {
      size_ = size;
      return true;
    }
    reset();
    *this = allocate(size);
    return valid();
  }
  PixelBlock(const PixelBlock&) = delete;
  PixelBlock& operator=(const PixelBlock&) = delete;
  ~PixelBlock() { reset(); }

  void reset() {
    if (data_) sys::release(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quindra

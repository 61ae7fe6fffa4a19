#include "io/byte_io.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

namespace quindra {

bool MemorySource::available(std::uint64_t end, std::uint64_t& count, Error&) {
  count = end < size_ ? end : size_;
  return true;
}

bool MemorySource::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n,
                           std::size_t& got, Error&) {
  got = 0;
  if (offset >= size_) return true;
  const auto start = static_cast<std::size_t>(offset);
  got = n < size_ - start ? n : size_ - start;
  if (got != 0) std::memcpy(dst, data_ + start, got);
  return true;
}

bool MemorySink::write(const std::uint8_t* data, std::size_t n, Error& err) {
  if (n == 0) return true;
  const std::uint64_t end = bytes_.size() + pending_skip_ + n;
  if (end > std::numeric_limits<std::size_t>::max() / 2) {
    err = make_error(Status::cannot_write);
    err.sys = EFBIG;
    return false;
  }
  bytes_.resize(bytes_.size() + static_cast<std::size_t>(pending_skip_), 0);
  pending_skip_ = 0;
  bytes_.insert(bytes_.end(), data, data + n);
  return true;
}

bool MemorySink::skip(std::uint64_t n, Error&) {
  pending_skip_ += n;
  return true;
}

bool MemorySink::commit(Error&) { return true; }

}  // namespace quindra

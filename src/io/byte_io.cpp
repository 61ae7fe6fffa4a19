/*
 * Gives byte sources random access and collects a sink's output in order. A memory source copies
 * straight from its block, while a stream source pulls bytes forward through fill() and keeps them
 * so that earlier offsets can be read again, minus a released front and one announced gap. Reading
 * past the end is no error: the call succeeds with a smaller count. The sinks hold a skip as a
 * pending count until later data, or for the buffered one a drain, makes it real.
 */
#include "io/byte_io.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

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
  // Comparing with what is left avoids overflow in start + n: 5 bytes asked at offset 8 of 10 give
  // 2.
  got = n < size_ - start ? n : size_ - start;
  if (got != 0) std::memcpy(dst, data_ + start, got);
  return true;
}

// Pulls the stream forward until `end` bytes are consumed or it ends; an early end still returns
// true, so callers compare with consumed_.
bool StreamSource::fill(std::uint64_t end, Error& err) {
  while (!ended_ && consumed_ < end) {
    std::uint8_t buf[65536];
    // Inside the gap, read no further than its end: what follows is kept.
    const bool in_gap = consumed_ >= gap_start_ && consumed_ < gap_end_;
    const std::uint64_t limit = in_gap && gap_end_ < end ? gap_end_ : end;
    const std::uint64_t want = limit - consumed_;
    std::size_t got = 0;
    if (!read_some(buf, want < sizeof buf ? static_cast<std::size_t>(want) : sizeof buf, got,
                   err)) {
      return false;
    }
    if (got == 0) {
      ended_ = true;
      break;
    }
    consumed_ += got;
    if (in_gap) continue;  // passed over, never kept
    try {
      kept_.insert(kept_.end(), buf, buf + got);
    } catch (const std::bad_alloc&) {
      err = make_error(Status::out_of_memory, static_cast<std::int64_t>(end));
      return false;
    }
  }
  return true;
}

void StreamSource::will_read_from(std::uint64_t offset) {
  // Only one gap is ever recorded, and it must start at the bytes not yet consumed; a later or
  // backward hint changes nothing.
  if (gap_end_ != 0 || offset <= consumed_ || offset <= released_) return;
  gap_start_ = consumed_;
  gap_end_ = offset;
}

void StreamSource::release_before(std::uint64_t offset) {
  // Only the stretch before any gap, which kept_ holds from its start.
  if (gap_end_ != 0) offset = offset < gap_start_ ? offset : gap_start_;
  offset = offset < consumed_ ? offset : consumed_;
  if (offset <= released_) return;
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(offset - released_));
  released_ = offset;
}

bool StreamSource::available(std::uint64_t end, std::uint64_t& count, Error& err) {
  if (!fill(end, err)) return false;
  count = end < consumed_ ? end : consumed_;
  return true;
}

bool StreamSource::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n,
                           std::size_t& got, Error& err) {
  got = 0;
  // offset + n would wrap round, so nothing is read and got stays 0.
  if (n > std::numeric_limits<std::uint64_t>::max() - offset) return true;
  if (!fill(offset + n, err)) return false;
  if (offset >= consumed_ || offset < released_) return true;
  std::uint64_t end = offset + n < consumed_ ? offset + n : consumed_;
  std::uint64_t at = offset;
  if (at < gap_end_ && end > gap_start_) {
    // Bytes that were passed over are gone: only what lies before them can be given.
    if (at >= gap_start_) return true;
    end = gap_start_;
  }
  // From file offset to index in kept_, which lacks both gap and released front: with 40 released
  // and a gap from 100 to 300, offset 310 becomes 310 - 200 - 40 = 70.
  if (at >= gap_end_) at -= gap_end_ - gap_start_;
  at -= released_;
  got = static_cast<std::size_t>(end - offset);
  std::memcpy(dst, kept_.data() + at, got);
  return true;
}

bool BufferedSink::write(const std::uint8_t* data, std::size_t n, Error& err) {
  if (n == 0) return true;
  // The skip lies before this data, so it has to reach the output first.
  if (pending_skip_ != 0 && !materialise_skip(err)) return false;
  if (buffer_.size() + n <= kBuffer) {
    buffer_.insert(buffer_.end(), data, data + n);
    return true;
  }
  // Data that does not fit goes out directly, after the buffered bytes that precede it.
  return flush(err) && write_all(data, n, err);
}

bool BufferedSink::skip(std::uint64_t n, Error&) {
  pending_skip_ += n;
  return true;
}

bool BufferedSink::flush(Error& err) {
  if (buffer_.empty()) return true;
  const bool ok = write_all(buffer_.data(), buffer_.size(), err);
  // Emptied even when the write failed, so those bytes are not sent again.
  buffer_.clear();
  return ok;
}

bool BufferedSink::drain(Error& err) {
  return pending_skip_ != 0 ? materialise_skip(err) : flush(err);
}

bool BufferedSink::materialise_skip(Error& err) {
  // Buffered bytes belong before the skipped stretch, so they leave before the seek or the zeros.
  if (!flush(err)) return false;
  if (seekable_) {
    if (!seek_forward(pending_skip_, err)) return false;
  } else {
    static const std::uint8_t zeros[65536] = {};
    while (pending_skip_ != 0) {
      const std::size_t chunk =
          pending_skip_ < sizeof zeros ? static_cast<std::size_t>(pending_skip_) : sizeof zeros;
      if (!write_all(zeros, chunk, err)) return false;
      pending_skip_ -= chunk;
    }
  }
  pending_skip_ = 0;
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
  // The skipped stretch becomes zeros here, once the size check above has passed.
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

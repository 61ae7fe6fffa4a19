#include "io/async_io.hpp"

#include <atomic>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#endif

namespace quindra::detail {

namespace {
std::atomic<bool> g_enabled{true};
}  // namespace

void set_async_io(bool on) { g_enabled.store(on); }
bool async_io_enabled() { return g_enabled.load(); }

#if defined(__linux__) && !defined(__EMSCRIPTEN__)

namespace {

// Set once a kernel has refused a queue, so that a batch does not ask again per file.
std::atomic<bool> g_unavailable{false};

int uring_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}
int uring_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(
      ::syscall(__NR_io_uring_enter, fd, submit, min_complete, flags, nullptr, std::size_t{0}));
}

// The kernel's two rings, shared with it through mappings: we add at the submission
// ring's tail and take from the completion ring's head; the kernel the other way round.
class Uring final : public AsyncQueue {
 public:
  ~Uring() override {
    // The kernel may still read or fill buffers that are about to go: wait them out.
    while (in_flight_ != 0) {
      Done done;
      if (wait(done) != 0) break;
    }
    if (sq_ring_ != MAP_FAILED) ::munmap(sq_ring_, sq_bytes_);
    if (cq_ring_ != MAP_FAILED && cq_ring_ != sq_ring_) ::munmap(cq_ring_, cq_bytes_);
    if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqe_bytes_);
    if (fd_ >= 0) ::close(fd_);
  }

  // 0, or the error that kept the queue from being made.
  int init(unsigned depth) {
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    fd_ = uring_setup(depth, &p);
    if (fd_ < 0) return errno;
    depth_ = depth < p.sq_entries ? depth : p.sq_entries;
    sq_bytes_ = p.sq_off.array + p.sq_entries * sizeof(std::uint32_t);
    cq_bytes_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_bytes_ = cq_bytes_ = sq_bytes_ > cq_bytes_ ? sq_bytes_ : cq_bytes_;
    sq_ring_ = ::mmap(nullptr, sq_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                      IORING_OFF_SQ_RING);
    if (sq_ring_ == MAP_FAILED) return errno;
    cq_ring_ = single ? sq_ring_
                      : ::mmap(nullptr, cq_bytes_, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    if (cq_ring_ == MAP_FAILED) return errno;
    sqe_bytes_ = p.sq_entries * sizeof(io_uring_sqe);
    sqes_ = ::mmap(nullptr, sqe_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                   IORING_OFF_SQES);
    if (sqes_ == MAP_FAILED) return errno;

    auto* sq = static_cast<std::uint8_t*>(sq_ring_);
    auto* cq = static_cast<std::uint8_t*>(cq_ring_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    return 0;
  }

  int start(bool write, sys::File f, void* buf, std::size_t n, std::uint64_t offset,
            std::uint32_t tag) override {
    if (in_flight_ >= depth_ || n > kMaxTransfer) return EINVAL;
    const unsigned tail = *sq_tail_;  // only we move it
    const unsigned index = tail & sq_mask_;
    io_uring_sqe& sqe = static_cast<io_uring_sqe*>(sqes_)[index];
    std::memset(&sqe, 0, sizeof sqe);
    sqe.opcode = write ? IORING_OP_WRITE : IORING_OP_READ;
    // Handed to the kernel's workers at once: done inline, a write from memory to the
    // page cache would be one more copy on the calling thread, which is what is saved.
    sqe.flags = IOSQE_ASYNC;
    sqe.fd = static_cast<int>(f);
    sqe.off = offset;
    sqe.addr = reinterpret_cast<std::uintptr_t>(buf);
    sqe.len = static_cast<std::uint32_t>(n);
    sqe.user_data = tag;
    sq_array_[index] = index;
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    for (;;) {
      const int r = uring_enter(fd_, 1, 0, 0);
      if (r == 1) break;
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY)) continue;
      // Not taken: the entry is withdrawn, so that the ring stays as we left it.
      __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
      return r < 0 ? errno : EIO;
    }
    ++in_flight_;
    return 0;
  }

  int wait(Done& done) override {
    if (in_flight_ == 0) return EINVAL;
    for (;;) {
      const unsigned head = *cq_head_;  // only we move it
      if (head != __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE)) {
        const io_uring_cqe& cqe = cqes_[head & cq_mask_];
        done.tag = static_cast<std::uint32_t>(cqe.user_data);
        done.result = cqe.res;
        __atomic_store_n(cq_head_, head + 1, __ATOMIC_RELEASE);
        --in_flight_;
        return 0;
      }
      if (uring_enter(fd_, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR &&
          errno != EAGAIN && errno != EBUSY) {
        return errno;
      }
    }
  }

  [[nodiscard]] unsigned in_flight() const override { return in_flight_; }

 private:
  int fd_ = -1;
  unsigned depth_ = 0;
  unsigned in_flight_ = 0;
  void* sq_ring_ = MAP_FAILED;
  void* cq_ring_ = MAP_FAILED;
  void* sqes_ = MAP_FAILED;
  std::size_t sq_bytes_ = 0;
  std::size_t cq_bytes_ = 0;
  std::size_t sqe_bytes_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace

std::unique_ptr<AsyncQueue> AsyncQueue::open(unsigned depth) {
  if (!async_io_enabled() || g_unavailable.load(std::memory_order_relaxed) || depth == 0) {
    return nullptr;
  }
  std::unique_ptr<Uring> q(new (std::nothrow) Uring);
  if (!q) return nullptr;
  if (const int e = q->init(depth)) {
    // No such call, or not for us (a seccomp filter, io_uring_disabled): never again.
    // Anything else (no memory, too many open files) may pass by.
    if (e == ENOSYS || e == EPERM || e == EACCES) g_unavailable.store(true);
    return nullptr;
  }
  return q;
}

#else

std::unique_ptr<AsyncQueue> AsyncQueue::open(unsigned) { return nullptr; }

#endif

}  // namespace quindra::detail

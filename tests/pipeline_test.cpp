// The pipeline with the caller's threads and a reused workspace: the bytes written never
// depend on how many threads helped, on the row buffers' size, or on what the workspace
// held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "io/async_io.hpp"
#include "pipeline/pipeline.hpp"
#include "support/test_bmp.hpp"
#include "support/thread_pool.hpp"

namespace quindra {
namespace {

using test::ThreadPool;

// Claims helpers but runs nothing until asked: the run must finish on its own thread,
// and tasks that start after it has ended must do nothing.
class IdleExecutor final : public RowExecutor {
 public:
  unsigned helpers() const override { return 6; }
  void post(std::function<void()> task) override { held_.push_back(std::move(task)); }
  std::size_t run_held() {
    const std::size_t n = held_.size();
    for (auto& task : held_) task();
    held_.clear();
    return n;
  }

 private:
  std::vector<std::function<void()>> held_;
};

// Runs every task at once, on the posting thread.
class InlineExecutor final : public RowExecutor {
 public:
  unsigned helpers() const override { return 3; }
  void post(std::function<void()> task) override { task(); }
};

std::vector<std::uint8_t> run(const std::vector<std::uint8_t>& file, PipelineOptions options) {
  std::vector<std::uint8_t> out;
  const Error err = fisheye_in_memory(file.data(), file.size(), out, nullptr, options);
  EXPECT_TRUE(err.ok()) << describe(err);
  return out;
}

struct Case {
  std::int32_t w, h;
  std::size_t chunk_bytes;  // 0: the pipeline's own choice
};

TEST(Pipeline, SameBytesForOneTwoAndSevenThreads) {
  // Odd sizes; small row buffers give many chunks, parts of uneven length and a ring of
  // buffers that wraps many times.
  const Case cases[] = {{517, 301, 0},   {517, 301, 4000},  {1001, 7, 3004},
                        {3, 1, 0},       {1, 2000, 100},    {33, 2001, 1000},
                        {1201, 1001, 0}, {1201, 1001, 99999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " chunk " +
                 std::to_string(c.chunk_bytes));
    const std::vector<std::uint8_t> file = test::make_image(c.w, c.h, 24, 11).bytes();
    const std::vector<std::uint8_t> want = test::processed(file);
    PipelineOptions options;
    options.chunk_bytes = c.chunk_bytes;
    EXPECT_TRUE(run(file, options) == want) << "calling thread alone";
    for (unsigned threads : {1u, 2u, 7u}) {
      ThreadPool pool(threads - 1);
      options.executor = &pool;
      EXPECT_TRUE(run(file, options) == want) << threads << " threads";
    }
    InlineExecutor now;
    options.executor = &now;
    EXPECT_TRUE(run(file, options) == want) << "tasks run as they are posted";
  }
}

TEST(Pipeline, FinishesWithoutItsHelpersAndLateTasksDoNothing) {
  const std::vector<std::uint8_t> file = test::make_image(301, 203, 24, 5).bytes();
  IdleExecutor idle;
  PipelineOptions options;
  options.executor = &idle;
  options.chunk_bytes = 5000;
  EXPECT_TRUE(run(file, options) == test::processed(file));
  // The run and its buffers are gone; these must not touch them (ASan watches).
  EXPECT_GT(idle.run_held(), 0u);
}

TEST(Pipeline, AWorkspaceIsReusedAndGrownButNeverChangesTheBytes) {
  Workspace ws;
  PipelineOptions options;
  options.workspace = &ws;
  ThreadPool pool(3);
  const std::vector<std::uint8_t> large = test::make_image(700, 500, 24, 1).bytes();
  const std::vector<std::uint8_t> small = test::make_image(31, 17, 24, 2).bytes();
  const std::vector<std::uint8_t> larger = test::make_image(901, 777, 24, 3).bytes();
  EXPECT_TRUE(run(large, options) == test::processed(large));
  const std::size_t held = ws.bytes();
  EXPECT_GT(held, 700u * 3 * 500);
  // A smaller image takes no new memory (and sees the stale bytes of the last one).
  EXPECT_TRUE(run(small, options) == test::processed(small));
  EXPECT_EQ(ws.bytes(), held);
  options.executor = &pool;
  EXPECT_TRUE(run(larger, options) == test::processed(larger));
  EXPECT_GE(ws.bytes(), std::size_t{901 * 3 + 1} * 777);
  EXPECT_TRUE(run(small, options) == test::processed(small));
  ws.release();
  EXPECT_EQ(ws.bytes(), 0u);
}

// A sink that fails its n-th write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int fail_at) : left_(fail_at) {}
  bool write(const std::uint8_t*, std::size_t, Error& err) override {
    if (--left_ > 0) return true;
    err = make_error(Status::cannot_write);
    return false;
  }
  bool skip(std::uint64_t, Error&) override { return true; }
  bool commit(Error&) override { return true; }

 private:
  int left_;
};

TEST(Pipeline, AFailedWriteStopsTheHelpersCleanly) {
  const std::vector<std::uint8_t> file = test::make_image(401, 399, 24, 9).bytes();
  ThreadPool pool(6);
  PipelineOptions options;
  options.executor = &pool;
  options.chunk_bytes = 2000;
  for (int fail_at : {1, 2, 3, 10, 60}) {
    const Error err = fisheye(std::make_unique<MemorySource>(file.data(), file.size()),
                              [&](Error&) { return std::make_unique<FailingSink>(fail_at); },
                              options);
    EXPECT_EQ(err.status, Status::cannot_write) << "write " << fail_at;
  }
}

// Holds each detached write as the system would, still reading its bytes, until settle()
// lets it go: a row buffer filled again while it is held shows as changed bytes. Each
// settle may also fail, to see the run stop there.
class HoldingSink final : public ByteSink {
 public:
  explicit HoldingSink(int fail_at_settle = 0) : fail_at_(fail_at_settle) {}
  bool write(const std::uint8_t* data, std::size_t n, Error&) override {
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  bool write_detached(const std::uint8_t* data, std::size_t n, Error&) override {
    held_.push_back({data, std::vector<std::uint8_t>(data, data + n)});
    bytes.insert(bytes.end(), data, data + n);
    most_held = std::max(most_held, held_.size());
    return true;
  }
  bool settle(std::size_t pending, Error& err) override {
    if (++settles_ == fail_at_) {
      err = make_error(Status::cannot_write);
      return false;
    }
    while (held_.size() > pending) {
      if (!std::equal(held_.front().copy.begin(), held_.front().copy.end(), held_.front().at)) {
        ++changed_while_held;
      }
      held_.erase(held_.begin());
    }
    return true;
  }
  [[nodiscard]] bool detaches() const override { return true; }
  bool skip(std::uint64_t n, Error&) override {
    bytes.insert(bytes.end(), static_cast<std::size_t>(n), 0);
    return true;
  }
  bool commit(Error& err) override { return settle(0, err); }

  std::vector<std::uint8_t> bytes;
  std::size_t most_held = 0;
  int changed_while_held = 0;

 private:
  struct Held {
    const std::uint8_t* at;
    std::vector<std::uint8_t> copy;
  };
  std::vector<Held> held_;
  int fail_at_;
  int settles_ = 0;
};

// The pipeline owns (and drops) its sink: this one hands every call to one the test keeps.
class ForwardTo final : public ByteSink {
 public:
  explicit ForwardTo(ByteSink& to) : to_(to) {}
  bool write(const std::uint8_t* d, std::size_t n, Error& e) override { return to_.write(d, n, e); }
  bool write_detached(const std::uint8_t* d, std::size_t n, Error& e) override {
    return to_.write_detached(d, n, e);
  }
  bool settle(std::size_t pending, Error& e) override { return to_.settle(pending, e); }
  [[nodiscard]] bool detaches() const override { return to_.detaches(); }
  bool skip(std::uint64_t n, Error& e) override { return to_.skip(n, e); }
  bool commit(Error& e) override { return to_.commit(e); }

 private:
  ByteSink& to_;
};

Error run_into(ByteSink& sink, const std::vector<std::uint8_t>& file, std::size_t chunk,
               RowExecutor* executor) {
  PipelineOptions options;
  options.chunk_bytes = chunk;
  options.executor = executor;
  return fisheye(std::make_unique<MemorySource>(file.data(), file.size()),
                 [&](Error&) -> std::unique_ptr<ByteSink> { return std::make_unique<ForwardTo>(sink); },
                 options);
}

// A sink that writes later gets the same bytes, and no row buffer is filled again while
// the sink may still be reading it, alone or with helpers, whatever the ring's size; a
// write that fails while held stops the run.
TEST(Pipeline, RowsWrittenLaterAreLeftAloneUntilSettled) {
  const std::vector<std::uint8_t> file = test::make_image(701, 403, 24, 4).bytes();
  const std::vector<std::uint8_t> want = test::processed(file);
  for (const std::size_t chunk : {std::size_t{3000}, std::size_t{50000}, std::size_t{0}}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", " + std::to_string(threads) + " threads");
      ThreadPool pool(threads - 1);
      HoldingSink sink;
      const Error err = run_into(sink, file, chunk, threads > 1 ? &pool : nullptr);
      ASSERT_TRUE(err.ok()) << describe(err);
      EXPECT_TRUE(sink.bytes == want);
      EXPECT_EQ(sink.changed_while_held, 0);
      EXPECT_GE(sink.most_held, 2u) << "no write overlapped the work";
    }
  }
  ThreadPool pool(3);
  for (const int fail_at : {1, 5}) {
    HoldingSink sink(fail_at);
    EXPECT_EQ(run_into(sink, file, 3000, &pool).status, Status::cannot_write);
    EXPECT_EQ(sink.changed_while_held, 0);
  }
}

// A file large enough for the system's queue of asynchronous writes: a new output and a
// replacement hold the same bytes, queued or not, alone or with helpers.
TEST(Pipeline, LargeFilesWrittenThroughTheQueueHoldTheSameBytes) {
  const std::vector<std::uint8_t> file = test::make_image(2001, 1499, 24, 6).bytes();
  ASSERT_GE(file.size(), std::size_t{8} << 20);
  const std::vector<std::uint8_t> want = test::processed(file);
  const std::filesystem::path dir(test::temp_dir());
  const std::filesystem::path in = dir / "large.bmp", out = dir / "large-out.bmp";
  test::write_file(in, file);
  for (const bool queued : {true, false}) {
    detail::set_async_io(queued);
    for (const unsigned threads : {1u, 4u}) {
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(std::string(queued ? "queued" : "plain") + ", " + std::to_string(threads) +
                     " threads" + (existing ? ", replacing" : ", new"));
        std::filesystem::remove(out);
        if (existing) test::write_file(out, {1, 2, 3});
        ThreadPool pool(threads - 1);
        PipelineOptions options;
        if (threads > 1) options.executor = &pool;
        const NativePath target = out.native();
        const Error err = fisheye_file(in.native(), &target, options);
        EXPECT_TRUE(err.ok()) << describe(err);
        EXPECT_TRUE(test::read_file(out) == want);
      }
    }
  }
  detail::set_async_io(true);
}

// Counts the pixel bytes asked for into a total that outlives it (the pipeline drops its
// source before opening the output).
class CountingSource final : public ByteSource {
 public:
  CountingSource(const std::vector<std::uint8_t>& file, std::uint64_t pixels_at, std::uint64_t& read)
      : inner_(file.data(), file.size()), pixels_at_(pixels_at), read_(read) {}
  bool available(std::uint64_t end, std::uint64_t& count, Error& err) override {
    return inner_.available(end, count, err);
  }
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n, std::size_t& got,
               Error& err) override {
    if (offset >= pixels_at_) read_ += n;
    return inner_.read_at(offset, dst, n, got, err);
  }

 private:
  MemorySource inner_;
  std::uint64_t pixels_at_;
  std::uint64_t& read_;
};

TEST(Pipeline, ReadsOnlyTheRowsTheEffectSamples) {
  // Rows of whole pixels are read from the band the effect samples; rows with padding
  // bytes (which each output row keeps from its own) are read whole, as are pictures
  // whose corners sample near themselves. The rows left unread hold the last picture's
  // bytes in a reused workspace: the output must not change.
  const struct {
    std::int32_t w, h;
    double most_read;  // of the pixel data
  } cases[] = {{400, 300, 0.46}, {300, 400, 0.46}, {512, 512, 0.20}, {8, 600, 1.0},
               {401, 300, 1.0},  {1600, 900, 1.0}, {4, 1, 1.0}};
  Workspace ws;
  ThreadPool pool(2);
  for (const auto& c : cases) {
    for (const bool threads : {false, true}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (threads ? ", threads" : ""));
      const test::TestImage image = test::make_image(c.w, c.h, 24, static_cast<std::uint32_t>(c.w + threads));
      const std::vector<std::uint8_t> file = image.bytes();
      std::uint64_t read = 0;
      PipelineOptions options;
      options.workspace = &ws;
      if (threads) options.executor = &pool;
      const Error err = fisheye(std::make_unique<CountingSource>(file, image.header.file.bfOffBits, read),
                                [](Error&) -> std::unique_ptr<ByteSink> { return std::make_unique<MemorySink>(); },
                                options);
      ASSERT_TRUE(err.ok()) << describe(err);
      EXPECT_LE(static_cast<double>(read), c.most_read * static_cast<double>(image.pixels.size()));
      // Again for the bytes, over the workspace as this run left it.
      EXPECT_TRUE(run(file, options) == test::processed(file));
    }
  }
}

// The row-sharing primitive itself: every row exactly once, whatever the threads, the
// cost hint or the row count; and none of a RowParts run beyond what has been opened.
TEST(ParallelRows, EveryRowOnceAndNothingPastTheOpenedLimit) {
  ThreadPool pool(5);
  InlineExecutor inline_executor;
  IdleExecutor idle;
  RowExecutor* const executors[] = {nullptr, &pool, &inline_executor, &idle};
  for (RowExecutor* executor : executors) {
    for (std::int64_t rows : {1, 2, 7, 64, 1001}) {
      for (std::int64_t cost : {1, 1 << 12, 1 << 20}) {
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(rows));
        parallel_for(executor, rows, cost, [&](std::int64_t first, std::int64_t end) {
          for (std::int64_t r = first; r < end; ++r) ++seen[static_cast<std::size_t>(r)];
        });
        for (std::int64_t r = 0; r < rows; ++r) {
          ASSERT_EQ(seen[static_cast<std::size_t>(r)].load(), 1)
              << "row " << r << " of " << rows << ", cost " << cost;
        }
      }
    }
    idle.run_held();  // tasks that start after their run has ended do nothing
  }

  std::atomic<std::int64_t> highest{0};
  std::atomic<int> calls{0};
  {
    RowParts parts(100, 7, [&](std::int64_t, std::int64_t end) {
      ++calls;
      std::int64_t h = highest.load();
      while (end > h && !highest.compare_exchange_weak(h, end)) {
      }
    }, &pool);
    parts.open(30);  // parts ending at 7, 14, 21, 28
    parts.finish(25);
    EXPECT_LE(highest.load(), 28);
    parts.finish(28);
    EXPECT_EQ(highest.load(), 28);
    parts.open(100);
    parts.finish(100);
  }
  EXPECT_EQ(highest.load(), 100);
  EXPECT_EQ(calls.load(), 15);
}

}  // namespace
}  // namespace quindra

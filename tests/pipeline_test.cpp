// The pipeline with the caller's threads and a reused workspace: the bytes written never
// depend on how many threads helped, on the row buffers' size, or on what the workspace
// held before.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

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

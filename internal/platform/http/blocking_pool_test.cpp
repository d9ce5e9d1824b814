/*
 * Exercises the pool through real threads and short sleeps: growth up to its cap, idle threads
 * leaving and being replaced, and Stop dropping queued work. Tasks capture test locals by
 * reference, so each test waits for them or stops the pool before judging the result.
 */
#include "internal/platform/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, GrowsToCapAndQueuesBeyond) {
  constexpr int kCap = 4;
  constexpr int kTasks = 40;
  BlockingPool pool(kCap);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int maxRunning = 0;
  int done = 0;
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        // Counted under the mutex, so the peak is exact; the sleep below makes tasks overlap.
        maxRunning = std::max(maxRunning, ++running);
      }
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu);
      --running;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == kTasks; }));
  EXPECT_LE(maxRunning, kCap);
  EXPECT_GE(maxRunning, 2);  // it did grow past one thread
}

TEST(BlockingPoolTest, IdleThreadsLeaveAndNewOnesStart) {
  BlockingPool pool(2, 20ms);
  std::atomic<int> done{0};
  pool.Submit([&] { ++done; });
  std::this_thread::sleep_for(100ms);  // the thread has left by now
  pool.Submit([&] { ++done; });
  // Polls for up to 1000 * 5 ms = 5 s, so a slow machine does not fail the test.
  for (int i = 0; i < 1000 && done < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 2);
}

TEST(BlockingPoolTest, StopDropsQueuedTasksAndWaitsForRunning) {
  auto pool = std::make_unique<BlockingPool>(1);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> queuedRan{false};
  // Occupies the sole thread, so the second task is still queued when Stop is called.
  pool->Submit([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  pool->Submit([&] { queuedRan = true; });
  while (!started) std::this_thread::yield();
  pool->Stop();
  EXPECT_TRUE(finished);
  pool->Submit([&] { queuedRan = true; });  // after Stop: dropped
  pool.reset();
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace orvane::http

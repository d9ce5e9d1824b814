/*
 * Checks the reader-writer lock with real threads: a writer must get past overlapping readers when
 * writers go first, and under either preference shared holders coexist while an exclusive holder
 * shuts out the rest.
 */
#include "internal/platform/sync/spinning_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;

// Readers that overlap one another hold the lock shared without a gap; a writer must still get
// in, as new readers wait behind it.
TEST(SpinningSharedMutexTest, OverlappingReadersDoNotKeepAWriterOutWhenWritersGoFirst) {
  SpinningSharedMutex mu(SpinningSharedMutex::Preference::kWriters);
  std::atomic<bool> stop{false};
  std::atomic<int> readsInside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mu);
        readsInside.fetch_add(1);
        std::this_thread::sleep_for(2ms);
        readsInside.fetch_sub(1);
      }
    });
  }
  // Gives the readers time to start overlapping before the writer arrives.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    EXPECT_EQ(readsInside.load(), 0);  // alone inside
    wrote = true;
  });
  // The time limit turns a starved writer into a failed expectation instead of a hang: stop is set
  // afterwards in either case, the readers leave, and the writer can then be joined.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!wrote.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(wrote.load()) << "the writer waited for 10 s behind the readers";
  stop = true;
  for (auto& r : readers) r.join();
  writer.join();
}

TEST(SpinningSharedMutexTest, ExclusiveExcludesEveryoneSharedAdmitsMany) {
  for (const auto preference : {SpinningSharedMutex::Preference::kReaders, SpinningSharedMutex::Preference::kWriters}) {
    SpinningSharedMutex mu(preference);
    {
      std::shared_lock first(mu);
      // The attempts come from a second thread because the first already holds the lock and must
      // not take it shared again.
      std::thread second([&] {
        EXPECT_TRUE(mu.try_lock_shared());
        mu.unlock_shared();
        EXPECT_FALSE(mu.try_lock());
      });
      second.join();
    }
    std::unique_lock writer(mu);
    std::thread other([&] {
      EXPECT_FALSE(mu.try_lock_shared());
      EXPECT_FALSE(mu.try_lock());
    });
    other.join();
  }
}

}  // namespace
}  // namespace orvane::sync

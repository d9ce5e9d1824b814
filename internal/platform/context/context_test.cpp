/*
 * Checks contexts through their public calls: the tests build them under Background(), end them by
 * a cancel or a short deadline, then look at the reason Err() gives and at which callbacks ran.
 * The first reason stays, and a parent passes its own down to its children. Later tests cover
 * subscriptions: a released one no longer runs, and releasing waits for a callback running on
 * another thread. Clocks and threads are real, so several waits have a 10 s limit that turns a
 * lost wake-up into a failure.
 */
#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  const ContextPtr bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_EQ(bg.get(), Context::Background().get());
  bool called = false;
  auto sub = bg->OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelEndsWithCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Err().ok());
  cancel();
  cancel();  // a second call does nothing
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(0ms));
  ctx->Wait();
  EXPECT_TRUE(Is(ctx->Err(), ContextCanceled()));
  EXPECT_EQ(ctx->Err().Message(), "context canceled");
}

TEST(ContextTest, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline());
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // sub is declared after mu, cv and fired, so it is destroyed before them and a running callback
  // never outlives what it uses. lock comes later still and is released first; otherwise sub could
  // wait for a callback that is itself blocked on mu.
  auto sub = ctx->OnDone([&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate is tested before the first sleep, so a callback that ran before this line is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
  EXPECT_TRUE(Is(ctx->Err(), ContextDeadlineExceeded()));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
  cancel();  // after the deadline: the reason stays
  EXPECT_TRUE(Is(ctx->Err(), ContextDeadlineExceeded()));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), ContextDeadlineExceeded()));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  // 40 ms goes past the 20 ms deadline, so a timer still armed would have had time to replace the
  // reason.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(Is(ctx->Err(), ContextCanceled()));
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  // Adding the largest nanosecond count to the current time overflows a signed 64-bit count; a
  // wrapped sum would look like a past deadline and end the context at once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->WaitFor(std::chrono::nanoseconds(1)));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(std::chrono::nanoseconds::max()));
}

TEST(ContextTest, ParentEndsChildrenWithItsReason) {
  struct Case {
    const char* name;
    bool byDeadline;
  };
  constexpr Case cases[] = {{"cancel", false}, {"deadline", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = c.byDeadline ? WithTimeout(Context::Background(), 10ms)
                               : WithCancel(Context::Background());
    auto child = WithCancel(parent.ctx);
    // Its own deadline is an hour away, so ending within the 10 s wait below means the end came
    // down two levels from parent.
    auto grandchild = WithTimeout(child.ctx, 1h);
    if (!c.byDeadline) parent.cancel();
    ASSERT_TRUE(grandchild.ctx->WaitFor(10s));
    const Error& want = c.byDeadline ? ContextDeadlineExceeded() : ContextCanceled();
    EXPECT_TRUE(Is(child.ctx->Err(), want));
    EXPECT_TRUE(Is(grandchild.ctx->Err(), want));
  }
}

TEST(ContextTest, ChildEndingLeavesParentRunning) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx->Done());
  EXPECT_FALSE(parent.ctx->Done());
  // A child of an ended parent ends at once.
  parent.cancel();
  auto late = WithTimeout(parent.ctx, 1h);
  EXPECT_TRUE(Is(late.ctx->Err(), ContextCanceled()));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto parent = WithTimeout(Context::Background(), 1h);
  auto later = WithTimeout(parent.ctx, 2h);
  // The earlier of 1h and 2h is the parent's. Exact equality holds only if its time point is taken
  // over, not computed again from a newer now().
  EXPECT_EQ(later.ctx->Deadline(), parent.ctx->Deadline());
  auto earlier = WithTimeout(parent.ctx, 1min);
  ASSERT_TRUE(earlier.ctx->Deadline());
  EXPECT_LT(*earlier.ctx->Deadline(), *parent.ctx->Deadline());
  auto plain = WithCancel(parent.ctx);
  EXPECT_EQ(plain.ctx->Deadline(), parent.ctx->Deadline());
}

TEST(ContextTest, OnDoneRunsInOrderAndAtOnceWhenDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> order;
  auto s1 = ctx->OnDone([&] { order.push_back(1); });
  auto s2 = ctx->OnDone([&] { order.push_back(2); });
  auto s3 = ctx->OnDone([&] { order.push_back(3); });
  s2.Reset();
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // ctx has already ended, so the callback runs on this thread before OnDone returns and 4 is in
  // place for the next line.
  auto s4 = ctx->OnDone([&] { order.push_back(4); });
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
}

TEST(ContextTest, SubscriptionMoveAndDestroyUnregister) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto sub = ctx->OnDone([&] { ++calls; });
    // The registration moves from sub to moved to assigned, and the last holder drops it at the
    // closing brace. The cancel then runs only the callback of kept, so calls is 1, not 2.
    Context::Subscription moved = std::move(sub);
    Context::Subscription assigned;
    assigned = std::move(moved);
  }
  auto kept = ctx->OnDone([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, CallbackMayReleaseItsOwnSubscription) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Subscription sub;
  bool called = false;
  sub = ctx->OnDone([&] {
    called = true;
    // Here the callback's own thread releases the subscription; waiting for the callback to finish
    // would be waiting for itself.
    sub.Reset();
  });
  cancel();
  EXPECT_TRUE(called);
}

TEST(ContextTest, DestroyingSubscriptionWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto sub = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  // The callback has been entered on the canceller thread and sleeps 50 ms before setting
  // finished, so a Reset that did not wait would return with it still false.
  sub.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, ParentDoesNotKeepChildrenAlive) {
  auto parent = WithCancel(Context::Background());
  std::vector<std::weak_ptr<Context>> children;
  for (int i = 0; i < 100; ++i) {
    auto child = WithTimeout(parent.ctx, 1h);
    if (i % 2 == 0) child.cancel();  // the other half is just dropped
    children.push_back(child.ctx);
  }
  // Each child and its cancel function went out of scope at the end of its pass. An expired
  // pointer shows that neither the parent nor the pending 1h deadline keeps the context alive.
  for (const auto& w : children) EXPECT_TRUE(w.expired());
  parent.cancel();
}

TEST(ContextTest, ConcurrentCancelAndSubscribe) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto parent = WithCancel(Context::Background());
    // Rounds 0, 3, 6 and so on use 50 us, so the deadline races with the cancels; the others use
    // 100 ms, which leaves the cancels time to come first.
    auto child = WithTimeout(parent.ctx, std::chrono::microseconds(round % 3 == 0 ? 50 : 100000));
    std::atomic<int> lateCalls{0};
    std::atomic<int> missed{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // Two of the eight threads take each role: 0 and 4 cancel the parent, 1 and 5 cancel the
      // child, 2 and 6 subscribe and release, 3 and 7 subscribe and wait.
      threads.emplace_back([&, t] {
        if (t % 4 == 0) {
          parent.cancel();
        } else if (t % 4 == 1) {
          child.cancel();
        } else if (t % 4 == 2) {
          // Once Reset returns, the callback neither runs nor is still running.
          std::atomic<bool> released{false};
          auto sub = child.ctx->OnDone([&] {
            if (released.load()) lateCalls.fetch_add(1);
          });
          std::this_thread::yield();
          sub.Reset();
          released = true;
        } else {
          // A callback that stays registered runs once the context has ended.
          std::atomic<bool> ran{false};
          auto sub = child.ctx->OnDone([&] { ran = true; });
          child.ctx->Wait();
          // Wait may return before the ending thread has reached this callback, so ran is polled
          // for up to 10 s instead of being read once.
          const auto giveUp = std::chrono::steady_clock::now() + 10s;
          while (!ran.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
          if (!ran.load()) missed.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(child.ctx->Done());
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(missed.load(), 0);
    const Error err = child.ctx->Err();
    EXPECT_TRUE(Is(err, ContextCanceled()) || Is(err, ContextDeadlineExceeded()));
  }
}

TEST(ContextTest, ManyDeadlinesAllFire) {
  std::vector<ContextWithCancel> ctxs;
  for (int i = 0; i < 200; ++i) {
    // The deadlines come out of order: i = 135 gives 4995 us and i = 136 gives 32 us, so a new
    // deadline is often earlier than ones already pending.
    ctxs.push_back(WithTimeout(Context::Background(), std::chrono::microseconds((i * 37) % 5000)));
  }
  for (auto& c : ctxs) {
    ASSERT_TRUE(c.ctx->WaitFor(10s));
    EXPECT_TRUE(Is(c.ctx->Err(), ContextDeadlineExceeded()));
  }
}

}  // namespace
}  // namespace orvane

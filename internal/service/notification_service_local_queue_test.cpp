// The service over the real local queue.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/queue/local_queue.h"
#include "internal/queue/message_fifo.h"
#include "internal/service/notification_service.h"
#include "internal/service/service_test_doubles.h"

namespace orvane::service {
namespace {

using testing::FakeFactory;
using testing::MakeNotification;
using testing::ScriptedNotifier;
using testing::WaitUntil;

// An empty path means a queue held in memory only; a non-empty one turns persistence on. If the
// queue cannot be built, the test is marked failed and null is returned.
std::shared_ptr<queue::LocalQueue> newQueue(std::int64_t bufferSize, std::string persistPath = {}) {
  auto config = std::make_shared<domain::LocalQueueConfig>();
  config->BufferSize = bufferSize;
  // Emptiness is read before the next line moves the path away; after the move the answer would be
  // unreliable.
  config->PersistToDisk = !persistPath.empty();
  config->PersistPath = std::move(persistPath);
  auto q = queue::NewLocalQueue(config);
  EXPECT_TRUE(q.ok()) << q.error().Message();
  return q.ok() ? q.value() : nullptr;
}

// SetUp builds a service with three workers over a queue of 1000 but does not start it, so a test
// can submit, cancel or swap the queue through Make before any worker runs. Teardown ends the
// workers' context first and then stops the service, so that idle workers need not sit out their
// queue wait.
class LocalQueueServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(factory->RegisterNotifier("stdout", channel));
    Make(newQueue(1000));
  }
  void TearDown() override {
    root.cancel();
    if (service) service->Stop();
  }
  // Replaces queue and service together, since a service is tied to the queue it was built with.
  // Call it before Start, or after the running service has been stopped.
  void Make(std::shared_ptr<queue::LocalQueue> q, std::int64_t workers = 3) {
    queue = std::move(q);
    service = NewNotificationService(factory, queue, workers);
  }
  void Start() { ASSERT_FALSE(service->Start(root.ctx)); }
  // A failed lookup yields its error text in place of a status, so a test can compare "not found"
  // in the same way as a status, and a wait loop simply goes on.
  std::string StatusOf(std::string_view id) {
    auto n = service->GetNotification(ctx, id);
    return n.ok() ? n->Status : n.error().Message();
  }
  bool Settled(std::string_view id) {
    const std::string status = StatusOf(id);
    return status == "sent" || status == "failed";
  }

  const ContextPtr ctx = Context::Background();
  ContextWithCancel root = WithCancel(Context::Background());
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<ScriptedNotifier> channel = std::make_shared<ScriptedNotifier>();
  std::shared_ptr<queue::LocalQueue> queue;
  std::shared_ptr<NotificationService> service;
};

TEST_F(LocalQueueServiceTest, OutcomesOfDeliveryRetriesAndUnknownTypes) {
  // Deliveries are told apart by ID: "ok" succeeds at once, anything else is refused on each
  // attempt.
  channel->SetScript([](const domain::Notification& n, int) {
    return n.ID == "ok" ? ScriptedNotifier::Delivered(n) : domain::Outcome{std::nullopt, Error::New("refused")};
  });
  Start();
  ASSERT_FALSE(service->Send(ctx, MakeNotification("ok")).error);
  ASSERT_FALSE(service->Send(ctx, MakeNotification("bad", "stdout", 3)).error);
  ASSERT_FALSE(service->Send(ctx, MakeNotification("fax", "fax")).error);
  ASSERT_TRUE(WaitUntil([&] { return Settled("ok") && Settled("bad") && Settled("fax"); }));

  const auto ok = service->GetNotification(ctx, "ok");
  EXPECT_EQ(ok->Status, "sent");
  EXPECT_TRUE(ok->SentAt.has_value());
  const auto bad = service->GetNotification(ctx, "bad");
  EXPECT_EQ(bad->Status, "failed");
  // The limit of 3 counts attempts in total, not repeats after the first.
  EXPECT_EQ(bad->RetryCount, 3);
  EXPECT_EQ(bad->LastError, "refused");
  const auto fax = service->GetNotification(ctx, "fax");
  EXPECT_EQ(fax->LastError, "failed to create notifier: unsupported notification type: fax");
  EXPECT_EQ(fax->RetryCount, 0);
  // One call for "ok" and three for "bad" make 4; "fax" has no channel, so it adds none.
  EXPECT_EQ(channel->Calls(), 4);
  EXPECT_EQ(queue->Size(ctx).value(), 0);
}

TEST_F(LocalQueueServiceTest, CancelledWhileQueuedIsNotDeliveredUntilRetried) {
  // A single worker handles messages one after the other, which the reasoning about "after" below
  // depends on.
  Make(newQueue(1000), 1);
  ASSERT_FALSE(service->Send(ctx, MakeNotification("c")).error);
  ASSERT_FALSE(service->CancelNotification(ctx, "c"));
  // With one worker, "after" being sent means the message of "c" has been dealt with.
  ASSERT_FALSE(service->Send(ctx, MakeNotification("after")).error);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return StatusOf("after") == "sent"; }));
  // The one call belongs to "after"; the message of "c" was taken off the queue without reaching
  // the channel.
  EXPECT_EQ(channel->Calls(), 1);
  const auto cancelled = service->GetNotification(ctx, "c");
  EXPECT_EQ(cancelled->Status, "failed");
  EXPECT_EQ(cancelled->LastError, "cancelled by user");

  // A retry lifts the cancellation, so the same record can be delivered after all.
  ASSERT_FALSE(service->RetryNotification(ctx, "c").error);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf("c") == "sent"; }));
  EXPECT_EQ(channel->Calls(), 2);
}

TEST_F(LocalQueueServiceTest, SendAfterStopGetsTheQueuesClosedError) {
  Start();
  root.cancel();
  ASSERT_FALSE(service->Stop());
  EXPECT_EQ(queue->HealthCheck(ctx).Message(), "queue is closed");
  const domain::Outcome sent = service->Send(ctx, MakeNotification("late"));
  // The error is matched by identity, while the result carries it as text behind the prefix
  // "failed to enqueue: ".
  EXPECT_TRUE(Is(sent.error, queue::ErrQueueClosed()));
  ASSERT_TRUE(sent.result);
  EXPECT_EQ(sent.result->Error, "failed to enqueue: queue is closed");
  // The record is filed before the queue is asked, so a refused submission can still be looked up
  // and stays "pending".
  EXPECT_EQ(StatusOf("late"), "pending");
}

TEST_F(LocalQueueServiceTest, TrySendGoesAsFarAsItCanWithoutWaiting) {
  // With one slot and no worker started, the first submission fills the queue and nothing empties
  // it until Start.
  Make(newQueue(1), 1);
  const std::optional<domain::Outcome> first = service->TrySend(MakeNotification("t1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->error);
  ASSERT_TRUE(first->result);
  EXPECT_EQ(first->result->NotificationID, "t1");
  EXPECT_TRUE(first->result->Success);
  EXPECT_EQ(StatusOf("t1"), "queued");

  // The queue is full: filed but not queued; Send of the same record finishes the job once a
  // worker makes room, and the store holds the record once.
  const domain::NotificationPtr second = MakeNotification("t2");
  // An empty optional means that going on would require waiting; it is neither success nor error.
  EXPECT_EQ(service->TrySend(second), std::nullopt);
  EXPECT_EQ(StatusOf("t2"), "pending");
  Start();
  ASSERT_FALSE(service->Send(ctx, second).error);
  ASSERT_TRUE(WaitUntil([&] { return StatusOf("t1") == "sent" && StatusOf("t2") == "sent"; }));
  EXPECT_EQ(service->ListNotifications(ctx, {})->size(), 2u);

  root.cancel();
  ASSERT_FALSE(service->Stop());
  // A closed queue gives a definite answer instead of an empty optional, because no amount of
  // waiting would make room.
  const std::optional<domain::Outcome> late = service->TrySend(MakeNotification("late"));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(Is(late->error, queue::ErrQueueClosed()));
  ASSERT_TRUE(late->result);
  EXPECT_EQ(late->result->Error, "failed to enqueue: queue is closed");
}

TEST_F(LocalQueueServiceTest, BatchCutShortByTheContextKeepsTheQueuedPart) {
  // Two slots and no running worker: q1 and q2 fit, and q3 waits for room until the 50 ms deadline
  // ends the call.
  Make(newQueue(2));
  auto [shortCtx, release] = WithTimeout(ctx, std::chrono::milliseconds(50));
  const auto batch =
      service->SendBatch(shortCtx, {MakeNotification("q1"), MakeNotification("q2"), MakeNotification("q3")});
  release();
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Message(), "failed to enqueue batch: context deadline exceeded");
  // The prefix wraps the context's error without hiding it, so callers can still test for the
  // deadline.
  EXPECT_TRUE(Is(batch.error(), ContextDeadlineExceeded()));
  EXPECT_EQ(StatusOf("q3"), "pending");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return StatusOf("q1") == "sent" && StatusOf("q2") == "sent"; }));
  // Being stored does not put q3 in the queue, so workers that empty the queue never come across
  // it.
  EXPECT_EQ(StatusOf("q3"), "pending");
}

// The workers' context stays alive here, unlike in the other tests that stop a started service
// themselves.
TEST_F(LocalQueueServiceTest, StopWithIdleWorkersClosesTheQueue) {
  Start();
  EXPECT_FALSE(service->Stop());  // each idle worker notices at the end of its queue wait
  EXPECT_EQ(queue->HealthCheck(ctx).Message(), "queue is closed");
}

TEST_F(LocalQueueServiceTest, NotificationFromTheStateFileIsStoredAtItsFirstAttempt) {
  // The process ID in the name keeps test runs going on at the same time from sharing a state
  // file.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orvane-service-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "queue.json").string();

  Make(newQueue(10, path));
  ASSERT_FALSE(service->Send(ctx, MakeNotification("kept")).error);
  ASSERT_FALSE(service->Stop());  // never started: the message stays in the state file

  // The second service starts with an empty store; only the queue, reading the same path, knows
  // the message. That is why the lookup fails until a worker makes the first attempt.
  Make(newQueue(10, path));
  EXPECT_EQ(StatusOf("kept"), "notification not found: kept");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return StatusOf("kept") == "sent"; }));
  std::filesystem::remove_all(dir);
}

TEST_F(LocalQueueServiceTest, SubmittersWorkersAndOperatorsAtOnce) {
  Make(newQueue(64), 10);
  // Calls are numbered across all notifications, so the failures (calls 3, 6, 9 and so on) land on
  // whichever notification is being delivered, and some are retried.
  channel->SetScript([](const domain::Notification& n, int call) {
    return call % 3 == 0 ? domain::Outcome{std::nullopt, Error::New("flaky")} : ScriptedNotifier::Delivered(n);
  });
  Start();
  constexpr int kSubmitters = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSubmitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(s) + "-" + std::to_string(i);
        EXPECT_FALSE(service->Send(ctx, MakeNotification(id)).error);
        // The result is ignored, since the notification may already have been delivered when the
        // cancel arrives.
        if (i % 7 == 0) service->CancelNotification(ctx, id);
        // i / 2 never exceeds i, so the ID was already submitted by this same thread: i = 22
        // retries number 11, and i = 0 retries number 0 itself.
        if (i % 11 == 0) service->RetryNotification(ctx, std::to_string(s) + "-" + std::to_string(i / 2));
        if (i % 5 == 0) {
          EXPECT_TRUE(service->GetStats(ctx).ok());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Sent and failed add up to 4 * 100 = 400 only when no notification is pending, queued,
  // processing or retrying at that moment.
  ASSERT_TRUE(WaitUntil([&] {
    const auto stats = service->GetStats(ctx);
    return stats->TotalSent + stats->TotalFailed == kSubmitters * kEach;
  }));
  // Cancels and retries act on existing records, so the count equals the number of distinct IDs.
  EXPECT_EQ(service->ListNotifications(ctx, {})->size(), static_cast<std::size_t>(kSubmitters * kEach));
}

}  // namespace
}  // namespace orvane::service

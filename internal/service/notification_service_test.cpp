/*
 * Checks the service's submission, delivery, retry, cancel and stop behaviour against a scripted
 * queue and channel, without disk or network. A test builds a service with Make, submits through
 * it, and calls Start when workers should begin taking messages. Workers run on their own threads,
 * so tests wait on the fake queue's counters before looking at stored records. Those counters and
 * the channel's call count run on for as long as the object lives, so tests that loop over cases
 * either carry running totals or replace the queue.
 */
#include "internal/service/notification_service.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/service/service_test_doubles.h"

namespace orvane::service {
namespace {

using testing::FakeFactory;
using testing::FakeQueue;
using testing::MakeNotification;
using testing::ScriptedNotifier;
using testing::WaitUntil;

// No service exists until a test calls Make, which leaves room to replace or set up the queue
// first. The channel is registered once as "stdout" and shared by each service the test builds, so
// its call count spans them.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(factory->RegisterNotifier("stdout", channel)); }

  void TearDown() override {
    // Ending the workers' context first spares each test the 5-second idle wait of Stop.
    root.cancel();
    if (service) service->Stop();
  }

  // The service takes whatever queue the fixture holds at this moment; assigning another one later
  // does not affect it.
  NotificationService& Make(std::int64_t workers = 2) {
    service = NewNotificationService(factory, queue, workers);
    return *service;
  }
  void Start() { ASSERT_FALSE(service->Start(root.ctx)); }

  // Returns a copy taken at the time of the call. If the record is missing, the test is marked
  // failed and a default notification comes back, so later comparisons still run.
  domain::Notification Stored(std::string_view id) {
    auto n = service->GetNotification(ctx, id);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? n.value() : domain::Notification{};
  }
  std::string StatusOf(std::string_view id) { return Stored(id).Status; }

  const ContextPtr ctx = Context::Background();
  // Only the workers run under this context. Calls made by the tests use ctx, which is never
  // cancelled, so ending the workers does not disturb lookups or submissions.
  ContextWithCancel root = WithCancel(Context::Background());
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<ScriptedNotifier> channel = std::make_shared<ScriptedNotifier>();
  std::shared_ptr<NotificationService> service;
};

TEST_F(ServiceTest, WorkerCountBelowOneMeansTen) {
  struct Case {
    std::int64_t given;
    std::size_t running;
  };
  constexpr Case cases[] = {{0, 10}, {-3, 10}, {4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Each case needs a fresh queue: Stop has closed the previous one, and its peak count would
    // carry over, so the 10 of an earlier case would hide the 4 of the last.
    queue = std::make_shared<FakeQueue>();
    // A cancelled context stays cancelled, so the next workers need a new one.
    root = WithCancel(Context::Background());
    Make(c.given);
    Start();
    EXPECT_TRUE(WaitUntil([&] { return queue->Snapshot().waiters == c.running; }));
    root.cancel();
    EXPECT_FALSE(service->Stop());
    // The wait above can be satisfied while further workers are still starting. The peak, read
    // after Stop, would show any that came later.
    EXPECT_EQ(queue->Snapshot().peakWaiters, c.running);
    EXPECT_EQ(service->WorkerCount(), static_cast<std::int64_t>(c.running));
  }
}

TEST_F(ServiceTest, SubmittedBeforeStartWaitsQueuedThenIsSent) {
  Make();
  std::string statusDuringDelivery;
  channel->SetScript([&](const domain::Notification& n, int) {
    // Records what the store's users would see while the channel is busy.
    statusDuringDelivery = n.CurrentStatus();
    return ScriptedNotifier::Delivered(n);
  });

  const domain::Outcome sent = service->Send(ctx, MakeNotification("n1"));
  ASSERT_FALSE(sent.error);
  ASSERT_TRUE(sent.result);
  EXPECT_EQ(sent.result->NotificationID, "n1");
  EXPECT_TRUE(sent.result->Success);
  EXPECT_EQ(sent.result->Message, "notification queued successfully");
  EXPECT_TRUE(sent.result->Error.empty());
  EXPECT_FALSE(sent.result->SentAt.IsZero());
  // No worker runs yet, so the status cannot move on before this check.
  EXPECT_EQ(StatusOf("n1"), "queued");

  Start();
  // The fake queue counts the ack after setting the status, under its lock, so once the count is
  // seen the record is final and the script's write to the local string is complete.
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().acks == 1; }));
  EXPECT_EQ(statusDuringDelivery, "processing");
  const domain::Notification n = Stored("n1");
  EXPECT_EQ(n.Status, "sent");
  EXPECT_TRUE(n.SentAt.has_value());
  EXPECT_EQ(n.RetryCount, 0);
  EXPECT_TRUE(n.LastError.empty());
  EXPECT_EQ(queue->Snapshot().live, 0u);
}

// The channel answers in turn with an error alone, a failed result with an error (the error
// wins), and a failed result alone.
domain::Outcome failAttempt(const domain::Notification& n, int call) {
  // The number is the channel's overall call count, so a message shows exactly which attempt it
  // came from.
  const std::string message = "attempt " + std::to_string(call) + " failed";
  domain::NotificationResult result;
  result.NotificationID = n.ID;
  // Calls 1 and 4 give an error alone, 2 and 5 give both, 3 and 6 a failed result alone.
  switch (call % 3) {
    case 1:
      return {std::nullopt, Error::New(message)};
    case 2:
      // Must not turn up in LastError, because the error returned beside it takes precedence.
      result.Error = "not this one";
      return {std::move(result), Error::New(message)};
    default:
      result.Error = message;
      return {std::move(result), {}};
  }
}

TEST_F(ServiceTest, FailingChannelIsAttemptedUntilMaxRetries) {
  struct Case {
    std::int64_t maxRetries;
    int attempts;
  };
  // The limit counts attempts in total, and a limit of zero or below still allows one.
  constexpr Case cases[] = {{3, 3}, {1, 1}, {0, 1}, {-1, 1}};
  Make();
  channel->SetScript(failAttempt);
  Start();
  int attemptsSoFar = 0;
  std::size_t dropsSoFar = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxRetries);
    // The limit makes the ID unique per case, down to "max-1", as all cases share one service and
    // store.
    const std::string id = "max" + std::to_string(c.maxRetries);
    ASSERT_FALSE(service->Send(ctx, MakeNotification(id, "stdout", c.maxRetries)).error);
    ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().drops == dropsSoFar + 1; }));
    ++dropsSoFar;
    // The channel counts across cases, giving totals of 3, 4, 5 and 6. The last errors are thus
    // "attempt 3 failed" to "attempt 6 failed", which takes the final attempt through each way of
    // failing.
    attemptsSoFar += c.attempts;
    EXPECT_EQ(channel->Calls(), attemptsSoFar);
    const domain::Notification n = Stored(id);
    EXPECT_EQ(n.Status, "failed");
    EXPECT_EQ(n.RetryCount, c.attempts);
    EXPECT_EQ(n.LastError, "attempt " + std::to_string(attemptsSoFar) + " failed");
    EXPECT_FALSE(n.SentAt.has_value());
  }
  // Only the three-attempt notification went back to the queue, twice ("retrying" each time).
  EXPECT_EQ(queue->Snapshot().requeues, 2u);
  // A message given up for good must leave the queue entirely, not just stop being handed out.
  EXPECT_EQ(queue->Snapshot().live, 0u);
}

TEST_F(ServiceTest, UnknownTypeFailsAtFirstAttemptWithoutCountingIt) {
  Make();
  Start();
  ASSERT_FALSE(service->Send(ctx, MakeNotification("f1", "fax")).error);
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().drops == 1; }));
  const domain::Notification n = Stored("f1");
  EXPECT_EQ(n.Status, "failed");
  EXPECT_EQ(n.LastError, "failed to create notifier: unsupported notification type: fax");
  // The attempt ended before any channel was involved, so it does not count, and it is not
  // repeated although the limit is 3.
  EXPECT_EQ(n.RetryCount, 0);
  EXPECT_EQ(queue->Snapshot().live, 0u);
  EXPECT_EQ(channel->Calls(), 0);
}

TEST_F(ServiceTest, SendAfterStopIsRefusedButStored) {
  Make();
  Start();
  root.cancel();
  ASSERT_FALSE(service->Stop());
  EXPECT_TRUE(queue->Snapshot().closed);

  const domain::Outcome sent = service->Send(ctx, MakeNotification("late"));
  ASSERT_TRUE(sent.result);
  EXPECT_FALSE(sent.result->Success);
  EXPECT_EQ(sent.result->Error, "failed to enqueue: queue is closed");
  EXPECT_TRUE(sent.result->Message.empty());
  // The very error object of the queue comes back; only the text in the result gets the prefix.
  EXPECT_TRUE(sent.error.SameAs(queue->closedError));
  EXPECT_EQ(StatusOf("late"), "pending");
}

TEST_F(ServiceTest, StopWithIdleWorkersEndsThemAndClosesQueue) {
  Make(3);
  Start();
  // Makes sure all three workers are inside the queue wait, the state this test is about, before
  // Stop is called.
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().waiters == 3; }));
  // No cancel: each worker has to notice the stop when its queue wait runs out.
  EXPECT_FALSE(service->Stop());
  EXPECT_EQ(queue->Snapshot().waiters, 0u);
  EXPECT_TRUE(queue->Snapshot().closed);
}

TEST_F(ServiceTest, StopReturnsTheQueueCloseError) {
  Make();
  // Stop closes the queue even when no worker was ever started, and passes on what Close reports.
  queue->FailCloseWith(Error::New("failed to write queue state: disk full"));
  EXPECT_EQ(service->Stop().Message(), "failed to write queue state: disk full");
}

TEST_F(ServiceTest, SendBatchQueuesInOrder) {
  Make();
  const auto batch = service->SendBatch(ctx, {MakeNotification("b1"), MakeNotification("b2")});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const domain::NotificationResult& r = (*batch)[i];
    EXPECT_EQ(r.NotificationID, "b" + std::to_string(i + 1));
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Message, "notification queued successfully");
    EXPECT_FALSE(r.SentAt.IsZero());
  }
  EXPECT_EQ(StatusOf("b2"), "queued");

  // An empty batch is a success with no results, not an error.
  const auto empty = service->SendBatch(ctx, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ServiceTest, SendBatchPartlyRefusedKeepsAllStoredAndDeliversTheQueuedPart) {
  Make();
  // Two puts are accepted and the third is refused, so the batch breaks between p2 and p3.
  queue->RefuseAfter(2);
  const auto batch =
      service->SendBatch(ctx, {MakeNotification("p1"), MakeNotification("p2"), MakeNotification("p3")});
  // The call fails as a whole and returns no results for p1 and p2, although both are queued and
  // will be delivered.
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Message(), "failed to enqueue batch: queue is full");
  EXPECT_TRUE(Is(batch.error(), queue->refusedError));
  EXPECT_EQ(StatusOf("p1"), "queued");
  EXPECT_EQ(StatusOf("p2"), "queued");
  // The whole batch is stored before queueing starts to fail, so p3 exists but has no message.
  EXPECT_EQ(StatusOf("p3"), "pending");

  Start();
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().acks == 2; }));
  EXPECT_EQ(StatusOf("p1"), "sent");
  EXPECT_EQ(StatusOf("p2"), "sent");
  EXPECT_EQ(StatusOf("p3"), "pending");
}

TEST_F(ServiceTest, CancelledWhileQueuedIsDroppedUndeliveredUntilRetried) {
  Make();
  ASSERT_FALSE(service->Send(ctx, MakeNotification("c1")).error);
  // Cancelling marks the record only; its message stays in the queue until a worker takes it and
  // drops it.
  ASSERT_FALSE(service->CancelNotification(ctx, "c1"));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().drops == 1; }));
  domain::Notification n = Stored("c1");
  EXPECT_EQ(n.Status, "failed");
  EXPECT_EQ(n.LastError, "cancelled by user");
  EXPECT_EQ(n.RetryCount, 0);
  EXPECT_EQ(channel->Calls(), 0);

  // The dropped message is gone, so the retry has to queue a new one, and it clears the
  // cancellation that would have had that one dropped too.
  const domain::Outcome retried = service->RetryNotification(ctx, "c1");
  ASSERT_FALSE(retried.error);
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().acks == 1; }));
  EXPECT_EQ(StatusOf("c1"), "sent");
  EXPECT_EQ(channel->Calls(), 1);
}

TEST_F(ServiceTest, CancelledWhileRetryingIsNotAttemptedAgain) {
  Make(1);
  channel->SetScript([](const domain::Notification& n, int call) {
    return call == 1 ? domain::Outcome{std::nullopt, Error::New("connection refused")}
                     : ScriptedNotifier::Delivered(n);
  });
  // The queue hands out the first attempt and then holds the requeued message back. This gives the
  // test a safe stretch for cancelling between two attempts.
  queue->HoldAfter(1);
  Start();
  ASSERT_FALSE(service->Send(ctx, MakeNotification("r1")).error);
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().requeues == 1 && StatusOf("r1") == "retrying"; }));
  ASSERT_FALSE(service->CancelNotification(ctx, "r1"));
  queue->Release();
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().drops == 1; }));
  const domain::Notification n = Stored("r1");
  EXPECT_EQ(n.Status, "failed");
  EXPECT_EQ(n.LastError, "cancelled by user");
  // The failed first attempt stays counted; the hand-out after the cancel adds nothing.
  EXPECT_EQ(n.RetryCount, 1);
  EXPECT_EQ(channel->Calls(), 1);
}

// A cancel that comes while the channel is delivering does not undo that attempt: its outcome
// stands, but no later attempt is made.
TEST_F(ServiceTest, CancelDuringDeliveryKeepsThatAttemptsOutcome) {
  struct Case {
    bool delivers;
    const char* finalStatus;
    const char* lastError;
    std::size_t requeues;
  };
  // A delivery that succeeds ends as "sent" but keeps the cancel's LastError. One that fails goes
  // back to the queue once and is dropped at its next hand-out, with "cancelled by user" standing
  // instead of "timeout".
  constexpr Case cases[] = {{true, "sent", "cancelled by user", 0}, {false, "failed", "cancelled by user", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivers);
    queue = std::make_shared<FakeQueue>();
    root = WithCancel(Context::Background());
    channel->SetScript([&](const domain::Notification& n, int) {
      return c.delivers ? ScriptedNotifier::Delivered(n) : domain::Outcome{std::nullopt, Error::New("timeout")};
    });
    // Set before the service starts, so that the delivery cannot slip through before the cancel.
    channel->Block();
    Make(1);
    Start();
    ASSERT_FALSE(service->Send(ctx, MakeNotification("d1")).error);
    // The worker is now waiting inside the channel, past the point where a cancel could still
    // prevent the attempt.
    ASSERT_TRUE(WaitUntil([&] { return channel->InSend() == 1; }));
    ASSERT_FALSE(service->CancelNotification(ctx, "d1"));
    // The cancel shows in the record at once, even though the delivery has not returned.
    EXPECT_EQ(StatusOf("d1"), "failed");
    channel->Unblock();
    ASSERT_TRUE(WaitUntil([&] {
      const auto counts = queue->Snapshot();
      // One case ends in an ack and the other in a drop; the sum covers both.
      return counts.acks + counts.drops == 1;
    }));
    const domain::Notification n = Stored("d1");
    EXPECT_EQ(n.Status, c.finalStatus);
    EXPECT_EQ(n.LastError, c.lastError);
    EXPECT_EQ(queue->Snapshot().requeues, c.requeues);
    root.cancel();
    // The service must be finished before the next round replaces its queue and its context.
    ASSERT_FALSE(service->Stop());
  }
}

TEST_F(ServiceTest, RetryOfQueuedNotificationAddsASecondMessage) {
  Make();
  ASSERT_FALSE(service->Send(ctx, MakeNotification("twice")).error);
  // A retry does not look for a message already waiting, so a queued notification gets another one
  // and is delivered twice.
  const domain::Outcome retried = service->RetryNotification(ctx, "twice");
  ASSERT_FALSE(retried.error);
  EXPECT_EQ(queue->Snapshot().live, 2u);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().acks == 2; }));
  EXPECT_EQ(channel->Calls(), 2);
  EXPECT_EQ(StatusOf("twice"), "sent");
}

}  // namespace
}  // namespace orvane::service

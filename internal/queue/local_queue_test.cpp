/*
 * Drives the queue through puts, takes, acknowledgements, requeues, purge and close, and checks
 * the notification status, the attempt count and the size that each step leaves behind. A test
 * builds its own queue, puts notifications, takes them with MustDequeue and settles them by
 * message ID with Ack or Nack. That an operation waits is shown in one of two ways: a context from
 * Soon makes it fail with a deadline error, or a future from std::async is still not ready after
 * some milliseconds. In the second form the step that ends the wait must come before get(), or the
 * test would hang. One test works on MessageFifo directly, where slots can be reserved and
 * released without any message.
 */
#include "internal/queue/local_queue.h"
#include "internal/queue/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane::queue {
namespace {

using namespace std::chrono_literals;
using domain::NotificationPtr;
using namespace testing;

// Sets the buffer size alone, so every other setting keeps the default of LocalQueueConfig.
std::shared_ptr<LocalQueue> MustQueue(std::int64_t bufferSize) {
  auto config = std::make_shared<domain::LocalQueueConfig>();
  config->BufferSize = bufferSize;
  auto queue = NewLocalQueue(config);
  EXPECT_TRUE(queue.ok()) << queue.error().Message();
  return *queue;
}

// A context that ends soon: for proving that an operation waits.
ContextWithCancel Soon() { return WithTimeout(Bg(), 50ms); }

std::int64_t SizeOf(LocalQueue& q) { return *q.Size(Bg()); }

// Without a config the buffer holds 1000. One more put must wait, and a single take must be enough
// to let it in.
TEST(LocalQueueTest, DefaultQueueHolds1000AndThe1001stWaitsForRoom) {
  auto made = NewLocalQueue(nullptr);
  ASSERT_TRUE(made.ok());
  LocalQueue& q = **made;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(q.Enqueue(Bg(), NewNotification("n" + std::to_string(i))));
  EXPECT_EQ(SizeOf(q), 1000);

  auto late = NewNotification("late");
  auto [ctx, cancel] = Soon();
  Error err = q.Enqueue(ctx, late);
  cancel();
  EXPECT_TRUE(Is(err, ContextDeadlineExceeded())) << err.Message();
  // The put never got a slot, so it changed neither the status nor the count. That is why the same
  // notification can be put again below.
  EXPECT_EQ(late->Status, "pending");
  EXPECT_EQ(SizeOf(q), 1000);

  auto waiting = std::async(std::launch::async, [&] { return q.Enqueue(Bg(), late); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  // One take leaves 999 waiting and frees the slot the blocked put needs; its message brings the
  // count back to 1000.
  MustDequeue(q);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(late->CurrentStatus(), "queued");
  EXPECT_EQ(SizeOf(q), 1000);
}

// A size below zero fails when the queue is made, while zero is legal and means direct hand-off,
// as the next test shows.
TEST(LocalQueueTest, NegativeBufferSizeIsRejected) {
  auto config = std::make_shared<domain::LocalQueueConfig>();
  config->BufferSize = -1;
  auto queue = NewLocalQueue(config);
  ASSERT_FALSE(queue.ok());
  EXPECT_EQ(queue.error().Message(), "invalid buffer size: -1");
}

TEST(LocalQueueTest, BufferSizeZeroHandsEachMessageToAWaitingDequeue) {
  auto q = MustQueue(0);
  auto n = NewNotification("a");
  auto [ctx, cancel] = Soon();
  // With capacity 0 there is room only for a taker that is already waiting. Nobody takes here, so
  // the room test is 0 < 0 + 0 and the put waits until its deadline.
  EXPECT_TRUE(Is(q->Enqueue(ctx, n), ContextDeadlineExceeded()));
  cancel();
  EXPECT_EQ(n->Status, "pending");

  for (int round = 0; round < 3; ++round) {
    auto taker = std::async(std::launch::async, [&] { return MustDequeue(*q); });
    auto m = NewNotification("r" + std::to_string(round));
    // The order in which the two threads start does not matter: this put waits until the taker has
    // gone to sleep and so counts as room.
    ASSERT_FALSE(q->Enqueue(Bg(), m));
    // Holds whether or not the taker has picked the message up yet. A message put beyond capacity
    // counts as in transit, so Size gives 1 - 1 = 0 before the pop and 0 - 0 = 0 after it.
    EXPECT_EQ(SizeOf(*q), 0);
    domain::QueueMessage got = taker.get();
    EXPECT_EQ(got.Notification, m);
    EXPECT_EQ(SizeOf(*q), 0);
    EXPECT_FALSE(q->Ack(Bg(), got.ID));
  }
}

TEST(LocalQueueTest, MessageLifecycleWritesStatusesAndKeepsIdentityAcrossRequeue) {
  auto q = MustQueue(10);
  auto first = NewNotification("first");
  auto second = NewNotification("second");
  ASSERT_FALSE(q->Enqueue(Bg(), first));
  EXPECT_EQ(first->Status, "queued");
  ASSERT_FALSE(q->Enqueue(Bg(), second));

  // Read after the put and before the take, so EnqueuedAt <= before shows that the time belongs to
  // the put. The lower bound allows 5 seconds for a slow run.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  domain::QueueMessage m = MustDequeue(*q);
  ASSERT_EQ(m.Notification, first);
  EXPECT_EQ(m.ID.size(), 36u);
  EXPECT_NE(m.ID, first->ID);
  EXPECT_EQ(m.Attempt, 1);
  EXPECT_LE(m.EnqueuedAt, before);
  EXPECT_GE(m.EnqueuedAt, before - 5);
  EXPECT_EQ(first->Status, "processing");
  EXPECT_EQ(SizeOf(*q), 1);  // in flight is not waiting

  ASSERT_FALSE(q->Nack(Bg(), m.ID, true));
  EXPECT_EQ(first->Status, "retrying");
  EXPECT_EQ(MustDequeue(*q).Notification, second);  // the requeued one went behind
  domain::QueueMessage again = MustDequeue(*q);
  // A requeue keeps the message ID and the time of the first put; only the attempt count moves,
  // from 1 to 2.
  EXPECT_EQ(again.ID, m.ID);
  EXPECT_EQ(again.EnqueuedAt, m.EnqueuedAt);
  EXPECT_EQ(again.Attempt, 2);

  EXPECT_FALSE(q->Ack(Bg(), again.ID));
  EXPECT_EQ(first->Status, "sent");
  EXPECT_FALSE(q->Ack(Bg(), again.ID));  // a second Ack changes nothing
  // Ack accepts an ID that is already settled, but Nack reports it, because it has no message left
  // to requeue or fail.
  EXPECT_EQ(q->Nack(Bg(), again.ID, true).Message(), "message not found: " + again.ID);
  EXPECT_EQ(SizeOf(*q), 0);
}

TEST(LocalQueueTest, NackWithoutRequeueDropsMessage) {
  auto q = MustQueue(10);
  auto n = NewNotification("n");
  ASSERT_FALSE(q->Enqueue(Bg(), n));
  domain::QueueMessage m = MustDequeue(*q);
  ASSERT_FALSE(q->Nack(Bg(), m.ID, false));
  EXPECT_EQ(n->Status, "failed");
  EXPECT_EQ(q->Nack(Bg(), m.ID, false).Message(), "message not found: " + m.ID);
  EXPECT_EQ(q->Nack(Bg(), "no-such-id", true).Message(), "message not found: no-such-id");
  // The timeout proves that the refused message was not put back, since a requeued one would be
  // returned at once.
  auto [ctx, cancel] = Soon();
  EXPECT_TRUE(Is(q->Dequeue(ctx).error(), ContextDeadlineExceeded()));
  cancel();
}

TEST(LocalQueueTest, EnqueueBatchKeepsWhatWasPutBeforeTheContextEnded) {
  auto q = MustQueue(2);
  std::vector<NotificationPtr> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(NewNotification("b" + std::to_string(i)));
  auto [ctx, cancel] = Soon();
  // Of the four, two fit the buffer and are put; the batch then waits for room for the third until
  // the context ends. The error therefore does not mean that nothing was put: the statuses tell
  // which notifications went in.
  Error err = q->EnqueueBatch(ctx, batch);
  cancel();
  EXPECT_TRUE(Is(err, ContextDeadlineExceeded())) << err.Message();
  EXPECT_EQ(batch[0]->Status, "queued");
  EXPECT_EQ(batch[1]->Status, "queued");
  EXPECT_EQ(batch[2]->Status, "pending");
  EXPECT_EQ(batch[3]->Status, "pending");
  EXPECT_EQ(SizeOf(*q), 2);
  // The queue is still full here, yet an empty batch succeeds, because it needs no room.
  EXPECT_FALSE(q->EnqueueBatch(Bg(), {}));
}

TEST(LocalQueueTest, EnqueueBatchLargerThanTheBufferFlowsThroughATaker) {
  auto q = MustQueue(1);
  std::vector<NotificationPtr> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(NewNotification("b" + std::to_string(i)));
  // Takes on its own thread, because the batch of 5 can only pass a buffer of 1 while somebody
  // keeps making room.
  auto taker = std::async(std::launch::async, [&] {
    std::vector<NotificationPtr> got;
    for (int i = 0; i < 5; ++i) {
      domain::QueueMessage m = MustDequeue(*q);
      got.push_back(m.Notification);
      EXPECT_FALSE(q->Ack(Bg(), m.ID));
    }
    return got;
  });
  EXPECT_FALSE(q->EnqueueBatch(Bg(), batch));
  // Compares the pointers in sequence, so it checks the order of delivery as well as completeness.
  EXPECT_EQ(taker.get(), batch);
}

TEST(LocalQueueTest, ClosedQueueRefusesPutsAndTakesButSettlesInFlight) {
  auto q = MustQueue(10);
  auto inFlight = NewNotification("in-flight");
  auto retried = NewNotification("retried");
  auto waiting = NewNotification("waiting");
  ASSERT_FALSE(q->EnqueueBatch(Bg(), {inFlight, retried, waiting}));
  // Takes come in the order of the batch, so m1 is inFlight and m2 is retried, and one message is
  // left waiting.
  domain::QueueMessage m1 = MustDequeue(*q);
  domain::QueueMessage m2 = MustDequeue(*q);

  ASSERT_FALSE(q->Close());
  EXPECT_EQ(q->Dequeue(Bg()).error().Message(), "queue is closed");
  EXPECT_EQ(q->HealthCheck(Bg()).Message(), "queue is closed");
  EXPECT_EQ(q->Enqueue(Bg(), NewNotification("x")).Message(), "queue is closed");
  EXPECT_EQ(q->EnqueueBatch(Bg(), {NewNotification("y")}).Message(), "queue is closed");
  // Close keeps the waiting message in the count; it only stops puts and takes.
  EXPECT_EQ(SizeOf(*q), 1);

  // The status is written although the requeue is refused. The message stays known under its ID,
  // which is what lets the Ack below settle it.
  EXPECT_EQ(q->Nack(Bg(), m2.ID, true).Message(), "queue is closed");
  EXPECT_EQ(retried->Status, "retrying");
  EXPECT_FALSE(q->Ack(Bg(), m2.ID));  // stranded but still live
  EXPECT_EQ(retried->Status, "sent");

  EXPECT_FALSE(q->Ack(Bg(), m1.ID));
  EXPECT_EQ(inFlight->Status, "sent");
  EXPECT_FALSE(q->Close());
  EXPECT_EQ(waiting->Status, "queued");
}

TEST(LocalQueueTest, OpenQueueIsHealthy) {
  auto q = MustQueue(1);
  EXPECT_FALSE(q->HealthCheck(Bg()));
}

TEST(LocalQueueTest, CloseEndsEveryWait) {
  // Two queues are needed, since one cannot be full for the blocked put and empty for the blocked
  // take at the same time.
  auto q = MustQueue(1);
  ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("fills")));
  auto fullPut = std::async(std::launch::async, [&] { return q->Enqueue(Bg(), NewNotification("waits")); });
  auto empty = MustQueue(1);
  auto take = std::async(std::launch::async, [&] { return empty->Dequeue(Bg()).error(); });
  // Seeing both calls still blocked makes Close the thing that ends them, not an early failure.
  EXPECT_EQ(fullPut.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(take.wait_for(1ms), std::future_status::timeout);
  ASSERT_FALSE(q->Close());
  ASSERT_FALSE(empty->Close());
  EXPECT_EQ(fullPut.get().Message(), "queue is closed");
  EXPECT_EQ(take.get().Message(), "queue is closed");
}

TEST(LocalQueueTest, DequeueReportsWhyItsContextEnded) {
  auto q = MustQueue(1);
  auto [cancelled, cancel] = WithCancel(Bg());
  // The init-capture gives the thread its own copy of the context pointer; before C++20 a lambda
  // could not capture a structured binding by name.
  auto take = std::async(std::launch::async, [&, ctx = cancelled] { return q->Dequeue(ctx).error(); });
  EXPECT_EQ(take.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(Is(take.get(), ContextCanceled()));
  auto [soon, release] = Soon();
  EXPECT_TRUE(Is(q->Dequeue(soon).error(), ContextDeadlineExceeded()));
  release();
}

// Purge forgets waiting and in-flight messages alike but writes no status, so the notifications
// keep what they had at that moment.
TEST(LocalQueueTest, PurgeForgetsMessagesAndLeavesStatuses) {
  auto q = MustQueue(10);
  auto handedOut = NewNotification("a");
  auto waiting = NewNotification("b");
  ASSERT_FALSE(q->EnqueueBatch(Bg(), {handedOut, waiting}));
  domain::QueueMessage m = MustDequeue(*q);
  ASSERT_FALSE(q->Purge(Bg()));
  EXPECT_EQ(SizeOf(*q), 0);
  EXPECT_EQ(handedOut->Status, "processing");
  EXPECT_EQ(waiting->Status, "queued");
  // The ID is unknown after the purge, so this Ack succeeds without effect and the status does not
  // become "sent".
  EXPECT_FALSE(q->Ack(Bg(), m.ID));
  EXPECT_EQ(handedOut->Status, "processing");
  EXPECT_EQ(q->Nack(Bg(), m.ID, true).Message(), "message not found: " + m.ID);
  auto [ctx, cancel] = Soon();
  EXPECT_TRUE(Is(q->Dequeue(ctx).error(), ContextDeadlineExceeded()));
  cancel();
}

TEST(LocalQueueTest, DequeueKeepsTheStatusOfACancelledNotification) {
  auto q = MustQueue(10);
  auto n = NewNotification("n");
  ASSERT_FALSE(q->Enqueue(Bg(), n));
  {
    // The three fields change under one hold of the lock, and the scope ends before Dequeue, which
    // works on the same notification.
    std::lock_guard hold(n->lock);
    n->cancelled = true;
    n->Status = "failed";
    n->LastError = "cancelled by user";
  }
  // A cancelled notification is still handed out and its attempt counted; only the change to
  // "processing" is left out.
  domain::QueueMessage m = MustDequeue(*q);
  EXPECT_EQ(m.Notification, n);
  EXPECT_EQ(m.Attempt, 1);
  EXPECT_EQ(n->CurrentStatus(), "failed");
}

TEST(LocalQueueTest, EnqueueOfNoNotificationIsAnError) {
  auto q = MustQueue(1);
  EXPECT_TRUE(q->Enqueue(Bg(), nullptr));
  // The first notification would have fit, so the size of 0 shows that a null anywhere in the
  // batch refuses it before anything is put.
  EXPECT_TRUE(q->EnqueueBatch(Bg(), {NewNotification("a"), nullptr}));
  EXPECT_EQ(SizeOf(*q), 0);
}

// Room given back all at once reaches every putter it can serve, though one wake-up is given at
// a time: each woken putter hands what it leaves to the next.
TEST(MessageFifoTest, RoomGivenBackReachesEveryWaitingPutter) {
  MessageFifo fifo(2);
  // Capacity 2 with nothing waiting gives min(5, 2 + 0 - 0 - 0) = 2 slots. Both are then reserved,
  // so 0 + 2 < 2 is false and later putters wait.
  Result<std::size_t> held = fifo.ReserveSome(Bg(), 5);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, 2u);  // as much as there is, no more
  std::vector<std::future<Error>> putters;
  for (int i = 0; i < 2; ++i) putters.push_back(std::async(std::launch::async, [&fifo] { return fifo.Reserve(Bg()); }));
  EXPECT_EQ(putters[0].wait_for(20ms), std::future_status::timeout);
  // Gives both slots back but signals one putter at most. That putter reserves one slot, sees 0 +
  // 1 < 2, and wakes the next; without this step the second could sleep beside a free slot.
  fifo.Release(2);
  for (auto& p : putters) {
    if (p.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a putter still waits while there is room";
      fifo.Close();  // ends its wait, so that the test ends
    }
    EXPECT_FALSE(p.get());
  }
}

// Room made while several putters wait is all used: by as many single puts as there are free
// slots, and by a waiting batch as far as it goes; none of it sits idle while a putter waits.
TEST(LocalQueueTest, RoomMadeWhilePuttersWaitGoesToAllOfThem) {
  auto q = MustQueue(3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("full" + std::to_string(i))));
  std::vector<NotificationPtr> singles;
  std::vector<std::future<Error>> waiting;
  for (int i = 0; i < 3; ++i) {
    singles.push_back(NewNotification("single" + std::to_string(i)));
    // The init-capture copies the pointer on this thread while the lambda is made, so later growth
    // of the vector cannot affect it.
    waiting.push_back(std::async(std::launch::async, [&q, n = singles.back()] { return q->Enqueue(Bg(), n); }));
  }
  const auto queuedCount = [&singles] {
    int queued = 0;
    for (const auto& n : singles) queued += n->CurrentStatus() == "queued" ? 1 : 0;
    return queued;
  };
  // Two takes make room for exactly two of the three, even with no take after them.
  MustDequeue(*q);
  MustDequeue(*q);
  // Polling up to a limit returns as soon as both puts are in, and a lost wake-up becomes a failed
  // check, not a hang.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (queuedCount() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queuedCount(), 2);
  // Three less two takes plus two puts is three: the buffer is full again, so the third single
  // still waits.
  EXPECT_EQ(SizeOf(*q), 3);

  // A batch waiting behind the last single: three takes let the single and the whole batch in.
  std::vector<NotificationPtr> batch{NewNotification("b0"), NewNotification("b1")};
  auto batchPut = std::async(std::launch::async, [&] { return q->EnqueueBatch(Bg(), batch); });
  // Three slots for one single and two batch members, so all fit in whatever order the putters
  // wake.
  for (int i = 0; i < 3; ++i) MustDequeue(*q);
  for (auto& w : waiting) EXPECT_FALSE(w.get());
  EXPECT_FALSE(batchPut.get());
  EXPECT_EQ(SizeOf(*q), 3);
  EXPECT_EQ(batch[0]->CurrentStatus(), "queued");
  EXPECT_EQ(batch[1]->CurrentStatus(), "queued");
}

TEST(LocalQueueTest, TryEnqueuePutsOnlyWhatNeedsNoWait) {
  auto q = MustQueue(2);
  // The put's error text ("" for success), or nothing when it would have waited.
  const auto tryPut = [&q](const NotificationPtr& n) -> std::optional<std::string> {
    std::optional<Error> put = q->TryEnqueue(n);
    if (!put) return std::nullopt;
    return put->Message();
  };
  auto a = NewNotification("a");
  auto b = NewNotification("b");
  auto c = NewNotification("c");
  // An optional without a value does not equal "", so this tells a finished put from one that
  // would have waited.
  ASSERT_EQ(tryPut(a), "");
  ASSERT_EQ(tryPut(b), "");
  EXPECT_EQ(a->CurrentStatus(), "queued");

  // Full: nothing has changed afterwards.
  EXPECT_EQ(tryPut(c), std::nullopt);
  EXPECT_EQ(c->CurrentStatus(), "pending");
  EXPECT_EQ(SizeOf(*q), 2);

  const domain::QueueMessage first = MustDequeue(*q);
  EXPECT_EQ(first.Notification, a);
  ASSERT_FALSE(q->Ack(Bg(), first.ID));
  // The slot came free with the take above, not with the Ack; c then goes in behind b.
  ASSERT_EQ(tryPut(c), "");
  EXPECT_EQ(MustDequeue(*q).Notification, b);
  const domain::QueueMessage third = MustDequeue(*q);
  EXPECT_EQ(third.Notification, c);
  EXPECT_EQ(third.Attempt, 1);
  ASSERT_FALSE(q->Ack(Bg(), third.ID));  // in the table like any other put
  EXPECT_EQ(c->CurrentStatus(), "sent");

  // A missing notification is an error and not an empty optional, so a caller does not mistake it
  // for a full queue.
  EXPECT_EQ(tryPut(nullptr), "notification is required");
  ASSERT_FALSE(q->Close());
  EXPECT_EQ(tryPut(NewNotification("d")), "queue is closed");
}

// Every worker is inside a requeueing Nack while the FIFO is full: the requeues must not wait
// for a taker, since the workers are the takers.
TEST(LocalQueueTest, RequeuesIntoAFullQueueNeverWaitAndHoldBackNewPuts) {
  constexpr int kWorkers = 8;
  auto q = MustQueue(1);
  std::vector<std::string> inFlight;
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("w" + std::to_string(i))));
    // Each message is taken before the next is put, so a buffer of 1 never blocks this loop and
    // all 8 end up in flight.
    inFlight.push_back(MustDequeue(*q).ID);
  }
  ASSERT_FALSE(q->Enqueue(Bg(), NewNotification("fills")));

  std::vector<std::future<Error>> nacks;
  for (const std::string& id : inFlight) {
    nacks.push_back(std::async(std::launch::async, [&q, id] { return q->Nack(Bg(), id, true); }));
  }
  for (auto& nack : nacks) {
    if (nack.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "requeues into a full queue stalled";
      q->Close();  // lets every thread finish
    }
    EXPECT_FALSE(nack.get());
  }
  // The message that filled the buffer plus 8 requeues, with a capacity of 1.
  EXPECT_EQ(SizeOf(*q), kWorkers + 1);
  auto [ctx, cancel] = Soon();
  // Room needs fewer waiting messages than capacity, and 9 < 1 is false, so a new put cannot slip
  // in while the excess lasts.
  EXPECT_TRUE(Is(q->Enqueue(ctx, NewNotification("new")), ContextDeadlineExceeded()));
  cancel();

  EXPECT_EQ(MustDequeue(*q).Notification->ID, "fills");
  // The Nacks ran at the same time, so their order at the tail is open; only the set of IDs can be
  // compared.
  std::set<std::string> requeued;
  for (int i = 0; i < kWorkers; ++i) {
    domain::QueueMessage m = MustDequeue(*q);
    EXPECT_EQ(m.Attempt, 2);
    requeued.insert(m.ID);
    EXPECT_FALSE(q->Ack(Bg(), m.ID));
  }
  EXPECT_EQ(requeued, std::set<std::string>(inFlight.begin(), inFlight.end()));
  EXPECT_FALSE(q->Enqueue(Bg(), NewNotification("new")));
}

// Producers, requeueing consumers and consumers with short contexts at once: every message
// is delivered exactly once, whatever the buffer.
TEST(LocalQueueTest, ConcurrentTrafficDeliversEveryMessageOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 300;
  constexpr int kConsumers = 4;
  // 0 forces a direct hand-off for every message, 1 keeps the buffer under contention, and 8 lets
  // some messages wait.
  for (std::int64_t bufferSize : {0, 1, 8}) {
    SCOPED_TRACE(bufferSize);
    auto q = MustQueue(bufferSize);
    std::atomic<int> delivered{0};
    std::mutex seenMu;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          auto n = NewNotification(std::to_string(p) + "-" + std::to_string(i));
          // Sends every third message through EnqueueBatch so that both ways of putting compete
          // for the same room.
          if (i % 3 == 0) {
            EXPECT_FALSE(q->EnqueueBatch(Bg(), {n}));
          } else {
            EXPECT_FALSE(q->Enqueue(Bg(), n));
          }
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        // Counts acknowledged messages only. A consumer that finds the queue empty at the end
        // wakes when its context expires and then sees that the total of 1200 is reached.
        while (delivered.load() < kProducers * kPerProducer) {
          // Short contexts make takers come and go while hand-offs are promised to them.
          auto [ctx, cancel] = WithTimeout(Bg(), c % 2 == 0 ? 1ms : 100ms);
          // May return a message although the context has ended. With capacity 0, one waiting
          // taker and one reserved slot, leaving would need 0 + 1 + 1 <= 0 + 1, so the taker stays
          // for the hand-off it was promised.
          auto m = q->Dequeue(ctx);
          cancel();
          if (!m.ok()) continue;
          // Requeues a share of the messages, picked by the last character of the ID: in ASCII '8'
          // is 56 and goes back, 'a' is 97 and does not. The test for attempt 1 means a message
          // goes back once at most, so the loop ends.
          if (m->Attempt == 1 && (m->ID.back() % 4) == 0) {
            EXPECT_FALSE(q->Nack(Bg(), m->ID, true));
            continue;
          }
          {
            std::lock_guard lock(seenMu);
            // insert reports false for an ID already in the set, which is how a second delivery
            // shows up.
            EXPECT_TRUE(seen.insert(m->Notification->ID).second) << m->Notification->ID;
          }
          EXPECT_FALSE(q->Ack(Bg(), m->ID));
          ++delivered;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Together with the check on each insert, a full set means that nothing was lost and nothing
    // came twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    EXPECT_EQ(SizeOf(*q), 0);
  }
}

}  // namespace
}  // namespace orvane::queue

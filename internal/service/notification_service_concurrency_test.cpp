/*
 * Runs the service under load from several threads and checks what is left once the queue has
 * emptied. Six submitters file 900 distinct notifications while three operators pick IDs from the
 * same range, so a cancel or retry can hit a record before, during or after its delivery. The
 * threads are joined first, then the queue drains with the workers still running, and only then
 * are the store's views compared and the workers ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/notification_service.h"
#include "internal/service/service_test_doubles.h"

namespace orvane::service {
namespace {

using testing::FakeFactory;
using testing::FakeQueue;
using testing::MakeNotification;
using testing::ScriptedNotifier;
using testing::WaitUntil;

std::string idOf(int submitter, int i) { return "t" + std::to_string(submitter) + "-" + std::to_string(i); }

// Submitters, every worker, and operators cancelling, retrying and reading all at once. Once
// every message is settled each notification must be sent or failed, and the store's views
// must agree with each other.
TEST(ServiceConcurrencyTest, SubmittersWorkersAndOperatorsAtOnce) {
  constexpr int kSubmitters = 6;
  constexpr int kPerSubmitter = 150;
  constexpr int kBatch = 5;

  auto queue = std::make_shared<FakeQueue>();
  auto factory = std::make_shared<FakeFactory>();
  auto channel = std::make_shared<ScriptedNotifier>();
  channel->SetScript([](const domain::Notification& n, int call) {
    if (call % 4 == 0) return domain::Outcome{std::nullopt, Error::New("temporary failure")};
    return ScriptedNotifier::Delivered(n);
  });
  ASSERT_FALSE(factory->RegisterNotifier("stdout", channel));
  const ContextPtr ctx = Context::Background();
  ContextWithCancel root = WithCancel(Context::Background());
  // A count of 0 falls back to the default of 10 workers.
  auto service = NewNotificationService(factory, queue, 0);
  ASSERT_FALSE(service->Start(root.ctx));

  std::atomic<int> submittersLeft{kSubmitters};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSubmitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; i += kBatch) {
        if (s % 2 == 0) {
          for (int k = i; k < i + kBatch; ++k) EXPECT_FALSE(service->Send(ctx, MakeNotification(idOf(s, k))).error);
        } else {
          std::vector<domain::NotificationPtr> batch;
          for (int k = i; k < i + kBatch; ++k) batch.push_back(MakeNotification(idOf(s, k), "stdout", 2));
          EXPECT_TRUE(service->SendBatch(ctx, std::move(batch)).ok());
        }
      }
      --submittersLeft;
    });
  }
  for (int op = 0; op < 3; ++op) {
    threads.emplace_back([&, op] {
      // Goes on while any submitter is still filing, and for at least 100 rounds even if they all
      // finish early.
      for (int round = 0; submittersLeft.load() > 0 || round < 100; ++round) {
        const std::string id = idOf((round + op) % kSubmitters, (round * 7 + op) % kPerSubmitter);
        // The actions are staggered by operator: in round 0 the first cancels, the second reads
        // and the third retries.
        if (round % 3 == op % 3) {
          service->CancelNotification(ctx, id);
        } else if (round % 3 == (op + 1) % 3) {
          service->RetryNotification(ctx, id);
        } else {
          const auto n = service->GetNotification(ctx, id);
          if (n.ok()) {
            EXPECT_EQ(n->ID, id);
          }
          domain::NotificationFilter filter;
          filter.Statuses = {"sent", "retrying"};
          filter.Limit = 20;
          EXPECT_LE(service->ListNotifications(ctx, filter)->size(), 20u);
          EXPECT_TRUE(service->GetStats(ctx).ok());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // A worker writes the final status before it acks or nacks, so once no message is live the
  // statuses have settled. The joins above come first because a running operator could still queue
  // a retry.
  ASSERT_TRUE(WaitUntil([&] { return queue->Snapshot().live == 0; }));
  const auto listed = service->ListNotifications(ctx, {});
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kSubmitters * kPerSubmitter));
  std::int64_t sent = 0;
  for (const auto& n : listed.value()) {
    EXPECT_TRUE(n.Status == "sent" || n.Status == "failed") << n.ID << " " << n.Status;
    if (n.Status == "sent") ++sent;
  }
  const auto stats = service->GetStats(ctx);
  EXPECT_EQ(stats->TotalSent, sent);
  EXPECT_EQ(stats->TotalSent + stats->TotalFailed, kSubmitters * kPerSubmitter);
  EXPECT_EQ(stats->ByType.at("stdout"), kSubmitters * kPerSubmitter);

  // Ends the context from which each worker's timed Dequeue derives its own, so that Stop need not
  // sit out the 5-second wait when it joins them.
  root.cancel();
  EXPECT_FALSE(service->Stop());
}

}  // namespace
}  // namespace orvane::service

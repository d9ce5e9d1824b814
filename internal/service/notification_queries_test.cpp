/*
 * Pins down listing, look-up, statistics, cancel and retry by calling them from one thread. Send
 * files the caller's own shared record, so a test can change that record through its pointer and
 * the next query shows the change. No test calls Start, so no worker takes the queued messages or
 * alters a status in between. The fixture keeps its own pointer to the fake queue, through which
 * tests refuse puts, close it or count its messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "internal/service/notification_service.h"
#include "internal/service/service_test_doubles.h"

namespace orvane::service {
namespace {

using testing::FakeFactory;
using testing::FakeQueue;
using testing::MakeNotification;

// A service that is never started: the tests file notifications and then set their delivery
// state by hand, as a worker or the queue would.
class QueriesTest : public ::testing::Test {
 protected:
  // The status is written last, once the record is filed. The pointer returned is the one the
  // store holds, so later writes to RetryCount or LastError through it reach the stored record.
  domain::NotificationPtr File(std::string id, std::string type = "stdout",
                               std::vector<std::string> recipients = {"someone"}, std::string_view status = "queued",
                               std::int64_t createdAt = 1700000000) {
    auto n = MakeNotification(std::move(id), std::move(type));
    n->Recipients = std::move(recipients);
    n->CreatedAt = Time::FromUnix(createdAt, 0);
    EXPECT_FALSE(service->Send(ctx, n).error);
    n->SetStatus(status);
    return n;
  }

  std::vector<std::string> ListIDs(const domain::NotificationFilter& filter) {
    const auto listed = service->ListNotifications(ctx, filter);
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> ids;
    for (const auto& n : listed.value()) ids.push_back(n.ID);
    return ids;
  }

  const ContextPtr ctx = Context::Background();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<NotificationService> service = NewNotificationService(std::make_shared<FakeFactory>(), queue, 1);
};

using IDs = std::vector<std::string>;

TEST_F(QueriesTest, OffsetAndLimitCutTheListInFilingOrder) {
  for (int i = 0; i < 5; ++i) File("n" + std::to_string(i));
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::initializer_list<const char*> expected;
  };
  // An offset at or past the end is ignored and does not give an empty page: of five records,
  // offset 4 leaves only n4, while 5 and 7 return the whole list. A negative offset counts as
  // none, and a limit of zero or below means no limit.
  const Case cases[] = {
      {0, 0, {"n0", "n1", "n2", "n3", "n4"}},  {5, 0, {"n0", "n1", "n2", "n3", "n4"}},
      {7, 0, {"n0", "n1", "n2", "n3", "n4"}},  {4, 0, {"n4"}},
      {-1, 0, {"n0", "n1", "n2", "n3", "n4"}}, {0, -2, {"n0", "n1", "n2", "n3", "n4"}},
      {1, 2, {"n1", "n2"}},                    {3, 5, {"n3", "n4"}},
      {0, 5, {"n0", "n1", "n2", "n3", "n4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.limit));
    domain::NotificationFilter filter;
    filter.Offset = c.offset;
    filter.Limit = c.limit;
    EXPECT_EQ(ListIDs(filter), IDs(c.expected.begin(), c.expected.end()));
  }
}

TEST_F(QueriesTest, FilterConditionsAllHold) {
  File("a", "email", {"a@example.org"}, "failed", 100);
  File("b", "slack", {"b", "c"}, "sent", 200);
  File("c", "stdout", {"c"}, "failed", 300);
  File("d", "email", {"b"}, "queued", 400);

  struct Case {
    const char* name;
    std::function<void(domain::NotificationFilter&)> set;
    IDs expected;
  };
  const Time at200 = Time::FromUnix(200, 0);
  using F = domain::NotificationFilter;
  // Values within one condition are alternatives, while different conditions must all be met.
  // Matches come back in filing order, whatever the order inside the filter: asking for IDs c, a
  // and zz gives a, then c, and the unknown zz is passed over.
  const Case cases[] = {
      {"none", [](F&) {}, {"a", "b", "c", "d"}},
      {"ids", [](F& f) { f.IDs = {"c", "a", "zz"}; }, {"a", "c"}},
      {"types", [](F& f) { f.Types = {"email", "slack"}; }, {"a", "b", "d"}},
      {"types and status",
       [](F& f) {
         f.Types = {"email", "slack"};
         f.Statuses = {"failed"};
       },
       {"a"}},
      {"types are case-sensitive", [](F& f) { f.Types = {"EMAIL"}; }, {}},
      {"any recipient in common", [](F& f) { f.Recipients = {"a", "b"}; }, {"b", "d"}},
      {"created after, inclusive", [&](F& f) { f.CreatedAfter = at200; }, {"b", "c", "d"}},
      {"created before, inclusive", [&](F& f) { f.CreatedBefore = at200; }, {"a", "b"}},
      {"instants, whatever the zone",
       [&](F& f) {
         // The offsets change how the time is written, not the instant, so both bounds still stand
         // at second 200. As both are inclusive, b, created exactly then, is the one match.
         f.CreatedAfter = at200.WithOffset(7200);
         f.CreatedBefore = at200.WithOffset(-3600);
       },
       {"b"}},
      {"a nanosecond later", [](F& f) { f.CreatedAfter = Time::FromUnix(200, 1); }, {"c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::NotificationFilter filter;
    c.set(filter);
    EXPECT_EQ(ListIDs(filter), c.expected);
  }
}

TEST_F(QueriesTest, RefiledIDReplacesEntryInPlace) {
  File("x");
  File("y");
  File("z");
  auto replacement = MakeNotification("y");
  replacement->Subject = "second";
  // Filing under a stored ID overwrites that slot of the store instead of appending, so y stays
  // between x and z and is listed once.
  ASSERT_FALSE(service->Send(ctx, replacement).error);
  EXPECT_EQ(ListIDs({}), (IDs{"x", "y", "z"}));
  EXPECT_EQ(service->GetNotification(ctx, "y")->Subject, "second");
}

// Listing and statistics walk the store a stretch at a time; pages and counts must come out the
// same across the seams between stretches.
TEST_F(QueriesTest, WalksAcrossStretchesMissAndRepeatNothing) {
  // With a stretch of 4096 this makes 12295 records: three full stretches and a last one of 7, so
  // the walk crosses three seams and ends on a partly filled stretch.
  constexpr int kCount = 3 * static_cast<int>(NotificationService::kWalkStretch) + 7;
  for (int i = 0; i < kCount; ++i) File("n" + std::to_string(i), i % 3 == 0 ? "email" : "stdout", {"someone"}, i % 2 == 0 ? "sent" : "failed");
  const int seam = static_cast<int>(NotificationService::kWalkStretch);

  domain::NotificationFilter page;
  page.Offset = seam - 2;
  page.Limit = 5;
  EXPECT_EQ(ListIDs(page), (IDs{"n" + std::to_string(seam - 2), "n" + std::to_string(seam - 1), "n" + std::to_string(seam),
                                "n" + std::to_string(seam + 1), "n" + std::to_string(seam + 2)}));
  // The offset counts matching records, not stored ones. Skipping 4096 / 2 - 1 = 2047 matches
  // passes n0 to n4092, so the page holds n4094, n4096 and n4098.
  domain::NotificationFilter sentOnly;
  sentOnly.Statuses = {"sent"};
  sentOnly.Offset = seam / 2 - 1;  // the matches are every second record: this page straddles the first seam
  sentOnly.Limit = 3;
  EXPECT_EQ(ListIDs(sentOnly), (IDs{"n" + std::to_string(seam - 2), "n" + std::to_string(seam), "n" + std::to_string(seam + 2)}));
  EXPECT_EQ(ListIDs({}).size(), static_cast<std::size_t>(kCount));

  const auto stats = service->GetStats(ctx);
  ASSERT_TRUE(stats.ok());
  // Of the indices 0 to 12294, 6148 are even, 6147 are odd and 4099 divide by three. The divisions
  // round up where index 0 belongs to the group.
  EXPECT_EQ(stats->TotalSent, (kCount + 1) / 2);
  EXPECT_EQ(stats->TotalFailed, kCount / 2);
  EXPECT_EQ(stats->ByType.at("email"), (kCount + 2) / 3);
  EXPECT_EQ(stats->ByType.at("stdout"), kCount - (kCount + 2) / 3);
}

// The index keys view the records' own ID text: once the replaced record is gone, every look-up
// must go by the text of the record that replaced it.
TEST_F(QueriesTest, RefiledIDIsFoundAfterTheRecordItReplacedIsGone) {
  queue->RefuseAfter(0);  // the queue keeps nothing, so only the store holds the records
  // Send files the record before it tries the queue, so each one is stored although its put is
  // refused.
  for (int i = 0; i < 300; ++i) service->Send(ctx, MakeNotification("n" + std::to_string(i)));
  auto first = MakeNotification("gone");
  service->Send(ctx, first);
  auto second = MakeNotification("gone");
  second->Subject = "second";
  service->Send(ctx, std::move(second));
  // A single owner means the store let go of the first record when its slot was overwritten. The
  // reset below then frees it together with its ID text, so a key still viewing that text would
  // dangle in the filings and look-ups that follow.
  EXPECT_EQ(first.use_count(), 1);
  first.reset();
  // More filings grow the index around the re-keyed entry.
  for (int i = 300; i < 3000; ++i) service->Send(ctx, MakeNotification("n" + std::to_string(i)));
  const auto found = service->GetNotification(ctx, "gone");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Subject, "second");
  EXPECT_EQ(service->GetNotification(ctx, "n2999")->ID, "n2999");
  EXPECT_EQ(service->ListNotifications(ctx, {})->size(), 3001u);
}

TEST_F(QueriesTest, ListedAndFetchedRecordsAreCopies) {
  auto n = File("s", "stdout", {"someone"}, "processing");
  const auto fetched = service->GetNotification(ctx, "s");
  const auto listed = service->ListNotifications(ctx, {});
  n->SetStatus("sent");
  EXPECT_EQ(fetched->Status, "processing");
  EXPECT_EQ(listed->at(0).Status, "processing");
  EXPECT_EQ(service->GetNotification(ctx, "s")->Status, "sent");
}

TEST_F(QueriesTest, StatsCountTheFourTotalsAndEveryStatusAndType) {
  const auto empty = service->GetStats(ctx);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->TotalSent + empty->TotalFailed + empty->TotalPending + empty->TotalQueued, 0);
  EXPECT_TRUE(empty->ByType.empty());
  EXPECT_TRUE(empty->ByStatus.empty());
  EXPECT_EQ(empty->AverageLatency, 0);

  // Neither status belongs to one of the four totals, so these records show up only in the maps,
  // and the totals need not add up to the number of records.
  File("r", "email", {"x"}, "retrying");
  File("p", "slack", {"x"}, "processing");
  const auto inFlight = service->GetStats(ctx);
  EXPECT_EQ(inFlight->TotalSent + inFlight->TotalFailed + inFlight->TotalPending + inFlight->TotalQueued, 0);
  EXPECT_EQ(inFlight->ByStatus, (std::map<std::string, std::int64_t>{{"processing", 1}, {"retrying", 1}}));

  File("s1", "email", {"x"}, "sent");
  File("s2", "email", {"x"}, "sent");
  File("f", "fax", {"x"}, "failed");
  File("w", "stdout", {"x"}, "pending");
  File("q", "stdout", {"x"}, "queued");
  // Statuses are compared exactly, so "Sent" gets its own entry in ByStatus and leaves TotalSent
  // at 2.
  File("odd", "stdout", {"x"}, "Sent");
  const auto stats = service->GetStats(ctx);
  EXPECT_EQ(stats->TotalSent, 2);
  EXPECT_EQ(stats->TotalFailed, 1);
  EXPECT_EQ(stats->TotalPending, 1);
  EXPECT_EQ(stats->TotalQueued, 1);
  EXPECT_EQ(stats->ByType, (std::map<std::string, std::int64_t>{{"email", 3}, {"fax", 1}, {"slack", 1}, {"stdout", 3}}));
  EXPECT_EQ(stats->ByStatus, (std::map<std::string, std::int64_t>{{"Sent", 1},
                                                                   {"failed", 1},
                                                                   {"pending", 1},
                                                                   {"processing", 1},
                                                                   {"queued", 1},
                                                                   {"retrying", 1},
                                                                   {"sent", 2}}));
}

TEST_F(QueriesTest, UnknownIDIsNotFound) {
  EXPECT_EQ(service->GetNotification(ctx, "nope").error().Message(), "notification not found: nope");
  EXPECT_EQ(service->CancelNotification(ctx, "nope").Message(), "notification not found: nope");
  const domain::Outcome retried = service->RetryNotification(ctx, "nope");
  EXPECT_FALSE(retried.result);
  EXPECT_EQ(retried.error.Message(), "notification not found: nope");
}

TEST_F(QueriesTest, CancelRefusesSentAndFailsEverythingElse) {
  File("sent", "stdout", {"x"}, "sent");
  EXPECT_EQ(service->CancelNotification(ctx, "sent").Message(), "notification already sent");
  EXPECT_EQ(service->GetNotification(ctx, "sent")->Status, "sent");

  // A record that has already failed can be cancelled too. Its status stays the same, so the
  // replaced LastError is what shows that the cancel took effect.
  for (const char* status : {"pending", "queued", "processing", "retrying", "failed"}) {
    SCOPED_TRACE(status);
    auto n = File(std::string("was-") + status, "stdout", {"x"}, status);
    n->LastError = "earlier failure";
    ASSERT_FALSE(service->CancelNotification(ctx, n->ID));
    const auto cancelled = service->GetNotification(ctx, n->ID);
    EXPECT_EQ(cancelled->Status, "failed");
    EXPECT_EQ(cancelled->LastError, "cancelled by user");
  }
}

TEST_F(QueriesTest, RetryOfSentIsRefusedWithAResult) {
  File("sent", "stdout", {"x"}, "sent");
  const domain::Outcome retried = service->RetryNotification(ctx, "sent");
  EXPECT_EQ(retried.error.Message(), "notification already sent");
  ASSERT_TRUE(retried.result);
  EXPECT_EQ(retried.result->NotificationID, "sent");
  EXPECT_FALSE(retried.result->Success);
  EXPECT_EQ(retried.result->Error, "notification already sent");
  EXPECT_FALSE(retried.result->SentAt.IsZero());
  // File already put one message, so a count of 2 would mean that the refused retry had reached
  // the queue.
  EXPECT_EQ(queue->Snapshot().live, 1u);  // only the original message
}

TEST_F(QueriesTest, RetryResetsAttemptsAndQueuesAgain) {
  auto n = File("f", "stdout", {"x"}, "failed");
  // Puts the record at its limit of 3. The worker requeues a failed message only while the raised
  // count is below MaxRetries, so without the reset the next failure would test 4 < 3 and be
  // final; from 0 the record gets three attempts again.
  n->RetryCount = 3;
  n->LastError = "boom";
  const domain::Outcome retried = service->RetryNotification(ctx, "f");
  ASSERT_FALSE(retried.error);
  ASSERT_TRUE(retried.result);
  EXPECT_TRUE(retried.result->Success);
  EXPECT_EQ(retried.result->Message, "notification queued successfully");
  const auto stored = service->GetNotification(ctx, "f");
  EXPECT_EQ(stored->Status, "queued");
  EXPECT_EQ(stored->RetryCount, 0);
  EXPECT_EQ(stored->MaxRetries, 3);
  EXPECT_EQ(stored->LastError, "boom");
}

TEST_F(QueriesTest, RetryRefusedByTheQueueLeavesItPending) {
  auto n = File("f", "stdout", {"x"}, "failed");
  n->RetryCount = 2;
  // Closed only after File has sent the record, because File expects its Send to succeed; the put
  // that fails is the retry's.
  ASSERT_FALSE(queue->Close());
  const domain::Outcome retried = service->RetryNotification(ctx, "f");
  // The outcome carries the queue's own error unwrapped, so it can be matched with SameAs; the
  // "failed to enqueue" prefix appears only in the result's text.
  EXPECT_TRUE(retried.error.SameAs(queue->closedError));
  ASSERT_TRUE(retried.result);
  EXPECT_FALSE(retried.result->Success);
  EXPECT_EQ(retried.result->Error, "failed to enqueue: queue is closed");
  const auto stored = service->GetNotification(ctx, "f");
  // The reset stands although the put failed: the count is back at 0 and the status has moved from
  // failed to pending, not to queued.
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_EQ(stored->RetryCount, 0);
}

}  // namespace
}  // namespace orvane::service

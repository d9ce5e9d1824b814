/*
 * Pins the JSON text of the domain records and the rules for reading it back. Encode turns a
 * record into text through a json::Writer, and ParseOrDie turns text into the node that the Read
 * functions take. FullNotification and kFullNotificationJSON are a matched pair of record and
 * text, used alone and nested in a queue message. Round trips write the record that was read and
 * compare the texts, so the records need no equality operator.
 */
#include "internal/domain/json_form.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::domain {
namespace {

// The write function is a parameter, so one helper serves each record type. A writer error is
// recorded with EXPECT, so the test goes on and still compares whatever text was produced.
template <typename Record, typename WriteFn>
std::string Encode(const Record& record, WriteFn write) {
  std::string out;
  json::Writer w(out);
  write(w, record);
  EXPECT_FALSE(w.error()) << w.error().Message();
  return out;
}

// A parse failure does not end the test: it is recorded and a default node is returned, which the
// Read functions treat as null and which therefore leaves the record as it was.
json::Node ParseOrDie(std::string_view text) {
  auto node = json::Parse(text);
  EXPECT_TRUE(node) << node.error().Message();
  return node ? std::move(node).value() : json::Node();
}

// These values must agree with kFullNotificationJSON byte for byte, so change both together. The
// metadata keys go in as "zeta" then "alpha" while the text has "alpha" first, which makes the
// pair check key sorting as well.
Notification FullNotification() {
  Notification n;
  n.ID = "6f1c2a7e-0000-4000-8000-000000000001";
  n.Type = "email";
  n.Priority = 7;
  n.Status = "retrying";
  n.Subject = "Disk <almost> full";
  n.Body = "line one\nline two & more";
  n.Recipients = {"ops@example.com", "dev@example.com"};
  n.Metadata["zeta"] = 1;
  n.Metadata["alpha"] = boost::json::object{{"tags", boost::json::array{"a", true, nullptr}}};
  // 1136214245 is 15:04:05 UTC on 2006-01-02; the offset of 3600 seconds only shifts the display,
  // giving 16:04:05+01:00.
  n.CreatedAt = orvane::Time::FromUnix(1136214245, 123456789, 3600);
  n.ScheduledFor = orvane::Time::FromUnix(1136214300, 0, 0);
  // 15:06:40 UTC shown five hours behind becomes 10:06:40-05:00, and the 500000000 nanoseconds
  // shrink to ".5" because trailing zeros are dropped.
  n.SentAt = orvane::Time::FromUnix(1136214400, 500000000, -5 * 3600);
  n.RetryCount = 2;
  n.MaxRetries = 3;
  n.LastError = "smtp: connection refused";
  return n;
}

constexpr std::string_view kFullNotificationJSON =
    R"({"id":"6f1c2a7e-0000-4000-8000-000000000001","type":"email","priority":7,"status":"retrying",)"
    R"("subject":"Disk \u003calmost\u003e full","body":"line one\nline two \u0026 more",)"
    R"("recipients":["ops@example.com","dev@example.com"],)"
    R"("metadata":{"alpha":{"tags":["a",true,null]},"zeta":1},)"
    R"("created_at":"2006-01-02T16:04:05.123456789+01:00","scheduled_for":"2006-01-02T15:05:00Z",)"
    R"("sent_at":"2006-01-02T10:06:40.5-05:00","retry_count":2,"max_retries":3,)"
    R"("last_error":"smtp: connection refused"})";

TEST(NotificationJSONTest, WritesEveryFieldInOrder) {
  EXPECT_EQ(Encode(FullNotification(), WriteNotification), kFullNotificationJSON);
}

// Metadata, scheduled_for, sent_at and last_error vanish when empty, whereas priority, subject,
// body, recipients and retry_count are written even when zero or empty.
TEST(NotificationJSONTest, LeavesOutEmptyOptionalFields) {
  Notification n;
  n.ID = "x";
  n.Type = "stdout";
  n.Status = "pending";
  n.CreatedAt = orvane::Time::FromUnix(0, 0);
  n.MaxRetries = 3;
  EXPECT_EQ(Encode(n, WriteNotification),
            R"({"id":"x","type":"stdout","priority":0,"status":"pending","subject":"","body":"",)"
            R"("recipients":[],"created_at":"1970-01-01T00:00:00Z","retry_count":0,"max_retries":3})");
}

TEST(NotificationJSONTest, YearOutOfRangeFailsTheEncoding) {
  Notification n;
  // This is the first second after 9999-12-31T23:59:59Z, and its year no longer fits four digits.
  // The writer is used directly because Encode would record the expected error as a test failure.
  n.CreatedAt = orvane::Time::FromUnix(253402300800, 0);  // 10000-01-01
  std::string out;
  json::Writer w(out);
  WriteNotification(w, n);
  EXPECT_TRUE(w.error());
}

TEST(NotificationJSONTest, RoundTrips) {
  Notification back;
  ASSERT_FALSE(ReadNotification(ParseOrDie(kFullNotificationJSON), back));
  EXPECT_EQ(Encode(back, WriteNotification), kFullNotificationJSON);
  // The offset from the text survives reading; the time is not normalised to UTC.
  EXPECT_EQ(back.CreatedAt.OffsetSeconds(), 3600);
  // The metadata number 1 comes back as a double although it was stored as an integer, and still
  // writes as "1". Code that reads metadata after a load must not count on an integer kind.
  EXPECT_TRUE(back.Metadata.at("zeta").is_double());
}

// Repeated keys behave differently by field. A scalar or a list is replaced, so priority ends as 2
// and recipients as b and c. Metadata merges key by key into what the record already holds: "old"
// stays, "a" comes from the first object, "b" is overwritten by the second, and the closing null
// changes nothing.
TEST(NotificationJSONTest, ReadingIgnoresCaseUnknownKeysAndNullAndLetsLaterDuplicatesWin) {
  Notification n;
  n.Subject = "kept";
  n.Metadata["old"] = "kept";
  ASSERT_FALSE(ReadNotification(ParseOrDie(R"({"STATUS":"sent","Max_Retries":5,"unknown":{"deep":[1]},)"
                                           R"("subject":null,"priority":1,"priority":2,)"
                                           R"("metadata":{"a":1,"b":1},"metadata":{"b":2},"metadata":null,)"
                                           R"("recipients":["a"],"recipients":["b","c"]})"),
                                n));
  EXPECT_EQ(n.Status, "sent");
  EXPECT_EQ(n.MaxRetries, 5);
  EXPECT_EQ(n.Subject, "kept");
  EXPECT_EQ(n.Priority, 2);
  EXPECT_EQ(n.Recipients, (std::vector<std::string>{"b", "c"}));
  std::string meta;
  json::Writer w(meta);
  // Written through the writer so that the comparison uses sorted keys, whatever order the merge
  // left them in.
  w.Object(n.Metadata);
  EXPECT_EQ(meta, R"({"a":1,"b":2,"old":"kept"})");
}

TEST(NotificationJSONTest, ReadingReportsBadFields) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The error texts are compared in full. A number too large for the field is "out of range",
  // while a fraction is a type mismatch, and the number is shown in its parsed form, so 1e30
  // appears as 1e+30.
  static constexpr Case kCases[] = {
      {R"({"priority":"high"})", R"(cannot decode string into field "priority" of type integer)"},
      {R"({"max_retries":1e30})", R"(cannot decode number 1e+30 into field "max_retries": out of range)"},
      {R"({"retry_count":1.5})", R"(cannot decode number 1.5 into field "retry_count" of type integer)"},
      {R"({"scheduled_for":"abc"})", R"(field "scheduled_for": invalid RFC 3339 time "abc")"},
      {R"({"recipients":"a@b"})", R"(cannot decode string into field "recipients" of type list of strings)"},
      {R"({"metadata":[1]})", R"(cannot decode array into field "metadata" of type object)"},
      {R"([])", R"(cannot decode array into notification)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Notification n;
    EXPECT_EQ(ReadNotification(ParseOrDie(c.text), n).Message(), c.error);
  }
  // A default node counts as null, so reading it succeeds and the ID set beforehand stays.
  Notification untouched;
  untouched.ID = "keep";
  EXPECT_FALSE(ReadNotification(json::Node(), untouched));
  EXPECT_EQ(untouched.ID, "keep");
}

TEST(NotificationResultJSONTest, WritesZeroSentAtAndLeavesOutEmptyTexts) {
  NotificationResult r;
  r.NotificationID = "n1";
  r.Success = true;
  // SentAt is not optional here, so an unset one is written as the zero time, while the empty
  // message, error and provider response are left out.
  EXPECT_EQ(Encode(r, WriteNotificationResult), R"({"notification_id":"n1","success":true,"sent_at":"0001-01-01T00:00:00Z"})");

  r.Success = false;
  r.Message = "m";
  r.Error = "e";
  r.SentAt = orvane::Time::FromUnix(1, 0);
  r.ProviderResponse["status"] = 200;
  r.ProviderResponse["body"] = "ok";
  const std::string full = Encode(r, WriteNotificationResult);
  EXPECT_EQ(full, R"({"notification_id":"n1","success":false,"message":"m","error":"e",)"
                  R"("sent_at":"1970-01-01T00:00:01Z","provider_response":{"body":"ok","status":200}})");
  NotificationResult back;
  ASSERT_FALSE(ReadNotificationResult(ParseOrDie(full), back));
  EXPECT_EQ(Encode(back, WriteNotificationResult), full);
}

TEST(NotificationStatsJSONTest, WritesEmptyMapsAndZeroLatency) {
  // Unlike the metadata of a notification, empty maps are written as {}, and a zero latency is
  // written as 0 without a decimal point.
  EXPECT_EQ(Encode(NotificationStats{}, WriteNotificationStats),
            R"({"total_sent":0,"total_failed":0,"total_pending":0,"total_queued":0,)"
            R"("by_type":{},"by_status":{},"average_latency_ms":0})");
  NotificationStats s;
  s.TotalSent = 3;
  s.ByType = {{"stdout", 2}, {"email", 1}};
  s.ByStatus = {{"sent", 3}};
  s.AverageLatency = 12.5;
  const std::string text = Encode(s, WriteNotificationStats);
  EXPECT_EQ(text, R"({"total_sent":3,"total_failed":0,"total_pending":0,"total_queued":0,)"
                  R"("by_type":{"email":1,"stdout":2},"by_status":{"sent":3},"average_latency_ms":12.5})");
  NotificationStats back;
  ASSERT_FALSE(ReadNotificationStats(ParseOrDie(text), back));
  EXPECT_EQ(Encode(back, WriteNotificationStats), text);
}

TEST(NotificationFilterJSONTest, LeavesOutEmptyConditions) {
  // A zero limit and a zero offset count as unset, so a default filter becomes an empty object.
  EXPECT_EQ(Encode(NotificationFilter{}, WriteNotificationFilter), "{}");
  NotificationFilter f;
  f.IDs = {"a"};
  f.Types = {"email", "ntfy"};
  f.Statuses = {"sent"};
  f.Recipients = {"r"};
  // The Unix epoch is still written: whether the optional holds a value decides, not the time in
  // it.
  f.CreatedAfter = orvane::Time::FromUnix(0, 0);
  f.CreatedBefore = orvane::Time::FromUnix(60, 0);
  f.Limit = 10;
  f.Offset = 5;
  const std::string text = Encode(f, WriteNotificationFilter);
  EXPECT_EQ(text, R"({"ids":["a"],"types":["email","ntfy"],"statuses":["sent"],"recipients":["r"],)"
                  R"("created_after":"1970-01-01T00:00:00Z","created_before":"1970-01-01T00:01:00Z",)"
                  R"("limit":10,"offset":5})");
  NotificationFilter back;
  ASSERT_FALSE(ReadNotificationFilter(ParseOrDie(text), back));
  EXPECT_EQ(Encode(back, WriteNotificationFilter), text);
}

TEST(QueueMessageJSONTest, WritesNullNotificationAndRoundTrips) {
  QueueMessage m;
  m.ID = "m1";
  m.Attempt = 2;
  m.EnqueuedAt = 1700000000;
  // A missing notification is written as an explicit null instead of being left out.
  EXPECT_EQ(Encode(m, WriteQueueMessage), R"({"id":"m1","notification":null,"attempt":2,"enqueued_at":1700000000})");

  m.Notification = std::make_shared<Notification>(FullNotification());
  const std::string text = Encode(m, WriteQueueMessage);
  EXPECT_EQ(text, R"({"id":"m1","notification":)" + std::string(kFullNotificationJSON) +
                      R"(,"attempt":2,"enqueued_at":1700000000})");
  QueueMessage back;
  ASSERT_FALSE(ReadQueueMessage(ParseOrDie(text), back));
  ASSERT_TRUE(back.Notification);
  // The cancelled flag is not in the text but is worked out on reading; the status here is
  // "retrying", so it stays false.
  EXPECT_FALSE(back.Notification->cancelled);
  EXPECT_EQ(Encode(back, WriteQueueMessage), text);
}

TEST(QueueMessageJSONTest, ReadingNotificationPresenceAndCancellation) {
  struct Case {
    std::string_view text;
    bool hasNotification;
    bool cancelled;
  };
  // The flag needs both the status "failed" and the last error "cancelled by user"; either one
  // alone leaves it false. A later null removes a notification read earlier in the same message,
  // whereas null for a field inside a notification keeps the old value.
  static constexpr Case kCases[] = {
      {R"({"id":"m"})", false, false},
      {R"({"id":"m","notification":null})", false, false},
      {R"({"id":"m","notification":{"id":"n"},"notification":null})", false, false},
      {R"({"id":"m","notification":{"status":"failed","last_error":"cancelled by user"}})", true, true},
      {R"({"id":"m","Notification":{"Status":"failed","LAST_ERROR":"timeout"}})", true, false},
      {R"({"id":"m","notification":{"status":"queued","last_error":"cancelled by user"}})", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    QueueMessage m;
    ASSERT_FALSE(ReadQueueMessage(ParseOrDie(c.text), m));
    EXPECT_EQ(m.ID, "m");
    ASSERT_EQ(m.Notification != nullptr, c.hasNotification);
    if (m.Notification) {
      EXPECT_EQ(m.Notification->cancelled, c.cancelled);
    }
  }
}

TEST(QueueMessageJSONTest, ReadingMergesRepeatedNotificationAndReportsErrors) {
  QueueMessage m;
  // The second object is read into the record made by the first, so the id "n" survives and only
  // the type changes from "a" to "b".
  ASSERT_FALSE(ReadQueueMessage(ParseOrDie(R"({"notification":{"id":"n","type":"a"},"notification":{"type":"b"},)"
                                           R"("ATTEMPT":4,"enqueued_at":null})"),
                                m));
  ASSERT_TRUE(m.Notification);
  EXPECT_EQ(m.Notification->ID, "n");
  EXPECT_EQ(m.Notification->Type, "b");
  EXPECT_EQ(m.Attempt, 4);
  EXPECT_EQ(m.EnqueuedAt, 0);

  QueueMessage bad;
  // An error from inside the nested record is passed up unchanged, with no mention of the queue
  // message around it.
  EXPECT_EQ(ReadQueueMessage(ParseOrDie(R"({"notification":{"priority":true}})"), bad).Message(),
            R"(cannot decode bool into field "priority" of type integer)");
  EXPECT_EQ(ReadQueueMessage(ParseOrDie(R"({"notification":"x"})"), bad).Message(),
            R"(cannot decode string into notification)");
  // Here the outer value itself has the wrong kind, so the text names the queue message and not
  // the notification.
  EXPECT_EQ(ReadQueueMessage(ParseOrDie(R"("x")"), bad).Message(), R"(cannot decode string into queue message)");
}

}  // namespace
}  // namespace orvane::domain

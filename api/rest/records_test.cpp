/*
 * Checks the way of a submission from JSON text to a pending notification, and the JSON form of
 * the answers. Decoded requests are compared through summarize and answers through encode; both
 * produce a single JSON text, so an expectation is one literal that shows missing and surplus
 * fields alike. The decoding, batch and validation tests walk tables, and the remaining ones build
 * their records by hand.
 */
#include "api/rest/records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "api/rest/decode.h"
#include "api/rest/encode.h"
#include "internal/platform/json/writer.h"

namespace orvane::rest {
namespace {

// Every field of a decoded request in one line, so that a table row states all of it.
std::string summarize(const SendNotificationRequest& r) {
  std::string out;
  // The writer puts its output into this string, so the string is declared first and outlives it.
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String(r.Type);
  w.Key("priority");
  w.Int(r.Priority);
  w.Key("subject");
  w.String(r.Subject);
  w.Key("body");
  w.String(r.Body);
  w.Key("recipients");
  w.StringList(r.Recipients);
  w.Key("metadata");
  w.Object(r.Metadata);
  w.Key("scheduled_for");
  // An unset time is written as null instead of being left out, so the summary has the same eight
  // keys for every request.
  if (r.ScheduledFor) {
    w.Time(*r.ScheduledFor);
  } else {
    w.Null();
  }
  w.Key("max_retries");
  w.Int(r.MaxRetries);
  w.EndObject();
  return out;
}

// Works for any type that has a Write overload. A writer error fails the test but does not end it,
// so the comparison that follows still shows the text produced so far.
template <typename T>
std::string encode(const T& value) {
  std::string out;
  json::Writer w(out);
  Write(w, value);
  EXPECT_FALSE(w.error()) << w.error().Message();
  return out;
}

// The summary of a default request. Bodies that are null, an empty object or made up of null
// fields must all give this.
constexpr std::string_view kEmpty =
    R"({"type":"","priority":0,"subject":"","body":"","recipients":[],"metadata":{},"scheduled_for":null,"max_retries":0})";

// Successes and failures share one table. An empty expectation can stand for failure because a
// summary is never empty: even a default request gives kEmpty.
struct DecodeCase {
  std::string_view name;
  std::string_view body;
  std::string_view want;  // the summary, or empty when decoding must fail
};

// Metadata comes back with its keys sorted, so "big" precedes "n" in the expected text although
// the body has them the other way round. 12345678901234567890 is above the signed 64-bit range and
// comes back as 12345678901234567000, rounded as a double. For the integer fields the notation
// counts and not just the value: 1.0 and 1e2 are refused although both are whole numbers.
constexpr DecodeCase kDecodeCases[] = {
    {"complete",
     R"({"type":"email","priority":2,"subject":"s","body":"b","recipients":["a","b"],"metadata":{"k":"v"},)"
     R"("scheduled_for":"2030-01-02T03:04:05Z","max_retries":5})",
     R"({"type":"email","priority":2,"subject":"s","body":"b","recipients":["a","b"],"metadata":{"k":"v"},)"
     R"("scheduled_for":"2030-01-02T03:04:05Z","max_retries":5})"},
    {"keys in other letter case",
     R"({"TYPE":"slack","Body":"b","RECIPIENTS":["r"],"Max_Retries":2,"PrIoRiTy":7})",
     R"({"type":"slack","priority":7,"subject":"","body":"b","recipients":["r"],"metadata":{},"scheduled_for":null,"max_retries":2})"},
    {"unknown keys ignored", R"({"colour":"red","type":"t","extra":{"deep":[1,2]}})",
     R"({"type":"t","priority":0,"subject":"","body":"","recipients":[],"metadata":{},"scheduled_for":null,"max_retries":0})"},
    {"later duplicate wins", R"({"type":"a","recipients":["x","y"],"Type":"b","recipients":["z"]})",
     R"({"type":"b","priority":0,"subject":"","body":"","recipients":["z"],"metadata":{},"scheduled_for":null,"max_retries":0})"},
    {"two metadata objects merge", R"({"metadata":{"a":1,"b":2},"METADATA":{"b":3,"c":"x"}})",
     R"({"type":"","priority":0,"subject":"","body":"","recipients":[],"metadata":{"a":1,"b":3,"c":"x"},"scheduled_for":null,"max_retries":0})"},
    {"metadata holds any JSON", R"({"metadata":{"n":{"z":1.5,"a":[1,null,true,"t"]},"big":12345678901234567890}})",
     R"({"type":"","priority":0,"subject":"","body":"","recipients":[],"metadata":{"big":12345678901234567000,"n":{"a":[1,null,true,"t"],"z":1.5}},"scheduled_for":null,"max_retries":0})"},
    {"nulls leave fields empty",
     R"({"type":null,"priority":null,"subject":null,"body":null,"recipients":null,"metadata":null,"scheduled_for":null,"max_retries":null})",
     kEmpty},
    {"body that is only null", "null", kEmpty},
    {"empty object", " {} ", kEmpty},
    {"text after the first value is ignored", R"({"type":"t"} trailing {[ garbage)",
     R"({"type":"t","priority":0,"subject":"","body":"","recipients":[],"metadata":{},"scheduled_for":null,"max_retries":0})"},
    {"schedule keeps its own offset", R"({"scheduled_for":"2030-01-02T05:04:05.25+02:00"})",
     R"({"type":"","priority":0,"subject":"","body":"","recipients":[],"metadata":{},"scheduled_for":"2030-01-02T05:04:05.25+02:00","max_retries":0})"},
    {"64-bit extremes", R"({"priority":9223372036854775807,"max_retries":-9223372036854775808})",
     R"({"type":"","priority":9223372036854775807,"subject":"","body":"","recipients":[],"metadata":{},"scheduled_for":null,"max_retries":-9223372036854775808})"},
    {"recipient that is empty text", R"({"recipients":[""]})",
     R"({"type":"","priority":0,"subject":"","body":"","recipients":[""],"metadata":{},"scheduled_for":null,"max_retries":0})"},

    {"empty body", "", ""},
    {"only blanks", " \n\t", ""},
    {"malformed", R"({"type":"t",)", ""},
    {"array body", R"([{"type":"t"}])", ""},
    {"text body", R"("type")", ""},
    {"number body", "7", ""},
    {"text for priority", R"({"priority":"1"})", ""},
    {"fraction for priority", R"({"priority":1.5})", ""},
    {"whole number with fraction", R"({"priority":1.0})", ""},
    {"exponent for max_retries", R"({"max_retries":1e2})", ""},
    {"priority above 64 bits", R"({"priority":9223372036854775808})", ""},
    {"max_retries below 64 bits", R"({"max_retries":-9223372036854775809})", ""},
    {"array for metadata", R"({"metadata":[]})", ""},
    {"text for recipients", R"({"recipients":"a"})", ""},
    {"number among recipients", R"({"recipients":["a",1]})", ""},
    {"number for type", R"({"type":1})", ""},
    {"schedule that is not RFC 3339", R"({"scheduled_for":"tomorrow"})", ""},
    {"schedule as a number", R"({"scheduled_for":1893553445})", ""},
    {"bad field after good ones", R"({"type":"t","body":"b","recipients":["r"],"subject":false})", ""},
};

TEST(DecodeSendNotificationRequest, FollowsTheReadingRules) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new request, because decoding leaves fields alone that the body does not
    // mention, and values from the previous row would show through.
    SendNotificationRequest req;
    const Error err = DecodeSendNotificationRequest(c.body, req);
    // After a failure the request itself is not examined, since fields ahead of the bad one may
    // already be set, as in the row with the bad field after good ones.
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.Message().empty());
      continue;
    }
    // Ends the test at the first body that unexpectedly fails, with the decoder's message as the
    // reason.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(summarize(req), c.want);
  }
}

TEST(DecodeSendNotificationRequest, KindMismatchNamesTheField) {
  SendNotificationRequest req;
  const Error err = DecodeSendNotificationRequest(R"({"priority":"high"})", req);
  ASSERT_TRUE(err);
  // Looks for the field's name alone, so the rest of the message may be reworded without touching
  // this test.
  EXPECT_NE(err.Message().find("priority"), std::string::npos) << err.Message();
}

// A row states just the number of elements; what the elements hold is checked after the loop of
// the test below.
struct BatchCase {
  std::string_view name;
  std::string_view body;
  int count;  // elements decoded, or -1 when decoding must fail
};

// In the row where the later list wins, three elements followed by one give 1 and not 4, so a
// repeated list replaces the earlier one, unlike repeated metadata, which merges. A null element
// counts like any other, which makes that row 2.
constexpr BatchCase kBatchCases[] = {
    {"two elements", R"({"notifications":[{"type":"a"},{"type":"b"}]})", 2},
    {"empty list", R"({"notifications":[]})", 0},
    {"no list", "{}", 0},
    {"null list", R"({"notifications":null})", 0},
    {"null body", "null", 0},
    {"null element is an empty request", R"({"notifications":[null,{"type":"b"}]})", 2},
    {"later list wins", R"({"notifications":[{},{},{}],"Notifications":[{"type":"x"}]})", 1},
    {"list as object", R"({"notifications":{"type":"a"}})", -1},
    {"element as text", R"({"notifications":["a"]})", -1},
    {"bad field in an element", R"({"notifications":[{"type":"a"},{"priority":true}]})", -1},
    {"array body", "[]", -1},
    {"empty body", "", -1},
};

TEST(DecodeSendBatchNotificationsRequest, FollowsTheReadingRules) {
  for (const auto& c : kBatchCases) {
    SCOPED_TRACE(c.name);
    SendBatchNotificationsRequest req;
    const Error err = DecodeSendBatchNotificationsRequest(c.body, req);
    // A negative count marks failure, because 0 is a valid outcome here: an empty, null or absent
    // list decodes to no elements.
    if (c.count < 0) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(static_cast<int>(req.Notifications.size()), c.count);
  }
  SendBatchNotificationsRequest req;
  // Looks inside the elements, which the table does not. The null element must equal a default
  // request and must not shift the one after it.
  ASSERT_FALSE(DecodeSendBatchNotificationsRequest(R"({"notifications":[null,{"type":"b","body":"x"}]})", req));
  EXPECT_EQ(summarize(req.Notifications[0]), kEmpty);
  EXPECT_EQ(req.Notifications[1].Type, "b");
  EXPECT_EQ(req.Notifications[1].Body, "x");
}

struct ValidateCase {
  std::string_view body;
  std::string_view want;  // empty: passes
};

// The last row shows what validation lets through: an empty subject, a negative priority, a
// negative retry count and a schedule in the past. The row with one empty recipient passes as
// well, since only an empty list is refused. For "{}" and null all three parts are missing, and
// the type is the one reported.
constexpr ValidateCase kValidateCases[] = {
    {R"({"type":"email","body":"b","recipients":["a"]})", ""},
    {R"({"type":"email","body":"b","recipients":[]})", "at least one recipient is required"},
    {R"({"type":"email","body":"b"})", "at least one recipient is required"},
    {R"({})", "type is required"},
    {"null", "type is required"},
    {R"({"type":"email","recipients":["a"]})", "body is required"},
    {R"({"type":"email","recipients":[""],"body":"b"})", ""},
    {R"({"type":"x","recipients":["a"],"body":"b","subject":"","priority":-4,"max_retries":-9,)"
     R"("scheduled_for":"1999-01-01T00:00:00Z"})",
     ""},
};

TEST(SendNotificationRequest, ValidateReportsTheFirstMissingPiece) {
  for (const auto& c : kValidateCases) {
    SCOPED_TRACE(c.body);
    SendNotificationRequest req;
    // Each body must decode, incomplete ones included, so that the error examined below can only
    // come from Validate.
    ASSERT_FALSE(DecodeSendNotificationRequest(c.body, req));
    const Error err = req.Validate();
    // A passing request has an empty message, so one comparison serves both kinds of row. The next
    // line makes sure that the error's truth value agrees with its message.
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty());
  }
}

TEST(SendNotificationRequest, ToNotificationBuildsAPendingNotification) {
  SendNotificationRequest req;
  ASSERT_FALSE(DecodeSendNotificationRequest(
      R"({"type":"EMAIL","priority":7,"subject":"s","body":"b","recipients":["a","b"],)"
      R"("metadata":{"k":[1]},"scheduled_for":"2030-01-02T05:04:05+02:00"})",
      req));
  const auto n = req.ToNotification();
  ASSERT_NE(n, nullptr);
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(n->ID.size(), 36u);
  EXPECT_EQ(n->Type, "EMAIL");
  EXPECT_EQ(n->Priority, 7);
  EXPECT_EQ(n->Status, "pending");
  EXPECT_EQ(n->Subject, "s");
  EXPECT_EQ(n->Body, "b");
  EXPECT_EQ(n->Recipients, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n->Metadata.size(), 1u);
  ASSERT_TRUE(n->ScheduledFor);
  // The offset "+02:00" is 2 * 3600 = 7200 seconds. It is carried over from the body and not
  // converted to UTC.
  EXPECT_EQ(n->ScheduledFor->OffsetSeconds(), 7200);
  EXPECT_FALSE(n->SentAt);
  EXPECT_EQ(n->RetryCount, 0);
  // The body names no "max_retries", so the field decodes to 0 and the default of 3 takes its
  // place.
  EXPECT_EQ(n->MaxRetries, 3);
  EXPECT_TRUE(n->LastError.empty());
  // Read after the notification was built, so the creation time can be at most equal to it. The
  // equal offsets show that the creation time is in the local zone.
  const Time now = Time::Now();
  EXPECT_EQ(n->CreatedAt.OffsetSeconds(), now.OffsetSeconds());
  EXPECT_LE(n->CreatedAt, now);
}

TEST(SendNotificationRequest, MaxRetriesDefaultsOnlyWhenZero) {
  // Pairs of the given and the resulting count. Only 0 is replaced, and -1 is there to show that
  // the test is for zero and not for positive numbers.
  constexpr std::pair<std::int64_t, std::int64_t> kCases[] = {{0, 3}, {5, 5}, {-1, -1}, {1, 1}};
  for (const auto& [given, want] : kCases) {
    SCOPED_TRACE(given);
    SendNotificationRequest req;
    req.MaxRetries = given;
    // The request is otherwise empty and would not pass Validate, which does not matter here
    // because ToNotification does not check.
    EXPECT_EQ(req.ToNotification()->MaxRetries, want);
  }
}

TEST(SendNotificationRequest, EachNotificationGetsItsOwnIdentifier) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    SendNotificationRequest req;
    ASSERT_FALSE(DecodeSendNotificationRequest(R"({"type":"t","body":"b","recipients":["r"]})", req));
    ids.insert(req.ToNotification()->ID);
  }
  // The set drops repeats, so it reaches 100 only if no two identifiers are equal.
  EXPECT_EQ(ids.size(), 100u);
}

// A record with every field set, and with values that are hard to write. The tests below rely on
// each call returning an equal one.
domain::Notification fullNotification() {
  domain::Notification n;
  n.ID = "abc";
  n.Type = "email";
  n.Priority = 2;
  n.Status = "sent";
  n.Subject = "Hi & bye";
  n.Body = "a<b>\u2028\xff";
  n.Recipients = {"x@y.z", ""};
  // The keys are out of order on purpose, as the output must sort them. The numbers lie on both
  // sides of the switch in notation: 0.000001 is written out, whereas 1e21 appears as 1e+21.
  n.Metadata = {{"zeta", 1}, {"alpha", "a"}, {"mid", boost::json::array{0.000001, 1e21, 2.5}}};
  n.CreatedAt = Time::FromUnix(1893553445, 500000000, 0);
  n.ScheduledFor = Time::FromUnix(1893553445, 0, 7200);
  // The offset is -18000 - 1800 = -19800 seconds, or -05:30. The moment is 03:04:06 in UTC, so the
  // expected local time is 21:34:06 on the day before.
  n.SentAt = Time::FromUnix(1893553446, 123456789, -5 * 3600 - 30 * 60);
  n.RetryCount = 1;
  n.MaxRetries = 4;
  n.LastError = "timeout";
  return n;
}

TEST(Encode, NotificationWithEveryField) {
  // The fraction of a second is written without trailing zeros: 500000000 nanoseconds become ".5",
  // while 123456789 keeps all nine digits.
  EXPECT_EQ(encode(NotificationFromDomain(fullNotification())),
            R"({"id":"abc","type":"email","priority":2,"status":"sent","subject":"Hi \u0026 bye",)"
            R"("body":"a\u003cb\u003e\u2028\ufffd","recipients":["x@y.z",""],)"
            R"("metadata":{"alpha":"a","mid":[0.000001,1e+21,2.5],"zeta":1},)"
            R"("created_at":"2030-01-02T03:04:05.5Z","scheduled_for":"2030-01-02T05:04:05+02:00",)"
            R"("sent_at":"2030-01-01T21:34:06.123456789-05:30","retry_count":1,"max_retries":4,"last_error":"timeout"})");
}

TEST(Encode, NotificationLeavesOutEmptyParts) {
  domain::Notification n;
  n.ID = "id";
  n.Type = "stdout";
  n.Status = "pending";
  n.Recipients = {"r"};
  n.CreatedAt = Time::FromUnix(1893553445, 0, 3600);
  n.MaxRetries = 3;
  // Metadata, the schedule, the sending time and the last error disappear when empty. Subject and
  // body stay as empty texts, and priority and retry count stay as 0, so clients can count on
  // those keys.
  EXPECT_EQ(encode(NotificationFromDomain(n)),
            R"({"id":"id","type":"stdout","priority":0,"status":"pending","subject":"","body":"",)"
            R"("recipients":["r"],"created_at":"2030-01-02T04:04:05+01:00","retry_count":0,"max_retries":3})");
}

TEST(Encode, ConversionCopiesAndMovesTheSameFields) {
  const domain::Notification n = fullNotification();
  domain::Notification moved = fullNotification();
  // The constant record selects the copying overload and the moved one the overload that takes
  // over its fields; both must give the same text. The moved record is not used again.
  EXPECT_EQ(encode(NotificationFromDomain(n)), encode(NotificationFromDomain(std::move(moved))));

  domain::NotificationResult r;
  r.NotificationID = "n";
  r.Success = true;
  r.Message = "m";
  r.Error = "e";
  r.SentAt = Time::FromUnix(1893553445, 0, 0);
  // A null inside the provider's response is data and must be written, unlike an empty part of the
  // record itself. The keys are again expected in sorted order.
  r.ProviderResponse = {{"z", 1}, {"a", nullptr}};
  // Copied before either conversion, so that the moving overload gets a record of its own and the
  // original stays whole for the copying one.
  domain::NotificationResult movedResult = r;
  const auto want = R"({"notification_id":"n","success":true,"message":"m","error":"e",)"
                    R"("sent_at":"2030-01-02T03:04:05Z","provider_response":{"a":null,"z":1}})";
  EXPECT_EQ(encode(NotificationResultFromDomain(r)), want);
  EXPECT_EQ(encode(NotificationResultFromDomain(std::move(movedResult))), want);
}

TEST(Encode, ResultAlwaysCarriesSentAt) {
  domain::NotificationResult r;
  r.NotificationID = "n";
  // A result's sending time is not optional: left unset, it is written as the first moment of year
  // 1. The empty message, error and provider response are left out.
  EXPECT_EQ(encode(NotificationResultFromDomain(r)),
            R"({"notification_id":"n","success":false,"sent_at":"0001-01-01T00:00:00Z"})");
}

TEST(Encode, AnswerListsAreNeverNull) {
  // Default records hold empty lists, which must appear as [] and not as null or a missing key, so
  // a client can loop over them without a check.
  EXPECT_EQ(encode(SendBatchNotificationsResponse{}), R"({"results":[]})");
  EXPECT_EQ(encode(ListNotificationsResponse{}), R"({"notifications":[],"total":0})");
  SendNotificationResponse send;
  send.Result.NotificationID = "n";
  EXPECT_EQ(encode(send), R"({"result":{"notification_id":"n","success":false,"sent_at":"0001-01-01T00:00:00Z"}})");
}

TEST(Encode, EmptyMetadataRoundTripsWithoutTheKey) {
  SendNotificationRequest req;
  // Sends an explicit empty metadata object. The answer then has no "metadata" key, exactly as if
  // the client had never sent one.
  ASSERT_FALSE(DecodeSendNotificationRequest(R"({"type":"t","body":"<","recipients":["r"],"metadata":{}})", req));
  auto n = req.ToNotification();
  const std::string out = encode(NotificationFromDomain(n->Snapshot()));
  EXPECT_EQ(out.find("metadata"), std::string::npos) << out;
  // The notification has not been sent, and its optional time is left out, whereas a result
  // without a time writes year 1.
  EXPECT_EQ(out.find("sent_at"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("body":"\u003c")"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::rest

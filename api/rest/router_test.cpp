/*
 * Drives the router built by NewRouter in-process, with a fake service behind it and no sockets. A
 * table of requests pins status, headers, exact body and number of service calls, and the tests
 * after it look at what reached the service or at answers that need more than a comparison.
 * Requests made through the fixture also run any work a handler left for the server's pool, so a
 * submission looks complete to the test. The last test calls the router directly to see the two
 * stages apart.
 */
#include "api/rest/router.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time/time_point.h"

namespace orvane::rest {
namespace {

const Time kQueuedAt = Time::FromUnix(1893553445, 0, 0);  // 2030-01-02T03:04:05Z

// The fixed time and message let the expected bodies be written out byte for byte; only the
// identifier varies, and it shows which fake method produced the result.
domain::NotificationResult queuedResult(std::string id) {
  domain::NotificationResult r;
  r.NotificationID = std::move(id);
  r.Success = true;
  r.Message = "notification queued successfully";
  r.SentAt = kQueuedAt;
  return r;
}

// The values here reappear in kNotAbc, so a change to one needs the same change in the other.
domain::Notification storedNotification(std::string id, std::string status) {
  domain::Notification n;
  n.ID = std::move(id);
  n.Type = "email";
  n.Priority = 1;
  n.Status = std::move(status);
  n.Subject = "s";
  n.Body = "b";
  n.Recipients = {"r"};
  n.CreatedAt = kQueuedAt;
  n.MaxRetries = 3;
  return n;
}

// A service that answers from a fixed store and records what the handlers asked of it.
class FakeService : public domain::NotificationService {
 public:
  FakeService() {
    // "abc" is already sent, which makes its retry fail, while "a b" is queued and can be retried.
    // The space in its key means that a lookup succeeds only if the router has decoded "%20"
    // first.
    store["abc"] = storedNotification("abc", "sent");
    store["a b"] = storedNotification("a b", "queued");
    store["far"] = storedNotification("far", "queued");
    // Such a time makes the JSON encoder fail after the lookup has succeeded, which is how the
    // table reaches the plain-text 500 of finishJSON.
    store["far"].CreatedAt = Time::FromUnix(400000000000, 0, 0);  // past the year 9999
  }

  Error CancelNotification(const ContextPtr& ctx, std::string_view id) override {
    // Recording comes before the outcome is known, so `calls` and `ids` include requests that
    // fail. The store is left as it is: a canceled entry can still be found.
    record(ctx, id);
    if (!store.count(std::string(id))) return notFound(id);
    return {};
  }
  Result<domain::Notification> GetNotification(const ContextPtr& ctx, std::string_view id) override {
    record(ctx, id);
    auto it = store.find(std::string(id));
    if (it == store.end()) return notFound(id);
    return it->second;
  }
  Result<domain::NotificationStats> GetStats(const ContextPtr& ctx) override {
    record(ctx, "");
    if (failAll) return failure;
    return stats;
  }
  Result<std::vector<domain::Notification>> ListNotifications(const ContextPtr& ctx,
                                                              const domain::NotificationFilter& filter) override {
    record(ctx, "");
    lastFilter = filter;
    if (failAll) return failure;
    std::vector<domain::Notification> out;
    for (const auto& [id, n] : store) {
      // Looks at the first status alone, which is enough for the single-status queries used here.
      // With no status in the filter, the whole store is returned in key order.
      if (filter.Statuses.empty() || filter.Statuses.front() == n.Status) out.push_back(n);
    }
    return out;
  }
  domain::Outcome RetryNotification(const ContextPtr& ctx, std::string_view id) override {
    record(ctx, id);
    auto it = store.find(std::string(id));
    if (it == store.end()) return {std::nullopt, notFound(id)};
    // Returns a result together with an error, so that the test can tell whether the handler drops
    // the result: "refused" must not show up in the body.
    if (it->second.Status == "sent") return {queuedResult("refused"), Error::New("cannot retry a sent notification")};
    return {queuedResult(std::string(id)), {}};
  }
  domain::Outcome Send(const ContextPtr& ctx, domain::NotificationPtr n) override {
    record(ctx, "");
    // Stored before the failure check, so `sent` also holds notifications whose sending was
    // refused.
    sent.push_back(n);
    if (failAll) return {queuedResult("dropped"), failure};
    return {queuedResult("n-1"), {}};
  }
  // Puts at once only while roomNow is set.
  std::optional<domain::Outcome> TrySend(const domain::NotificationPtr& n) override {
    // This does not go through record, so `calls` stays unchanged and a test can tell an immediate
    // put from a Send. The two also differ in their identifiers, "n-0" here and "n-1" there.
    tried.push_back(n);
    if (!roomNow) return std::nullopt;
    sent.push_back(n);
    return domain::Outcome{queuedResult("n-0"), {}};
  }
  Result<std::vector<domain::NotificationResult>> SendBatch(const ContextPtr& ctx,
                                                            std::vector<domain::NotificationPtr> ns) override {
    record(ctx, "");
    batches.push_back(ns);
    if (failAll) return failure;
    std::vector<domain::NotificationResult> out;
    // Identifiers count from 1 in input order, so a result in the wrong place would show in the
    // body. An empty batch gives an empty list and still counts as one call.
    for (std::size_t i = 0; i < ns.size(); ++i) out.push_back(queuedResult("n-" + std::to_string(i + 1)));
    return out;
  }

  // Read by GetStats, ListNotifications, Send and SendBatch; lookups, cancels and retries fail
  // through the contents of the store instead.
  bool failAll = false;
  // False by default, so a submission is first refused by TrySend and then completed by Send in
  // the finish step. That is why the table expects one call for it.
  bool roomNow = false;
  std::vector<domain::NotificationPtr> tried;
  Error failure = Error::New("queue is closed");
  std::map<std::string, domain::Notification> store;
  domain::NotificationStats stats;

  int calls = 0;
  std::vector<std::string> ids;
  // Stays null until a recorded call arrives, so it is worth comparing only when `calls` is above
  // zero.
  ContextPtr lastCtx;
  std::optional<domain::NotificationFilter> lastFilter;
  std::vector<domain::NotificationPtr> sent;
  std::vector<std::vector<domain::NotificationPtr>> batches;

 private:
  static Error notFound(std::string_view id) { return Error::New("notification not found: " + std::string(id)); }
  void record(const ContextPtr& ctx, std::string_view id) {
    ++calls;
    lastCtx = ctx;
    ids.emplace_back(id);
  }
};

// Carries just a type, a body and one recipient, the three things whose absence the validation
// cases report.
constexpr std::string_view kValid = R"({"type":"email","body":"hello","recipients":["a@b.c"]})";
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// In an expected body, stands for any text (the reader's own wording of a decoding error).
constexpr const char* kAny = "@@";

// One request and the full answer expected for it. The texts are views of literals, except `want`,
// which owns its string because some bodies are joined from kNotAbc and other pieces.
struct RouteCase {
  std::string_view name;
  std::string_view method;
  std::string_view target;
  std::string_view body;
  bool failing;  // every service call fails with "queue is closed"
  int status;
  std::string_view contentType;  // empty: no such header
  // Tells whether a route's layers handled the request; when false, the test requires the
  // allow-origin header to be absent.
  bool cors;
  std::string want;       // the exact body; kAny matches any text
  int calls;              // service calls expected
};

// Has no line feed at its end because the listing case places it inside an array. It must be
// defined above kRouteCases, which reads it during its own initialization: within one source file,
// such objects are initialized in order of definition.
const std::string kNotAbc =
    R"({"id":"abc","type":"email","priority":1,"status":"sent","subject":"s","body":"b","recipients":["r"],)"
    R"("created_at":"2030-01-02T03:04:05Z","retry_count":0,"max_retries":3})";

// Some rows pin choices that are easy to undo by accident. GET on ".../batch" is a lookup of the
// identifier "batch", since the batch route takes POST. HEAD is not served by a GET route, and
// methods are compared with case. "%2F" is decoded before matching, so "a%2Fb" becomes two
// segments and finds no route. A zero in the last column proves that a bad request was turned down
// before the service was asked.
const RouteCase kRouteCases[] = {
    // Submission.
    {"send", "POST", "/api/v1/notifications", kValid, false, 202, kJSON, true,
     R"({"result":{"notification_id":"n-1","success":true,"message":"notification queued successfully",)"
     R"("sent_at":"2030-01-02T03:04:05Z"}})"
     "\n",
     1},
    {"send unknown type is accepted", "POST", "/api/v1/notifications",
     R"({"type":"pigeon","body":"b","recipients":["r"]})", false, 202, kJSON, true, kAny, 1},
    {"send malformed body", "POST", "/api/v1/notifications", R"({"type":)", false, 400, kJSON, true,
     R"({"details":"invalid request body: @@","error":"invalid request body"})"
     "\n",
     0},
    {"send empty body", "POST", "/api/v1/notifications", "", false, 400, kJSON, true,
     R"({"details":"invalid request body: @@","error":"invalid request body"})"
     "\n",
     0},
    {"send wrong kind", "POST", "/api/v1/notifications", R"({"priority":"high"})", false, 400, kJSON, true,
     R"({"details":"invalid request body: @@","error":"invalid request body"})"
     "\n",
     0},
    {"send null body", "POST", "/api/v1/notifications", "null", false, 400, kJSON, true,
     R"({"details":"validation failed: type is required","error":"validation failed"})"
     "\n",
     0},
    {"send without body text", "POST", "/api/v1/notifications", R"({"type":"email","recipients":["r"]})", false,
     400, kJSON, true,
     R"({"details":"validation failed: body is required","error":"validation failed"})"
     "\n",
     0},
    {"send refused by the queue", "POST", "/api/v1/notifications", kValid, true, 500, kJSON, true,
     R"({"details":"failed to send notification: queue is closed","error":"failed to send notification"})"
     "\n",
     1},

    // Batch submission.
    {"batch", "POST", "/api/v1/notifications/batch",
     R"({"notifications":[{"type":"email","body":"1","recipients":["r"]},{"type":"slack","body":"2","recipients":["#c"]}]})",
     false, 202, kJSON, true,
     R"({"results":[{"notification_id":"n-1","success":true,"message":"notification queued successfully",)"
     R"("sent_at":"2030-01-02T03:04:05Z"},{"notification_id":"n-2","success":true,)"
     R"("message":"notification queued successfully","sent_at":"2030-01-02T03:04:05Z"}]})"
     "\n",
     1},
    {"batch empty list", "POST", "/api/v1/notifications/batch", R"({"notifications":[]})", false, 202, kJSON,
     true, "{\"results\":[]}\n", 1},
    {"batch without list", "POST", "/api/v1/notifications/batch", "{}", false, 202, kJSON, true,
     "{\"results\":[]}\n", 1},
    {"batch second element invalid", "POST", "/api/v1/notifications/batch",
     R"({"notifications":[{"type":"email","body":"1","recipients":["r"]},{"type":"email","recipients":["r"]}]})",
     false, 400, kJSON, true,
     R"({"details":"validation failed: body is required","error":"validation failed"})"
     "\n",
     0},
    {"batch malformed", "POST", "/api/v1/notifications/batch", R"({"notifications":{}})", false, 400, kJSON, true,
     R"({"details":"invalid request body: @@","error":"invalid request body"})"
     "\n",
     0},
    {"batch refused", "POST", "/api/v1/notifications/batch", R"({"notifications":[]})", true, 500, kJSON, true,
     R"({"details":"failed to send batch notifications: queue is closed","error":"failed to send batch notifications"})"
     "\n",
     1},

    // Lookup, cancel, retry.
    {"get", "GET", "/api/v1/notifications/abc", "", false, 200, kJSON, true, kNotAbc + "\n", 1},
    {"get unknown", "GET", "/api/v1/notifications/nope", "", false, 404, kJSON, true,
     R"({"details":"notification not found: notification not found: nope","error":"notification not found"})"
     "\n",
     1},
    {"get batch is a lookup", "GET", "/api/v1/notifications/batch", "", false, 404, kJSON, true,
     R"({"details":"notification not found: notification not found: batch","error":"notification not found"})"
     "\n",
     1},
    {"unencodable answer", "GET", "/api/v1/notifications/far", "", false, 500, kText, true, "@@\n", 1},
    {"get decoded identifier", "GET", "/api/v1/notifications/a%20b", "", false, 200, kJSON, true, kAny, 1},
    {"cancel", "DELETE", "/api/v1/notifications/abc", "", false, 200, kJSON, true,
     R"({"message":"notification canceled successfully","success":true})"
     "\n",
     1},
    {"cancel unknown", "DELETE", "/api/v1/notifications/nope", "", false, 500, kJSON, true,
     R"({"details":"failed to cancel notification: notification not found: nope","error":"failed to cancel notification"})"
     "\n",
     1},
    {"retry", "POST", "/api/v1/notifications/a%20b/retry", "", false, 200, kJSON, true,
     R"({"result":{"notification_id":"a b","success":true,"message":"notification queued successfully",)"
     R"("sent_at":"2030-01-02T03:04:05Z"}})"
     "\n",
     1},
    {"retry unknown", "POST", "/api/v1/notifications/nope/retry", "", false, 500, kJSON, true,
     R"({"details":"failed to retry notification: notification not found: nope","error":"failed to retry notification"})"
     "\n",
     1},
    {"retry of a sent notification drops the result", "POST", "/api/v1/notifications/abc/retry", "", false, 500,
     kJSON, true,
     R"({"details":"failed to retry notification: cannot retry a sent notification","error":"failed to retry notification"})"
     "\n",
     1},

    // Listing and statistics.
    {"list", "GET", "/api/v1/notifications?status=sent", "", false, 200, kJSON, true,
     R"({"notifications":[)" + kNotAbc + R"(],"total":1})" + "\n", 1},
    {"list without match", "GET", "/api/v1/notifications?status=nothing", "", false, 200, kJSON, true,
     "{\"notifications\":[],\"total\":0}\n", 1},
    {"list fails", "GET", "/api/v1/notifications", "", true, 500, kJSON, true,
     R"({"details":"failed to list notifications: queue is closed","error":"failed to list notifications"})"
     "\n",
     1},
    {"stats", "GET", "/api/v1/stats", "", false, 200, kJSON, true,
     R"({"total_sent":0,"total_failed":0,"total_pending":0,"total_queued":0,"by_type":{},"by_status":{},"average_latency_ms":0})"
     "\n",
     1},
    {"stats fail", "GET", "/api/v1/stats", "", true, 500, kJSON, true,
     R"({"details":"failed to get stats: queue is closed","error":"failed to get stats"})"
     "\n",
     1},
    {"health while failing", "GET", "/health", "", true, 200, kJSON, true, kAny, 0},

    // Preflight.
    {"options list", "OPTIONS", "/api/v1/notifications", "", false, 200, "", true, "", 0},
    {"options retry", "OPTIONS", "/api/v1/notifications/whatever/retry", "", false, 200, "", true, "", 0},
    {"options health", "OPTIONS", "/health", "", false, 200, "", true, "", 0},
    {"options elsewhere", "OPTIONS", "/api/v1/elsewhere", "", false, 404, kText, false, "404 page not found\n", 0},

    // Method mismatch, unknown paths, redirects.
    {"put", "PUT", "/api/v1/notifications", kValid, false, 405, "", false, "", 0},
    {"post on an identifier", "POST", "/api/v1/notifications/abc", kValid, false, 405, "", false, "", 0},
    {"head", "HEAD", "/health", "", false, 405, "", false, "", 0},
    {"lower-case method", "get", "/health", "", false, 405, "", false, "", 0},
    {"health under the prefix", "GET", "/api/v1/health", "", false, 404, kText, false, "404 page not found\n", 0},
    {"health with trailing slash", "GET", "/health/", "", false, 404, kText, false, "404 page not found\n", 0},
    {"list with trailing slash", "GET", "/api/v1/notifications/", "", false, 404, kText, false,
     "404 page not found\n", 0},
    {"encoded slash in identifier", "GET", "/api/v1/notifications/a%2Fb", "", false, 404, kText, false,
     "404 page not found\n", 0},
    {"root", "GET", "/", "", false, 404, kText, false, "404 page not found\n", 0},
    {"double slash", "GET", "//health", "", false, 301, "", false, "", 0},
    {"dot segments", "GET", "/api/v1/./notifications/../stats?x=1&y", "", false, 301, "", false, "", 0},
    {"encoded dot segment", "POST", "/api/v1/notifications/x/%2E%2E/batch", "", false, 301, "", false, "", 0},
    {"absolute form", "GET", "http://127.0.0.1:8080/health?x", "", false, 200, kJSON, true, kAny, 0},
    {"malformed escape", "GET", "/health%zz", "", false, 400, kText, false, "400 Bad Request", 0},
};

// Supports one wildcard: the text before its first occurrence must start the body and the text
// after it must end it. Without a wildcard the match is exact.
bool bodyMatches(std::string_view got, std::string_view want) {
  const std::string_view wildcard = kAny;
  const auto any = want.find(wildcard);
  if (any == std::string_view::npos) return got == want;
  const auto head = want.substr(0, any);
  const auto tail = want.substr(any + wildcard.size());
  // The length check keeps head and tail from sharing characters. For the pattern "ab@@b" and the
  // body "ab", both comparisons would succeed on the same "b", but 2 is less than 2 + 1, so the
  // match fails.
  return got.size() >= head.size() + tail.size() && got.substr(0, head.size()) == head &&
         got.substr(got.size() - tail.size()) == tail;
}

// Compares names with case and returns the first match. A missing header and one with an empty
// value look the same, and the result is a view into `resp`, which must outlive it.
std::string_view header(const http::Response& resp, std::string_view name) {
  for (const auto& h : resp.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

class RouterTest : public ::testing::Test {
 protected:
  http::Response serve(std::string_view method, std::string_view target, std::string_view body = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    // The request carries the fixture's own context, so that tests can check by pointer that this
    // very object reached the service.
    r.ctx = ctx;
    return finished(router.handler(r));
  }

  // What the server does with an answer that left work for its pool.
  static http::Response finished(http::Response res) {
    if (res.finish) {
      // The callable is moved out before it runs because it receives, and may overwrite, the
      // response that held it. The member is then cleared explicitly, since a moved-from
      // std::function is not guaranteed to be empty.
      const auto finish = std::move(res.finish);
      res.finish = nullptr;
      finish(res);
    }
    return res;
  }

  // Must be declared before `router`, whose initializer uses it; members are initialized in order
  // of declaration.
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  Router router = NewRouter(service);
  // A derived context rather than the background one, so a handler that passed on some default
  // context would fail the pointer comparison.
  ContextPtr ctx = WithCancel(Context::Background()).ctx;
};

TEST_F(RouterTest, AnswersEveryRouteAndFailure) {
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(std::string(c.name));
    // A new service resets the counters and the failure switch between rows. The router has to be
    // rebuilt with it, as the old one still holds the previous service.
    service = std::make_shared<FakeService>();
    service->failAll = c.failing;
    router = NewRouter(service);

    const auto resp = serve(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(header(resp, "Content-Type"), c.contentType);
    EXPECT_TRUE(bodyMatches(resp.body, c.want)) << resp.body;
    EXPECT_EQ(service->calls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(service->lastCtx, ctx);
    }
    if (c.cors) {
      EXPECT_EQ(header(resp, "Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(header(resp, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(header(resp, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
    } else {
      EXPECT_EQ(header(resp, "Access-Control-Allow-Origin"), "");
    }
    // The header that forbids content sniffing accompanies the plain-text answers and must be
    // absent from JSON, preflight, redirect and 405 answers.
    const bool plain = c.contentType == kText;
    EXPECT_EQ(header(resp, "X-Content-Type-Options"), plain ? "nosniff" : "");
  }
}

TEST_F(RouterTest, RedirectsToTheCleanedPathKeepingTheQuery) {
  // The path is decoded, cleaned and escaped again, in that order. In "a%20b/../c%3Fd" the first
  // segment is removed and the decoded question mark must return as "%3F", or it would begin a
  // query. A trailing slash survives the cleaning, and an absolute target with no path leads to
  // "/".
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"//health", "/health"},
      {"/api/v1/./notifications/../stats?x=1&y", "/api/v1/stats?x=1&y"},
      {"/api//v1/notifications/", "/api/v1/notifications/"},
      {"/api/v1/notifications/a%20b/../c%3Fd", "/api/v1/notifications/c%3Fd"},
      {"/a/..?", "/?"},
      {"http://127.0.0.1/a/../health?q=1", "/health?q=1"},
      {"http://127.0.0.1", "/"},
  };
  for (const auto& [target, location] : kCases) {
    SCOPED_TRACE(target);
    const auto resp = serve("GET", target);
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(header(resp, "Location"), location);
    EXPECT_TRUE(resp.body.empty());
  }
}

TEST_F(RouterTest, SubmissionHandsOverTheBuiltNotification) {
  // Type, priority and retry limit are unusual on purpose: they must arrive as given, with no
  // default put in their place and no range applied.
  const auto resp = serve("POST", "/api/v1/notifications",
                          R"({"type":"ntfy","priority":7,"subject":"s","body":"b","recipients":["t"],)"
                          R"("metadata":{"k":"v"},"max_retries":-1})");
  ASSERT_EQ(resp.status, 202);
  // There is one entry although the handler tried twice: TrySend had no room and stored nothing in
  // `sent`, and the finish step then called Send.
  ASSERT_EQ(service->sent.size(), 1u);
  const auto n = service->sent[0]->Snapshot();
  // The identifier is generated for each notification, so its length is checked and not its text.
  EXPECT_EQ(n.ID.size(), 36u);
  EXPECT_EQ(n.Type, "ntfy");
  EXPECT_EQ(n.Priority, 7);
  EXPECT_EQ(n.Status, "pending");
  EXPECT_EQ(n.Body, "b");
  EXPECT_EQ(n.Recipients, std::vector<std::string>{"t"});
  EXPECT_EQ(n.Metadata.at("k").as_string(), "v");
  EXPECT_EQ(n.MaxRetries, -1);
}

TEST_F(RouterTest, BatchKeepsOrderAndSubmitsNothingWhenAnElementIsInvalid) {
  auto resp = serve("POST", "/api/v1/notifications/batch",
                    R"({"notifications":[{"type":"a","body":"1","recipients":["r"]},)"
                    R"({"type":"b","body":"2","recipients":["r"],"max_retries":9}]})");
  ASSERT_EQ(resp.status, 202);
  ASSERT_EQ(service->batches.size(), 1u);
  ASSERT_EQ(service->batches[0].size(), 2u);
  EXPECT_EQ(service->batches[0][0]->Type, "a");
  // The first element names no retry limit and gets 3, while the second keeps its own 9, so the
  // default is applied per element and not to the whole batch.
  EXPECT_EQ(service->batches[0][0]->MaxRetries, 3);
  EXPECT_EQ(service->batches[0][1]->Type, "b");
  EXPECT_EQ(service->batches[0][1]->MaxRetries, 9);
  EXPECT_NE(service->batches[0][0]->ID, service->batches[0][1]->ID);

  // The first element is valid and the second has an empty recipient list. The batch count must
  // remain 1 from the request above, which shows that the valid element was not submitted by
  // itself.
  resp = serve("POST", "/api/v1/notifications/batch",
               R"({"notifications":[{"type":"a","body":"1","recipients":["r"]},{"type":"b","recipients":[]}]})");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, R"({"details":"validation failed: at least one recipient is required","error":"validation failed"})"
                       "\n");
  EXPECT_EQ(service->batches.size(), 1u);
}

TEST_F(RouterTest, ListingPassesTheQueryFilter) {
  const auto resp = serve("GET", "/api/v1/notifications?limit=-5&limit=2&type=email&type=slack&recipients=x&recipient=y&status=sent");
  ASSERT_EQ(resp.status, 200);
  ASSERT_TRUE(service->lastFilter);
  // For a repeated "limit" the first value wins, and a negative one is passed on as it is.
  // Repeated "type" values are collected in order. "recipients" is not a known key, so "x" is
  // ignored and "y", given under "recipient", is the one that arrives.
  EXPECT_EQ(service->lastFilter->Limit, -5);
  EXPECT_EQ(service->lastFilter->Types, (std::vector<std::string>{"email", "slack"}));
  EXPECT_EQ(service->lastFilter->Recipients, std::vector<std::string>{"y"});
}

TEST_F(RouterTest, PathVariableIsDecoded) {
  // "%61" becomes "a" and "%2B" becomes a plus sign, while the literal plus stays a plus: reading
  // it as a space belongs to form-encoded queries, not to paths.
  serve("DELETE", "/api/v1/notifications/%61%2Bb+c");
  ASSERT_EQ(service->ids.size(), 1u);
  EXPECT_EQ(service->ids[0], "a+b+c");
}

TEST_F(RouterTest, StatisticsAreWrittenInTheirDomainForm) {
  service->stats.TotalSent = 2;
  service->stats.TotalQueued = 1;
  // Both maps are filled out of alphabetical order, while the expected text has "email" before
  // "slack" and "queued" before "sent", so the output must be sorted by key.
  service->stats.ByType = {{"slack", 1}, {"email", 2}};
  service->stats.ByStatus = {{"sent", 2}, {"queued", 1}};
  service->stats.AverageLatency = 1.5;
  const auto resp = serve("GET", "/api/v1/stats");
  EXPECT_EQ(resp.body,
            R"({"total_sent":2,"total_failed":0,"total_pending":0,"total_queued":1,"by_type":{"email":2,"slack":1},)"
            R"("by_status":{"queued":1,"sent":2},"average_latency_ms":1.5})"
            "\n");
}

TEST_F(RouterTest, HealthReportsTheTimeInUTC) {
  const Time before = Time::NowUTC();
  const auto resp = serve("GET", "/health");
  ASSERT_EQ(resp.status, 200);
  constexpr std::string_view head = R"({"service":"orvane","status":"healthy","time":")";
  ASSERT_EQ(resp.body.substr(0, head.size()), head);
  // The time is what remains between the fixed head and the last three bytes, which are the
  // closing quote, the brace and the line feed.
  const auto text = resp.body.substr(head.size(), resp.body.size() - head.size() - 3);
  ASSERT_EQ(resp.body.substr(resp.body.size() - 3), "\"}\n");
  ASSERT_EQ(text.back(), 'Z');
  const auto parsed = ParseRFC3339(text);
  ASSERT_TRUE(parsed) << text;
  // The reported time must lie between two clock readings taken around the request. This also
  // guards its precision: a time cut to whole seconds would usually fall before the first reading.
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, Time::NowUTC());
}

TEST_F(RouterTest, RequestWithoutContextIsServed) {
  http::Request r;
  r.method = "POST";
  r.target = "/api/v1/notifications";
  r.body = kValid;
  r.ctx = nullptr;
  // The request must go through the finish step, because TrySend takes no context and it is Send
  // that records one. The handler has to supply a live context in place of the null one.
  EXPECT_EQ(finished(router.handler(r)).status, 202);
  ASSERT_NE(service->lastCtx, nullptr);
  EXPECT_FALSE(service->lastCtx->Done());
}

TEST_F(RouterTest, OnlySubmissionsMayBlock) {
  struct Case {
    std::string_view method;
    std::string_view target;
    bool blocking;
  };
  // A single submission is not run on the pool from the start: it moves there by itself when
  // the queue is full (below).
  constexpr Case kCases[] = {
      {"POST", "/api/v1/notifications", false},         {"POST", "/api/v1/notifications?x=1", false},
      {"POST", "/api/v1/notifications/batch", true},    {"POST", "/api/v1/notifications/abc/retry", true},
      {"POST", "/api/v1/notifications/", true},         {"GET", "/api/v1/notifications", false},
      {"DELETE", "/api/v1/notifications/abc", false},   {"OPTIONS", "/api/v1/notifications", false},
  };
  // The predicate is asked directly, without routing. The query is cut off before the comparison,
  // so "?x=1" changes nothing, while the path with a trailing slash counts as blocking although no
  // route fits it.
  for (const auto& c : kCases) {
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    EXPECT_EQ(router.mayBlock(r), c.blocking) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, SubmissionLeavesTheWaitForAFullQueueToThePool) {
  http::Request r;
  r.method = "POST";
  r.target = "/api/v1/notifications";
  r.body = kValid;
  r.ctx = ctx;

  // Room now: answered where it arrived, without Send.
  service->roomNow = true;
  // The same request object is handled again below, so the first pass must leave its method,
  // target and body usable.
  http::Response res = router.handler(r);
  EXPECT_FALSE(res.finish);
  EXPECT_EQ(res.status, 202);
  EXPECT_NE(res.body.find(R"("notification_id":"n-0")"), std::string::npos) << res.body;
  EXPECT_EQ(service->calls, 0);

  // No room: nothing answered yet; the finish sends the same record with the request's context.
  service->roomNow = false;
  res = router.handler(r);
  ASSERT_TRUE(res.finish);
  // The refused attempt was noted in `tried` alone; the single entry in `sent` still comes from
  // the first request.
  EXPECT_EQ(service->calls, 0);
  ASSERT_EQ(service->sent.size(), 1u);
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");  // the outer layers' work stands
  res = finished(std::move(res));
  EXPECT_EQ(service->calls, 1);
  EXPECT_EQ(service->lastCtx, ctx);
  ASSERT_EQ(service->sent.size(), 2u);
  EXPECT_EQ(res.status, 202);
  EXPECT_NE(res.body.find(R"("notification_id":"n-1")"), std::string::npos) << res.body;
  ASSERT_EQ(service->tried.size(), 2u);
  // Compares pointers, not contents: the finish step must send the very notification that was
  // tried, since building it anew would give it another identifier.
  EXPECT_EQ(service->sent.back(), service->tried.back());
}

}  // namespace
}  // namespace orvane::rest

/*
 * Runs the ntfy channel against a local scripted HTTP server and compares the recorded requests
 * and the returned outcomes with the expected ones. The fixture owns the server and a settings
 * record that points at it; a test adjusts config, builds a channel with make and sends through
 * it, in that order, because the channel takes its credentials and server URL when it is built.
 * The cases cover payloads, authentication, several topics, failures, certificate checks, the time
 * limit and the reuse of connections between threads.
 */
#include "internal/notifier/ntfy_notifier.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "internal/notifier/http_test_support.h"
#include "internal/platform/httpclient/test_server.h"
#include "internal/platform/smtp/testpeer/certificate.h"

namespace orvane::notifier {
namespace {

using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::ScriptedServer;
using testing::MakeNotification;

// Fixes the type to "ntfy", so Validate gets past its type check; the default single topic makes
// one send equal one request.
domain::Notification ntfyNote(domain::Priority priority, std::string_view subject, std::string_view body,
                              std::vector<std::string> topics = {"alerts"}, std::string_view metadata = "{}") {
  return MakeNotification("ntfy", priority, subject, body, std::move(topics), metadata);
}

class NtfyNotifierTest : public ::testing::Test {
 protected:
  std::shared_ptr<NtfyNotifier> make(NtfyOptions options = {}) {
    auto created = NewNtfyNotifier(config, options);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? *created : nullptr;
  }
  // Sends and returns the one request it made.
  RecordedRequest publish(const std::shared_ptr<NtfyNotifier>& notifier, const domain::Notification& n) {
    // The server keeps the requests of earlier sends, so the count is compared before and after to
    // show that this send made exactly one.
    const auto before = server.Requests().size();
    const auto outcome = notifier->Send(Context::Background(), n);
    EXPECT_FALSE(outcome.error) << outcome.error.Message();
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), before + 1);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  // Declared ahead of config, whose initializer asks the server for its URL; members are
  // initialized in declaration order.
  ScriptedServer server;
  std::shared_ptr<NtfyConfig> config = [this] {
    auto c = std::make_shared<NtfyConfig>();
    c->ServerURL = server.URL("");
    return c;
  }();
};

TEST_F(NtfyNotifierTest, MapsPriorities) {
  // The four known priorities 0 to 3 map to 2 to 5; 7, 9 and -1 fall outside them and get 3, the
  // level of priority 1.
  constexpr std::pair<domain::Priority, std::int64_t> cases[] = {{0, 2}, {1, 3}, {2, 4}, {3, 5},
                                                                 {7, 3}, {9, 3}, {-1, 3}};
  const auto notifier = make();
  for (const auto& [priority, level] : cases) {
    SCOPED_TRACE(priority);
    const auto r = publish(notifier, ntfyNote(priority, "", "b"));
    EXPECT_EQ(boost::json::parse(r.body).at("priority").as_int64(), level);
  }
}

TEST_F(NtfyNotifierTest, PublishesTheExactRequest) {
  struct Case {
    const char* name;
    NtfyFlavor flavor;
    std::string_view subject;
    std::string_view body;
    std::string_view metadata;
    std::string_view payload;
  };
  // Holds every key the channel reads, in an order unlike the payload's, mixed with elements it
  // must drop or ignore: the number 5 among the tags, a string among the actions and a "clear"
  // that is text.
  constexpr std::string_view everything =
      R"({"email":"a@b.c","delay":"10m","icon":"https://i/x.png","actions":[{"action":"view","label":"Open",)"
      R"("url":"https://x","clear":true},"not an object",{"action":"http","label":"Hit","body":"b","clear":"yes"}],)"
      R"("attach":"https://f/a.txt","click":"https://c","tags":["alert",5,"disk"]})";
  constexpr Case cases[] = {
      {"plain", NtfyFlavor::Current, "Disk", "full", "{}",
       R"({"topic":"alerts","message":"full","title":"Disk","priority":3})"},
      {"no subject, empty body", NtfyFlavor::Current, "", "", "{}",
       R"({"topic":"alerts","message":"","priority":3})"},
      {"every metadata key, in member order", NtfyFlavor::Current, "T", "m<&>", everything,
       R"({"topic":"alerts","message":"m\u003c\u0026\u003e","title":"T","priority":3,"tags":["alert","disk"],)"
       R"("click":"https://c","attach":"https://f/a.txt","actions":[{"action":"view","label":"Open",)"
       R"("url":"https://x","clear":true},{"action":"http","label":"Hit","body":"b"}],)"
       R"("icon":"https://i/x.png","delay":"10m","email":"a@b.c"})"},
      {"tavrel reads only click and attach", NtfyFlavor::Tavrel, "T", "m", everything,
       R"({"topic":"alerts","message":"m","title":"T","priority":3,"click":"https://c",)"
       R"("attach":"https://f/a.txt"})"},
      {"values of other kinds are skipped", NtfyFlavor::Current, "", "m",
       R"({"tags":"single","click":5,"attach":null,"icon":["x"],"actions":{"action":"view"},"delay":true})",
       R"({"topic":"alerts","message":"m","priority":3})"},
      {"one action with three members", NtfyFlavor::Current, "", "m",
       R"({"actions":[{"action":"view","label":"Open","url":"https://x"}]})",
       R"({"topic":"alerts","message":"m","priority":3,"actions":[{"action":"view","label":"Open",)"
       R"("url":"https://x"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = publish(make({.flavor = c.flavor}), ntfyNote(1, c.subject, c.body, {"alerts"}, c.metadata));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.payload);
  }
}

TEST_F(NtfyNotifierTest, AuthenticatesWithTokenOrElseBasic) {
  struct Case {
    const char* name;
    const char* token;
    const char* username;
    const char* password;
    const char* authorization;  // nullptr: no header
  };
  constexpr Case cases[] = {
      {"token wins", "tk_1", "u", "p", "Bearer tk_1"},
      {"basic", "", "alice", "pw", "Basic YWxpY2U6cHc="},
      {"user without password", "", "alice", "", nullptr},
      {"password without user", "", "", "pw", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->Token = c.token;
    config->Username = c.username;
    config->Password = c.password;
    const auto r = publish(make(), ntfyNote(1, "", "m"));
    // Half a pair of credentials must leave the header out, not send it with an empty part.
    if (c.authorization == nullptr) {
      EXPECT_FALSE(r.HasHeader("Authorization"));
    } else {
      EXPECT_EQ(r.Header("Authorization"), c.authorization);
    }
  }
}

TEST_F(NtfyNotifierTest, OnePublishPerTopicToTheBaseURL) {
  const auto outcome = make()->Send(Context::Background(), ntfyNote(2, "s", "b", {"alerts", "backups"}));
  ASSERT_FALSE(outcome.error) << outcome.error.Message();
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.result->Success);
  EXPECT_EQ(outcome.result->Message, "Notification sent to 2 topics");
  EXPECT_FALSE(outcome.result->SentAt.IsZero());
  boost::json::object expected;
  expected["server"] = config->ServerURL;
  expected["topics"] = boost::json::parse(R"(["alerts","backups"])");
  EXPECT_EQ(outcome.result->ProviderResponse, expected);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[i].target, "/");
  EXPECT_EQ(boost::json::parse(requests[0].body).at("topic"), "alerts");
  EXPECT_EQ(boost::json::parse(requests[1].body).at("topic"), "backups");
}

TEST_F(NtfyNotifierTest, FailuresStopAtTheFirstTopic) {
  const std::string display = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"server error", Reply::Status(500), "ntfy server returned status: 500"},
      {"not found", Reply::Status(404), "ntfy server returned status: 404"},
      {"connection closed", Reply::Close(), "failed to send ntfy notification: Post \"" + display + "\": EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request of a case gets the same reply, so a second topic, if tried, would fail too;
    // the request count below is what shows that the send stopped.
    server.SetScript([reply = c.reply](const RecordedRequest&) { return reply; });
    const auto before = server.Requests().size();
    const auto outcome = make()->Send(Context::Background(), ntfyNote(1, "", "m", {"a", "b"}));
    EXPECT_EQ(outcome.error.Message(), c.error);
    ASSERT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.result->Success);
    // With no wrapping between them, the result and the outcome carry the same text.
    EXPECT_EQ(outcome.result->Error, c.error);
    EXPECT_EQ(server.Requests().size(), before + 1);  // topic b is not tried
  }
}

TEST_F(NtfyNotifierTest, ConstructionFillsInThePublicServer) {
  EXPECT_EQ(NewNtfyNotifier(nullptr).error().Message(), "ntfy config is required");
  auto blank = std::make_shared<NtfyConfig>();
  // Sends nothing through this channel; the default shows up in the caller's own record.
  ASSERT_TRUE(NewNtfyNotifier(blank).ok());
  EXPECT_EQ(blank->ServerURL, "https://ntfy.sh");

  // The IPv6 bracket is never closed, so the URL cannot be parsed; construction still succeeds and
  // the error comes from Send.
  config->ServerURL = "http://[::1";
  const auto outcome = make()->Send(Context::Background(), ntfyNote(1, "", "m"));
  // Matches only the start of the message, leaving the parser's own wording open.
  EXPECT_EQ(outcome.error.Message().rfind("failed to create request: invalid URL: ", 0), 0u)
      << outcome.error.Message();
  // A result is present, so this counts as a failed delivery and not as a refusal.
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->Error, outcome.error.Message());
}

TEST(NtfyFlavorTest, OnlyTheCurrentFormHonoursInsecureSkipVerify) {
  const smtp::testpeer::Certificate certificate;
  ASSERT_TRUE(certificate.ok());
  // Serves TLS with a certificate the client does not accept by default, so only skipping
  // verification lets a publish through.
  ScriptedServer server(certificate.certFile(), certificate.keyFile());
  auto config = std::make_shared<NtfyConfig>();
  config->ServerURL = server.URL("");
  config->InsecureSkipVerify = true;

  const auto current = (*NewNtfyNotifier(config))->Send(Context::Background(), ntfyNote(1, "", "m"));
  EXPECT_FALSE(current.error) << current.error.Message();

  // Same settings, switch included: the Tavrel form ignores it and must fail in the certificate
  // check.
  const auto tavrel =
      (*NewNtfyNotifier(config, {.flavor = NtfyFlavor::Tavrel}))->Send(Context::Background(), ntfyNote(1, "", "m"));
  const std::string expected =
      "failed to send ntfy notification: Post \"" + config->ServerURL + "\": tls: failed to verify certificate: ";
  EXPECT_EQ(tavrel.error.Message().substr(0, expected.size()), expected) << tavrel.error.Message();
  // Only the current form's request arrived; the other send ended before its request reached the
  // server.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(NtfyNotifierTest, TimeLimitEndsAHangingPublish) {
  // The server holds back its answer, so the 200 ms client timeout is what ends the send.
  server.SetScript([](const RecordedRequest&) { return Reply::Hang(); });
  const auto outcome =
      make({.timeout = std::chrono::milliseconds(200)})->Send(Context::Background(), ntfyNote(1, "", "m"));
  EXPECT_EQ(outcome.error.Message(), "failed to send ntfy notification: Post \"http://127.0.0.1:" +
                                         std::to_string(server.port()) +
                                         "\": context deadline exceeded (client timeout of 200 ms exceeded while "
                                         "awaiting headers)");
  // The client has to drop the connection once it gives up, which the server sees as a disconnect.
  EXPECT_TRUE(server.WaitForDisconnects());
}

TEST_F(NtfyNotifierTest, ConcurrentSendersShareConnections) {
  const auto notifier = make();
  constexpr int kThreads = 4;
  constexpr int kSends = 10;
  std::vector<std::thread> senders;
  std::atomic<int> delivered{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        // Thread t sends with priority t to topic "t" plus its number, so four senders with
        // different content use one channel at the same time.
        const auto outcome = notifier->Send(Context::Background(), ntfyNote(t, "", "m", {"t" + std::to_string(t)}));
        if (outcome.result && outcome.result->Success) ++delivered;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(delivered.load(), kThreads * kSends);
  // The 40 sends may open at most 4 connections, one per thread, so connections have to be reused.
  EXPECT_LE(server.Connections(), kThreads);

  // One thread delivering again and again keeps to one connection.
  notifier->Close();
  // Close drops the idle connections; waiting until the server has seen this makes the next send
  // open a new one, and the five sends together must add exactly one.
  ASSERT_TRUE(server.WaitForDisconnects());
  const int before = server.Connections();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(notifier->Send(Context::Background(), ntfyNote(1, "", "m")).error);
  EXPECT_EQ(server.Connections(), before + 1);
}

}  // namespace
}  // namespace orvane::notifier

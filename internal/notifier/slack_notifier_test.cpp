/*
 * Runs the Slack channel against a scripted HTTP server and checks both the requests it recorded
 * and the outcome returned. The fixture supplies settings that point at the server; a test adjusts
 * them, builds a notifier with make() and sends through it. Settings must be changed before make()
 * where the token matters, since the constructor copies it into a header. Two kinds of failure are
 * told apart throughout: a refusal has an error but no result, while a failed delivery has both.
 */
#include "internal/notifier/slack_notifier.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <future>

#include "internal/notifier/http_test_support.h"
#include "internal/platform/httpclient/test_server.h"

namespace orvane::notifier {
namespace {

using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::ScriptedServer;
using testing::MakeNotification;

// The type is "slack", which the notifier's validation demands; the single default recipient means
// one post per Send.
domain::Notification slackNote(domain::Priority priority, std::string_view subject, std::string_view body,
                               std::vector<std::string> recipients = {"#ops"}) {
  return MakeNotification("slack", priority, subject, body, std::move(recipients));
}

// GoogleTest builds a new fixture for each test, so the recorded requests and changed settings of
// one test do not reach the next.
class SlackNotifierTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // creation therefore yields a null pointer.
  std::shared_ptr<SlackNotifier> make(SlackOptions options = {}) {
    auto created = NewSlackNotifier(config, options);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? *created : nullptr;
  }

  ScriptedServer server;
  // Must stay below the server, because members are initialised in declaration order and this
  // initialiser asks the server for its URL.
  std::shared_ptr<SlackConfig> config = [this] {
    auto c = std::make_shared<SlackConfig>();
    c->WebhookURL = server.URL("/hook");
    return c;
  }();
};

// Compares the body byte for byte, so key order, omitted empty fields and escaping are all part of
// what is fixed here. Reordering the writes in sendToSlack breaks these cases even though the JSON
// would mean the same.
TEST_F(SlackNotifierTest, PostsTheExactPayload) {
  struct Case {
    const char* name;
    domain::Priority priority;
    std::string_view subject;
    std::string_view body;
    std::string_view recipient;
    std::string_view username;
    std::string_view icon;
    std::string_view payload;
  };
  // Priority 1 and below add no context block. A body without a subject goes into "text", even
  // next to a priority block, while subject and body together use blocks only. With nothing set,
  // just the "mrkdwn" flag is left.
  constexpr Case cases[] = {
      {"subject and body", 1, "Deploy", "done", "#ops", "", "",
       R"({"channel":"#ops","blocks":[{"type":"header","text":{"type":"plain_text","text":"Deploy"}},)"
       R"({"type":"section","text":{"type":"mrkdwn","text":"done"}}],"mrkdwn":true})"},
      {"critical", 3, "Deploy", "done", "#ops", "", "",
       R"({"channel":"#ops","blocks":[{"type":"context","elements":[{"type":"mrkdwn",)"
       R"("text":":rotating_light: *Priority: 3*"}]},{"type":"header","text":{"type":"plain_text","text":"Deploy"}},)"
       R"({"type":"section","text":{"type":"mrkdwn","text":"done"}}],"mrkdwn":true})"},
      {"high without subject", 2, "", "done", "#ops", "", "",
       R"({"channel":"#ops","text":"done","blocks":[{"type":"context","elements":[{"type":"mrkdwn",)"
       R"("text":":warning: *Priority: 2*"}]}],"mrkdwn":true})"},
      {"unnamed priority above critical", 7, "", "done", "#ops", "", "",
       R"({"channel":"#ops","text":"done","blocks":[{"type":"context","elements":[{"type":"mrkdwn",)"
       R"("text":":warning: *Priority: 7*"}]}],"mrkdwn":true})"},
      {"subject without body", 0, "Deploy", "", "#ops", "", "",
       R"({"channel":"#ops","text":"*Deploy*\n","mrkdwn":true})"},
      {"negative priority, username, icon and escapes", -1, "", "a<b>&c", "#ops", "bot", ":robot:",
       R"({"channel":"#ops","username":"bot","icon_emoji":":robot:","text":"a\u003cb\u003e\u0026c","mrkdwn":true})"},
      {"empty recipient and empty content", 0, "", "", "", "", "", R"({"mrkdwn":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->Username = std::string(c.username);
    config->IconEmoji = std::string(c.icon);
    // The server keeps its requests across the cases of the loop, so each case checks for exactly
    // one more than before.
    const auto before = server.Requests().size();
    const auto outcome = make()->Send(Context::Background(),
                                      slackNote(c.priority, c.subject, c.body, {std::string(c.recipient)}));
    ASSERT_FALSE(outcome.error) << outcome.error.Message();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.body, c.payload);
  }
}

// Limits are counted in characters, so the inputs use two-, three- and four-byte ones: a cut made
// by bytes would come too early or split a character.
TEST_F(SlackNotifierTest, LongSubjectsAndBodiesStayWithinSlackLimits) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
  };
  struct Case {
    const char* name;
    std::string subject;
    std::string body;
    std::string header;
    std::vector<std::string> sections;
  };
  // In the last case the body has 2999 + 2 + 3000 = 6001 characters. The first section takes 2999
  // "€" and one emoji, the second the other emoji and 2999 "a", the third the one "a" left over.
  // The header keeps 149 of 400 characters and adds the ellipsis.
  const Case cases[] = {
      {"at the limits", repeat("é", 150), repeat("€", 3000), repeat("é", 150), {repeat("€", 3000)}},
      {"one character over", repeat("é", 151), repeat("€", 3000) + "😀",
       repeat("é", 149) + "…", {repeat("€", 3000), "😀"}},
      {"far over", repeat("x", 400), repeat("€", 2999) + "😀😀" + repeat("a", 3000),
       repeat("x", 149) + "…", {repeat("€", 2999) + "😀", "😀" + repeat("a", 2999), "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.Requests().size();
    const auto outcome = make()->Send(Context::Background(), slackNote(1, c.subject, c.body));
    ASSERT_FALSE(outcome.error) << outcome.error.Message();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto blocks = boost::json::parse(requests.back().body).at("blocks").as_array();
    // Priority 1 adds no context block, so the header comes first and the sections follow from
    // index 1.
    ASSERT_EQ(blocks.size(), 1 + c.sections.size());
    EXPECT_EQ(blocks[0].at("type"), "header");
    EXPECT_EQ(blocks[0].at("text").at("text").as_string(), c.header);
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ(blocks[1 + i].at("type"), "section");
      EXPECT_EQ(blocks[1 + i].at("text").at("text").as_string(), c.sections[i]) << "section " << i;
    }
  }
}

// The settings are filled before make() so that the token gets into the shared headers, which then
// go with every post, whichever URL it uses.
TEST_F(SlackNotifierTest, PerChannelWebhooksAndBearerToken) {
  config->Webhooks["#ops"] = server.URL("/ops");
  config->Webhooks["#empty"] = "";
  config->WebhookURL = server.URL("/default");
  config->Token = "xoxb-1";
  const auto notifier = make();

  const auto outcome = notifier->Send(Context::Background(), slackNote(1, "", "hi", {"#ops", "#dev", "#OPS"}));
  ASSERT_FALSE(outcome.error) << outcome.error.Message();
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.result->Success);
  EXPECT_EQ(outcome.result->NotificationID, "id-1");
  EXPECT_EQ(outcome.result->Message, "Slack notification sent to 3 channels");
  EXPECT_EQ(boost::json::value(outcome.result->ProviderResponse),
            boost::json::parse(R"({"channels":["#ops","#dev","#OPS"]})"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // "#ops" has its own entry; "#dev" has none and "#OPS" differs in case, so both fall back to the
  // default.
  constexpr std::string_view paths[] = {"/ops", "/default", "/default"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].target, paths[i]);  // a capitalised recipient never finds its own URL
    EXPECT_EQ(requests[i].Header("Authorization"), "Bearer xoxb-1");
  }

  // A recipient whose own entry is empty is posted nowhere, not to the default URL.
  const auto empty = notifier->Send(Context::Background(), slackNote(1, "", "hi", {"#empty"}));
  EXPECT_EQ(empty.error.Message(), "failed to send Slack notification: Post \"\": unsupported protocol scheme \"\"");
  // Still the three posts from the first Send: the empty URL failed before a request went out.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(SlackNotifierTest, StopsAtTheFirstFailingRecipient) {
  config->Webhooks["#ops"] = server.URL("/ops");
  // Only the path of "#ops" fails; "#dev" and "#qa" have no entry and would use /hook, which
  // answers 200.
  server.SetScript([](const RecordedRequest& r) { return Reply::Status(r.target == "/ops" ? 404 : 200); });
  // The post to "#dev" succeeds, yet the notification as a whole counts as failed, with an empty
  // message and no provider response.
  const auto outcome = make()->Send(Context::Background(), slackNote(1, "", "hi", {"#dev", "#ops", "#qa"}));
  EXPECT_EQ(outcome.error.Message(), "Slack API returned status: 404");
  ASSERT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.result->Success);
  EXPECT_EQ(outcome.result->Error, "Slack API returned status: 404");
  EXPECT_TRUE(outcome.result->Message.empty());
  EXPECT_TRUE(outcome.result->ProviderResponse.empty());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);  // #qa is not tried
  EXPECT_EQ(requests[0].target, "/hook");
  EXPECT_EQ(requests[1].target, "/ops");
}

TEST_F(SlackNotifierTest, ConstructionChecksTheSettings) {
  EXPECT_EQ(NewSlackNotifier(nullptr).error().Message(), "Slack config is required");
  EXPECT_EQ(NewSlackNotifier(std::make_shared<SlackConfig>()).error().Message(),
            "Slack webhook URL, token, or channel webhooks are required");
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type to loop over.
  for (const auto& fill : {+[](SlackConfig& c) { c.Token = "t"; },
                           +[](SlackConfig& c) { c.Webhooks["#a"] = "http://127.0.0.1:1/"; }}) {
    auto c = std::make_shared<SlackConfig>();
    fill(*c);
    EXPECT_TRUE(NewSlackNotifier(c).ok());
  }

  // A token alone is enough for construction but supplies no URL, so the error appears only when
  // sending.
  auto tokenOnly = std::make_shared<SlackConfig>();
  tokenOnly->Token = "t";
  const auto outcome = (*NewSlackNotifier(tokenOnly))->Send(Context::Background(), slackNote(1, "", "hi"));
  EXPECT_EQ(outcome.error.Message(), "failed to send Slack notification: Post \"\": unsupported protocol scheme \"\"");
}

TEST_F(SlackNotifierTest, ReportsRequestAndTransportFailures) {
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string error;
  };
  // The two cases fail at different stages, as their prefixes show: the first while parsing the
  // URL, the second inside Post, which rejects the header value. The expected text also shows that
  // the path is cut to "/…" in the error.
  const Case cases[] = {
      {"malformed URL", "http://[::1", "", "failed to create request: invalid URL: "},
      {"token with a line break", server.URL("/hook"), "a\r\nX-Injected: 1",
       "failed to send Slack notification: Post \"http://127.0.0.1:" + std::to_string(server.port()) +
           "/…\": invalid header field value for \"Authorization\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->WebhookURL = c.url;
    config->Token = c.token;
    const auto outcome = make()->Send(Context::Background(), slackNote(1, "", "hi"));
    // Only the beginning is compared, because the first case leaves out the parser's own
    // explanation after the prefix.
    EXPECT_EQ(outcome.error.Message().substr(0, c.error.size()), c.error);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->Error, outcome.error.Message());
  }
  EXPECT_TRUE(server.Requests().empty());
}

// Each case is stopped by one of the two checks at the start of Send, so there is no result and
// the server sees nothing.
TEST_F(SlackNotifierTest, RefusesBeforeAnyDelivery) {
  const auto notifier = make();
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // Cancelled before Send is called, so the context check catches it; the hanging-post test covers
  // a cancel during delivery.
  cancel();
  struct Case {
    const char* name;
    ContextPtr ctx;
    domain::Notification notification;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled context", cancelled, slackNote(1, "", "hi"), "context canceled"},
      {"no context", nullptr, slackNote(1, "", "hi"), "context is nil"},
      {"no recipients", Context::Background(), slackNote(1, "", "hi", {}), "notification has no recipients"},
      {"other type", Context::Background(), MakeNotification("ntfy", 1, "", "hi", {"#ops"}),
       "notification type mismatch: expected slack, got ntfy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = notifier->Send(c.ctx, c.notification);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error.Message(), c.error);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SlackNotifierTest, CancellingTheContextAbortsAHangingPost) {
  server.SetScript([](const RecordedRequest&) { return Reply::Hang(); });
  const auto notifier = make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Send blocks until the post ends, so it runs on another thread while this one cancels. The task
  // holds its own copy of the context pointer.
  auto pending = std::async(std::launch::async, [&, c = ctx] { return notifier->Send(c, slackNote(1, "", "hi")); });
  // Without this wait the cancel could come before Send checks the context, giving a refusal
  // without a result instead of an aborted post.
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel();
  // The limit turns a missed cancel into a test failure, though the future's destructor still
  // waits for the task to finish.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcome = pending.get();
  // The cancel cause can still be found through the wrapping that sendToSlack adds.
  EXPECT_TRUE(Is(outcome.error, ContextCanceled()));
  EXPECT_EQ(outcome.error.Message(), "failed to send Slack notification: Post \"http://127.0.0.1:" +
                                         std::to_string(server.port()) + "/…\": context canceled");
  ASSERT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.result->Success);
  EXPECT_TRUE(server.WaitForDisconnects());
}

// The connection pool belongs to the notifier's client, so one notifier is kept for all rounds:
// four sends to two recipients make eight posts over one connection.
TEST_F(SlackNotifierTest, ReusesOneConnectionUntilClosed) {
  const auto notifier = make();
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(notifier->Send(Context::Background(), slackNote(1, "", "hi", {"#a", "#b"})).error);
  }
  EXPECT_EQ(server.Requests().size(), 8u);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_FALSE(notifier->Close());
  // The server seeing the disconnect shows that Close dropped the idle connection while the
  // notifier itself was still alive.
  EXPECT_TRUE(server.WaitForDisconnects());
}

}  // namespace
}  // namespace orvane::notifier

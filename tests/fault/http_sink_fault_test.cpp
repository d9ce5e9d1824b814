// The ntfy and Slack channels inside a running service against HTTP sinks that misbehave: a
// sink that hangs, resets, answers slowly or refuses with 429 or 500. A refusal or a fault uses
// up the attempts and ends "failed" with the cause; a slow answer within the time limit is a
// delivery; every attempt really reached the sink, and no attempt is reported sent without a
// 2xx answer.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/notifier/ntfy_notifier.h"
#include "internal/notifier/slack_notifier.h"
#include "internal/platform/httpclient/test_server.h"
#include "tests/fault/delivery_rig.h"
#include "tests/fault/resetting_peer.h"

namespace orvane::fault {
namespace {

using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::ScriptedServer;
using namespace std::chrono_literals;

constexpr auto kPostLimit = 700ms;
constexpr std::int64_t kAttempts = 2;

struct Channel {
  const char* type;
  std::string recipient;
  std::function<domain::NotifierPtr(const std::string& baseURL)> make;
};

const Channel kChannels[] = {
    {"ntfy", "alerts",
     [](const std::string& baseURL) -> domain::NotifierPtr {
       auto config = std::make_shared<notifier::NtfyConfig>();
       config->ServerURL = baseURL;
       auto made = notifier::NewNtfyNotifier(config, notifier::NtfyOptions{notifier::NtfyFlavor::Current, kPostLimit});
       EXPECT_TRUE(made.ok()) << made.error().Message();
       return made.ok() ? *made : nullptr;
     }},
    {"slack", "#alerts",
     [](const std::string& baseURL) -> domain::NotifierPtr {
       auto config = std::make_shared<notifier::SlackConfig>();
       config->WebhookURL = baseURL + "/hook";
       auto made = notifier::NewSlackNotifier(config, notifier::SlackOptions{kPostLimit});
       EXPECT_TRUE(made.ok()) << made.error().Message();
       return made.ok() ? *made : nullptr;
     }},
};

TEST(HttpSinkFaults, RefusalsAndFaultsUseUpTheAttemptsAndSlowAnswersStillDeliver) {
  struct Case {
    const char* name;
    std::function<Reply(const RecordedRequest&)> script;
    const char* status;      // the final status
    std::string_view error;  // part of the last error when failed
  };
  const Case cases[] = {
      {"hang", [](const RecordedRequest&) { return Reply::Hang(); }, "failed", ""},
      {"close without an answer", [](const RecordedRequest&) { return Reply::Close(); }, "failed", ""},
      {"429", [](const RecordedRequest&) { return Reply::Status(429, "slow down"); }, "failed", "429"},
      {"500", [](const RecordedRequest&) { return Reply::Status(500, "boom"); }, "failed", "500"},
      {"slow but in time",
       [](const RecordedRequest&) {
         std::this_thread::sleep_for(200ms);
         return Reply::Status(200, "ok");
       },
       "sent", ""},
  };

  DeliveryRig rig;
  for (const Channel& channel : kChannels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(channel.type) + ": " + c.name);
      ScriptedServer sink;
      sink.SetScript(c.script);
      rig.channels().Set(channel.type, channel.make(sink.URL("")));
      const domain::Notification n = rig.AwaitFinal(rig.Submit(channel.type, {channel.recipient}, kAttempts));
      EXPECT_EQ(n.Status, c.status);
      if (n.Status == "sent") {
        EXPECT_EQ(n.RetryCount, 0);
        EXPECT_TRUE(n.SentAt.has_value());
        EXPECT_EQ(sink.Requests().size(), 1u);
      } else {
        EXPECT_EQ(n.RetryCount, kAttempts);
        EXPECT_FALSE(n.SentAt.has_value());
        EXPECT_FALSE(n.LastError.empty());
        EXPECT_NE(n.LastError.find(c.error), std::string::npos) << n.LastError;
        // Each attempt reached the sink: none was given up without trying.
        EXPECT_EQ(sink.Requests().size(), static_cast<std::size_t>(kAttempts));
      }
    }

    SCOPED_TRACE(std::string(channel.type) + ": reset");
    ResettingPeer peer;
    rig.channels().Set(channel.type, channel.make("http://127.0.0.1:" + std::to_string(peer.port())));
    const domain::Notification n = rig.AwaitFinal(rig.Submit(channel.type, {channel.recipient}, kAttempts));
    EXPECT_EQ(n.Status, "failed");
    EXPECT_EQ(n.RetryCount, kAttempts);
    EXPECT_FALSE(n.LastError.empty());
    EXPECT_GE(peer.resets(), static_cast<int>(kAttempts));
  }
  rig.ExpectNothingLive();
}

}  // namespace
}  // namespace orvane::fault

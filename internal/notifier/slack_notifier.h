#pragma once
// The "slack" channel: posts each notification to a Slack incoming webhook, once per recipient
// (a Slack channel name), to the recipient's own webhook URL or else the default one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/notifier/base_notifier.h"
#include "internal/notifier/settings.h"
#include "internal/platform/httpclient/http_client.h"

namespace orvane::notifier {

// Slack refuses longer header texts and section texts; counted in Unicode code points.
inline constexpr std::size_t kSlackHeaderLimit = 150;
inline constexpr std::size_t kSlackSectionLimit = 3000;

struct SlackOptions {
  std::chrono::milliseconds timeout = httpclient::kDefaultClientTimeout;  // per post
};

class SlackNotifier final : public BaseNotifier {
 public:
  // Use NewSlackNotifier, which checks the settings.
  SlackNotifier(std::shared_ptr<const SlackConfig> settings, SlackOptions options);

  Error Close() override;  // closes idle connections
  domain::Outcome Send(const ContextPtr& ctx, const domain::Notification& notification) override;

 private:
  struct slackTextBlock {
    std::string_view type;
    std::string_view text;
  };
  // A block carries its text either as "text" (header, section) or as "elements" (context).
  struct slackBlock {
    std::string_view type;
    std::optional<slackTextBlock> text;
    std::optional<slackTextBlock> element;
  };
  // The posted payload. Views point into the notification, the settings and the owned texts
  // below, so a message is filled in place and never moved.
  struct slackMessage {
    slackMessage() = default;
    slackMessage(const slackMessage&) = delete;
    slackMessage& operator=(const slackMessage&) = delete;

    std::string_view Channel;
    std::string_view Username;
    std::string_view IconEmoji;
    std::string_view Text;
    std::vector<slackBlock> Blocks;
    bool Markdown = false;

    std::string ownedText;       // "*subject*\n" for a subject without body
    std::string priorityLine;
    std::string shortenedHeader;
  };

  std::string_view getWebhookURL(const std::string& recipient) const;
  void buildMessage(const domain::Notification& notification, std::string_view recipient,
                    slackMessage& message) const;
  Error sendToSlack(const ContextPtr& ctx, std::string_view url, const slackMessage& message);

  const std::shared_ptr<const SlackConfig> config;  // shared with the configuration; only read
  httpclient::Client httpClient;
  httpclient::HeaderList headers;  // Content-Type and the bearer token, shared by every post
};

// Fails with "Slack config is required" for a null record and "Slack webhook URL, token, or
// channel webhooks are required" when it names no way to post.
Result<std::shared_ptr<SlackNotifier>> NewSlackNotifier(std::shared_ptr<const SlackConfig> config,
                                                        SlackOptions options = {});

}  // namespace orvane::notifier

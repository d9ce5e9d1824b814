/*
 * Turns a notification into one JSON post per recipient and reports a single outcome for them all.
 * Send validates first, then for each recipient in order builds a message, picks the URL and
 * posts, stopping at the first failure. A message mostly holds views into the notification, the
 * settings and its own strings, so these must stay alive and unchanged until the post is done. The
 * client and headers are set up once in the constructor; the other settings are read again on each
 * send.
 */
#include "internal/notifier/slack_notifier.h"

#include <fmt/format.h>

#include <algorithm>

#include <boost/json/array.hpp>

#include "internal/platform/json/utf8.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/time/time_point.h"

namespace orvane::notifier {
namespace {

// Several bytes but one character, so it takes one place of the header limit.
constexpr std::string_view kEllipsis = "…";

// The byte offset `count` characters after `pos`, or the end of `text`. A character is a valid
// UTF-8 sequence or one stray byte, which the JSON writer turns into one U+FFFD.
std::size_t utf8Advance(std::string_view text, std::size_t pos, std::size_t count) {
  // The minimum step of one byte keeps the scan moving where no valid sequence starts. One step
  // over "é" moves two bytes, over "€" three.
  for (; count > 0 && pos < text.size(); --count) pos += std::max<std::size_t>(1, json::ValidUTF8Length(text, pos));
  return pos;
}

void writeTextBlock(json::Writer& w, std::string_view type, std::string_view text) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("text");
  w.String(text);
  w.EndObject();
}

// Leaves out the key as well as the value, so an unset username or icon does not appear in the
// payload at all.
void writeIfNotEmpty(json::Writer& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

}  // namespace

// Reads the settings without a null check, which NewSlackNotifier has already made. The token is
// copied into the header here, so a later change to it does not reach this notifier.
SlackNotifier::SlackNotifier(std::shared_ptr<const SlackConfig> settings, SlackOptions options)
    : BaseNotifier(std::string(domain::NotificationTypeSlack)),
      config(std::move(settings)),
      httpClient(httpclient::ClientOptions{.timeout = options.timeout}),
      headers() {
  headers.Add("Content-Type", "application/json");
  if (!config->Token.empty()) headers.Add("Authorization", "Bearer " + config->Token);
}

Error SlackNotifier::Close() {
  httpClient.CloseIdleConnections();
  return {};
}

// The match is exact and case-sensitive, and an entry wins even when its URL is empty. The view
// points into the settings record.
std::string_view SlackNotifier::getWebhookURL(const std::string& recipient) const {
  if (const auto it = config->Webhooks.find(recipient); it != config->Webhooks.end()) {
    return it->second;
  }
  return config->WebhookURL;
}

// Expects a freshly made message, because blocks are appended and never cleared.
void SlackNotifier::buildMessage(const domain::Notification& notification, std::string_view recipient,
                                 slackMessage& message) const {
  message.Channel = recipient;
  message.Username = config->Username;
  message.IconEmoji = config->IconEmoji;
  message.Markdown = true;

  const domain::Priority priority = notification.Priority;
  if (priority >= domain::PriorityHigh) {
    // The siren needs an exact match with the critical priority, so 3 gets it while 2 and 7 get
    // the warning sign.
    message.priorityLine = fmt::format("{} *Priority: {}*",
                                       priority == domain::PriorityCritical ? ":rotating_light:" : ":warning:",
                                       priority);
    message.Blocks.push_back({"context", std::nullopt, slackTextBlock{"mrkdwn", message.priorityLine}});
  }

  const std::string_view subject = notification.Subject;
  const std::string_view body = notification.Body;
  if (subject.empty()) {
    message.Text = body;
  } else if (body.empty()) {
    message.ownedText = fmt::format("*{}*\n{}", subject, body);
    message.Text = message.ownedText;
  } else {
    // Exactly 150 characters pass unchanged; 151 become the first 149 plus the ellipsis, 150
    // again.
    std::string_view header = subject;
    if (utf8Advance(subject, 0, kSlackHeaderLimit) < subject.size()) {
      message.shortenedHeader.assign(subject.substr(0, utf8Advance(subject, 0, kSlackHeaderLimit - 1)));
      message.shortenedHeader.append(kEllipsis);
      header = message.shortenedHeader;
    }
    message.Blocks.push_back({"header", slackTextBlock{"plain_text", header}, std::nullopt});
    // Cuts fall between characters, never inside one. A body of 3001 characters gives sections of
    // 3000 and 1.
    for (std::size_t pos = 0; pos < body.size();) {
      const std::size_t end = utf8Advance(body, pos, kSlackSectionLimit);
      message.Blocks.push_back({"section", slackTextBlock{"mrkdwn", body.substr(pos, end - pos)}, std::nullopt});
      pos = end;
    }
  }
}

Error SlackNotifier::sendToSlack(const ContextPtr& ctx, std::string_view url, const slackMessage& message) {
  std::string payload;
  payload.reserve(256 + message.Text.size() + message.Channel.size());
  json::Writer w(payload);
  w.BeginObject();
  writeIfNotEmpty(w, "channel", message.Channel);
  writeIfNotEmpty(w, "username", message.Username);
  writeIfNotEmpty(w, "icon_emoji", message.IconEmoji);
  writeIfNotEmpty(w, "text", message.Text);
  if (!message.Blocks.empty()) {
    w.Key("blocks");
    w.BeginArray();
    for (const slackBlock& block : message.Blocks) {
      w.BeginObject();
      w.Key("type");
      w.String(block.type);
      if (block.text) {
        w.Key("text");
        writeTextBlock(w, block.text->type, block.text->text);
      }
      if (block.element) {
        w.Key("elements");
        w.BeginArray();
        writeTextBlock(w, block.element->type, block.element->text);
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (message.Markdown) {
    w.Key("mrkdwn");
    w.Bool(true);
  }
  w.EndObject();
  // Writer errors are checked once, after the whole payload is written and before anything is
  // sent.
  if (w.error()) return Error::Wrap("failed to marshal Slack message", w.error());

  const auto target = httpclient::ParseTarget(url);
  if (!target.ok()) return Error::Wrap("failed to create request", target.error());
  const auto response = httpClient.Post(ctx, {.target = &*target, .body = payload, .headers = &headers});
  if (!response.ok()) return Error::Wrap("failed to send Slack notification", response.error());
  // Success is judged by the status alone; the response body is not looked at.
  if (response->status < 200 || response->status > 299) {
    return Error::New(fmt::format("Slack API returned status: {}", response->status));
  }
  return {};
}

// A refusal comes before any post. After a failed post, earlier recipients already have the
// message, and calling Send again starts over from the first one.
domain::Outcome SlackNotifier::Send(const ContextPtr& ctx, const domain::Notification& notification) {
  if (Error err = ValidateContext(ctx)) return Refused(std::move(err));
  if (Error err = Validate(notification)) return Refused(std::move(err));
  for (const std::string& recipient : notification.Recipients) {
    slackMessage message;
    buildMessage(notification, recipient, message);
    if (Error err = sendToSlack(ctx, getWebhookURL(recipient), message)) return DeliveryFailed(notification, err);
  }
  boost::json::object details;
  details["channels"] = boost::json::array(notification.Recipients.begin(), notification.Recipients.end());
  return Delivered(notification,
                           fmt::format("Slack notification sent to {} channels", notification.Recipients.size()),
                           std::move(details));
}

Result<std::shared_ptr<SlackNotifier>> NewSlackNotifier(std::shared_ptr<const SlackConfig> config,
                                                        SlackOptions options) {
  if (config == nullptr) return Error::New("Slack config is required");
  if (config->WebhookURL.empty() && config->Token.empty() && config->Webhooks.empty()) {
    return Error::New("Slack webhook URL, token, or channel webhooks are required");
  }
  return std::make_shared<SlackNotifier>(std::move(config), options);
}

}  // namespace orvane::notifier

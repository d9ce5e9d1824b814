#pragma once
// Settings of the channels that talk to outside services. The configuration owns these records;
// a channel keeps a reference to the one it was built from and writes its defaults back into it
// once, at construction.

#include <cstdint>
#include <map>
#include <string>

namespace orvane::notifier {

struct SMTPConfig {
  std::string Host;
  std::int64_t Port = 0;  // 0 means 587
  std::string Username;
  std::string Password;  // a secret: never logged or shown
  std::string From;
  bool UseTLS = false;  // stored; the e-mail channel does not consult it
};

struct SlackConfig {
  std::string WebhookURL;
  std::string Token;  // a secret
  std::string Channel;  // stored; the recipient names the Slack channel
  std::string Username;
  std::string IconEmoji;
  std::map<std::string, std::string> Webhooks;  // recipient text to URL
};

struct NtfyConfig {
  std::string ServerURL;  // empty: the public ntfy service
  std::string Token;  // a secret
  std::string Username;
  std::string Password;  // a secret
  std::string DefaultTopic;  // stored; no effect on sending
  bool InsecureSkipVerify = false;
};

}  // namespace orvane::notifier

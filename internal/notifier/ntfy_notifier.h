#pragma once
// The "ntfy" channel: publishes each notification to an ntfy server, once per recipient (an
// ntfy topic), as a JSON request posted to the server's base URL with the topic inside.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/notifier/base_notifier.h"
#include "internal/notifier/settings.h"
#include "internal/platform/httpclient/http_client.h"

namespace orvane::notifier {

// The public ntfy service, used when the settings name no server.
inline constexpr std::string_view kPublicNtfyServerURL = "https://ntfy.sh";

// Which form of the channel to build. Tavrel is the earlier form that `tavrel` registers: it
// always verifies certificates and publishes only topic, message, title, priority, click and
// attach. The differences live in one place, ntfy_notifier.cpp's featuresOf.
enum class NtfyFlavor { Current, Tavrel };

struct NtfyOptions {
  NtfyFlavor flavor = NtfyFlavor::Current;
  std::chrono::milliseconds timeout = httpclient::kDefaultClientTimeout;  // per publish
};

class NtfyNotifier final : public BaseNotifier {
 public:
  // Use NewNtfyNotifier, which fills in the default server.
  NtfyNotifier(std::shared_ptr<const NtfyConfig> settings, NtfyOptions options);

  Error Close() override;  // closes idle connections
  domain::Outcome Send(const ContextPtr& ctx, const domain::Notification& notification) override;

 private:
  struct ntfyAction {
    std::string_view Action;
    std::string_view Label;
    std::string_view URL;
    std::string_view Body;
    bool Clear = false;
  };
  // One publish request; views point into the notification and its metadata.
  struct ntfyRequest {
    std::string_view Topic;
    std::string_view Message;
    std::string_view Title;
    std::int64_t Priority = 0;
    std::vector<std::string_view> Tags;
    std::string_view Click;
    std::string_view Attach;
    std::vector<ntfyAction> Actions;
    std::string_view Icon;
    std::string_view Delay;
    std::string_view Email;
  };

  static std::int64_t mapPriority(domain::Priority priority);
  ntfyRequest buildRequest(const domain::Notification& notification, std::string_view topic) const;
  Error sendToTopic(const ContextPtr& ctx, const ntfyRequest& request);

  const std::shared_ptr<const NtfyConfig> config;  // shared with the configuration; only read
  const bool extendedMetadata;  // tags, icon, delay, email and actions
  httpclient::Client httpClient;
  httpclient::HeaderList headers;  // Content-Type and the bearer token, shared by every publish
  std::optional<httpclient::BasicAuth> basicAuth;  // used only without a token
  const Result<httpclient::Target> target;  // the server URL, checked once
};

// Fails with "ntfy config is required" for a null record. An empty ServerURL is set, in the
// record itself, to kPublicNtfyServerURL.
Result<std::shared_ptr<NtfyNotifier>> NewNtfyNotifier(std::shared_ptr<NtfyConfig> config, NtfyOptions options = {});

}  // namespace orvane::notifier

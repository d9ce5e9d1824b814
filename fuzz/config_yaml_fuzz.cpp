// Feeds arbitrary bytes through the configuration decoding as if they were the file's content,
// with a fixed environment that overrides a few keys, including one inside the slack section.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orvane::config::Environment environment = {
      {"ORVANE_QUEUE_WORKER_COUNT", "0x10"},
      {"ORVANE_NOTIFIERS_SLACK_TOKEN", "token"},
      {"ORVANE_NOTIFIERS_SLACK_WEBHOOKS_ALERTS", "https://hooks.invalid/a"},
      {"ORVANE_QUEUE_KAFKA_BROKERS", "a:1,b:2"},
  };
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto config = orvane::config::LoadFromContent(content, environment);
  if (config.ok()) {
    // Touch the decoded record so the whole path stays live.
    (void)config->GetEnabledNotifiers();
  }
  return 0;
}

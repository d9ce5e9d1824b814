#pragma once
// The configuration record of both programs and Load, which builds it from built-in defaults,
// the optional configuration file and ORVANE_* environment variables, then validates it.
// Optional sections are shared records: the queue and the channels keep references to them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/loader.h"
#include "internal/domain/queue_config.h"
#include "internal/domain/types.h"
#include "internal/notifier/settings.h"
#include "internal/platform/errors/error.h"

namespace orvane::config {

struct ServerConfig {
  std::int64_t GRPCPort = 0;
  std::int64_t RESTPort = 0;
  std::string Host;
  std::string Mode;  // "both", "grpc" or "rest"
};

struct NotifiersConfig {
  std::shared_ptr<notifier::SMTPConfig> SMTP;  // absent when not configured
  std::shared_ptr<notifier::SlackConfig> Slack;
  std::shared_ptr<notifier::NtfyConfig> Ntfy;
  bool Stdout = false;
};

struct LoggingConfig {
  std::string Level;
  std::string Format;  // accepted; nothing reads it
  std::string OutputPath;
};

// Accepted and defaulted; nothing acts on it.
struct MetricsConfig {
  bool Enabled = false;
  std::int64_t Port = 0;
  std::string Path;
  bool PrometheusEnabled = false;
};

// Accepted and defaulted; nothing acts on it.
struct HealthCheckConfig {
  bool Enabled = false;
  std::int64_t Port = 0;
  std::string Path;
  std::int64_t Interval = 0;
};

struct Config {
  ServerConfig Server;
  domain::QueueConfig Queue;
  NotifiersConfig Notifiers;
  LoggingConfig Logging;
  MetricsConfig Metrics;
  HealthCheckConfig HealthCheck;

  // The first broken rule: ports, server mode, queue type, kafka section, some notifier.
  Error Validate() const;
  // True when the console is on or any channel section is present.
  bool HasAnyNotifier() const;
  // "stdout", "email", "slack", "ntfy" in this order, for what is enabled.
  std::vector<domain::NotificationType> GetEnabledNotifiers() const;
};

// What Load reads from the machine, replaceable so that tests run in isolation.
struct LoadOptions {
  std::optional<Environment> environment;  // default: the process environment
  std::optional<std::string> workingDirectory;  // default: the process's working directory
  // Default: ".", "./config", "/etc/orvane", "$HOME/.orvane"; a given directory comes first.
  std::optional<std::vector<std::string>> searchDirectories;
};

// Builds and validates the configuration. `directory`, when not empty, is searched first.
Result<Config> Load(std::string_view directory, const LoadOptions& options = {});

// Load with `content` standing for the configuration file that was found.
Result<Config> LoadFromContent(std::string_view content, const Environment& environment);

// The search directories Load uses, in order, after expansion.
std::vector<std::string> SearchDirectories(std::string_view directory, const LoadOptions& options);

}  // namespace orvane::config

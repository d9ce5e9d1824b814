/*
 * Builds the configuration in one pass: a Loader takes the built-in defaults, at most one file and
 * the environment, then finish decodes the result and applies the rules of Validate. Load finds
 * the file by searching directories in order, while LoadFromContent is handed the text and
 * searches nothing. Failures come back as an Error whose prefix tells the stage: reading, decoding
 * or validating. Neither function hands out a record that breaks a rule.
 */
#include "internal/config/config.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "internal/config/decode.h"

namespace orvane::config {

namespace {

const std::vector<std::string>& defaultSearchDirectories() {
  static const std::vector<std::string> directories = {".", "./config", "/etc/orvane",
                                                       "$HOME/.orvane"};
  return directories;
}

// When the current directory cannot be determined, for example because it was removed, the
// error_code overload reports that without throwing and the result is an empty string.
std::string workingDirectory(const LoadOptions& options) {
  if (options.workingDirectory) return *options.workingDirectory;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The given directory is added before the fixed ones because the search follows the order of
// adding. searchDirectories replaces the default list as a whole, so an empty vector leaves no
// fixed directories at all.
void addSearchDirectories(Loader& loader, std::string_view directory,
                          const LoadOptions& options) {
  loader.AddConfigPath(directory);
  for (const std::string& fixed :
       options.searchDirectories ? *options.searchDirectories : defaultSearchDirectories()) {
    loader.AddConfigPath(fixed);
  }
}

// Decoding and validation, once the file (if any) has been read.
Result<Config> finish(Loader& loader) {
  auto config = decodeConfig(loader);
  if (!config.ok()) return Error::Wrap("failed to unmarshal config", config.error());
  if (Error err = config->Validate()) return Error::Wrap("invalid configuration", err);
  return config;
}

Error unexpected(const std::exception& e) {
  return Error::New(fmt::format("failed to load config: {}", e.what()));
}

}  // namespace

Result<Config> Load(std::string_view directory, const LoadOptions& options) {
  try {
    Environment processEnvironment;
    // The process environment is read only when the options bring none; an Environment that is
    // given but empty still counts as given.
    if (!options.environment) processEnvironment = ProcessEnvironment();
    const Environment& environment =
        options.environment ? *options.environment : processEnvironment;
    Loader loader(environment, workingDirectory(options));
    setDefaults(loader);
    addSearchDirectories(loader, directory, options);
    // Finding no file is not an error: the defaults and the environment then make up the whole
    // configuration.
    if (const auto path = loader.FindConfigFile()) {
      if (Error err = loader.ReadConfigFile(*path)) {
        return Error::Wrap("failed to read config file", err);
      }
    }
    return finish(loader);
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}

Result<Config> LoadFromContent(std::string_view content, const Environment& environment) {
  try {
    Loader loader(environment, std::string());
    setDefaults(loader);
    if (Error err = loader.ReadConfig(content)) {
      return Error::Wrap("failed to read config file", err);
    }
    return finish(loader);
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}

std::vector<std::string> SearchDirectories(std::string_view directory,
                                           const LoadOptions& options) {
  Environment processEnvironment;
  if (!options.environment) processEnvironment = ProcessEnvironment();
  Loader loader(options.environment ? *options.environment : processEnvironment,
                workingDirectory(options));
  addSearchDirectories(loader, directory, options);
  return loader.ConfigPaths();
}

Error Config::Validate() const {
  // The first broken rule ends the check, so a gRPC port of -1 with a REST port of 0 names only
  // the gRPC port. Both ports must lie in 1..65535 even when the mode is "grpc" or "rest".
  if (Server.GRPCPort < 1 || Server.GRPCPort > 65535) {
    return Error::New(fmt::format("invalid gRPC port: {}", Server.GRPCPort));
  }
  if (Server.RESTPort < 1 || Server.RESTPort > 65535) {
    return Error::New(fmt::format("invalid REST port: {}", Server.RESTPort));
  }
  if (Server.Mode != "both" && Server.Mode != "grpc" && Server.Mode != "rest") {
    return Error::New(
        fmt::format("invalid server mode: {} (must be both, grpc, or rest)", Server.Mode));
  }
  if (Queue.Type != "local" && Queue.Type != "kafka") {
    return Error::New(fmt::format("invalid queue type: {} (must be local or kafka)", Queue.Type));
  }
  if (Queue.Type == "kafka" && !Queue.Kafka) {
    return Error::New("Kafka queue type selected but no Kafka configuration provided");
  }
  if (!HasAnyNotifier()) return Error::New("at least one notifier must be configured");
  return Error();
}

bool Config::HasAnyNotifier() const {
  return Notifiers.Stdout || Notifiers.SMTP || Notifiers.Slack || Notifiers.Ntfy;
}

// Presence of a section counts, not its content: an SMTP section with an empty host still yields
// "email".
std::vector<domain::NotificationType> Config::GetEnabledNotifiers() const {
  std::vector<domain::NotificationType> types;
  if (Notifiers.Stdout) types.emplace_back(domain::NotificationTypeStdout);
  if (Notifiers.SMTP) types.emplace_back(domain::NotificationTypeEmail);
  if (Notifiers.Slack) types.emplace_back(domain::NotificationTypeSlack);
  if (Notifiers.Ntfy) types.emplace_back(domain::NotificationTypeNtfy);
  return types;
}

}  // namespace orvane::config

/*
 * Takes a program from a loaded configuration to a running service, and supplies the signal wait
 * that ends the run. The queue and the channel registry are built first and handed to the service,
 * which is then handed to the REST router. Failures are reported through the caller's ProgramLog.
 * Its fatal must not return, because the code after such a call goes on as if the step had
 * succeeded. Signals have to be blocked before any thread exists, since a thread inherits the mask
 * of its creator.
 */
#include "cmd/common/startup.h"

#include <signal.h>

#include <fmt/format.h>

#include <chrono>

#include "api/rest/router.h"
#include "internal/notifier/ntfy_notifier.h"
#include "internal/notifier/slack_notifier.h"
#include "internal/notifier/smtp_notifier.h"
#include "internal/notifier/stdout_notifier.h"

namespace orvane::cmd {
namespace {

// Blocking and waiting share this one set: sigwait needs its signals to be blocked beforehand, so
// the two lists must stay equal.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// One optional channel section: build, then register or warn. `build` returns the channel or an error.
template <typename Build>
void registerSection(bool present, std::string_view name, std::string_view type, Build&& build,
                     notifier::Factory& registry, const ProgramLog& log, const ProgramText& text) {
  // Leaving before `build` runs means a channel constructor is not called for a section that is
  // null.
  if (!present) return;
  auto channel = build();
  if (!channel.ok()) {
    log.warn(fmt::format("{}{} notifier: {}", text.createFailed, name, channel.error().Message()));
    return;
  }
  // An Error tests true when it holds a failure. The channel is moved into the registry, so
  // `channel` must not be read after this call.
  if (Error err = registry.RegisterNotifier(type, std::move(channel).value())) {
    log.fatal(fmt::format("Failed to register {} notifier: {}", name, err.Message()));
  }
  log.info(fmt::format("Registered {} notifier", name));
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  // A blocked signal stays pending instead of ending the process by its default action, and that
  // is what lets sigwait collect it later.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without this, writing to a socket whose peer has closed it would end the process; now the
  // write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForSignal() {
  const sigset_t set = shutdownSignals();
  int sig = 0;
  // sigwait returns an error number instead of setting errno, and `sig` is meaningful only when it
  // returns zero, hence the retry.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

config::Config SharedFallbackConfig() {
  config::Config cfg;
  cfg.Server.RESTPort = 8080;
  cfg.Server.Host = "0.0.0.0";
  cfg.Queue.Type = "local";
  cfg.Queue.WorkerCount = 5;
  cfg.Queue.RetryAttempts = 3;
  // Local is a pointer, so it needs an object to point at before BufferSize can be set.
  cfg.Queue.Local = std::make_shared<domain::LocalQueueConfig>();
  cfg.Queue.Local->BufferSize = 1000;
  cfg.Notifiers.Stdout = true;
  return cfg;
}

std::string HostPort(std::string_view host, std::int64_t port) {
  return fmt::format("{}:{}", host, port);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so {"a", "b"} gives "[a b]" and an empty
    // list gives "[]".
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::shared_ptr<queue::LocalQueue> BuildQueue(const config::Config& cfg, const ProgramLog& log) {
  // The comparison is exact and case-sensitive, so "Local" is refused as well.
  if (cfg.Queue.Type != "local") {
    log.fatal(fmt::format("Queue type {} not implemented yet", cfg.Queue.Type));
  }
  auto queue = queue::NewLocalQueue(cfg.Queue.Local);
  if (!queue.ok()) log.fatal("Failed to create queue: " + queue.error().Message());
  log.info("Using local queue");
  return std::move(queue).value();
}

std::shared_ptr<notifier::Factory> RegisterNotifiers(const config::Config& cfg, const ProgramLog& log,
                                                     const ProgramText& text) {
  auto registry = notifier::NewFactory();
  const auto& n = cfg.Notifiers;
  if (n.Stdout) {
    if (Error err = registry->RegisterNotifier(domain::NotificationTypeStdout, notifier::NewStdoutNotifier())) {
      log.fatal("Failed to register stdout notifier: " + err.Message());
    }
    log.info("Registered stdout notifier");
  }
  // Each lambda turns the result of one concrete constructor into the common NotifierPtr, so one
  // template can handle all the sections. It is called before registerSection returns, which keeps
  // the captures by reference valid.
  registerSection(
      n.SMTP != nullptr, "SMTP", domain::NotificationTypeEmail,
      [&]() -> Result<domain::NotifierPtr> {
        auto c = notifier::NewSMTPNotifier(n.SMTP);
        if (!c.ok()) return c.error();
        return domain::NotifierPtr(std::move(c).value());
      },
      *registry, log, text);
  registerSection(
      n.Slack != nullptr, "Slack", domain::NotificationTypeSlack,
      [&]() -> Result<domain::NotifierPtr> {
        auto c = notifier::NewSlackNotifier(n.Slack);
        if (!c.ok()) return c.error();
        return domain::NotifierPtr(std::move(c).value());
      },
      *registry, log, text);
  registerSection(
      n.Ntfy != nullptr, "Ntfy", domain::NotificationTypeNtfy,
      [&]() -> Result<domain::NotifierPtr> {
        notifier::NtfyOptions options;
        // The wire form of this channel is the only part of the registration, besides the warning
        // text, that depends on the calling program.
        options.flavor = text.ntfyFlavor;
        auto c = notifier::NewNtfyNotifier(n.Ntfy, options);
        if (!c.ok()) return c.error();
        return domain::NotifierPtr(std::move(c).value());
      },
      *registry, log, text);

  const auto types = registry->SupportedTypes();
  // The list is empty when no section is enabled, and also when each enabled one was rejected with
  // a warning above.
  if (types.empty()) log.fatal("No notifiers configured. Please enable at least one notifier in config.yaml");
  log.info("Supported notification types: " + FormatList(types));
  return registry;
}

std::shared_ptr<service::NotificationService> StartService(const config::Config& cfg,
                                                           std::shared_ptr<notifier::Factory> registry,
                                                           std::shared_ptr<queue::LocalQueue> queue,
                                                           const ContextPtr& root, const ProgramLog& log) {
  auto service = service::NewNotificationService(std::move(registry), std::move(queue), cfg.Queue.WorkerCount);
  // `root` is the context the service runs under, so the caller has to keep it uncancelled until
  // the service has been stopped.
  if (Error err = service->Start(root)) log.fatal("Failed to start service: " + err.Message());
  log.info(fmt::format("Started {} worker(s)", service->WorkerCount()));
  return service;
}

std::unique_ptr<http::Server> BuildRESTServer(const config::Config& cfg,
                                              std::shared_ptr<service::NotificationService> service) {
  rest::Router router = rest::NewRouter(std::move(service));
  http::ServerOptions options;
  options.host = cfg.Server.Host;
  options.port = static_cast<std::uint16_t>(cfg.Server.RESTPort);
  options.readTimeout = std::chrono::seconds(15);
  options.writeTimeout = std::chrono::seconds(15);
  options.idleTimeout = std::chrono::seconds(60);
  // Submissions waiting for the state file's flush share it: more of them at once make each
  // flush carry more, where without a file they would only contend for the queue.
  const auto& local = cfg.Queue.Local;
  // Both the switch and a non-empty path are needed for the larger pool; otherwise blockingThreads
  // keeps the default of ServerOptions.
  if (local && local->PersistToDisk && !local->PersistPath.empty()) options.blockingThreads = 256;
  return std::make_unique<http::Server>(options, std::move(router.handler), std::move(router.mayBlock));
}

}  // namespace orvane::cmd

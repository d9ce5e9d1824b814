#pragma once
// The start-up and shutdown steps that both programs share: signals, the queue, the channel
// registry, the service and the REST endpoint.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/program_text.h"
#include "internal/config/config.h"
#include "internal/notifier/factory.h"
#include "internal/platform/http/server.h"
#include "internal/queue/local_queue.h"
#include "internal/service/notification_service.h"

namespace orvane::cmd {

// How a program writes its lines. `fatal` writes the line and ends the process with status 1.
struct ProgramLog {
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> warn;
  std::function<void(const std::string&)> error;
  std::function<void(const std::string&)> fatal;
};

// Blocks SIGINT and SIGTERM in every thread (call first, before any thread starts) and ignores
// SIGPIPE; WaitForSignal then takes the first of them. Later signals stay pending, unread.
void BlockShutdownSignals();
int WaitForSignal();

// The fallback settings both programs share when the configuration cannot be loaded: REST on
// 0.0.0.0:8080, a local queue of 1000 with 5 workers, the console channel only.
config::Config SharedFallbackConfig();

// "host:port".
std::string HostPort(std::string_view host, std::int64_t port);
// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// The local queue, or a fatal line for a type other than "local" or a queue that cannot be built.
std::shared_ptr<queue::LocalQueue> BuildQueue(const config::Config& cfg, const ProgramLog& log);

// Registers one channel per enabled section in the fixed order console, e-mail, Slack, ntfy; a
// rejected section is skipped with a warning, a failed registration is fatal, and so is an
// empty registry. Writes "Supported notification types: %v".
std::shared_ptr<notifier::Factory> RegisterNotifiers(const config::Config& cfg, const ProgramLog& log,
                                                     const ProgramText& text);

// Builds and starts the service; "Started %d worker(s)" or a fatal line.
std::shared_ptr<service::NotificationService> StartService(const config::Config& cfg,
                                                           std::shared_ptr<notifier::Factory> registry,
                                                           std::shared_ptr<queue::LocalQueue> queue,
                                                           const ContextPtr& root, const ProgramLog& log);

// The HTTP server over the REST router with the programs' timeouts (15 s read and write, 60 s idle).
std::unique_ptr<http::Server> BuildRESTServer(const config::Config& cfg,
                                              std::shared_ptr<service::NotificationService> service);

}  // namespace orvane::cmd

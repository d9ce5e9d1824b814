// server: the REST API and the gRPC reflection endpoint, by the configured mode.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cmd/common/startup.h"
#include "cmd/server/grpc_endpoint.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"

namespace {

using namespace orvane;

config::Config getDefaultConfig() {
  config::Config cfg = cmd::SharedFallbackConfig();
  cfg.Server.GRPCPort = 50051;
  cfg.Server.Mode = "both";
  return cfg;
}

// The lambdas keep a reference to `logger`, so it must outlive the returned ProgramLog and its
// copies.
cmd::ProgramLog programLog(const logging::Logger& logger) {
  return cmd::ProgramLog{
      [&logger](const std::string& line) { logger.Info(line); },
      [&logger](const std::string& line) { logger.Warn(line); },
      [&logger](const std::string& line) { logger.Error(line); },
      [&logger](const std::string& line) { logger.Fatal(line); },
  };
}

// Counts the listener threads so that shutdown can wait for every one of them.
class ListenerTasks {
 public:
  template <typename Fn>
  void Start(Fn&& fn) {
    threads_.emplace_back(std::forward<Fn>(fn));
  }
  void WaitAll() {
    // join returns only when the thread's function has ended, so each server must be told to stop
    // before this is called. A thread still joinable at destruction would terminate the process.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// The port is opened on the calling thread, so a failed bind is reported before any thread starts.
// The thread gets a plain pointer while the caller receives ownership, and must keep the endpoint
// until WaitAll has returned.
std::unique_ptr<cmd::GRPCEndpoint> startGRPCServer(ListenerTasks& tasks, const config::Config& cfg,
                                                   const logging::Logger& logger) {
  const std::string address = cmd::HostPort(cfg.Server.Host, cfg.Server.GRPCPort);
  auto endpoint = cmd::GRPCEndpoint::Listen(address);
  if (!endpoint.ok()) logger.Fatalf("Failed to listen on %s: %v", address, endpoint.error());
  cmd::GRPCEndpoint* serving = endpoint->get();
  tasks.Start([serving, address, &logger] {
    logger.Infof("gRPC server listening on %s", address);
    serving->Wait();
  });
  // Moving the unique_ptr leaves the endpoint itself in place, so `serving` stays valid in the
  // thread.
  return std::move(endpoint).value();
}

// Unlike the gRPC case, the listener is opened inside the new thread, so a port that cannot be
// bound shows up there as a fatal line, possibly when main is already waiting for a signal.
std::unique_ptr<http::Server> startRESTListener(ListenerTasks& tasks, const config::Config& cfg,
                                                std::shared_ptr<service::NotificationService> service,
                                                const logging::Logger& logger) {
  auto server = cmd::BuildRESTServer(cfg, std::move(service));
  http::Server* serving = server.get();
  const std::string address = cmd::HostPort(cfg.Server.Host, cfg.Server.RESTPort);
  tasks.Start([serving, address, &logger] {
    logger.Infof("REST server listening on %s", address);
    Error err = serving->Listen();
    if (!err) err = serving->Serve();
    // A shutdown that comes before the listener opened closes the server: not a failure.
    if (err && !Is(err, http::ErrServerClosed())) logger.Fatalf("Failed to start REST server: %v", err);
  });
  return server;
}

}  // namespace

int main() {
  cmd::BlockShutdownSignals();

  auto loaded = config::Load("");
  config::Config cfg;
  if (loaded.ok()) {
    cfg = std::move(loaded).value();
  } else {
    // The configured logger needs settings from the configuration that just failed to load, so a
    // temporary one writes this warning.
    logging::Logger::New(logging::InfoLevel, 1)->Warnf("Failed to load config, using defaults: %v", loaded.error());
    cfg = getDefaultConfig();
  }

  std::unique_ptr<logging::Logger> logger;
  if (auto built = logging::Logger::NewFromConfig(cfg.Logging.Level, cfg.Logging.OutputPath); built.ok()) {
    logger = std::move(built).value();
  } else {
    // Only the destination falls back; the configured level still applies.
    logger = logging::Logger::New(logging::parseLevel(cfg.Logging.Level), 1);
    logger->Warnf("Failed to open log file, using stdout: %v", built.error());
  }
  const cmd::ProgramLog log = programLog(*logger);

  logger->Infof("Starting Orvane Service in mode: %s", cfg.Server.Mode);
  auto [root, cancelRoot] = WithCancel(Context::Background());

  auto queue = cmd::BuildQueue(cfg, log);
  auto registry = cmd::RegisterNotifiers(cfg, log, cmd::kServerText);
  auto service = cmd::StartService(cfg, registry, queue, root, log);

  ListenerTasks tasks;
  std::unique_ptr<cmd::GRPCEndpoint> grpcServer;
  std::unique_ptr<http::Server> httpServer;
  const std::string& mode = cfg.Server.Mode;
  // "both" passes this test and the next one, while "grpc" or "rest" passes just one. The other
  // pointer then stays null, and the shutdown below skips it.
  if (mode == "both" || mode == "grpc") grpcServer = startGRPCServer(tasks, cfg, *logger);
  if (mode == "both" || mode == "rest") httpServer = startRESTListener(tasks, cfg, service, *logger);

  cmd::WaitForSignal();

  logger->Info("Shutting down servers...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (httpServer) {
    if (Error err = httpServer->Shutdown(deadline)) logger->Errorf("Error during REST server shutdown: %v", err);
  }
  // This makes the Wait in the gRPC thread return; without it WaitAll would block for good.
  if (grpcServer) grpcServer->Stop();
  tasks.WaitAll();
  // The service stops after the listener threads have been joined, because the REST handlers use
  // it.
  if (Error err = service->Stop()) logger->Errorf("Error stopping service: %v", err);
  logger->Info("Servers stopped");
  // The service was started under this context, so it is cancelled only after Stop has returned.
  cancelRoot();
  return 0;
}

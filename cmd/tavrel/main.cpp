// tavrel: the REST API alone, with plain log lines on standard error.

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <thread>

#include "cmd/common/startup.h"
#include "cmd/tavrel/line_logger.h"
#include "internal/config/config.h"

namespace {

using namespace orvane;

// Without the gRPC port and mode, which this program never reads.
config::Config getDefaultConfig() { return cmd::SharedFallbackConfig(); }

const cmd::ProgramLog kLog{
    [](const std::string& line) { tavrel::Line(line); },
    [](const std::string& line) { tavrel::Line(line); },
    [](const std::string& line) { tavrel::Line(line); },
    [](const std::string& line) { tavrel::Fatal(line); },
};

}  // namespace

int main() {
  cmd::BlockShutdownSignals();

  auto loaded = config::Load("");
  config::Config cfg;
  if (loaded.ok()) {
    cfg = std::move(loaded).value();
  } else {
    tavrel::Line("Warning: failed to load config, using defaults: " + loaded.error().Message());
    cfg = getDefaultConfig();
  }
  tavrel::Line(fmt::format("Starting Orvane REST Server on port {}", cfg.Server.RESTPort));
  auto [root, cancelRoot] = WithCancel(Context::Background());

  auto queue = cmd::BuildQueue(cfg, kLog);
  auto registry = cmd::RegisterNotifiers(cfg, kLog, cmd::kTavrelText);
  auto service = cmd::StartService(cfg, registry, queue, root, kLog);

  auto httpServer = cmd::BuildRESTServer(cfg, service);
  http::Server* serving = httpServer.get();
  const std::string address = cmd::HostPort(cfg.Server.Host, cfg.Server.RESTPort);
  // Not waited for at shutdown: the service stops as soon as the HTTP shutdown returns.
  std::thread([serving, address] {
    tavrel::Line("REST server listening on " + address);
    Error err = serving->Listen();
    if (!err) err = serving->Serve();
    // A shutdown that comes before the listener opened closes the server: not a failure.
    if (err && !Is(err, http::ErrServerClosed())) tavrel::Fatal("Failed to start server: " + err.Message());
  }).detach();

  cmd::WaitForSignal();

  tavrel::Line("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (Error err = httpServer->Shutdown(deadline)) tavrel::Line("Error during server shutdown: " + err.Message());
  if (Error err = service->Stop()) tavrel::Line("Error stopping service: " + err.Message());
  tavrel::Line("Server stopped");
  cancelRoot();
  // The serving thread may still be unwinding; end here rather than destroy what it uses.
  std::fflush(stdout);
  std::_Exit(0);
}

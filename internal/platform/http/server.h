#pragma once
// HTTP/1.1 server on Boost.Beast: keep-alive, per-phase timeouts, bounded header and body sizes,
// and a graceful shutdown bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/message.h"

namespace orvane::http {

struct ServerOptions {
  std::string host;  // empty: every interface
  std::uint16_t port = 8080;  // 0: an ephemeral port, read back with Port()
  std::chrono::milliseconds readTimeout{15000};   // reading one whole request
  std::chrono::milliseconds writeTimeout{15000};  // writing one whole response
  std::chrono::milliseconds idleTimeout{60000};   // between requests on a kept-alive connection
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 10 * 1024 * 1024;  // larger requests get 413
  int ioThreads = 0;  // 0: a small pool sized from the core count
  // Handlers that may block run on at most this many threads at once; more wait their turn.
  // They mostly wait on one shared resource (room in the queue), where every extra thread only
  // adds contention. 0: as many as the I/O threads, and at least 8.
  int blockingThreads = 0;
};

// What Listen returns once Shutdown has begun: the server was closed, nothing failed.
const Error& ErrServerClosed();

class Server {
 public:
  Server(ServerOptions options, Handler handler, BlockingPredicate mayBlock = nullptr);
  ~Server();  // stops at once if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; fails with the system's message (for example a port already in use).
  Error Listen();
  std::uint16_t Port() const;  // the bound port, after Listen
  // Accepts and serves until Shutdown; returns when the server has stopped.
  Error Serve();
  // Stops accepting, lets requests in progress finish, closes idle connections, and gives up
  // at `deadline`, returning ContextDeadlineExceeded() (wrapped) if connections were still busy.
  Error Shutdown(SteadyTime deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http

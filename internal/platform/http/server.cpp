#include "internal/platform/http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/http/connection.h"
#include "internal/platform/system/system_error.h"

namespace orvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A failed accept (out of file descriptors, say) is retried after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// "listen tcp host:port: bind: address already in use"
Error ListenError(std::string_view address, std::string_view step, const error_code& ec) {
  return Error::New(fmt::format("listen tcp {}: {}: {}", address, step, LowerFirst(ec.message())));
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error* const err = new Error(Error::New("server closed"));
  return *err;
}

class Server::Impl : public ServerCore {
 public:
  Impl(ServerOptions opts, Handler h, BlockingPredicate b)
      : ServerCore(std::move(opts), std::move(h), std::move(b)),
        contexts_(MakeContexts(IoThreadCount(options.ioThreads))),
        acceptor_(std::in_place, contexts_.front()->get_executor()),
        acceptRetry_(std::in_place, contexts_.front()->get_executor()) {
    for (const auto& ioc : contexts_) work_.push_back(asio::make_work_guard(*ioc));
  }

  ~Impl() {
    bool serving = false;
    {
      std::lock_guard lock(mu);
      serving = serving_;
    }
    if (serving || !shutdownStarted_) Shutdown(std::chrono::steady_clock::now());
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !serving_; });
    }
    // Before the I/O contexts go: pool threads post their answers to them.
    pool.Stop();
    work_.clear();
    acceptRetry_.reset();
    acceptor_.reset();
    // The first context holds the acceptor's operations, which refer to the others' executors.
    for (auto& ioc : contexts_) ioc.reset();
  }

  Error Listen();
  std::uint16_t Port() const;
  Error Serve();
  Error Shutdown(SteadyTime deadline);

 private:
  using Acceptor = asio::basic_socket_acceptor<tcp, IoExecutor>;
  using RetryTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                                asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
      // A context opens its reactor's descriptors with its first timer or socket; opened here,
      // they belong to the server's fixed cost instead of turning up with some connection.
      const asio::steady_timer opensReactor(*out.back());
    }
    return out;
  }

  void Accept();
  void RunIo(asio::io_context& ioc);
  std::vector<std::shared_ptr<Connection>> LiveConnectionsLocked() const;

  // One context per I/O thread; a connection stays on the context it was accepted onto, and
  // the acceptor lives on the first.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::optional<Acceptor> acceptor_;
  std::optional<RetryTimer> acceptRetry_;
  std::vector<asio::executor_work_guard<IoExecutor>> work_;
  std::size_t nextContext_ = 0;  // on the first context only

  // Guarded by ServerCore::mu.
  bool serving_ = false;
  bool shutdownStarted_ = false;
  bool shutdownDone_ = false;
  std::atomic<std::uint16_t> boundPort_{0};
};

Error Server::Impl::Listen() {
  std::lock_guard lock(mu);
  const std::string address = JoinHostPort(options.host, options.port);
  if (shutdownStarted_) return Error::Wrap(fmt::format("listen tcp {}", address), ErrServerClosed());
  if (acceptor_->is_open()) return Error::New(fmt::format("listen tcp {}: already listening", address));

  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (options.host.empty()) {
    candidates.emplace_back(tcp::v6(), options.port);  // dual-stack where the host allows it
    candidates.emplace_back(tcp::v4(), options.port);
  } else if (const auto ip = asio::ip::make_address(options.host, ec); !ec) {
    candidates.emplace_back(ip, options.port);
  } else {
    tcp::resolver resolver(*contexts_.front());
    const auto results = resolver.resolve(options.host, std::to_string(options.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service,
                                          ec);
    if (ec) return ListenError(address, "lookup " + options.host, ec);
    for (const auto& r : results) {
      // IPv4 first, as "localhost" usually means 127.0.0.1 to the clients.
      if (r.endpoint().address().is_v4()) candidates.insert(candidates.begin(), r.endpoint());
      else candidates.push_back(r.endpoint());
    }
  }

  Error lastErr = Error::New(fmt::format("listen tcp {}: no address to listen on", address));
  for (const tcp::endpoint& ep : candidates) {
    error_code openEc;
    acceptor_->open(ep.protocol(), openEc);
    if (openEc) {
      lastErr = ListenError(address, "socket", openEc);
      continue;
    }
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (options.host.empty() && ep.protocol() == tcp::v6()) {
      acceptor_->set_option(asio::ip::v6_only(false), ec);
    }
    error_code bindEc;
    acceptor_->bind(ep, bindEc);
    if (!bindEc) acceptor_->listen(asio::socket_base::max_listen_connections, bindEc);
    if (!bindEc) {
      boundPort_ = acceptor_->local_endpoint(ec).port();
      return {};
    }
    lastErr = ListenError(address, "bind", bindEc);
    acceptor_->close(ec);
    // Only an IPv6 socket that cannot be made fails over to IPv4; a taken port is final.
    if (bindEc != asio::error::address_family_not_supported &&
        bindEc.value() != EADDRNOTAVAIL) {
      break;
    }
  }
  return lastErr;
}

std::uint16_t Server::Impl::Port() const {
  const std::uint16_t bound = boundPort_.load();
  return bound != 0 ? bound : options.port;
}

void Server::Impl::Accept() {
  asio::io_context& target = *contexts_[nextContext_];
  nextContext_ = (nextContext_ + 1) % contexts_.size();
  acceptor_->async_accept(target.get_executor(), [this](const error_code& ec, Socket s) {
    if (!acceptor_->is_open() || stopping.load(std::memory_order_acquire)) return;
    if (ec) {
      acceptRetry_->expires_after(kAcceptRetry);
      acceptRetry_->async_wait([this](const error_code& tec) {
        if (!tec) Accept();
      });
      return;
    }
    error_code optEc;
    s.set_option(tcp::no_delay(true), optEc);
    auto conn = std::make_shared<Connection>(*this, std::move(s));
    asio::post(conn->executor(), [conn] { conn->Start(); });
    Accept();
  });
}

void Server::Impl::RunIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // A handler let an exception escape; the loop keeps serving the other connections.
    }
  }
}

Error Server::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (shutdownStarted_) return {};
    if (!acceptor_->is_open()) return Error::New("http: server is not listening");
    if (serving_) return Error::New("http: server is already serving");
    serving_ = true;
  }
  asio::post(contexts_.front()->get_executor(), [this] { Accept(); });
  std::vector<std::thread> threads;
  threads.reserve(contexts_.size() - 1);
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([this, &ioc = *contexts_[i]] { RunIo(ioc); });
  }
  RunIo(*contexts_.front());
  for (auto& t : threads) t.join();

  // The I/O threads have stopped: connections that outlived the shutdown deadline (a handler
  // still running) are closed from here so that their clients are not left waiting.
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::unique_lock lock(mu);
    left = LiveConnectionsLocked();
  }
  for (auto& c : left) c->Close();
  left.clear();

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return shutdownDone_; });
  serving_ = false;
  cv.notify_all();
  return {};
}

std::vector<std::shared_ptr<Connection>> Server::Impl::LiveConnectionsLocked() const {
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(connections.size());
  for (const auto& [ptr, weak] : connections) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

Error Server::Impl::Shutdown(SteadyTime deadline) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::unique_lock lock(mu);
    if (shutdownStarted_) {
      cv.wait(lock, [&] { return shutdownDone_; });
      return {};
    }
    shutdownStarted_ = true;
    stopping.store(true, std::memory_order_release);
    if (!serving_) {
      error_code ec;
      acceptor_->close(ec);
      shutdownDone_ = true;
      cv.notify_all();
      return {};
    }
    live = LiveConnectionsLocked();
  }

  asio::post(contexts_.front()->get_executor(), [this] {
    error_code ec;
    acceptor_->close(ec);
    acceptRetry_->cancel();
  });
  for (auto& c : live) asio::post(c->executor(), [c] { c->CloseIfIdle(); });
  live.clear();  // outside the lock: dropping the last reference unregisters a connection

  Error result;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return connections.empty(); })) {
      result = ContextDeadlineExceeded();
      live = LiveConnectionsLocked();
    }
  }
  if (result) {
    root.cancel();  // handlers still running learn that they are being given up on
    for (auto& c : live) asio::post(c->executor(), [c] { c->Close(); });
    live.clear();
  }
  for (auto& guard : work_) guard.reset();
  for (const auto& ioc : contexts_) ioc->stop();

  std::lock_guard lock(mu);
  shutdownDone_ = true;
  cv.notify_all();
  return result;
}

// ---- Server ----

Server::Server(ServerOptions options, Handler handler, BlockingPredicate mayBlock)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(mayBlock))) {}

Server::~Server() = default;

Error Server::Listen() { return impl_->Listen(); }
std::uint16_t Server::Port() const { return impl_->Port(); }
Error Server::Serve() { return impl_->Serve(); }
Error Server::Shutdown(SteadyTime deadline) { return impl_->Shutdown(deadline); }

}  // namespace orvane::http

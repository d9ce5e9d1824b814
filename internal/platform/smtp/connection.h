#pragma once
// One TCP connection to an SMTP server, optionally upgraded to TLS, whose every operation is
// bounded by one deadline and aborted when a context ends. Used by Client only.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/smtp/reply.h"

namespace orvane::smtp {

class Connection {
 public:
  Connection(const ContextPtr& ctx, SteadyTime deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Error Connect(std::string_view host, std::uint16_t port);
  Error Write(std::string_view data);
  Result<Reply> ReadReply();
  // TLS handshake that verifies the server's certificate for `host` against `tlsContext`'s
  // trusted certificates; every later operation runs over TLS.
  Error StartTLS(boost::asio::ssl::context& tlsContext, std::string_view host);
  bool IsTLS() const noexcept { return tls_.has_value(); }

 private:
  struct Op {
    bool done = false;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };
  // Runs the io_context until `op` completes, aborting it at the deadline or when the context
  // ends; returns the reason for an abort, or success (the op's own error is in op.ec).
  Error await(Op& op);
  void abort() noexcept;
  Error stopped() const;

  const ContextPtr ctx_;  // may be null: then only the deadline ends the exchange
  const SteadyTime deadline_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string buffer_;  // bytes received and not yet consumed by a reply
  std::atomic<bool> cancelled_{false};
  bool timedOut_ = false;
  Context::Subscription onDone_;  // last: unregistered before the members it posts to go away
};

}  // namespace orvane::smtp

#pragma once
// An SMTP client for one message per connection: greeting, EHLO (HELO as fallback), STARTTLS
// when offered, AUTH PLAIN, MAIL FROM, RCPT TO per recipient, DATA and QUIT. The whole exchange
// is bounded by a time limit and aborted when the caller's context ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace orvane::smtp {

struct ClientOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // for the whole exchange
  std::string caFile;  // certificates trusted for STARTTLS; empty: the system's store
};

// PLAIN credentials (RFC 4616), read only during SendMail. The password never appears in an
// error.
struct PlainAuth {
  std::string_view identity;  // the authorisation identity, usually empty
  std::string_view username;
  std::string_view password;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Delivers `message` (header and body, any line ends) from `from` to every address in `to`
  // through the server at host:port. Credentials go only over TLS or to a local host.
  // Safe to call from several threads at once; each call opens its own connection.
  Error SendMail(const ContextPtr& ctx, std::string_view host, std::int64_t port, const PlainAuth& auth,
                 std::string_view from, const std::vector<std::string>& to, std::string_view message) const;

 private:
  Error sendMail(const ContextPtr& ctx, std::string_view host, std::int64_t port, const PlainAuth& auth,
                 std::string_view from, const std::vector<std::string>& to, std::string_view message) const;

  struct TLS;
  ClientOptions options_;
  std::unique_ptr<TLS> tls_;
};

}  // namespace orvane::smtp

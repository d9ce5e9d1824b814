/*
 * Delivers one message over a connection of its own. SendMail turns exceptions into errors around
 * sendMail, which checks its arguments, connects and then alternates commands and replies through
 * Exchange. The offers in the EHLO reply steer what follows: STARTTLS, the login and the
 * parameters of MAIL FROM. After STARTTLS they are asked for again, and the new answer replaces
 * the old one. The TLS context is made once, in the constructor, and used by each send that needs
 * it; a single deadline covers the exchange.
 */
#include "internal/platform/smtp/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <fmt/format.h>
#include <optional>

#include "internal/platform/smtp/connection.h"
#include "internal/platform/smtp/dot_stuffing.h"

namespace orvane::smtp {
namespace asio = boost::asio;

// The constructor leaves either a ready `context` or a `setupError`, never both.
struct Client::TLS {
  std::optional<asio::ssl::context> context;
  Error setupError;  // why `context` could not be made; reported by the sends that need it
};

namespace {

// The name this client gives itself in EHLO and HELO.
constexpr std::string_view kClientName = "localhost";

// The service extensions of an EHLO reply that the exchange acts on.
struct Extensions {
  bool startTLS = false;
  bool auth = false;
  bool eightBitMIME = false;
  bool smtpUTF8 = false;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first line greets; every later line names one extension, then its parameters.
Extensions ParseExtensions(const Reply& reply) {
  Extensions ext;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string_view line = reply.lines[i];
    // Without a space, find gives npos and the whole line is the keyword; "AUTH PLAIN LOGIN" gives
    // AUTH.
    const std::string_view keyword = line.substr(0, line.find(' '));
    if (EqualsIgnoringCase(keyword, "STARTTLS")) ext.startTLS = true;
    if (EqualsIgnoringCase(keyword, "AUTH")) ext.auth = true;
    if (EqualsIgnoringCase(keyword, "8BITMIME")) ext.eightBitMIME = true;
    if (EqualsIgnoringCase(keyword, "SMTPUTF8")) ext.smtpUTF8 = true;
  }
  return ext;
}

// A CR or LF inside an address would end the command early and turn the rest into a command of its
// own.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool IsLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string Base64(std::string_view bytes) {
  // Four characters per three bytes begun, plus one for the NUL that EVP_EncodeBlock adds: 4 bytes
  // need 9. The returned count leaves the NUL out, so the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Overwrites a buffer that held credentials before it is released.
void Wipe(std::string& secret) {
  // A plain memset could be optimised away, as the string isn't read again.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// One SMTP exchange over `conn`.
class Exchange {
 public:
  explicit Exchange(Connection& conn) : conn_(conn) {}

  // Sends `line` and reads the reply.
  Result<Reply> command(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line).append("\r\n");
    if (Error err = conn_.Write(out)) return err;
    return conn_.ReadReply();
  }

  // Sends `line` and reads a reply that must carry one of the accepted codes.
  Result<Reply> expect(std::string_view line, int code, int alternative = 0) {
    Result<Reply> reply = command(line);
    if (!reply.ok()) return reply;
    return check(std::move(reply).value(), code, alternative);
  }

  // Static because the greeting and the reply to the message data are not answers to a command
  // line. An `alternative` of 0 means that only `code` is accepted.
  static Result<Reply> check(Reply reply, int code, int alternative = 0) {
    if (reply.code != code && (alternative == 0 || reply.code != alternative)) {
      return Error::New(reply.Describe());
    }
    return reply;
  }

 private:
  Connection& conn_;
};

}  // namespace

// A TLS failure doesn't surface here: sends to servers that offer no STARTTLS can still go
// through.
Client::Client(ClientOptions options) : options_(std::move(options)), tls_(std::make_unique<TLS>()) {
  try {
    tls_->context.emplace(asio::ssl::context::tls_client);
    if (options_.caFile.empty()) {
      tls_->context->set_default_verify_paths();
    } else {
      tls_->context->load_verify_file(options_.caFile);
    }
    tls_->context->set_verify_mode(asio::ssl::verify_peer);
  } catch (const std::exception& e) {
    // The context may exist already when loading certificates throws. Sends only test whether it
    // is there, so leaving it would let them use one without the peer check.
    tls_->context.reset();
    tls_->setupError = Error::New(fmt::format("smtp: tls setup failed: {}", e.what()));
  }
}

// Defined here because unique_ptr needs the complete TLS type to delete it.
Client::~Client() = default;

Error Client::SendMail(const ContextPtr& ctx, std::string_view host, std::int64_t port, const PlainAuth& auth,
                       std::string_view from, const std::vector<std::string>& to,
                       std::string_view message) const {
  // Asio throws only where the system runs out of resources (descriptors, memory); that ends
  // this send, not the worker.
  try {
    return sendMail(ctx, host, port, auth, from, to, message);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("smtp: {}", e.what()));
  }
}

Error Client::sendMail(const ContextPtr& ctx, std::string_view host, std::int64_t port, const PlainAuth& auth,
                       std::string_view from, const std::vector<std::string>& to,
                       std::string_view message) const {
  if (HasLineBreak(from)) return Error::New("smtp: A line must not contain CR or LF");
  for (const std::string& recipient : to) {
    if (HasLineBreak(recipient)) return Error::New("smtp: A line must not contain CR or LF");
  }
  // Must precede the cast to 16 bits below, where 70000 would turn into 4464.
  if (port < 1 || port > 65535) return Error::New(fmt::format("smtp: invalid port {}", port));

  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.timeout);
  // The deadline is a fixed point in time, so slow steps leave less for later ones.
  Connection conn(ctx, std::chrono::steady_clock::now() + timeout);
  Exchange exchange(conn);

  if (Error err = conn.Connect(host, static_cast<std::uint16_t>(port))) return err;
  {
    Result<Reply> greeting = conn.ReadReply();
    if (!greeting.ok()) return greeting.error();
    if (Result<Reply> ok = Exchange::check(std::move(greeting).value(), 220); !ok.ok()) return ok.error();
  }

  const std::string ehlo = fmt::format("EHLO {}", kClientName);
  std::optional<Extensions> ext;  // none when only HELO was accepted
  // Whatever made EHLO fail, HELO is tried; on a dead connection it fails too, and its error is
  // the one returned.
  if (Result<Reply> reply = exchange.expect(ehlo, 250); reply.ok()) {
    ext = ParseExtensions(*reply);
  } else if (Result<Reply> helo = exchange.expect(fmt::format("HELO {}", kClientName), 250); !helo.ok()) {
    return helo.error();
  }

  if (ext && ext->startTLS) {
    if (Result<Reply> reply = exchange.expect("STARTTLS", 220); !reply.ok()) return reply.error();
    // The send ends here instead of going on unencrypted.
    if (!tls_->context) return tls_->setupError;
    if (Error err = conn.StartTLS(*tls_->context, host)) return err;
    Result<Reply> reply = exchange.expect(ehlo, 250);
    if (!reply.ok()) return reply.error();
    ext = ParseExtensions(*reply);
  }

  // After a bare HELO there are no offers, and the mail goes out without a login.
  if (ext) {
    if (!ext->auth) return Error::New("smtp: server doesn't support AUTH");
    if (!conn.IsTLS() && !IsLocalHost(host)) {
      (void)exchange.command("QUIT");
      return Error::New("unencrypted connection");
    }
    std::string credentials;
    // Reserving the full size, with two NULs, keeps the string from moving as it grows; a move
    // would leave copies that Wipe can't reach.
    credentials.reserve(auth.identity.size() + auth.username.size() + auth.password.size() + 2);
    credentials.append(auth.identity).append(1, '\0').append(auth.username).append(1, '\0').append(auth.password);
    std::string line = "AUTH PLAIN " + Base64(credentials);
    Wipe(credentials);
    Result<Reply> reply = exchange.command(line);
    // Done before the reply is looked at, so the returns below need no cleanup.
    Wipe(line);
    if (!reply.ok()) return reply.error();
    if (reply->code == 334) {
      // PLAIN sends everything in the first message; a challenge means the server wants more.
      (void)exchange.command("*");
      (void)exchange.command("QUIT");
      return Error::New("smtp: unexpected server challenge");
    }
    if (Result<Reply> ok = Exchange::check(std::move(reply).value(), 235); !ok.ok()) return ok.error();
  }

  std::string mail = fmt::format("MAIL FROM:<{}>", from);
  if (ext && ext->eightBitMIME) mail.append(" BODY=8BITMIME");
  if (ext && ext->smtpUTF8) mail.append(" SMTPUTF8");
  if (Result<Reply> reply = exchange.expect(mail, 250); !reply.ok()) return reply.error();
  for (const std::string& recipient : to) {
    // The first refusal returns before DATA, so none of the recipients gets the message.
    if (Result<Reply> reply = exchange.expect(fmt::format("RCPT TO:<{}>", recipient), 250, 251); !reply.ok()) {
      return reply.error();
    }
  }

  if (Result<Reply> reply = exchange.expect("DATA", 354); !reply.ok()) return reply.error();
  std::string data;
  // Nothing is added after this block, so it must already end with the line holding a single dot.
  AppendDataBlock(data, message);
  if (Error err = conn.Write(data)) return err;
  {
    Result<Reply> accepted = conn.ReadReply();
    if (!accepted.ok()) return accepted.error();
    if (Result<Reply> ok = Exchange::check(std::move(accepted).value(), 250); !ok.ok()) return ok.error();
  }

  // By now the server has accepted the message, so an error from here doesn't mean that it was not
  // delivered.
  if (Result<Reply> reply = exchange.expect("QUIT", 221); !reply.ok()) return reply.error();
  return Error();
}

}  // namespace orvane::smtp

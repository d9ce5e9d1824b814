/*
 * Gives blocking SMTP calls on top of asynchronous Asio operations. Each call starts an operation
 * whose handler fills an Op, then await() runs the private io_context on the calling thread until
 * that Op is done. The deadline or a cancelled context breaks off socket traffic by closing
 * socket_, and stopped() then turns away later operations. Connect comes first; StartTLS, if used,
 * needs buffer_ emptied by ReadReply, and from then on reads and writes go through tls_.
 */
#include "internal/platform/smtp/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <fmt/format.h>

namespace orvane::smtp {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bytes asked for per read; a reply is parsed after every read.
constexpr std::size_t kReadChunk = 4096;
// The most a pending reply may occupy before it is refused (its lines and line ends).
constexpr std::size_t kMaxPendingReply = kMaxReplyLines * (kMaxReplyLineLength + 2);

Error IOError(std::string_view what, const boost::system::error_code& ec) {
  return Error::New(fmt::format("smtp: {}: {}", what, ec.message()));
}

}  // namespace

Connection::Connection(const ContextPtr& ctx, SteadyTime deadline)
    : ctx_(ctx), deadline_(deadline), socket_(io_) {
  if (ctx_) {
    // Runs on whichever thread ends the context; the socket belongs to this thread's io_context,
    // so closing it is posted there.
    onDone_ = ctx_->OnDone([this] {
      // The flag is set before the post so that stopped() can see the cancellation even while the
      // io_context is not running.
      cancelled_.store(true, std::memory_order_relaxed);
      asio::post(io_, [this] { abort(); });
    });
  }
}

Connection::~Connection() {
  onDone_.Reset();
  abort();
}

void Connection::abort() noexcept {
  // Errors are dropped because the socket may be unconnected or already closed: a timeout, a
  // posted cancellation and the destructor can all come here for one connection.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Error Connection::stopped() const {
  if (cancelled_.load(std::memory_order_relaxed)) {
    // Cancellation outranks a timeout, and the fallback keeps the result an error even if the
    // context reports none.
    Error err = ctx_->Err();
    return err ? err : ContextCanceled();
  }
  if (timedOut_) return Error::New("smtp: exchange timed out");
  return Error();
}

Error Connection::await(Op& op) {
  // An io_context that ran out of work stays stopped, and without this the next run would return 0
  // at once.
  io_.restart();
  while (!op.done) {
    // One run may finish only a step of a composed operation, hence the loop. A return of 0 with
    // the op unfinished is taken as the deadline, and timedOut_ stays set so that later operations
    // fail in stopped().
    if (io_.run_one_until(deadline_) == 0 && !op.done) {
      timedOut_ = true;
      abort();
      // The aborted operation still has to complete before its state goes out of scope.
      io_.restart();
      while (!op.done) io_.run_one();
    }
  }
  // A cancellation posted while the op was finishing has closed the socket already or will at
  // the next run; either way the exchange ends here.
  return stopped();
}

Error Connection::Connect(std::string_view host, std::uint16_t port) {
  if (Error err = stopped()) return err;
  const std::string hostText(host);
  const std::string address = fmt::format("{}:{}", host, port);
  tcp::resolver::results_type endpoints;
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(hostText, ec);
  if (!ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, port), hostText, std::to_string(port));
  } else {
    tcp::resolver resolver(io_);
    Op op;
    resolver.async_resolve(hostText, std::to_string(port),
                           [&](const boost::system::error_code& e, tcp::resolver::results_type results) {
                             op.ec = e;
                             endpoints = std::move(results);
                             op.done = true;
                           });
    // Checked before op.ec, since an abort can also fail the operation and that error would hide
    // the real reason.
    if (Error err = await(op)) return err;
    if (op.ec) return IOError("cannot resolve " + address, op.ec);
  }

  Op op;
  // The handler refers to locals of this call, which stay valid because await() returns only after
  // op.done.
  asio::async_connect(socket_, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    op.ec = e;
    op.done = true;
  });
  if (Error err = await(op)) return err;
  if (op.ec) return IOError("cannot connect to " + address, op.ec);
  return Error();
}

Error Connection::Write(std::string_view data) {
  if (Error err = stopped()) return err;
  Op op;
  auto done = [&](const boost::system::error_code& e, std::size_t n) {
    op.ec = e;
    op.bytes = n;
    op.done = true;
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(data), done);
  } else {
    asio::async_write(socket_, asio::buffer(data), done);
  }
  if (Error err = await(op)) return err;
  if (op.ec) return IOError("write failed", op.ec);
  return Error();
}

Result<Reply> Connection::ReadReply() {
  while (true) {
    // Parsing comes before reading because an earlier read may have brought more than one reply:
    // with "250 a\r\n250 b\r\n" buffered, this call consumes 7 bytes and the next needs no read.
    ReplyParse parse = ParseReply(buffer_);
    if (parse.status == ReplyParse::Status::Complete) {
      buffer_.erase(0, parse.consumed);
      return std::move(parse.reply);
    }
    if (parse.status == ReplyParse::Status::Malformed) return parse.error;
    if (buffer_.size() >= kMaxPendingReply) return Error::New("smtp: malformed reply: reply too long");

    if (Error err = stopped()) return err;
    const std::size_t used = buffer_.size();
    buffer_.resize(used + kReadChunk);
    Op op;
    auto done = [&](const boost::system::error_code& e, std::size_t n) {
      op.ec = e;
      op.bytes = n;
      op.done = true;
    };
    const auto into = asio::buffer(buffer_.data() + used, kReadChunk);
    if (tls_) {
      tls_->async_read_some(into, done);
    } else {
      socket_.async_read_some(into, done);
    }
    const Error err = await(op);
    // Cuts the buffer back to what arrived, before any return, so that filler bytes are not parsed
    // later: 10 bytes held and 7 read leave 17.
    buffer_.resize(used + op.bytes);
    if (err) return err;
    if (op.ec == asio::error::eof || op.ec == asio::ssl::error::stream_truncated) {
      return Error::New("smtp: connection closed by server");
    }
    if (op.ec) return IOError("read failed", op.ec);
  }
}

Error Connection::StartTLS(asio::ssl::context& tlsContext, std::string_view host) {
  if (Error err = stopped()) return err;
  if (!buffer_.empty()) {
    // Anything received before the handshake was not protected by it.
    return Error::New("smtp: server sent data before the tls handshake");
  }
  try {
    // The stream refers to socket_, so abort() also ends TLS operations. Once set, tls_ stays set,
    // so a failed handshake does not send later writes back to plain text.
    tls_.emplace(socket_, tlsContext);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("smtp: tls setup failed: {}", e.what()));
  }
  SSL* ssl = tls_->native_handle();
  const std::string hostText(host);
  boost::system::error_code ec;
  asio::ip::make_address(hostText, ec);
  const bool isAddress = !ec;
  bool configured = true;
  // Server name indication carries host names only, so an address is just checked against the
  // certificate, while a name is both sent and checked.
  if (isAddress) {
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostText.c_str()) == 1;
  } else {
    configured = SSL_set_tlsext_host_name(ssl, hostText.c_str()) == 1 && SSL_set1_host(ssl, hostText.c_str()) == 1;
  }
  if (!configured) return Error::New("smtp: tls setup failed: cannot set the server name");
  // Without peer verification, a certificate that fails the checks set up above would not stop the
  // handshake.
  tls_->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return IOError("tls setup failed", ec);

  Op op;
  tls_->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
    op.ec = e;
    op.done = true;
  });
  if (Error err = await(op)) return err;
  if (op.ec) return IOError("tls handshake failed", op.ec);
  return Error();
}

}  // namespace orvane::smtp

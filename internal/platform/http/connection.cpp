#include "internal/platform/http/connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <fmt/format.h>
#include <strings.h>

namespace orvane::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kBlockingThreads = 1024;
// After an error answer the rest of the request is read and discarded for a moment, so that
// closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The Date header, formatted once per second per thread.
std::string_view DateHeader() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7],
                         tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
    cachedAt = now;
  }
  return cached;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool IsHeaderSafe(std::string_view s) {
  for (const char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool StatusHasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

// ---- ServerCore ----

ServerCore::ServerCore(ServerOptions opts, Handler h, BlockingPredicate b)
    : options(std::move(opts)),
      handler(std::move(h)),
      mayBlock(std::move(b)),
      root(WithCancel(Context::Background())),
      pool(kBlockingThreads) {}

Response ServerCore::Invoke(Request& req) const {
  try {
    if (handler) return handler(req);
  } catch (...) {
    // Falls through to the 500 below: a failing handler must not take the connection down.
  }
  Response res;
  res.status = 500;
  res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  res.body = "500 Internal Server Error";
  return res;
}

bool ServerCore::MayBlock(const Request& req) const {
  try {
    return mayBlock && mayBlock(req);
  } catch (...) {
    return true;  // when in doubt keep the I/O thread free
  }
}

void ServerCore::Add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
}

void ServerCore::Remove(Connection* c) {
  std::lock_guard lock(mu);
  connections.erase(c);
  if (connections.empty()) cv.notify_all();
}

// ---- Connection ----

Connection::Connection(ServerCore& core, tcp::socket socket)
    : core_(core),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(strand_),
      ctx_(WithCancel(core.root.ctx)) {
  error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remoteAddress_ = FormatEndpoint(peer);
}

Connection::~Connection() {
  ctx_.cancel();
  core_.Remove(this);
}

void Connection::Start() {
  core_.Add(shared_from_this());
  WaitForRequest(core_.options.readTimeout);
}

void Connection::CloseIfIdle() {
  if (phase_ == Phase::kIdle) Close();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  CancelTimer();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  ctx_.cancel();
}

void Connection::ArmTimer(std::chrono::milliseconds d) {
  ++timerGeneration_;
  if (d <= std::chrono::milliseconds::zero()) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen = timerGeneration_](const error_code& ec) {
    if (!ec && gen == self->timerGeneration_) self->Close();  // the phase ran out of time
  });
}

void Connection::CancelTimer() {
  ++timerGeneration_;
  timer_.cancel();
}

// Waiting for the first bytes of the next request counts as idle: shutdown may close the
// connection then, and the idle timeout applies (for a new connection, the read timeout).
void Connection::WaitForRequest(std::chrono::milliseconds limit) {
  if (core_.stopping.load(std::memory_order_acquire)) {
    Close();
    return;
  }
  if (!dataPending_ && buffer_.size() > 0) {
    ReadRequest();  // pipelined: the next request is already here
    return;
  }
  phase_ = Phase::kIdle;
  ArmTimer(limit);
  if (!dataPending_) StartDataRead();
}

void Connection::StartDataRead() {
  dataPending_ = true;
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          asio::bind_executor(strand_, [self = shared_from_this()](
                                                           const error_code& ec, std::size_t n) {
                            self->OnData(ec, n);
                          }));
}

void Connection::OnData(const error_code& ec, std::size_t n) {
  dataPending_ = false;
  if (ec) {
    // The client closed or the connection broke: a handler still running learns it here.
    peerGone_ = true;
    ctx_.cancel();
    if (phase_ == Phase::kIdle) Close();
    return;
  }
  buffer_.commit(n);
  if (phase_ == Phase::kIdle) ReadRequest();
  // Otherwise these are bytes of the next request; they wait in the buffer.
}

void Connection::ReadRequest() {
  phase_ = Phase::kReading;
  if (!fresh_) ArmTimer(core_.options.readTimeout);
  fresh_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(core_.options.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(core_.options.maxBodyBytes);
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->OnHeader(ec);
      }));
}

void Connection::OnHeader(const error_code& ec) {
  if (phase_ != Phase::kReading) return;
  if (ec) {
    OnReadError(ec);
    return;
  }
  const auto& req = parser_->get();
  if (!parser_->is_done() && EqualsIgnoreCase(req[bhttp::field::expect], "100-continue") &&
      req.version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      asio::bind_executor(strand_, [self = shared_from_this()](
                                                       const error_code& wec, std::size_t) {
                        if (self->phase_ != Phase::kReading) return;
                        if (wec) {
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      }));
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  if (parser_->is_done()) {
    Dispatch();
    return;
  }
  bhttp::async_read(
      socket_, buffer_, *parser_,
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (self->phase_ != Phase::kReading) return;
        if (ec) {
          self->OnReadError(ec);
          return;
        }
        self->Dispatch();
      }));
}

void Connection::OnReadError(const error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    WriteErrorAndClose(413, "application/json",
                       fmt::format("{{\"details\":\"request body too large: the limit is {} "
                                   "bytes\",\"error\":\"request body too large\"}}\n",
                                   core_.options.maxBodyBytes));
  } else if (ec == bhttp::error::header_limit) {
    WriteErrorAndClose(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    WriteErrorAndClose(400, "text/plain; charset=utf-8", "400 Bad Request");
  } else {
    Close();  // the client went away or the socket failed: nobody to answer
  }
}

void Connection::Dispatch() {
  phase_ = Phase::kHandling;
  CancelTimer();
  auto msg = parser_->release();
  parser_.reset();

  Request req;
  req.method.assign(msg.method_string());
  req.target.assign(msg.target());
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req.body = std::move(msg.body());
  req.remoteAddress = remoteAddress_;
  req.ctx = ctx_.ctx;
  keepAlive_ = msg.keep_alive();
  isHead_ = msg.method() == bhttp::verb::head;
  version_ = msg.version() == 10 ? 10 : 11;

  if (!core_.MayBlock(req)) {
    WriteResponse(core_.Invoke(req));
    return;
  }
  // Watch the socket while the handler waits, so that a client that leaves ends its context.
  if (buffer_.size() == 0 && !dataPending_) StartDataRead();
  core_.pool.Submit([self = shared_from_this(), req = std::move(req)]() mutable {
    Response res = self->core_.Invoke(req);
    asio::post(self->strand_, [self, res = std::move(res)]() mutable {
      self->WriteResponse(std::move(res));
    });
  });
}

void Connection::WriteResponse(Response&& response) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kWriting;

  const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  response_ = RawResponse();
  response_.result(static_cast<unsigned>(status));
  response_.version(version_);
  bool haveDate = false;
  for (const Header& h : response.headers) {
    if (h.name.empty() || !IsHeaderSafe(h.name) || !IsHeaderSafe(h.value) ||
        EqualsIgnoreCase(h.name, "Content-Length") || EqualsIgnoreCase(h.name, "Connection") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    haveDate = haveDate || EqualsIgnoreCase(h.name, "Date");
    response_.insert(h.name, h.value);
  }
  if (StatusHasNoBody(status)) {
    response.body.clear();
  } else {
    response_.set(bhttp::field::content_length, std::to_string(response.body.size()));
  }
  if (!haveDate) response_.set(bhttp::field::date, DateHeader());
  response_.keep_alive(keepAlive_ && !peerGone_ && !core_.stopping.load(std::memory_order_acquire));
  if (!isHead_) response_.body() = std::move(response.body);

  ArmTimer(core_.options.writeTimeout);
  bhttp::async_write(
      socket_, response_,
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->OnWritten(ec);
      }));
}

void Connection::OnWritten(const error_code& ec) {
  if (phase_ != Phase::kWriting) return;
  CancelTimer();
  const bool keepAlive = response_.keep_alive();
  response_ = RawResponse();  // frees the body now rather than at the next answer
  if (ec || !keepAlive || peerGone_) {
    Close();
    return;
  }
  WaitForRequest(core_.options.idleTimeout);
}

void Connection::WriteErrorAndClose(int status, std::string_view contentType, std::string body) {
  phase_ = Phase::kWriting;
  parser_.reset();
  response_ = RawResponse();
  response_.result(static_cast<unsigned>(status));
  response_.version(11);
  response_.set(bhttp::field::content_type, contentType);
  response_.set(bhttp::field::content_length, std::to_string(body.size()));
  response_.set(bhttp::field::date, DateHeader());
  response_.keep_alive(false);
  response_.body() = std::move(body);
  ArmTimer(core_.options.writeTimeout);
  bhttp::async_write(
      socket_, response_,
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (self->phase_ != Phase::kWriting) return;
        if (ec) {
          self->Close();
          return;
        }
        self->LingerClose();
      }));
}

void Connection::LingerClose() {
  phase_ = Phase::kClosing;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  ArmTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  buffer_.clear();
  drained_ = 0;
  if (!dataPending_) Drain();
}

void Connection::Drain() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec,
                                                                std::size_t n) {
        if (self->phase_ != Phase::kClosing) return;
        self->drained_ += n;
        self->buffer_.clear();
        if (ec || self->drained_ > kLingerBytes) {
          self->Close();
          return;
        }
        self->Drain();
      }));
}

}  // namespace orvane::http

/*
 * Drives one HTTP connection through waiting, reading, handling and writing, then back to waiting
 * or on to closing. ReadRequest parses what is buffered and reads the rest, Dispatch runs the
 * handler inline or through Offload, and WriteResponse sends the answer. OnWritten then closes or
 * waits for the next request. Completion callbacks hold a shared pointer, so pending operations
 * keep the connection alive, and they look at phase_ first because Close may have run meanwhile.
 * Pool threads hand their response back by posting to the connection's executor, so phase_ and the
 * buffers need no lock.
 */
#include "internal/platform/http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <strings.h>

#include "internal/platform/http/response_head.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 4096;
// After an error answer the rest of the request is read and discarded for a moment, so that
// closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
// A header buffer grown past this by an unusual answer is given back instead of kept.
constexpr std::size_t kKeptHeadBytes = 16 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  // A dual-stack listener reports IPv4 clients as v4-mapped IPv6 addresses; unwrapping them gives
  // the plain IPv4 form. Real IPv6 addresses get brackets below, so that the port's colon stands
  // apart from those in the address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool StatusHasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// How far ahead a wait is armed at most: the shortest phase limit, so that no later phase can
// need an earlier wake-up than the one pending.
std::chrono::milliseconds TimerStep(const ServerOptions& o) {
  // Limits of zero or less mean no limit and are skipped. With 5 s, 10 s and 60 s the step is 5 s;
  // with none set, the linger after an error is the one deadline left, so its time is used.
  std::chrono::milliseconds step = std::chrono::milliseconds::max();
  for (const auto limit : {o.readTimeout, o.writeTimeout, o.idleTimeout}) {
    if (limit > std::chrono::milliseconds::zero()) step = std::min(step, limit);
  }
  return step == std::chrono::milliseconds::max() ? kLingerTime : step;
}

}  // namespace

// executor_ is taken from the socket before the socket is moved from; this relies on the
// declaration order of the members. The context descends from the core's root, so cancelling the
// root also ends this connection's requests.
Connection::Connection(ServerCore& core, Socket socket)
    : core_(core),
      executor_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(executor_),
      timerStep_(TimerStep(core.options)),
      ctx_(WithCancel(core.root.ctx)) {
  error_code ec;
  // Fails if the client has already gone; the address then stays empty and the first read reports
  // the loss.
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remoteAddress_ = FormatEndpoint(peer);
}

Connection::~Connection() {
  ctx_.cancel();
  core_.Remove(this);
}

// Separate from the constructor because shared_from_this needs a shared_ptr that already owns the
// object.
void Connection::Start() {
  core_.Add(shared_from_this());
  WaitForRequest(core_.options.readTimeout);
}

// A request in progress is left to finish: once stopping is set, WriteResponse turns keep-alive
// off, or WaitForRequest closes instead of waiting.
void Connection::CloseIfIdle() {
  if (phase_ == Phase::kIdle) Close();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  // A timer callback already queued with success can no longer be cancelled; the new generation
  // makes it do nothing.
  ++timerGeneration_;
  timerAt_ = Clock::time_point::max();
  timer_.cancel();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  ctx_.cancel();
}

// Usually costs no timer operation. Say the step is 5 s and an idle wait of 60 s starts at 0: the
// timer is armed for 5 s. A request at 2 s with a 5 s read limit moves the deadline to 7 s, and
// the wait pending for 5 s still comes first. The linger time can be shorter than the step; then
// the timer is armed afresh.
void Connection::SetDeadline(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) {
    ClearDeadline();
    return;
  }
  const Clock::time_point now = Clock::now();
  deadline_ = now + limit;
  if (timerAt_ <= deadline_) return;  // the pending wait comes first and re-arms then
  ArmTimer(std::min(deadline_, now + timerStep_));
}

// The pending wait is left to run out; OnTimer then finds no deadline and does not re-arm.
void Connection::ClearDeadline() { deadline_ = Clock::time_point::max(); }

void Connection::ArmTimer(Clock::time_point at) {
  const std::uint64_t gen = ++timerGeneration_;
  timerAt_ = at;
  // Setting a new expiry cancels the earlier wait, which completes with an error. One that had
  // already expired may still arrive without an error, and the generation check drops it.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (!ec && gen == self->timerGeneration_) self->OnTimer();
  });
}

void Connection::OnTimer() {
  // Marks that no wait is pending; otherwise a later SetDeadline would compare against a time
  // already past and never arm the timer.
  timerAt_ = Clock::time_point::max();
  if (phase_ == Phase::kClosed || deadline_ == Clock::time_point::max()) return;
  const Clock::time_point now = Clock::now();
  if (now >= deadline_) {
    Close();  // the phase ran out of time
    return;
  }
  ArmTimer(std::min(deadline_, now + timerStep_));
}

// Waiting for the first bytes of the next request counts as idle: shutdown may close the
// connection then, and the idle timeout applies (for a new connection, the read timeout).
void Connection::WaitForRequest(std::chrono::milliseconds limit) {
  // Checked at each return to waiting, since a connection that was busy when shutdown looked for
  // idle ones would otherwise wait for another request.
  if (core_.stopping.load(std::memory_order_acquire)) {
    Close();
    return;
  }
  if (!dataPending_ && buffer_.size() > 0) {
    ReadRequest();  // pipelined: the next request is already here
    return;
  }
  phase_ = Phase::kIdle;
  SetDeadline(limit);
  if (!dataPending_) StartDataRead();
}

void Connection::StartDataRead() {
  // At most one such read may be outstanding, as it writes into space prepared in buffer_. One
  // started by Offload can still be pending when the next wait begins, and then serves that wait.
  dataPending_ = true;
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->OnData(ec, n);
                          });
}

void Connection::OnData(const error_code& ec, std::size_t n) {
  dataPending_ = false;
  if (ec) {
    // The client closed or the connection broke: a handler still running learns it here.
    peerGone_ = true;
    // End of stream counts as leaving too. While a handler runs or an answer is being written the
    // connection stays open here, and OnWritten closes it.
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
  // The first request keeps the deadline set in Start, so connecting and then sending slowly does
  // not gain a second read timeout.
  if (!fresh_) SetDeadline(core_.options.readTimeout);
  fresh_ = false;
  // A parser handles a single message, so each request gets a new one, and the limits must be set
  // again before any bytes are parsed.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(core_.options.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(core_.options.maxBodyBytes);
  // Usually the whole request came with the first read: parsed here, it needs no further
  // operation before the handler runs.
  error_code ec;
  // Body bytes may be parsed here as well, so the body limit can already be reported before
  // OnHeader runs.
  ParseBuffered(ec);
  if (ec) {
    OnReadError(ec);
    return;
  }
  if (parser_->is_header_done()) {
    OnHeader({});
    return;
  }
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](const error_code& rec, std::size_t) {
                             self->OnHeader(rec);
                           });
}

void Connection::ParseBuffered(error_code& ec) {
  // Stops at the end of the message, so bytes of a pipelined request stay in the buffer for the
  // next cycle. One call may end at the header, hence the loop to go on into the body.
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    // Not a failure: the unparsed bytes remain in the buffer and the asynchronous read continues
    // from them.
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    // Without progress the loop would spin on the same bytes.
    if (ec || used == 0) return;
  }
}

void Connection::OnHeader(const error_code& ec) {
  if (phase_ != Phase::kReading) return;
  if (ec) {
    OnReadError(ec);
    return;
  }
  const auto& req = parser_->get();
  // The interim answer is sent only while part of the body is outstanding; a client that sent it
  // along with the header is not waiting for permission. HTTP/1.0 has no interim answers.
  if (!parser_->is_done() && EqualsIgnoreCase(req[bhttp::field::expect], "100-continue") &&
      req.version() >= 11) {
    // Static, because the asynchronous write reads it after this function has returned.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& wec, std::size_t) {
                        if (self->phase_ != Phase::kReading) return;
                        if (wec) {
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  if (parser_->is_done()) {
    Dispatch();
    return;
  }
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->phase_ != Phase::kReading) return;
                      if (ec) {
                        self->OnReadError(ec);
                        return;
                      }
                      self->Dispatch();
                    });
}

void Connection::OnReadError(const error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    // Doubled braces are fmt's escape for literal ones; the single pair takes the limit.
    WriteErrorAndClose(413, "application/json",
                       fmt::format("{{\"details\":\"request body too large: the limit is {} "
                                   "bytes\",\"error\":\"request body too large\"}}\n",
                                   core_.options.maxBodyBytes));
  } else if (ec == bhttp::error::header_limit) {
    WriteErrorAndClose(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    // Errors in the parser's own category mean malformed input from a client that can still be
    // answered. The two excluded ones mean that the stream ended, between messages or within one.
    WriteErrorAndClose(400, "text/plain; charset=utf-8", "400 Bad Request");
  } else {
    Close();  // the client went away or the socket failed: nobody to answer
  }
}

void Connection::Dispatch() {
  phase_ = Phase::kHandling;
  // The connection sets no time limit on a handler; the next deadline is that of the write.
  ClearDeadline();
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
  // Other versions are answered as 1.1.
  version_ = msg.version() == 10 ? 10 : 11;

  // There are three ways to an answer: a request that may block runs wholly on the pool; others
  // run here on the I/O thread and are written at once, or hand just their finish step to the
  // pool. Inline work holds up the other connections of this context.
  if (!core_.MayBlock(req)) {
    Response res = core_.Invoke(req);
    if (!res.finish) {
      WriteResponse(std::move(res));
      return;
    }
    // The handler went as far as it could without waiting; the rest runs on the pool.
    Offload([self = shared_from_this(), res = std::move(res)]() mutable {
      self->core_.Finish(res);
      return std::move(res);
    });
    return;
  }
  Offload([self = shared_from_this(), req = std::move(req)]() mutable {
    Response res = self->core_.Invoke(req);
    self->core_.Finish(res);
    return res;
  });
}

void Connection::Offload(std::function<Response()> work) {
  // Watch the socket while the handler waits, so that a client that leaves ends its context.
  if (buffer_.size() == 0 && !dataPending_) StartDataRead();
  core_.pool.Submit([self = shared_from_this(), work = std::move(work)] {
    Response res = work();
    const IoExecutor& ex = self->executor_;
    // The task runs on a pool thread, so the write is posted to the thread that owns the socket
    // and phase_.
    asio::post(ex, [self = self, res = std::move(res)]() mutable { self->WriteResponse(std::move(res)); });
  });
}

void Connection::WriteResponse(Response&& response) {
  // The connection may have been closed while the handler ran; its response is then dropped.
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kWriting;
  // The status line needs three digits, so a status of 0 or 1000, for example, goes out as 500.
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  const bool noBody = StatusHasNoBody(status);
  // Settled before the head is built, because the head announces it and OnWritten must act on the
  // same decision.
  keepAliveAfterWrite_ =
      keepAlive_ && !peerGone_ && !core_.stopping.load(std::memory_order_acquire);
  head_.clear();
  AppendResponseHead(head_, ResponseHead{
                                .version = version_,
                                .status = status,
                                .headers = &response.headers,
                                .contentLength = noBody ? std::nullopt
                                                        : std::optional(response.body.size()),
                                .keepAlive = keepAliveAfterWrite_,
                            });
  // For HEAD the length is still announced: a 12-byte body gives Content-Length: 12 and no body
  // bytes. body_ is empty at this point because OnWritten cleared it.
  if (!noBody && !isHead_) body_ = std::move(response.body);
  SetDeadline(core_.options.writeTimeout);
  // The buffers refer to head_ and body_ without copying, so neither may change until the write
  // completes.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->OnWritten(ec);
  });
}

void Connection::OnWritten(const error_code& ec) {
  if (phase_ != Phase::kWriting) return;
  ClearDeadline();
  body_ = std::string();  // frees the body now rather than at the next answer
  if (head_.capacity() > kKeptHeadBytes) head_ = std::string();
  if (ec || !keepAliveAfterWrite_ || peerGone_) {
    Close();
    return;
  }
  WaitForRequest(core_.options.idleTimeout);
}

void Connection::WriteErrorAndClose(int status, std::string_view contentType, std::string body) {
  phase_ = Phase::kWriting;
  parser_.reset();
  const std::vector<Header> headers{{"Content-Type", std::string(contentType)}};
  head_.clear();
  // Fixed to 1.1 since the request may not have been parsed far enough to know its version. The
  // length is taken here, before body is moved from below.
  AppendResponseHead(head_, ResponseHead{
                                .version = 11,
                                .status = status,
                                .headers = &headers,
                                .contentLength = body.size(),
                                .keepAlive = false,
                            });
  body_ = std::move(body);
  SetDeadline(core_.options.writeTimeout);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (self->phase_ != Phase::kWriting) return;
    if (ec) {
      self->Close();
      return;
    }
    self->LingerClose();
  });
}

void Connection::LingerClose() {
  phase_ = Phase::kClosing;
  error_code ec;
  // Ends the sending side alone: the client sees the answer end while its remaining bytes can
  // still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole drain, not per read, so a client that keeps trickling bytes is still
  // cut off after a second.
  SetDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  buffer_.clear();
  drained_ = 0;
  if (!dataPending_) Drain();
}

void Connection::Drain() {
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (self->phase_ != Phase::kClosing) return;
                            self->drained_ += n;
                            self->buffer_.clear();
                            // The limit is 1048576 bytes. With full 4096-byte reads, 256 of them
                            // reach it exactly and the 257th closes the connection.
                            if (ec || self->drained_ > kLingerBytes) {
                              self->Close();
                              return;
                            }
                            self->Drain();
                          });
}

}  // namespace orvane::http

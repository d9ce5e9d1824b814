#pragma once
// One accepted HTTP connection. It lives on the single-threaded I/O context that its socket was
// accepted onto, so everything it does is serialised without a strand; handlers that may block
// run on the blocking pool and post their response back to that context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/http/message.h"
#include "internal/platform/http/server_core.h"

namespace orvane::http {

using IoExecutor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();        // on the connection's context
  void CloseIfIdle();  // on the connection's context: closes one waiting for its next request
  void Close();        // on the connection's context, or once the I/O threads have stopped

  // The context the socket was accepted onto; everything of this connection runs there.
  const IoExecutor& executor() const { return executor_; }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Clock = std::chrono::steady_clock;
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, IoExecutor>;

  void WaitForRequest(std::chrono::milliseconds limit);
  void StartDataRead();
  void OnData(const boost::system::error_code& ec, std::size_t n);
  void ReadRequest();
  void ParseBuffered(boost::system::error_code& ec);
  void OnHeader(const boost::system::error_code& ec);
  void ReadBody();
  void OnReadError(const boost::system::error_code& ec);
  void Dispatch();
  // Runs `work` on the blocking pool and writes the response it makes.
  void Offload(std::function<Response()> work);
  void WriteResponse(Response&& response);
  void OnWritten(const boost::system::error_code& ec);
  void WriteErrorAndClose(int status, std::string_view contentType, std::string body);
  void LingerClose();
  void Drain();

  // The current phase must end within `limit` (none if not positive), or the connection closes.
  void SetDeadline(std::chrono::milliseconds limit);
  void ClearDeadline();
  void ArmTimer(Clock::time_point at);
  void OnTimer();

  ServerCore& core_;
  const IoExecutor executor_;
  Socket socket_;
  Timer timer_;
  // A pending wait never ends later than the deadline of the phase, so a new phase only moves
  // the deadline; the wait re-arms itself when it finds the deadline still ahead.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();  // max: no wait pending
  std::uint64_t timerGeneration_ = 0;
  const std::chrono::milliseconds timerStep_;
  const ContextWithCancel ctx_;  // the context of this connection's requests
  std::string remoteAddress_;

  Phase phase_ = Phase::kIdle;
  bool fresh_ = true;          // no request read yet: the first one's time runs from accept
  bool dataPending_ = false;   // a read for the next request's first bytes is outstanding
  bool peerGone_ = false;      // that read saw the client close or fail
  bool keepAlive_ = false;     // the request asked for it
  bool keepAliveAfterWrite_ = false;
  bool isHead_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;

  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string head_;  // the answer's status line and headers; its capacity is kept
  std::string body_;
};

}  // namespace orvane::http

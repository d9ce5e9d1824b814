#pragma once
// One accepted HTTP connection and the server state it shares with the others. Everything a
// connection does runs on its own strand; handlers that may block run on the blocking pool and
// hand their response back to that strand.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/platform/context/context.h"
#include "internal/platform/http/blocking_pool.h"
#include "internal/platform/http/message.h"
#include "internal/platform/http/server.h"

namespace orvane::http {

class Connection;

// What the connections of one server share.
struct ServerCore {
  ServerCore(ServerOptions opts, Handler h, BlockingPredicate b);

  // Runs the handler, turning an escaping exception into a 500 answer.
  Response Invoke(Request& req) const;
  bool MayBlock(const Request& req) const;

  void Add(const std::shared_ptr<Connection>& c);
  void Remove(Connection* c);

  const ServerOptions options;
  const Handler handler;
  const BlockingPredicate mayBlock;
  const ContextWithCancel root;  // parent of every connection's context
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;  // signalled when the last connection goes away
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  BlockingPool pool;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` must have been accepted onto a strand of its own.
  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();        // on the strand
  void CloseIfIdle();  // on the strand: closes a connection waiting for its next request
  void Close();        // on the strand, or once the I/O threads have stopped

  // The connection's strand; the socket was accepted onto it.
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using RawResponse = boost::beast::http::response<boost::beast::http::string_body>;

  void WaitForRequest(std::chrono::milliseconds limit);
  void StartDataRead();
  void OnData(const boost::system::error_code& ec, std::size_t n);
  void ReadRequest();
  void OnHeader(const boost::system::error_code& ec);
  void ReadBody();
  void OnReadError(const boost::system::error_code& ec);
  void Dispatch();
  void WriteResponse(Response&& response);
  void OnWritten(const boost::system::error_code& ec);
  void WriteErrorAndClose(int status, std::string_view contentType, std::string body);
  void LingerClose();
  void Drain();

  void ArmTimer(std::chrono::milliseconds d);
  void CancelTimer();

  ServerCore& core_;
  const boost::asio::any_io_executor strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  const ContextWithCancel ctx_;  // the context of this connection's requests
  std::string remoteAddress_;

  Phase phase_ = Phase::kIdle;
  bool fresh_ = true;          // no request read yet: the first one's time runs from accept
  bool dataPending_ = false;   // a read for the next request's first bytes is outstanding
  bool peerGone_ = false;      // that read saw the client close or fail
  bool keepAlive_ = false;
  bool isHead_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;

  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  RawResponse response_;
};

}  // namespace orvane::http

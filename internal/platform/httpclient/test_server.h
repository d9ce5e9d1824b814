#pragma once
// A scripted HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port, records every
// request (method, target, headers, body, connection) and answers each one as its script says:
// a status, a hang until the client goes away, or a closed connection. Keeps connections alive.
// Speaks HTTPS when given a certificate and key.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace orvane::httpclient::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  enum class Kind { Respond, Hang, Close };
  Kind kind = Kind::Respond;
  int status = 200;
  std::string body;

  static Reply Status(int status, std::string body = {}) { return {Kind::Respond, status, std::move(body)}; }
  static Reply Hang() { return {Kind::Hang, 0, {}}; }    // never answers; holds the connection open
  static Reply Close() { return {Kind::Close, 0, {}}; }  // closes the connection without an answer
};

class ScriptedServer {
 public:
  using Script = std::function<Reply(const RecordedRequest&)>;

  ScriptedServer();  // answers 200 with an empty body until a script is set
  // HTTPS with the PEM files given.
  ScriptedServer(const std::string& certFile, const std::string& keyFile);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void SetScript(Script script);
  int port() const noexcept { return port_; }
  std::string URL(std::string_view path = "/") const;

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least `count` requests have arrived; false on timeout.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until every accepted connection has been closed by the client; false on timeout.
  bool WaitForDisconnects(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Connections() const;  // accepted so far

  void Stop();  // closes everything and joins the threads; the destructor calls it

 private:
  void listen();
  void acceptLoop();
  void serve(int fd, int connection);
  Reply answer(const RecordedRequest& request);

  ssl_ctx_st* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  int accepted_ = 0;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

}  // namespace orvane::httpclient::testing

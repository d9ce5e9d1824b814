#pragma once
// A scripted SMTP server on 127.0.0.1 for tests: it serves one session on an ephemeral port,
// answers by a script (replies per command verb, where to stall, where to drop the connection)
// and records exactly what it received.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvane::smtp::testpeer {

struct Script {
  std::string greeting = "220 scripted ESMTP\r\n";
  std::string ehlo = "250-scripted\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
  std::string ehloAfterTLS = "250-scripted secure\r\n250 AUTH PLAIN\r\n";
  // Replaces the default reply to a verb (upper case). "." is the reply to the end of the data;
  // a "DATA" reply that is not 354 skips the data phase; a "STARTTLS" reply skips the handshake.
  std::map<std::string, std::string> replies;
  std::string stallAt;  // verb, "GREETING" or "." (after the data), at which the server stops answering but keeps reading
  std::string dropAt;   // verb, or "GREETING", at which the server closes the connection
  std::string certFile;  // STARTTLS handshakes with this certificate and key
  std::string keyFile;
};

struct Transcript {
  std::vector<std::string> commands;  // every command line, without its line end
  std::string data;                   // bytes after the 354 up to and including the final ".\r\n"
  std::string received;               // every byte received (after STARTTLS: decrypted)
  bool tls = false;                   // whether a TLS handshake completed
};

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Waits until the client has closed the session (or, if none connected, stops listening)
  // and returns what the server received.
  Transcript Finish();

 private:
  void run();
  void serve(boost::asio::ip::tcp::socket& socket);

  Script script_;
  Transcript transcript_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};  // set when Finish gives up waiting for a client
  std::thread thread_;
};

}  // namespace orvane::smtp::testpeer

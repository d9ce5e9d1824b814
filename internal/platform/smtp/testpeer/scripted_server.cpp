/*
 * Plays the server side of one SMTP session on a background thread. The constructor binds a
 * loopback port and starts the thread, which accepts a single connection and hands it to a
 * Session. The session reads line by line, takes each reply from the script or falls back to a
 * default, and appends what it sees to the server's transcript. The transcript has no lock of its
 * own: Finish joins the thread before copying it, so the copy comes after the session's last
 * write.
 */
#include "internal/platform/smtp/testpeer/scripted_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace orvane::smtp::testpeer {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class Session {
 public:
  Session(tcp::socket& socket, const Script& script, Transcript& transcript)
      : socket_(socket), script_(script), transcript_(transcript) {}

  void run() {
    if (script_.dropAt == "GREETING") return;
    if (script_.stallAt == "GREETING") return drain();
    if (!write(script_.greeting)) return;
    std::string line;
    while (readLine(line)) {
      // readLine succeeds only with a line ending in '\n', so one character is cut, or two when
      // '\r' comes before it.
      std::string command = line.substr(0, line.size() - (line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1));
      transcript_.commands.push_back(command);
      const std::string verb = Verb(command);
      // The command is recorded before these checks, so the transcript also shows the one at which
      // the session was dropped or stalled.
      if (verb == script_.dropAt) return;
      if (verb == script_.stallAt) return drain();
      if (!answer(verb)) return;
    }
  }

 private:
  static std::string Verb(const std::string& command) {
    // Without a space, find gives npos and the whole line is the verb; "mail FROM:<a>" becomes
    // "MAIL".
    std::string verb = command.substr(0, command.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
  }

  // False when the session is over.
  bool answer(const std::string& verb) {
    if (auto it = script_.replies.find(verb); it != script_.replies.end()) {
      if (!write(it->second)) return false;
      if (verb == "DATA" && it->second.rfind("354", 0) == 0) return readData();
      return verb != "QUIT";
    }
    if (verb == "EHLO") return write(tls_ ? script_.ehloAfterTLS : script_.ehlo);
    if (verb == "HELO") return write("250 scripted\r\n");
    if (verb == "STARTTLS") return write("220 go ahead\r\n") && handshake();
    if (verb == "AUTH") return write("235 2.7.0 authenticated\r\n");
    if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") return write("250 ok\r\n");
    if (verb == "DATA") return write("354 end with .\r\n") && readData();
    if (verb == "QUIT") {
      write("221 bye\r\n");
      return false;
    }
    return write("502 unknown command\r\n");
  }

  // Ends only at a line that is exactly ".\r\n"; a lone "." before a bare '\n' counts as data.
  // Lines are stored as sent, with doubled leading dots left in.
  bool readData() {
    std::string line;
    while (readLine(line)) {
      transcript_.data.append(line);
      if (line == ".\r\n") {
        if (script_.stallAt == ".") {
          drain();
          return false;
        }
        auto it = script_.replies.find(".");
        return write(it != script_.replies.end() ? it->second : "250 queued\r\n");
      }
    }
    return false;
  }

  bool handshake() {
    if (script_.certFile.empty()) return false;
    boost::system::error_code ec;
    tlsContext_.emplace(asio::ssl::context::tls_server);
    tlsContext_->use_certificate_chain_file(script_.certFile, ec);
    if (!ec) tlsContext_->use_private_key_file(script_.keyFile, asio::ssl::context::pem, ec);
    if (ec) return false;
    // Once tls_ is set, write and readLine go through it, so the plain 220 reply has to be sent
    // before this point.
    tls_.emplace(socket_, *tlsContext_);
    tls_->handshake(asio::ssl::stream_base::server, ec);
    if (ec) return false;
    transcript_.tls = true;
    return true;
  }

  bool write(const std::string& text) {
    boost::system::error_code ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(text), ec);
    } else {
      asio::write(socket_, asio::buffer(text), ec);
    }
    return !ec;
  }

  // One line with its line end, or false at the end of the session.
  bool readLine(std::string& line) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_) {
      n = asio::read_until(*tls_, asio::dynamic_buffer(buffer_), '\n', ec);
    } else {
      n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
    }
    if (ec) {
      // An unfinished last line never becomes a command, but its bytes still belong in the record.
      transcript_.received.append(buffer_);
      return false;
    }
    // read_until may fetch more than one line. n counts up to and including the first '\n'; the
    // rest stays in buffer_ for the next call.
    line.assign(buffer_, 0, n);
    buffer_.erase(0, n);
    transcript_.received.append(line);
    return true;
  }

  // Reads and records until the client goes away, answering nothing.
  void drain() {
    std::string line;
    while (readLine(line)) {
    }
  }

  tcp::socket& socket_;
  const Script& script_;
  Transcript& transcript_;
  std::string buffer_;
  std::optional<asio::ssl::context> tlsContext_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

}  // namespace

ScriptedServer::ScriptedServer(Script script)
    : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 let the system choose, so the real number is read back here. The thread starts last,
  // when the members it uses are ready.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() { Finish(); }

void ScriptedServer::run() {
  tcp::socket socket(io_);
  boost::system::error_code ec;
  acceptor_.accept(socket, ec);
  if (ec || stopping_.load()) return;
  Session(socket, script_, transcript_).run();
}

Transcript ScriptedServer::Finish() {
  if (!finished_) {
    finished_ = true;
    // A server that nobody connected to is still waiting in accept: connect once to wake it,
    // marked so that it does not serve that connection. Harmless when a session already ran.
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    // Set before connecting, so that the accept released by this connection sees the flag. During
    // a running session the connection just waits in the queue, and join lasts until that session
    // ends.
    stopping_.store(true);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  return transcript_;
}

}  // namespace orvane::smtp::testpeer

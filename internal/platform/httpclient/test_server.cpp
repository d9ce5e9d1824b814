#include "internal/platform/httpclient/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace orvane::httpclient::testing {
namespace {

constexpr int kPollMillis = 20;
constexpr std::size_t kMaxHead = 64 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool sendAll(int fd, SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                     : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& h) { return equalFold(h.first, name); });
}

ScriptedServer::ScriptedServer() { listen(); }

ScriptedServer::ScriptedServer(const std::string& certFile, const std::string& keyFile) {
  tls_ = SSL_CTX_new(TLS_server_method());
  if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("tls setup");
  }
  listen();
}

void ScriptedServer::listen() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::SetScript(Script script) {
  std::lock_guard guard(mu_);
  script_ = std::move(script);
}

std::string ScriptedServer::URL(std::string_view path) const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard guard(mu_);
  return requests_;
}

bool ScriptedServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool ScriptedServer::WaitForDisconnects(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return openFds_.empty(); });
}

int ScriptedServer::Connections() const {
  std::lock_guard guard(mu_);
  return accepted_;
}

void ScriptedServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard guard(mu_);
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connectionThreads_) t.join();
  ::close(listenFd_);
  SSL_CTX_free(tls_);
}

void ScriptedServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(mu_);
    const int id = ++accepted_;
    openFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

Reply ScriptedServer::answer(const RecordedRequest& request) {
  Script script;
  {
    std::lock_guard guard(mu_);
    script = script_;
  }
  return script ? script(request) : Reply::Status(200);
}

void ScriptedServer::serve(int fd, int connection) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
  }
  std::string buffer;
  char chunk[16 * 1024];
  // Reads more bytes into `buffer`; false when the peer closed or the server is stopping.
  const auto fill = [&]() {
    while (!stopping_) {
      if (ssl == nullptr || SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMillis);
        if (ready < 0) return false;
        if (ready == 0) continue;
      }
      const ssize_t n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };

  bool open = ssl == nullptr || SSL_accept(ssl) == 1;
  while (open) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    RecordedRequest request;
    request.connection = connection;
    std::string_view head(buffer.data(), headEnd);
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    request.method = std::string(requestLine.substr(0, sp1));
    request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t contentLength = 0;
    bool closeAfter = false;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (equalFold(name, "Content-Length")) contentLength = std::strtoull(value.c_str(), nullptr, 10);
      if (equalFold(name, "Connection") && equalFold(value, "close")) closeAfter = true;
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < contentLength) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    request.body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);

    {
      std::lock_guard guard(mu_);
      requests_.push_back(request);
    }
    changed_.notify_all();

    const Reply reply = answer(request);
    if (reply.kind == Reply::Kind::Close) break;
    if (reply.kind == Reply::Kind::Hang) {
      while (fill()) {
      }
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      (closeAfter ? "\r\nConnection: close" : "") + "\r\n\r\n" + reply.body;
    if (!sendAll(fd, ssl, out) || closeAfter) break;
  }

  SSL_free(ssl);
  {
    std::lock_guard guard(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  }
  changed_.notify_all();
}

}  // namespace orvane::httpclient::testing

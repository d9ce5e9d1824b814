/*
 * The constructor binds a loopback port and starts a thread that handles one connection at a time
 * until the destructor stops it. The resets() counter lets a test check that its attempts really
 * arrived.
 */
#pragma once
// A TCP peer on 127.0.0.1 that reads the start of each request and then resets the connection
// (SO_LINGER with a zero timeout), as a crashing or overloaded proxy does.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace orvane::fault {

class ResettingPeer {
 public:
  ResettingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads
    // back. If a step fails, port() stays 0.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ResettingPeer() {
    // The flag must precede the join, or run() would never return; fd_ is closed last because
    // run() still polls it.
    stopping_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ResettingPeer(const ResettingPeer&) = delete;
  ResettingPeer& operator=(const ResettingPeer&) = delete;

  int port() const noexcept { return port_; }
  int resets() const noexcept { return resets_.load(); }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop recheck stopping_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      pollfd c{conn, POLLIN, 0};
      char buffer[512];
      if (::poll(&c, 1, 5000) > 0) (void)::read(conn, buffer, sizeof buffer);
      const linger abort{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(conn);
      ++resets_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> resets_{0};
  std::thread thread_;
};

}  // namespace orvane::fault

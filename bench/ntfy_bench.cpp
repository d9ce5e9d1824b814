// Deliveries per second through the ntfy channel, 10 concurrent senders, against a local
// keep-alive HTTP sink that answers every request at once.
//
//   ntfy_bench                      sink in this process, then the senders for 5 seconds
//   ntfy_bench sink                 only the sink; prints "port N" and serves until killed
//   ntfy_bench run URL [SECONDS]    only the senders, against a sink elsewhere
//
// bench/ntfy_vs_wrk.sh runs wrk against the same sink for a reference rate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/notifier/ntfy_notifier.h"

namespace {

constexpr int kSenders = 10;
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"id\":\"ok\"}";

std::size_t contentLength(std::string_view head) {
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos;) {
    pos += 2;
    constexpr std::string_view name = "content-length:";
    if (head.size() - pos < name.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < name.size() && match; ++i) {
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(head[pos + i]))) == name[i];
    }
    if (match) return std::strtoull(head.data() + pos + name.size(), nullptr, 10);
  }
  return 0;
}

// One thread per connection: the benchmark opens ten, and blocking reads keep the sink's own
// cost per request small and steady.
void serveConnection(int fd) {
  std::string buffer;
  std::string out;
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t consumed = 0;
    out.clear();
    while (true) {
      const std::size_t headEnd = buffer.find("\r\n\r\n", consumed);
      if (headEnd == std::string::npos) break;
      const std::string_view head = std::string_view(buffer).substr(consumed, headEnd - consumed + 2);
      const std::size_t total = headEnd + 4 + contentLength(head);
      if (buffer.size() < total) break;
      consumed = total;
      out.append(kReply);
    }
    buffer.erase(0, consumed);
    if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  }
  ::close(fd);
}

int startSink(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::perror("sink");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  std::thread([fd] {
    while (true) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const int on = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(serveConnection, conn).detach();
    }
  }).detach();
  return fd;
}

int runSenders(const std::string& url, double seconds) {
  auto config = std::make_shared<orvane::notifier::NtfyConfig>();
  config->ServerURL = url;
  auto created = orvane::notifier::NewNtfyNotifier(config);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().Message().c_str());
    return 1;
  }
  const auto notifier = *created;

  orvane::domain::Notification notification;
  notification.ID = "bench";
  notification.Type = "ntfy";
  notification.Priority = orvane::domain::PriorityHigh;
  notification.Subject = "Disk usage";
  notification.Body = "disk /var is 91% full on db-3";
  notification.Recipients = {"alerts"};

  // A cancellable context, as the delivery workers have: every publish subscribes to its end.
  const orvane::ContextWithCancel root = orvane::WithCancel(orvane::Context::Background());
  const orvane::ContextPtr ctx = root.ctx;
  // Warm-up: one connection per sender before the clock starts.
  for (int i = 0; i < kSenders; ++i) notifier->Send(ctx, notification);

  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> senders;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      long ok = 0;
      long bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto outcome = notifier->Send(ctx, notification);
        (outcome.result && outcome.result->Success) ? ++ok : ++bad;
      }
      delivered += ok;
      failed += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& s : senders) s.join();
  root.cancel();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("senders: %d\nseconds: %.2f\ndelivered: %ld\nfailed: %ld\ndeliveries/s: %.0f\n", kSenders, elapsed,
              delivered.load(), failed.load(), static_cast<double>(delivered.load()) / elapsed);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "sink") {
    int port = 0;
    startSink(port);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    while (true) ::pause();
  }
  if (mode == "run") {
    if (argc < 3) {
      std::fprintf(stderr, "usage: ntfy_bench run URL [SECONDS]\n");
      return 2;
    }
    return runSenders(argv[2], argc > 3 ? std::atof(argv[3]) : 5.0);
  }
  int port = 0;
  startSink(port);
  return runSenders("http://127.0.0.1:" + std::to_string(port), 5.0);
}

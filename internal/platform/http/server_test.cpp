/*
 * Exercises the server over real loopback sockets, checking the bytes it sends and when it closes
 * a connection. The fixture listens on an ephemeral port, runs Serve on its own thread and shuts
 * the server down after each test; the tests at the end manage their servers themselves. Client
 * sends hand-written request text and parses answers out of one receive buffer, so pipelined
 * answers and stray bytes stay visible. Where timing matters, a handler waits on a Gate or on its
 * request context while the test watches what other connections or Shutdown do.
 */
#include "internal/platform/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A one-shot latch that tests release to let a waiting handler go on.
class Gate {
 public:
  // The flag stays set, so a handler that arrives after this call passes straight through;
  // notify_all releases all those already waiting, as when two slow requests share one gate.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if `limit` runs out first, so a missed Open cannot park a handler for good. The
  // predicate is tested before sleeping, which covers an Open that came earlier, and again after
  // each wakeup.
  bool WaitOpen(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct RawResponse {
  std::string head;  // status line and headers
  std::string body;
  int status = 0;
  // Matches the name in its exact case, and only at the start of a line because the needle begins
  // with the preceding CRLF. A missing header and an empty value both give an empty string; of
  // several equal names the first wins.
  std::string Header(std::string_view name) const {
    const std::string needle = "\r\n" + std::string(name) + ": ";
    const auto p = head.find(needle);
    if (p == std::string::npos) return {};
    const auto start = p + needle.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A blocking TCP client with a receive timeout, so that a broken server fails a test instead
// of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds for each recv, not for a whole answer. A close that a test waits for has to
    // come within that time.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Lets small writes go out at once instead of being gathered, which matters to the test that
    // sends a byte at a time.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Resetting fd_ makes a second call, such as the destructor's after an explicit Close, do
  // nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // send may accept only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // write to a closed connection into a false result; without it SIGPIPE would end the test
  // process. Empty data counts as sent.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response framed by Content-Length; nullopt when the connection ends first.
  std::optional<RawResponse> Read() {
    RawResponse r;
    std::size_t end;
    // A recv can end anywhere, even inside the blank line, so the whole buffer is searched again
    // after each fill.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    // Keeping the last header's CRLF lets Header find the end of that value. The erase drops the
    // full four-byte separator, which leaves the body, or the next answer, at the front of buf_.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // The status starts at offset 9: in "HTTP/1.1 200 OK" the first nine characters are "HTTP/1.1
    // ", and atoi stops at the space after 200.
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    const std::string cl = r.Header("Content-Length");
    const std::size_t length = cl.empty() ? 0 : std::stoul(cl);
    if (!headOnly_) {
      while (buf_.size() < length) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, length);
      // Bytes past this body belong to the next answer and stay in buf_ for the next Read.
      buf_.erase(0, length);
    }
    return r;
  }
  void ExpectNoBodyForNextResponse() { headOnly_ = true; }

  // True when the server closes the connection (EOF or reset) before the receive timeout.
  bool WaitClosed() {
    // Keeps whatever still arrives in buf_, so that a test can check afterwards that nothing was
    // sent. When the receive timeout expires, errno is not ECONNRESET and the result is false: the
    // connection was still open.
    for (;;) {
      char c[4096];
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buf_.append(c, static_cast<std::size_t>(n));
    }
  }
  const std::string& unread() const { return buf_; }

 private:
  bool Fill() {
    char c[4096];
    const ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool headOnly_ = false;
  std::string buf_;
};

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

// Starts a server on an ephemeral port with the given handler and serves it on a thread.
class ServerFixture : public ::testing::Test {
 protected:
  // `tune` runs after the defaults are set and can override them; as a plain function pointer it
  // accepts only lambdas without captures. Handlers often capture locals of the test by reference,
  // and those are gone before TearDown stops the server, so a test must let such handlers finish
  // before it returns.
  void Start(Handler handler, BlockingPredicate mayBlock = nullptr,
             void (*tune)(ServerOptions&) = nullptr) {
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.ioThreads = 2;
    if (tune) tune(options);
    server_.emplace(options, std::move(handler), std::move(mayBlock));
    const Error err = server_->Listen();
    ASSERT_FALSE(err) << err.Message();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    // Listen has already succeeded, so a client may connect right away: the system queues the
    // connection until Serve accepts it.
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // Shutdown has to come before the members are destroyed, because the future from std::async
  // blocks in its destructor until Serve returns. A test that has already taken the result of
  // serve_ leaves it invalid, and the check is skipped.
  void TearDown() override {
    if (!server_) return;
    server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    if (serve_.valid()) {
      ASSERT_EQ(serve_.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(serve_.get());
    }
  }

  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  std::future<Error> serve_;
};

using ServerTest = ServerFixture;

Response Echo(Request& req) {
  std::string body = req.method + " " + req.target + "\n";
  for (const Header& h : req.headers) body += h.name + "=" + h.value + "\n";
  body += "remote=" + std::string(req.remoteAddress.substr(0, 10)) + "\n";
  body += "body=" + req.body;
  Response r = Text(200, std::move(body));
  r.headers.push_back({"X-First", "1"});
  r.headers.push_back({"X-Second", "2"});
  return r;
}

// Checks that repeated headers reach the handler separately and in order, that the handler's own
// headers keep their order on the wire, and that a kept-alive HTTP/1.1 answer carries no
// Connection header. The second request then proves that the connection was left open.
TEST_F(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  Start(Echo);
  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Dup: 1\r\nX-Dup: 2\r\n\r\n"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_THAT(r1->head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(r1->body,
            "GET /a?x=1\nHost=h\nX-Dup=1\nX-Dup=2\nremote=127.0.0.1:\nbody=");
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_THAT(r1->Header("Date"), HasSubstr(" GMT"));
  EXPECT_LT(r1->head.find("Content-Type"), r1->head.find("X-First"));
  EXPECT_LT(r1->head.find("X-First"), r1->head.find("X-Second"));
  EXPECT_EQ(r1->Header("Connection"), "");

  ASSERT_TRUE(c.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_THAT(r2->body, StartsWith("POST /b\n"));
  EXPECT_THAT(r2->body, HasSubstr("body=hello"));
}

// Both requests go out in one Send, so the server must find where the chunked body ends and keep
// the bytes after it for the second request. The chunks of 3 and 2 bytes must arrive joined as
// "abcde", and the answers must come in request order.
TEST_F(ServerTest, PipelinedAndChunkedRequests) {
  Start(Echo);
  Client c(port_);
  ASSERT_TRUE(c.Send(
      "POST /1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_THAT(r1->body, HasSubstr("body=abcde"));
  EXPECT_THAT(r2->body, StartsWith("GET /2\n"));
}

// Covers the defaults of both versions: HTTP/1.0 closes unless asked to stay open, HTTP/1.1 stays
// open unless asked to close.
TEST_F(ServerTest, HTTP10ClosesUnlessKeepAliveAsked) {
  Start(Echo);
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_THAT(r->head, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    // The choice is made per request: this one leaves out keep-alive, so the same connection now
    // closes after the answer.
    ASSERT_TRUE(c.Send("GET /again HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// HEAD must announce the length that GET would have, here the 12 bytes of "twelve bytes", without
// sending them. Read leaves body bytes alone in this mode: a body sent for HEAD would end up in
// front of the next head and spoil its status, and one sent with the 204 would remain in unread().
TEST_F(ServerTest, HeadAnswersWithoutBodyAndNoContentStatusesWithoutLength) {
  Start([](Request& req) {
    if (req.target == "/empty") return Text(204, "ignored");
    return Text(200, "twelve bytes");
  });
  Client c(port_);
  c.ExpectNoBodyForNextResponse();
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "12");
  ASSERT_TRUE(c.Send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto e = c.Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(c.unread(), "");  // neither HEAD nor 204 sent a body
  EXPECT_EQ(e->status, 204);
  EXPECT_EQ(e->Header("Content-Length"), "");
}

// A line break inside a header value must not start a new header line, and the server's own length
// must win over the handler's. With 999 let through, Read would wait for bytes that never come.
TEST_F(ServerTest, HandlerHeadersCannotSplitTheResponse) {
  Start([](Request&) {
    Response r = Text(200, "ok");
    r.headers.push_back({"X-Evil", "a\r\nSet-Cookie: x=1"});
    r.headers.push_back({"Content-Length", "999"});
    return r;
  });
  Client c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Set-Cookie"), "");
  EXPECT_EQ(r->Header("Content-Length"), "2");
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, ThrowingHandlerAnswers500) {
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  Start([](Request&) -> Response { throw std::runtime_error("boom"); });
  Client c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

// The body is held back until the interim 100 has arrived, as a client using Expect does. The
// interim answer has no Content-Length, so Read takes its body as empty and leaves the final
// answer for the next call.
TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  Start(Echo);
  Client c(port_);
  ASSERT_TRUE(c.Send(
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("body=data"));
}

// The limit applies whether the size is announced in advance or only emerges from the chunks. The
// connection must close afterwards, so that no leftover body bytes are taken for another request.
TEST_F(ServerTest, OversizedBodyGets413AndClose) {
  Start(Echo, nullptr, [](ServerOptions& o) { o.maxBodyBytes = 100; });
  constexpr const char* kWant =
      "{\"details\":\"request body too large: the limit is 100 bytes\","
      "\"error\":\"request body too large\"}\n";
  const std::string big(150, 'x');
  // Both bodies are 150 bytes against a limit of 100; the chunk size 96 is hexadecimal, 9 * 16 + 6
  // = 150.
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 150\r\n\r\n" + big,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n96\r\n" + big + "\r\n0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    Client c(port_);
    ASSERT_TRUE(c.Send(request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, kWant);
    EXPECT_TRUE(c.WaitClosed());
  }
  Client ok(port_);  // a body at the limit is fine
  ASSERT_TRUE(ok.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" +
                      std::string(100, 'y')));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Each bad request gets its own connection, since the server must close after answering. Broken
// syntax gives 400, while headers beyond the lowered limit of 1024 bytes give 431.
TEST_F(ServerTest, MalformedRequestsGet400OrClose) {
  Start(Echo, nullptr, [](ServerOptions& o) { o.maxHeaderBytes = 1024; });
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the connection may just close
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: h\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"header flood", "GET / HTTP/1.1\r\n" + std::string(2000, 'X') + ": y\r\n\r\n", 431},
      {"many headers", [] {
         std::string s = "GET / HTTP/1.1\r\n";
         // Each line is short, but together they exceed the limit: 10 * 8 + 90 * 9 + 100 * 10 =
         // 1890 bytes.
         for (int i = 0; i < 200; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(), 431},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    // With status 0 a missing answer is accepted, but an answer that does come must still be a
    // 400.
    if (tc.status != 0 || r) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, tc.status == 0 ? 400 : tc.status);
    }
    EXPECT_TRUE(c.WaitClosed());
  }
  // Odd targets reach the handler as they are.
  Client c(port_);
  ASSERT_TRUE(c.Send("GET http://other.example/x?y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, StartsWith("GET http://other.example/x?y\n"));
}

// All three limits are cut to 300ms, far below the client's receive timeout of 5 seconds, so
// WaitClosed can tell a server that closes from one that just stays silent. A connection that
// times out before a complete request must get no answer at all, hence the checks that unread() is
// empty.
TEST_F(ServerTest, TimeoutsCloseSlowAndIdleConnections) {
  Start(Echo, nullptr, [](ServerOptions& o) {
    o.readTimeout = 300ms;
    o.idleTimeout = 300ms;
    o.writeTimeout = 300ms;
  });
  struct Case {
    const char* name;
    const char* sent;
  };
  constexpr Case cases[] = {
      {"nothing sent", ""},
      {"header never finished", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"body never finished", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port_);
    ASSERT_TRUE(c.Send(tc.sent));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.unread(), "");
  }
  // Slow-loris: a byte at a time still has to finish within the read timeout.
  {
    Client c(port_);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: abcdefghijklmnop\r\n\r\n";
    bool closed = false;
    // The request has 53 bytes, so at 30ms each it would take about 1.6 seconds against a limit of
    // 300ms. No single gap is near the limit, so a timer restarted by each byte would never fire.
    // Send may or may not notice the close, so either sign of it counts.
    for (char ch : request) {
      if (!c.Send(std::string_view(&ch, 1))) {
        closed = true;
        break;
      }
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(closed || c.WaitClosed());
    EXPECT_EQ(c.unread(), "");
  }
  // Idle after one answer.
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.WaitClosed());
  }
}

// With a single I/O thread, one handler waiting on that thread would stall the whole server. The
// predicate sends POST requests to the blocking pool, which has max(8, 1) = 8 threads here, enough
// for both slow requests.
TEST_F(ServerTest, BlockingHandlerDoesNotHoldUpOthers) {
  Gate gate;
  std::atomic<bool> entered{false};
  Start(
      [&](Request& req) {
        if (req.target == "/slow") {
          entered = true;
          gate.WaitOpen();
          return Text(202, "slow done");
        }
        return Text(200, "quick");
      },
      [](const Request& req) { return req.method == "POST"; },
      [](ServerOptions& o) { o.ioThreads = 1; });
  Client slow1(port_);
  Client slow2(port_);
  ASSERT_TRUE(slow1.Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(slow2.Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(1ms);
  // At least one slow handler is waiting by now, so these answers can come only if the I/O thread
  // is free.
  for (int i = 0; i < 3; ++i) {
    Client quick(port_);
    ASSERT_TRUE(quick.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = quick.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "quick");
  }
  gate.Open();
  for (Client* c : {&slow1, &slow2}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    // The connection stays usable after an answer from the blocking pool.
    ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto again = c->Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "quick");
  }
}

// A handler that starts on the I/O thread and leaves a waiting remainder for the pool.
TEST_F(ServerTest, FinishLeftByAHandlerRunsOffTheIoThread) {
  // No predicate is given, so the handler itself runs on the only I/O thread; just the function it
  // leaves in `finish` may wait.
  Gate gate;
  std::atomic<bool> entered{false};
  std::atomic<bool> sawContext{false};
  Start(
      [&](Request& req) {
        if (req.target == "/quick") return Text(200, "quick");
        Response res = Text(299, "begun");
        res.SetHeader("X-Begun", "yes");
        if (req.target == "/throws") {
          res.finish = [](Response&) { throw std::runtime_error("lost"); };
          return res;
        }
        // The context is copied into the closure so that it does not depend on `req` after the
        // handler has returned. Changes to `w` build on the begun response: 299 becomes 202, the
        // body grows and X-Begun stays.
        res.finish = [&, ctx = req.ctx](Response& w) {
          entered = true;
          sawContext = ctx && !ctx->Done();
          gate.WaitOpen();
          w.status = 202;
          w.body += ", finished";
        };
        return res;
      },
      nullptr, [](ServerOptions& o) { o.ioThreads = 1; });
  Client slow(port_);
  ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(1ms);
  Client quick(port_);
  ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto q = quick.Read();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "quick");
  gate.Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "begun, finished");
  EXPECT_NE(r->head.find("X-Begun: yes\r\n"), std::string::npos) << r->head;
  EXPECT_TRUE(sawContext);

  // A failing finish discards the begun response completely, so neither its 299 nor its body may
  // show.
  ASSERT_TRUE(slow.Send("POST /throws HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  auto failed = slow.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "500 Internal Server Error");
}

// The server has to notice the closed socket while the handler is still busy in the pool, and
// cancel that request's context. A promise can be set only once, so the test sends a single
// request.
TEST_F(ServerTest, ClientLeavingEndsRequestContext) {
  std::promise<Error> seen;
  Start(
      [&](Request& req) {
        req.ctx->WaitFor(10s);
        seen.set_value(req.ctx->Err());
        return Text(200, "late");
      },
      [](const Request&) { return true; });
  {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  }  // closed while the handler waits
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(fut.get(), ContextCanceled()));
}

// Shutdown treats two connections differently: the idle one is closed, while the busy one may
// still finish its answer, marked Connection: close. Shutdown runs on a thread of its own because
// it blocks until the busy request is done.
TEST_F(ServerTest, GracefulShutdownFinishesRequestInFlight) {
  Gate gate;
  std::atomic<bool> entered{false};
  Start(
      [&](Request& req) {
        if (req.target != "/slow") return Text(200, "fast");
        entered = true;
        gate.WaitOpen();
        return Text(200, "finished");
      },
      [](const Request& req) { return req.target == "/slow"; });
  Client idle(port_);  // a kept-alive connection between requests
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(1ms);

  auto shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // waits for /slow
  gate.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  // Serve must return without an error after an orderly stop. Taking the result here makes serve_
  // invalid, which TearDown allows for.
  ASSERT_EQ(serve_.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(serve_.get());
  EXPECT_TRUE(idle.WaitClosed());
  // The connection may be refused, or break while sending or reading; what must not happen is a
  // complete answer.
  Client late(port_);
  EXPECT_FALSE(late.connected() && late.Send("GET / HTTP/1.1\r\n\r\n") && late.Read());
}

// The handler ignores the shutdown and waits on its context, so the deadline passes with a busy
// connection. Shutdown must then report the deadline error and cancel the context, which releases
// the handler.
TEST_F(ServerTest, ShutdownGivesUpAtDeadline) {
  std::promise<Error> seen;
  Start(
      [&](Request& req) {
        req.ctx->WaitFor(20s);  // stuck until the server gives up on it
        seen.set_value(req.ctx->Err());
        return Text(200, "too late");
      },
      [](const Request&) { return true; });
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Gives the request time to reach the handler, so that the connection is busy when Shutdown
  // begins.
  std::this_thread::sleep_for(100ms);
  const Error err = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ContextDeadlineExceeded()));
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  ASSERT_EQ(serve_.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(serve_.get());
  auto fut = seen.get_future();
  // This wait is shorter than the handler's 20 seconds, so a result in time shows that the context
  // was ended early and did not simply run out.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(c.WaitClosed());
}

// The first server takes a free port from the system and the second asks for that same port, which
// makes the conflict certain without relying on a fixed number. The message must name the address
// and the system's reason.
TEST(ServerListenTest, PortInUseAndEphemeralPort) {
  Server first(ServerOptions{.host = "127.0.0.1", .port = 0}, [](Request&) { return Response(); });
  ASSERT_FALSE(first.Listen());
  ASSERT_NE(first.Port(), 0);
  Server second(ServerOptions{.host = "127.0.0.1", .port = first.Port()},
                [](Request&) { return Response(); });
  const Error err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) +
                               ": bind: address already in use");
  EXPECT_FALSE(second.Serve().ok());  // not listening
  // Shutdown without Serve, and destruction, return at once.
  EXPECT_FALSE(first.Shutdown(std::chrono::steady_clock::now()));
  // Serving after Shutdown counts as an orderly end, unlike Serve on `second`, which never managed
  // to listen.
  EXPECT_FALSE(first.Serve());
}

// Client connects through loopback, which an empty host must include. Reading the answer first
// also makes sure that Serve is running on its thread before the server is destroyed.
TEST(ServerListenTest, EmptyHostListensOnAllInterfaces) {
  std::optional<Server> server;
  server.emplace(ServerOptions{.host = "", .port = 0}, [](Request&) { return Text(200, "any"); });
  ASSERT_FALSE(server->Listen());
  auto serve = std::async(std::launch::async, [&] { return server->Serve(); });
  Client c(server->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "any");
  // `serve` has to become ready without any call to Shutdown; only that is checked, not the
  // result.
  server.reset();  // the destructor stops a serving server
  ASSERT_EQ(serve.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace orvane::http

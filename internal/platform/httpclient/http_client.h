#pragma once
// Outbound HTTP client over libcurl for JSON posts: custom headers, Basic authentication, a
// per-request time limit, requests bound to a cancellation context, connection reuse between
// requests, and a switch that turns TLS certificate verification off. Safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

struct curl_slist;

namespace orvane::httpclient {

inline constexpr std::chrono::milliseconds kDefaultClientTimeout{30000};

struct ClientOptions {
  // Limit for one request, from connecting until the response is read.
  std::chrono::milliseconds timeout = kDefaultClientTimeout;
  bool insecureSkipVerify = false;  // no certificate or host-name verification
  std::size_t maxResponseBody = std::size_t{1} << 20;  // bytes kept; the rest is not read
};

// A request target that passed parsing. Requests go to `url`; `display` names it in error
// texts with the path and query left out, since webhook URLs carry their credential there.
struct Target {
  std::string url;
  std::string scheme;  // lower case; empty when the text names none
  std::string display;
};

// Checks a URL as a request target. Fails ("invalid URL ...") only for text that is no URL at
// all; a missing or unsupported scheme is reported by Post, as a transport failure.
Result<Target> ParseTarget(std::string_view url);

// Request headers in libcurl's form, built once and shared read-only by any number of requests.
// It starts by suppressing libcurl's "Expect: 100-continue", which would cost a round trip.
class HeaderList {
 public:
  HeaderList();
  HeaderList(HeaderList&& other) noexcept;
  HeaderList& operator=(HeaderList&& other) noexcept;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList();

  // A value holding a line break or a NUL is not added; it becomes error(), and every request
  // that uses the list then fails instead of sending a forged header.
  void Add(std::string_view name, std::string_view value);
  const Error& error() const noexcept { return error_; }
  curl_slist* native() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
  Error error_;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

struct PostRequest {
  const Target* target = nullptr;
  std::string_view body;
  const HeaderList* headers = nullptr;    // optional
  const BasicAuth* basicAuth = nullptr;   // optional
  bool collectHeaders = false;            // fill Response::headers
};

struct ResponseHeader {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::string body;        // at most ClientOptions::maxResponseBody bytes
  bool truncated = false;  // the body was longer and the rest was not read
  std::vector<ResponseHeader> headers;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts the body. Any HTTP status is a response; an error means no usable response arrived
  // (connection, TLS, time limit, or `ctx` ending, which aborts the request at once). Errors
  // read `Post "<target>": <reason>`; a context's end is wrapped so Is() still finds it.
  Result<Response> Post(const ContextPtr& ctx, const PostRequest& request);

  // Closes the connections that no request is using now.
  void CloseIdleConnections();

  const ClientOptions& options() const noexcept { return options_; }

 private:
  struct Session;  // one easy handle with its own connection cache
  struct SessionDeleter {
    void operator()(Session* session) const noexcept;
  };
  using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

  Result<SessionPtr> acquire();
  void release(SessionPtr session);

  struct IdleSession {
    std::thread::id lastUser;
    SessionPtr session;
  };

  const ClientOptions options_;
  std::mutex mu_;
  // Idle sessions, most recently used last. A thread gets back the session it used before, and
  // with it its open connection, so each worker thread keeps to one session and one connection.
  std::vector<IdleSession> idle_;
};

}  // namespace orvane::httpclient

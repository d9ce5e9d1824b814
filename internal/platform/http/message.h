#pragma once
// The HTTP request and response as the router and handlers see them, independent of the server
// that parsed them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"

namespace orvane::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the raw request-target, e.g. "/api/v1/notifications?status=sent"
  std::vector<Header> headers;
  std::string body;
  std::string remoteAddress;  // "ip:port" of the client
  // Ends when the client goes away or the server shuts down.
  ContextPtr ctx = Context::Background();

  // The first header of that name (case-insensitive), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // written in this order; the server adds Content-Length and Date
  std::string body;
  // Set by a handler whose remaining work may wait (for room in a full queue, say): the server
  // calls it away from its I/O threads with this response as the handler left it, and writes
  // the response once it has returned.
  std::function<void(Response&)> finish;

  void SetHeader(std::string_view name, std::string_view value);  // replaces one of that name
};

using Handler = std::function<Response(Request&)>;

// True for requests whose handling may wait (for room in a full queue, say); the server runs
// those away from its I/O threads so that other requests are still answered meanwhile.
using BlockingPredicate = std::function<bool(const Request&)>;

}  // namespace orvane::http

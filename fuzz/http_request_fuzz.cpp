// Raw bytes as they arrive on a server connection: Beast's request parser with the server's
// header and body limits, then every complete request, converted as the connection converts
// it, through the REST router over a real service and local queue (no workers). Several
// pipelined requests may share one input.
//
// The connection keeps its parser and the conversion to http::Request private, so this file
// repeats both; a function beside Connection that turns a parsed message into a Request would
// let the two share one definition.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/rest/router.h"
#include "internal/notifier/factory.h"
#include "internal/platform/http/server.h"
#include "internal/queue/local_queue.h"
#include "internal/service/notification_service.h"

namespace {

namespace bhttp = boost::beast::http;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

constexpr std::size_t kMaxRequestsPerInput = 8;
// Nothing takes from the queue, so it is rebuilt before a submission could wait for room.
constexpr std::int64_t kQueueCapacity = 1 << 16;
constexpr std::int64_t kRebuildAt = kQueueCapacity / 2;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Stack {
  std::shared_ptr<orvane::queue::LocalQueue> queue;
  std::shared_ptr<orvane::service::NotificationService> service;
  orvane::rest::Router router;

  Stack() {
    auto config = std::make_shared<orvane::domain::LocalQueueConfig>();
    config->BufferSize = kQueueCapacity;
    auto made = orvane::queue::NewLocalQueue(config);
    check(made.ok());
    queue = made.value();
    service = orvane::service::NewNotificationService(orvane::notifier::NewFactory(), queue, 1);
    router = orvane::rest::NewRouter(service);
  }
};

Stack& stack() {
  static std::unique_ptr<Stack> current;
  if (current) {
    auto size = current->queue->Size(orvane::Context::Background());
    if (size.ok() && size.value() < kRebuildAt) return *current;
  }
  current.reset();
  current = std::make_unique<Stack>();
  return *current;
}

// As the connection does it in Dispatch.
orvane::http::Request ToRequest(bhttp::request<bhttp::string_body>&& msg) {
  orvane::http::Request req;
  req.method.assign(msg.method_string());
  req.target.assign(msg.target());
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req.body = std::move(msg.body());
  req.remoteAddress = "127.0.0.1:40000";
  return req;
}

void checkResponse(const orvane::http::Request& req, const orvane::http::Response& res) {
  check(res.status >= 100 && res.status <= 599);
  // Every routed answer but the one to OPTIONS is a JSON body ended by a line feed.
  if (req.method != "OPTIONS" && res.status >= 200 && res.status < 300) {
    check(!res.body.empty() && res.body.back() == '\n');
  }
}

void serve(Stack& s, orvane::http::Request& req) {
  (void)s.router.mayBlock(req);
  const orvane::http::Response res = s.router.handler(req);
  checkResponse(req, res);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const orvane::http::ServerOptions limits;
  Stack& s = stack();
  for (std::size_t served = 0; served < kMaxRequestsPerInput && !input.empty(); ++served) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(limits.maxBodyBytes);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && !input.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
      check(used <= input.size());
      input.remove_prefix(used);
      if (ec) break;
      if (used == 0) break;
    }
    // Incomplete (the client went quiet) or refused with 400, 413 or 431: nothing is routed.
    if (!parser.is_done() || (ec && ec != bhttp::error::need_more)) return 0;
    orvane::http::Request req = ToRequest(parser.release());
    serve(s, req);
  }
  return 0;
}

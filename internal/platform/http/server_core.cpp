/*
 * Supplies the thread counts, the handler calls and the connection registry that one server's
 * connections share. Invoke obtains a response and Finish runs any remainder the handler left in
 * it; both turn an escaping exception into the same plain-text 500. Add and Remove change the
 * registry under `mu`.
 */
#include "internal/platform/http/server_core.h"

#include <algorithm>
#include <thread>

namespace orvane::http {

namespace {

constexpr int kMinBlockingThreads = 8;

std::size_t BlockingThreadCount(const ServerOptions& o) {
  if (o.blockingThreads > 0) return static_cast<std::size_t>(o.blockingThreads);
  // With ioThreads 2 this gives max(8, 2) = 8; with 12 it gives 12.
  return static_cast<std::size_t>(std::max(kMinBlockingThreads, IoThreadCount(o.ioThreads)));
}

Response InternalError() {
  Response res;
  res.status = 500;
  res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  res.body = "500 Internal Server Error";
  return res;
}

}  // namespace

int IoThreadCount(int requested) {
  if (requested > 0) return requested;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency() may report 0, which the clamp lifts to 2.
  return std::clamp(cores, 2, 16);
}

// The pool is sized from the member `options`, because `opts` has been moved from.
ServerCore::ServerCore(ServerOptions opts, Handler h, BlockingPredicate b)
    : options(std::move(opts)),
      handler(std::move(h)),
      mayBlock(std::move(b)),
      root(WithCancel(Context::Background())),
      pool(BlockingThreadCount(options)) {}

Response ServerCore::Invoke(Request& req) const {
  try {
    if (handler) return handler(req);
  } catch (...) {
    // Falls through to the 500 below: a failing handler must not take the connection down.
  }
  return InternalError();
}

void ServerCore::Finish(Response& res) const {
  if (!res.finish) return;
  // Moved out first, so that an assignment to `res` cannot destroy the running function.
  const std::function<void(Response&)> finish = std::move(res.finish);
  res.finish = nullptr;
  try {
    finish(res);
  } catch (...) {
    res = InternalError();
  }
}

bool ServerCore::MayBlock(const Request& req) const {
  try {
    return mayBlock && mayBlock(req);
  } catch (...) {
    return true;  // when in doubt keep the I/O thread free
  }
}

void ServerCore::Add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
}

void ServerCore::Remove(Connection* c) {
  std::lock_guard lock(mu);
  connections.erase(c);
  if (connections.empty()) cv.notify_all();
}

}  // namespace orvane::http

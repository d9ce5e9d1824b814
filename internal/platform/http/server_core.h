#pragma once
// What the connections of one server share: the options, the handler, the registry of live
// connections that shutdown walks, and the pool for handlers that may block.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/platform/context/context.h"
#include "internal/platform/http/blocking_pool.h"
#include "internal/platform/http/message.h"
#include "internal/platform/http/server.h"

namespace orvane::http {

class Connection;

// The I/O threads to run: `requested`, or when 0 a small number sized from the core count.
int IoThreadCount(int requested);

struct ServerCore {
  ServerCore(ServerOptions opts, Handler h, BlockingPredicate b);

  // Runs the handler, turning an escaping exception into a 500 answer.
  Response Invoke(Request& req) const;
  // Runs what `res` left to do (its finish), here and now; a failure there makes it a 500.
  void Finish(Response& res) const;
  bool MayBlock(const Request& req) const;

  void Add(const std::shared_ptr<Connection>& c);
  void Remove(Connection* c);

  const ServerOptions options;
  const Handler handler;
  const BlockingPredicate mayBlock;
  const ContextWithCancel root;  // parent of every connection's context
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;  // signalled when the last connection goes away
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  BlockingPool pool;
};

}  // namespace orvane::http

#pragma once
// The complete HTTP handler of the REST API: the route table over a Handler, with every routed
// request passing through the logging and CORS layers. Built once; safe for concurrent requests.

#include <functional>
#include <memory>

#include "api/rest/handler.h"
#include "internal/domain/contracts.h"
#include "internal/platform/http/message.h"

namespace orvane::rest {

// A routed request's handler: it fills in the answer that the outer layers began.
using RouteHandler = std::function<void(http::Response& w, http::Request& r, const PathVars& vars)>;

struct Router {
  http::Handler handler;
  // The requests to run away from the I/O threads from the start, as they may wait for room in
  // a full queue: batches and retries. A single submission starts on the I/O thread and leaves
  // its waiting to the server's pool only when the queue is full.
  http::BlockingPredicate mayBlock;
};

Router NewRouter(std::shared_ptr<domain::NotificationService> service);

// Hands every request on unchanged; requests are not logged.
RouteHandler loggingMiddleware(RouteHandler next);
// Sets the CORS headers, answers "OPTIONS" itself and passes everything else on.
RouteHandler corsMiddleware(RouteHandler next);

}  // namespace orvane::rest

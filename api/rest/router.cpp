/*
 * Turns a request into an answer: the target is split, its path decoded and checked for canonical
 * form, and the routes are tried in the order they were added. The first one that fits path and
 * method runs its handler inside the logging and CORS layers. Redirects and the 400, 404 and 405
 * answers come from the dispatcher itself, outside those layers, so they carry no CORS headers.
 * NewRouter fills the table once and requests only read it, while the routes share one Handler.
 */
#include "api/rest/router.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "api/rest/path.h"

namespace orvane::rest {

namespace {

constexpr std::string_view kIDVar = "id";
constexpr std::string_view kIDPattern = "{id}";
// The CORS headers and the content type of a routed answer.
constexpr std::size_t kRoutedHeaders = 4;

// The method and segments are views into the string literals given in NewRouter; a pattern built
// at run time would have to outlive the route.
struct Route {
  std::string_view method;
  std::vector<std::string_view> segments;  // of the pattern; kIDPattern matches one non-empty segment
  RouteHandler handler;
};

// Drops the leading slash first, so the pattern must not be empty: "/api/v1/stats" gives "api",
// "v1", "stats".
std::vector<std::string_view> splitPattern(std::string_view pattern) {
  std::vector<std::string_view> segments;
  pattern.remove_prefix(1);
  while (true) {
    const auto slash = pattern.find('/');
    segments.push_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    pattern.remove_prefix(slash + 1);
  }
}

// Whether the whole of `path` (rooted, decoded) fits the route; `id` gets the variable's text.
bool matchPath(const Route& route, std::string_view path, std::string_view& id) {
  std::string_view rest = path.substr(1);
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto slash = rest.find('/');
    const bool last = i + 1 == route.segments.size();
    // A slash must remain exactly while pattern segments remain, which compares the segment counts
    // without splitting the path: "/health/" fails against "/health" because a slash is left at
    // the last segment.
    if (last != (slash == std::string_view::npos)) return false;
    const std::string_view segment = rest.substr(0, slash);
    if (route.segments[i] == kIDPattern) {
      if (segment.empty()) return false;
      // This may be set even if a later segment fails, so the caller starts each route with an
      // empty `id`.
      id = segment;
    } else if (segment != route.segments[i]) {
      return false;
    }
    if (!last) rest.remove_prefix(slash + 1);
  }
  return true;
}

http::Response plainText(int status, std::string_view body) {
  http::Response resp;
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body.assign(body);
  return resp;
}

// The raw path and, when the target has one (even empty), the raw query. An absolute-form
// target is reduced to its path and query.
std::pair<std::string_view, std::optional<std::string_view>> splitTarget(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    if (auto uri = boost::urls::parse_absolute_uri(target)) {
      std::optional<std::string_view> query;
      if (uri->has_query()) query = std::string_view(uri->encoded_query());
      // The parsed URL refers to the text of `target`, so these views outlive `uri`.
      return {std::string_view(uri->encoded_path()), query};
    }
  }
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Route> routes) : routes_(std::move(routes)) {}

  http::Response operator()(http::Request& r) const {
    const auto [rawPath, query] = splitTarget(r.target);

    // Lives as long as the whole call because `path`, and later `id`, may be views into it.
    std::optional<std::string> decoded;
    std::string_view path = rawPath;
    if (rawPath.find('%') != std::string_view::npos) {
      decoded = decodePath(rawPath);
      if (!decoded) return plainText(400, "400 Bad Request");
      path = *decoded;
    }

    if (!isCanonicalPath(path)) {
      http::Response resp;
      resp.status = 301;
      std::string location = escapePath(cleanPath(path));
      // The query is appended as received, and an empty one keeps its question mark: "/a/..?" goes
      // to "/?".
      if (query) {
        location.push_back('?');
        location.append(*query);
      }
      resp.SetHeader("Location", location);
      return resp;
    }

    bool pathMatched = false;
    for (const auto& route : routes_) {
      std::string_view id;
      if (!matchPath(route, path, id)) continue;
      // A wrong method does not end the search, as a later route may share the path: GET on the
      // list path passes the POST route first. OPTIONS fits any matching path and is answered by
      // the CORS layer.
      if (r.method != route.method && r.method != "OPTIONS") {
        pathMatched = true;
        continue;
      }
      PathVars vars;
      if (!id.empty()) vars.Set(kIDVar, std::string(id));
      http::Response resp;
      resp.headers.reserve(kRoutedHeaders);
      route.handler(resp, r, vars);
      return resp;
    }
    if (pathMatched) {
      http::Response resp;
      resp.status = 405;
      return resp;
    }
    return plainText(404, "404 page not found\n");
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace

RouteHandler loggingMiddleware(RouteHandler next) { return next; }

RouteHandler corsMiddleware(RouteHandler next) {
  // The headers are set before `next` runs, so a handler's error answers carry them too.
  return [next = std::move(next)](http::Response& w, http::Request& r, const PathVars& vars) {
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (r.method == "OPTIONS") {
      w.status = 200;
      return;
    }
    next(w, r, vars);
  };
}

Router NewRouter(std::shared_ptr<domain::NotificationService> service) {
  std::shared_ptr<const Handler> h = NewHandler(std::move(service));
  using Method = void (Handler::*)(http::Response&, http::Request&, const PathVars&) const;
  const auto route = [&h](std::string_view method, std::string_view pattern, Method m) {
    // `h` is copied into the stored call and keeps the Handler alive; a reference would dangle
    // once NewRouter returns.
    RouteHandler call = [h, m](http::Response& w, http::Request& r, const PathVars& vars) { ((*h).*m)(w, r, vars); };
    return Route{method, splitPattern(pattern), loggingMiddleware(corsMiddleware(std::move(call)))};
  };
  std::vector<Route> routes;
  // No two routes accept the same method and path, so their order does not decide which handler
  // runs.
  routes.push_back(route("POST", "/api/v1/notifications", &Handler::SendNotification));
  routes.push_back(route("POST", "/api/v1/notifications/batch", &Handler::SendBatchNotifications));
  routes.push_back(route("GET", "/api/v1/notifications", &Handler::ListNotifications));
  routes.push_back(route("GET", "/api/v1/notifications/{id}", &Handler::GetNotification));
  routes.push_back(route("DELETE", "/api/v1/notifications/{id}", &Handler::CancelNotification));
  routes.push_back(route("POST", "/api/v1/notifications/{id}/retry", &Handler::RetryNotification));
  routes.push_back(route("GET", "/api/v1/stats", &Handler::GetStats));
  routes.push_back(route("GET", "/health", &Handler::HealthCheck));

  Router router;
  router.handler = Dispatcher(std::move(routes));
  // A single submission starts where it arrives and moves to the pool only when the queue has
  // no room for it (see Handler::SendNotification); every other POST may wait from the start.
  router.mayBlock = [](const http::Request& r) {
    // The raw target is compared, undecoded, so another spelling of the submission path, such as
    // one with a trailing slash, counts as blocking.
    if (r.method != "POST") return false;
    const std::string_view target = r.target;
    return target.substr(0, target.find('?')) != "/api/v1/notifications";
  };
  return router;
}

}  // namespace orvane::rest

#pragma once
// The eight REST operations against one notification service. Each method reads what it needs
// from the request, makes at most one service call with the request's context, and writes
// exactly one answer. The handler holds no mutable state, so requests may run concurrently.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/contracts.h"
#include "internal/domain/notification.h"
#include "internal/platform/http/message.h"

namespace orvane::rest {

// The variables that a route's path pattern captured, percent-decoded.
class PathVars {
 public:
  void Set(std::string_view name, std::string value);
  // The value of `name`, or empty.
  std::string_view Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, std::string>> vars_;  // names are the route's literals
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<domain::NotificationService> service) : service_(std::move(service)) {}

  void SendNotification(http::Response& w, http::Request& r, const PathVars& vars) const;
  void SendBatchNotifications(http::Response& w, http::Request& r, const PathVars& vars) const;
  void GetNotification(http::Response& w, http::Request& r, const PathVars& vars) const;
  void ListNotifications(http::Response& w, http::Request& r, const PathVars& vars) const;
  void CancelNotification(http::Response& w, http::Request& r, const PathVars& vars) const;
  void RetryNotification(http::Response& w, http::Request& r, const PathVars& vars) const;
  void GetStats(http::Response& w, http::Request& r, const PathVars& vars) const;
  void HealthCheck(http::Response& w, http::Request& r, const PathVars& vars) const;

 private:
  std::shared_ptr<domain::NotificationService> service_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<domain::NotificationService> service);

// The listing filter of a request's query string: "limit" and "offset" (first value, when it
// is a whole 64-bit number), every "type", "status" and "recipient" value in order.
domain::NotificationFilter parseNotificationFilter(const http::Request& r);
// The same from the raw query text (what follows "?").
domain::NotificationFilter parseNotificationFilter(std::string_view rawQuery);

}  // namespace orvane::rest

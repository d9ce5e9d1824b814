#pragma once
// The records that REST clients send and receive, the completeness check of a submission, and
// the conversions between these records and the domain's.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/notification.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/time/time_point.h"

namespace orvane::rest {

// The body of a single submission, and one element of a batch.
struct SendNotificationRequest {
  std::string Type;
  std::int64_t Priority = 0;
  std::string Subject;
  std::string Body;
  std::vector<std::string> Recipients;
  boost::json::object Metadata;
  std::optional<orvane::Time> ScheduledFor;
  std::int64_t MaxRetries = 0;

  // The first missing piece: "type is required", "at least one recipient is required" or
  // "body is required"; success when the request is complete.
  orvane::Error Validate() const;

  // A new pending notification with a fresh identifier, created now in the local zone. Moves the
  // texts, lists and maps out of this request, which is not to be used afterwards.
  domain::NotificationPtr ToNotification();
};

struct SendBatchNotificationsRequest {
  std::vector<SendNotificationRequest> Notifications;
};

// A stored notification and the outcome of a submission or retry as clients see them. Their
// wire form mirrors the domain records key for key, so they are those records: answers are
// written straight from the service's snapshots without another copy.
using Notification = domain::Notification;
using NotificationResult = domain::NotificationResult;

struct SendNotificationResponse {
  NotificationResult Result;
};

struct SendBatchNotificationsResponse {
  std::vector<NotificationResult> Results;
};

struct RetryNotificationResponse {
  NotificationResult Result;
};

struct ListNotificationsResponse {
  std::vector<Notification> Notifications;
  std::int64_t Total = 0;
};

// Copies for an answer. A shared record is copied under its lock; the rvalue forms take over a
// snapshot's fields instead of copying them.
Notification NotificationFromDomain(const domain::Notification& n);
Notification NotificationFromDomain(domain::Notification&& n) noexcept;
NotificationResult NotificationResultFromDomain(const domain::NotificationResult& r);
NotificationResult NotificationResultFromDomain(domain::NotificationResult&& r) noexcept;

}  // namespace orvane::rest

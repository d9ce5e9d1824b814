/*
 * Checks a submission and turns it into a domain notification. Validate belongs before
 * ToNotification, which checks nothing itself and empties the request.
 */
#include "api/rest/records.h"

#include <memory>
#include <utility>

#include "internal/platform/uuid/uuid.h"

namespace orvane::rest {

namespace {
// Stands in for 0, which is what both an absent "max_retries" and an explicit 0 decode to.
constexpr std::int64_t kDefaultMaxRetries = 3;
}  // namespace

orvane::Error SendNotificationRequest::Validate() const {
  // The order decides which message a request lacking several parts gets. Only the number of
  // recipients counts, so a list holding one empty text passes.
  if (Type.empty()) return orvane::Error::New("type is required");
  if (Recipients.empty()) return orvane::Error::New("at least one recipient is required");
  if (Body.empty()) return orvane::Error::New("body is required");
  return {};
}

domain::NotificationPtr SendNotificationRequest::ToNotification() {
  auto n = std::make_shared<domain::Notification>();
  n->ID = orvane::NewUUID();
  n->Type = std::move(Type);
  n->Priority = Priority;
  n->Status.assign(domain::StatusPending);
  n->Subject = std::move(Subject);
  n->Body = std::move(Body);
  n->Recipients = std::move(Recipients);
  n->Metadata = std::move(Metadata);
  n->CreatedAt = orvane::Time::Now();
  n->ScheduledFor = ScheduledFor;
  n->RetryCount = 0;
  // Negative values are kept: -1 stays -1.
  n->MaxRetries = MaxRetries != 0 ? MaxRetries : kDefaultMaxRetries;
  return n;
}

Notification NotificationFromDomain(const domain::Notification& n) { return n.Snapshot(); }
// Takes the fields directly rather than through Snapshot, so the record must be the caller's own
// and not a shared one.
Notification NotificationFromDomain(domain::Notification&& n) noexcept { return std::move(n); }

NotificationResult NotificationResultFromDomain(const domain::NotificationResult& r) { return r; }
NotificationResult NotificationResultFromDomain(domain::NotificationResult&& r) noexcept { return std::move(r); }

}  // namespace orvane::rest

#pragma once
// The records that travel through the system: a notification, a delivery or submission outcome,
// statistics, a listing filter and a queued message.

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/types.h"
#include "internal/platform/time/time_point.h"

namespace orvane::domain {

// A mutex that copies as a fresh, unlocked mutex, so records holding one stay copyable.
class LeafLock {
 public:
  LeafLock() = default;
  LeafLock(const LeafLock&) noexcept {}
  LeafLock& operator=(const LeafLock&) noexcept { return *this; }
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }

 private:
  mutable std::mutex mu_;
};

// One notification. After it is shared (filed in the store or put on the queue) only the
// delivery-state fields (Status, SentAt, RetryCount, LastError, cancelled) change, and only
// while `lock` is held; every other field is fixed. Readers take a Snapshot().
// Lock order: the service's or the queue's lock first, then `lock`; `lock` is never held
// across a call.
struct Notification {
  std::string ID;
  NotificationType Type;
  domain::Priority Priority = PriorityLow;
  NotificationStatus Status;
  std::string Subject;
  std::string Body;
  std::vector<std::string> Recipients;
  boost::json::object Metadata;
  orvane::Time CreatedAt;
  std::optional<orvane::Time> ScheduledFor;
  std::optional<orvane::Time> SentAt;
  std::int64_t RetryCount = 0;
  std::int64_t MaxRetries = 0;
  std::string LastError;

  // Set by an operator's cancel and cleared by an operator's retry: a message of a cancelled
  // notification that a worker is handed afterwards is dropped, not delivered. Not serialised;
  // a loaded notification that is "failed" with "cancelled by user" starts cancelled.
  bool cancelled = false;

  LeafLock lock;

  // A copy of every field taken under `lock`.
  Notification Snapshot() const {
    std::lock_guard guard(lock);
    return *this;
  }
  // Status read under `lock`.
  NotificationStatus CurrentStatus() const {
    std::lock_guard guard(lock);
    return Status;
  }
  void SetStatus(std::string_view status) {
    std::lock_guard guard(lock);
    Status.assign(status);
  }
};

using NotificationPtr = std::shared_ptr<Notification>;

struct NotificationResult {
  std::string NotificationID;
  bool Success = false;
  std::string Message;
  std::string Error;
  orvane::Time SentAt;  // always written; the zero time when never set
  boost::json::object ProviderResponse;
};

struct NotificationStats {
  std::int64_t TotalSent = 0;
  std::int64_t TotalFailed = 0;
  std::int64_t TotalPending = 0;
  std::int64_t TotalQueued = 0;
  std::map<std::string, std::int64_t> ByType;    // written in ascending key order
  std::map<std::string, std::int64_t> ByStatus;  // written in ascending key order
  double AverageLatency = 0;                     // milliseconds; nothing measures it
};

struct NotificationFilter {
  std::vector<std::string> IDs;
  std::vector<NotificationType> Types;
  std::vector<NotificationStatus> Statuses;
  std::vector<std::string> Recipients;
  std::optional<orvane::Time> CreatedAfter;
  std::optional<orvane::Time> CreatedBefore;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

struct QueueMessage {
  std::string ID;
  NotificationPtr Notification;  // the shared record, not a copy; null only in a damaged state file
  std::int64_t Attempt = 0;
  std::int64_t EnqueuedAt = 0;  // whole seconds since the Unix epoch
};

}  // namespace orvane::domain

#pragma once
// The four contracts through which the subsystems are wired together: a delivery channel, the
// channel registry, the notification service and the queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/notification.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace orvane::domain {

// An answer that may carry a result, an error, or both:
//  - a channel's Send: {result with Success true, no error}, {result with Success false, error},
//    or {no result, error} when the context or the notification is refused before delivery;
//  - the service's Send and RetryNotification, which return a result together with an error
//    when the queue refuses a notification or it was already sent.
struct Outcome {
  std::optional<NotificationResult> result;
  orvane::Error error;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual orvane::Error Close() = 0;
  // Delivers `notification`; reads only its fixed fields (see Notification).
  virtual Outcome Send(const orvane::ContextPtr& ctx, const Notification& notification) = 0;
  virtual NotificationType Type() const = 0;
  virtual orvane::Error Validate(const Notification& notification) const = 0;
};
using NotifierPtr = std::shared_ptr<Notifier>;

class NotifierFactory {
 public:
  virtual ~NotifierFactory() = default;
  // The channel registered under exactly `type`, or "unsupported notification type: %s".
  virtual orvane::Result<NotifierPtr> Create(std::string_view type) = 0;
  virtual orvane::Error RegisterNotifier(std::string_view type, NotifierPtr notifier) = 0;
  virtual std::vector<NotificationType> SupportedTypes() = 0;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual orvane::Error CancelNotification(const orvane::ContextPtr& ctx, std::string_view id) = 0;
  // A snapshot of the stored record.
  virtual orvane::Result<Notification> GetNotification(const orvane::ContextPtr& ctx, std::string_view id) = 0;
  virtual orvane::Result<NotificationStats> GetStats(const orvane::ContextPtr& ctx) = 0;
  // Snapshots of the matching records, after offset and limit.
  virtual orvane::Result<std::vector<Notification>> ListNotifications(const orvane::ContextPtr& ctx,
                                                                      const NotificationFilter& filter) = 0;
  virtual Outcome RetryNotification(const orvane::ContextPtr& ctx, std::string_view id) = 0;
  // Always carries a result; an error too when the queue refused the notification.
  virtual Outcome Send(const orvane::ContextPtr& ctx, NotificationPtr notification) = 0;
  virtual orvane::Result<std::vector<NotificationResult>> SendBatch(const orvane::ContextPtr& ctx,
                                                                    std::vector<NotificationPtr> notifications) = 0;
  // Send, but only as far as it goes without waiting: the outcome, or nothing when the queue
  // would have had it wait for room; the caller then finishes with Send of the same record.
  // Lets a caller on a thread that must not wait (an I/O thread) handle the common case itself.
  virtual std::optional<Outcome> TrySend(const NotificationPtr& /*notification*/) { return std::nullopt; }
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual orvane::Error Ack(const orvane::ContextPtr& ctx, std::string_view messageID) = 0;
  virtual orvane::Error Close() = 0;
  virtual orvane::Result<QueueMessage> Dequeue(const orvane::ContextPtr& ctx) = 0;
  virtual orvane::Error Enqueue(const orvane::ContextPtr& ctx, const NotificationPtr& notification) = 0;
  // Enqueue if that needs no wait (room now, no state-file write to wait for): the result of the
  // put, or nothing when it would have waited, and then nothing has changed.
  virtual std::optional<orvane::Error> TryEnqueue(const NotificationPtr& /*notification*/) { return std::nullopt; }
  virtual orvane::Error EnqueueBatch(const orvane::ContextPtr& ctx, const std::vector<NotificationPtr>& notifications) = 0;
  virtual orvane::Error HealthCheck(const orvane::ContextPtr& ctx) = 0;
  virtual orvane::Error Nack(const orvane::ContextPtr& ctx, std::string_view messageID, bool requeue) = 0;
  virtual orvane::Error Purge(const orvane::ContextPtr& ctx) = 0;
  virtual orvane::Result<std::int64_t> Size(const orvane::ContextPtr& ctx) = 0;
};

}  // namespace orvane::domain

#include "internal/service/notification_service.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace orvane::service {

namespace {

using domain::NotificationPtr;
using domain::Outcome;
using domain::QueueMessage;

constexpr std::int64_t kDefaultWorkerCount = 10;
constexpr auto kDequeueWait = std::chrono::seconds(5);
constexpr auto kErrorPause = std::chrono::milliseconds(100);
constexpr std::string_view kQueued = "notification queued successfully";

domain::NotificationResult queuedResult(const std::string& id) {
  domain::NotificationResult result;
  result.NotificationID = id;
  result.Success = true;
  result.Message = kQueued;
  result.SentAt = Time::Now();
  return result;
}

// What one channel delivery came to; a channel that throws counts as a failed attempt so that
// the message is still settled.
struct Delivery {
  bool delivered = false;
  std::string error;
};

Delivery deliver(domain::Notifier& notifier, const ContextPtr& ctx, const domain::Notification& notification) {
  try {
    Outcome outcome = notifier.Send(ctx, notification);
    if (!outcome.error && outcome.result && outcome.result->Success) return {true, {}};
    if (outcome.error) return {false, outcome.error.Message()};
    return {false, outcome.result ? std::move(outcome.result->Error) : std::string()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown exception"};
  }
}

}  // namespace

NotificationService::NotificationService(std::shared_ptr<domain::NotifierFactory> factory,
                                         std::shared_ptr<domain::Queue> queue, std::int64_t workerCount)
    : factory(std::move(factory)),
      queue(std::move(queue)),
      workerCount(workerCount < 1 ? kDefaultWorkerCount : workerCount) {}

std::shared_ptr<NotificationService> NewNotificationService(std::shared_ptr<domain::NotifierFactory> factory,
                                                            std::shared_ptr<domain::Queue> queue,
                                                            std::int64_t workerCount) {
  return std::make_shared<NotificationService>(std::move(factory), std::move(queue), workerCount);
}

NotificationService::~NotificationService() { stopWorkers(); }

Error NotificationService::Start(const ContextPtr& ctx) {
  std::lock_guard guard(lifecycleMu);
  if (started) return {};
  started = true;
  try {
    workers.reserve(static_cast<std::size_t>(workerCount));
    for (std::int64_t i = 0; i < workerCount; ++i) workers.emplace_back([this, ctx] { worker(ctx); });
  } catch (const std::exception& e) {
    // The workers already running go on; Stop ends them as usual.
    return Error::New(std::string("failed to start worker: ") + e.what());
  }
  return {};
}

Error NotificationService::Stop() {
  stopWorkers();
  return queue->Close();
}

void NotificationService::stopWorkers() {
  stopChan.store(true);
  {
    // Taking the lock orders the store above against a worker about to wait.
    std::lock_guard guard(stopMu);
  }
  stopWake.notify_all();
  std::lock_guard guard(lifecycleMu);
  started = true;  // no start after a stop
  for (auto& thread : workers) {
    if (thread.joinable()) thread.join();
  }
}

void NotificationService::pause() {
  std::unique_lock lock(stopMu);
  stopWake.wait_for(lock, kErrorPause, [this] { return stopChan.load(); });
}

void NotificationService::worker(ContextPtr ctx) {
  // An ended context takes a message only when one is waiting already: trying that first spares
  // a busy worker a deadline registration per message. Any failure falls back to the real wait.
  const ContextPtr noWait = [] {
    auto [ended, end] = WithCancel(Context::Background());
    end();
    return ended;
  }();
  while (!ctx->Done() && !stopChan.load()) {
    Result<QueueMessage> message = queue->Dequeue(noWait);
    if (!message.ok()) {
      auto [child, release] = WithTimeout(ctx, kDequeueWait);
      message = queue->Dequeue(child);
      release();
    }
    if (!message.ok()) {
      if (!Is(message.error(), ContextDeadlineExceeded())) pause();
      continue;
    }
    if (!message->Notification) {
      // Only a damaged state file yields such a message; there is nothing to deliver.
      pause();
      continue;
    }
    processNotification(ctx, *message);
  }
}

void NotificationService::processNotification(const ContextPtr& ctx, const QueueMessage& message) {
  const NotificationPtr& n = message.Notification;

  // Every change the worker makes to the record is one hold of the record's lock, without `mu`:
  // readers take their snapshots under that lock, and Cancel and Retry do their check-and-set
  // under it too, so each sees the record either before or after the whole change.
  // A cancel before this hand-out stands: the message is dropped undelivered.
  const auto cancelled = [&n] {
    std::lock_guard recordLock(n->lock);
    return n->cancelled;
  };
  bool dropped = false;
  if (cancelled()) {
    std::lock_guard recordLock(n->lock);
    // A retry in between clears the flag; then this message is delivered after all.
    if (n->cancelled) {
      dropped = true;
      n->Status = domain::StatusFailed;
      n->LastError = domain::CancelledByUser;
    }
  }
  if (dropped) {
    queue->Nack(ctx, message.ID, false);
    updateNotification(n);
    return;
  }

  Result<domain::NotifierPtr> notifier = factory->Create(n->Type);
  if (!notifier.ok()) {
    std::string lastError = "failed to create notifier: " + notifier.error().Message();
    {
      std::lock_guard recordLock(n->lock);
      n->Status = domain::StatusFailed;
      n->LastError = std::move(lastError);
    }
    queue->Nack(ctx, message.ID, false);
    updateNotification(n);
    return;
  }

  Delivery delivery = deliver(**notifier, ctx, *n);
  if (delivery.delivered) {
    const Time sentAt = Time::Now();
    {
      std::lock_guard recordLock(n->lock);
      n->Status = domain::StatusSent;
      n->SentAt = sentAt;
    }
    queue->Ack(ctx, message.ID);
    updateNotification(n);
    return;
  }

  bool requeue = false;
  {
    std::lock_guard recordLock(n->lock);
    n->RetryCount += 1;
    n->LastError = std::move(delivery.error);
    requeue = n->RetryCount < n->MaxRetries;
    n->Status = requeue ? domain::StatusRetrying : domain::StatusFailed;
  }
  queue->Nack(ctx, message.ID, requeue);
  updateNotification(n);
}

Outcome NotificationService::Send(const ContextPtr& ctx, NotificationPtr notification) {
  storeNotification(notification);
  return enqueued(*notification, queue->Enqueue(ctx, notification));
}

std::optional<Outcome> NotificationService::TrySend(const NotificationPtr& notification) {
  // Filed now; the Send that finishes a put which would have waited files the same record
  // again, which changes nothing.
  storeNotification(notification);
  std::optional<Error> put = queue->TryEnqueue(notification);
  if (!put) return std::nullopt;
  return enqueued(*notification, std::move(*put));
}

Outcome NotificationService::enqueued(const domain::Notification& notification, Error err) {
  if (!err) return {queuedResult(notification.ID), {}};
  domain::NotificationResult result;
  result.NotificationID = notification.ID;
  result.Success = false;
  result.Error = "failed to enqueue: " + err.Message();
  result.SentAt = Time::Now();
  return {std::move(result), std::move(err)};
}

Result<std::vector<domain::NotificationResult>> NotificationService::SendBatch(
    const ContextPtr& ctx, std::vector<NotificationPtr> notifications) {
  for (const auto& notification : notifications) storeNotification(notification);
  if (Error err = queue->EnqueueBatch(ctx, notifications)) return Error::Wrap("failed to enqueue batch", err);

  std::vector<domain::NotificationResult> results;
  results.reserve(notifications.size());
  for (const auto& notification : notifications) results.push_back(queuedResult(notification->ID));
  return results;
}

void NotificationService::storeNotification(const NotificationPtr& notification) {
  std::unique_lock lock(mu);
  fileLocked(notification);
}

void NotificationService::updateNotification(const NotificationPtr& notification) {
  {
    // Almost always the entry is this very record already; then there is nothing to write and
    // the shared hold spares the workers a queue behind each other.
    std::shared_lock lock(mu);
    const std::size_t* position = positions.Find(notification->ID);
    if (position != nullptr && notifications[*position] == notification) return;
  }
  std::unique_lock lock(mu);
  fileLocked(notification);
}

void NotificationService::fileLocked(const NotificationPtr& notification) {
  const std::size_t* position = positions.Find(notification->ID);
  if (position == nullptr) {
    notifications.push_back(notification);
    positions.Insert(notifications.back()->ID, notifications.size() - 1);
    return;
  }
  NotificationPtr& slot = notifications[*position];
  if (slot == notification) return;
  // The key views the ID of the record it replaces; re-key it to the new record's ID first.
  positions.Rekey(notification->ID);
  slot = notification;
}

domain::Notification* NotificationService::findLocked(std::string_view id) const {
  const std::size_t* position = positions.Find(id);
  return position == nullptr ? nullptr : notifications[*position].get();
}

}  // namespace orvane::service

#pragma once
// The notification service: files every accepted notification in an in-memory store, hands it
// to the queue, and runs the worker threads that deliver queued notifications through the
// channel registry and record each outcome. Also answers the store's queries and the
// operator's cancel and retry.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/domain/contracts.h"
#include "internal/platform/sync/spinning_mutex.h"
#include "internal/service/store_index.h"

namespace orvane::service {

class NotificationService final : public domain::NotificationService {
 public:
  // A worker count below 1 means 10.
  NotificationService(std::shared_ptr<domain::NotifierFactory> factory, std::shared_ptr<domain::Queue> queue,
                      std::int64_t workerCount);
  // Stops and joins workers that are still running; does not close the queue.
  ~NotificationService() override;
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Starts the worker threads with `ctx` as their context for life; a second call does nothing.
  orvane::Error Start(const orvane::ContextPtr& ctx);
  // Raises the stop signal, joins every worker (an idle one notices within its 5-second queue
  // wait), then closes the queue and returns the result of that.
  orvane::Error Stop();

  std::int64_t WorkerCount() const noexcept { return workerCount; }

  // How many stored records a listing or the statistics visit under one hold of the store's lock.
  static constexpr std::size_t kWalkStretch = 4096;

  orvane::Error CancelNotification(const orvane::ContextPtr& ctx, std::string_view id) override;
  orvane::Result<domain::Notification> GetNotification(const orvane::ContextPtr& ctx, std::string_view id) override;
  orvane::Result<domain::NotificationStats> GetStats(const orvane::ContextPtr& ctx) override;
  // In the order in which the notifications were first filed; an entry re-filed under an ID
  // that is already stored keeps its place.
  orvane::Result<std::vector<domain::Notification>> ListNotifications(
      const orvane::ContextPtr& ctx, const domain::NotificationFilter& filter) override;
  domain::Outcome RetryNotification(const orvane::ContextPtr& ctx, std::string_view id) override;
  // `notification` must not be null; likewise every element of a batch.
  domain::Outcome Send(const orvane::ContextPtr& ctx, domain::NotificationPtr notification) override;
  orvane::Result<std::vector<domain::NotificationResult>> SendBatch(
      const orvane::ContextPtr& ctx, std::vector<domain::NotificationPtr> notifications) override;
  // Files the notification and puts it if the queue has room now; otherwise nothing, and Send
  // of the same record finishes.
  std::optional<domain::Outcome> TrySend(const domain::NotificationPtr& notification) override;

 private:
  void worker(orvane::ContextPtr ctx);
  void processNotification(const orvane::ContextPtr& ctx, const domain::QueueMessage& message);
  // Sleeps 100 ms, or less when the stop signal is raised meanwhile.
  void pause();
  // Raises the stop signal and joins every worker.
  void stopWorkers();

  // The outcome of a put of `notification` that ended with `err`.
  static domain::Outcome enqueued(const domain::Notification& notification, orvane::Error err);
  void storeNotification(const domain::NotificationPtr& notification);
  void updateNotification(const domain::NotificationPtr& notification);
  // Sets the store entry under the notification's ID; `mu` must be held exclusively.
  void fileLocked(const domain::NotificationPtr& notification);
  // The stored notification under `id`, or null; `mu` must be held.
  domain::Notification* findLocked(std::string_view id) const;

  static bool matchesFilter(const domain::Notification& notification, const domain::NotificationFilter& filter);
  // Calls visit(record) for each stored record in filing order, holding `mu` shared for a
  // stretch of kWalkStretch records at a time, not for the whole walk: a walk over millions of
  // records would keep every submission (which files under `mu` held exclusively) waiting for
  // all of it. Each position is visited once; records filed meanwhile are visited when the walk
  // gets to them.
  template <typename Visit>
  void walkStore(Visit&& visit) const;

  const std::shared_ptr<domain::NotifierFactory> factory;
  const std::shared_ptr<domain::Queue> queue;

  // The store: records in the order of first filing, and an index by ID. The index keys view
  // the ID text of the record at that position, which is fixed once the record is shared.
  std::deque<domain::NotificationPtr> notifications;
  StoreIndex positions;
  mutable sync::SpinningSharedMutex mu{sync::SpinningSharedMutex::Preference::kWriters};

  const std::int64_t workerCount;

  std::atomic<bool> stopChan{false};
  std::mutex stopMu;  // only for waking paused workers
  std::condition_variable stopWake;

  std::mutex lifecycleMu;  // guards `workers` and `started`; never held with `mu`
  std::vector<std::thread> workers;
  bool started = false;
};

// The service over `factory` and `queue` with `workerCount` workers (10 when below 1), not started.
std::shared_ptr<NotificationService> NewNotificationService(std::shared_ptr<domain::NotifierFactory> factory,
                                                            std::shared_ptr<domain::Queue> queue,
                                                            std::int64_t workerCount);

}  // namespace orvane::service

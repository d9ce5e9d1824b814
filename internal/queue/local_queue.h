#pragma once
// The in-process queue between submission and delivery: a bounded FIFO of messages, a table of
// every live message (waiting or handed out and not yet settled), the status writes of each
// step, and an optional state file that mirrors the live messages across restarts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/domain/contracts.h"
#include "internal/domain/queue_config.h"
#include "internal/platform/sync/spinning_mutex.h"
#include "internal/queue/cached_member.h"
#include "internal/queue/group_commit.h"
#include "internal/queue/message_fifo.h"

namespace orvane::queue {

class LocalQueue final : public domain::Queue {
  struct Passkey {};

 public:
  LocalQueue(Passkey, std::shared_ptr<domain::LocalQueueConfig> config);

  // Settles an in-flight message as delivered ("sent"); an unknown id is a silent success.
  Error Ack(const ContextPtr& ctx, std::string_view messageID) override;
  // Ends every wait; waiting and in-flight messages stay live (and in the state file).
  Error Close() override;
  // Hands out the head message and marks it "processing", unless it was cancelled.
  Result<domain::QueueMessage> Dequeue(const ContextPtr& ctx) override;
  // Puts the notification at the tail as "queued", waiting for room if the FIFO is full.
  Error Enqueue(const ContextPtr& ctx, const domain::NotificationPtr& notification) override;
  // The put without any wait: nothing when the FIFO is full or a state file is kept.
  std::optional<Error> TryEnqueue(const domain::NotificationPtr& notification) override;
  // Enqueue for each in order; stops at the first failure, keeping those queued before it.
  Error EnqueueBatch(const ContextPtr& ctx, const std::vector<domain::NotificationPtr>& notifications) override;
  Error HealthCheck(const ContextPtr& ctx) override;
  // Requeues an in-flight message at the tail ("retrying"), at once even when the FIFO is full,
  // or drops it ("failed"). Never waits.
  Error Nack(const ContextPtr& ctx, std::string_view messageID, bool requeue) override;
  // Forgets every live message; statuses stay as they are.
  Error Purge(const ContextPtr& ctx) override;
  // Messages waiting in the FIFO; in-flight ones are not counted.
  Result<std::int64_t> Size(const ContextPtr& ctx) override;

 private:
  friend Result<std::shared_ptr<LocalQueue>> NewLocalQueue(const std::shared_ptr<domain::LocalQueueConfig>& config);

  Error enqueueAll(const ContextPtr& ctx, std::span<const domain::NotificationPtr> notifications);
  // The put with a state file: takeable only once written, undone when the write fails.
  Error enqueueDurably(const ContextPtr& ctx, std::span<const domain::NotificationPtr> notifications);
  bool persisting() const noexcept { return persistToDisk && !persistPath.empty(); }
  Error loadFromDisk();
  // Enlists the change just made (under mu, held exclusively) for the next state-file write.
  void enlistChange(GroupCommit::Ticket& ticket);
  // After mu is released: returns once a write covering the change has finished.
  Error persistToDiskSync(GroupCommit::Ticket& ticket);
  // Puts one new message and files it in the table if the FIFO has room now; `message` stays
  // untouched otherwise. mu is held exclusively.
  bool tryPutLocked(MessageRef& message);
  // Puts the first of `notifications`, or when it has to wait for room, as many of them as the
  // room it gets takes; the count put. mu is held exclusively on entry and on return but not
  // while waiting.
  Result<std::size_t> putLocked(std::unique_lock<sync::SpinningSharedMutex>& lock, const ContextPtr& ctx,
                                std::span<const domain::NotificationPtr> notifications);
  void insertLocked(MessageRef message);
  struct LiveMessage {
    MessageRef message;
    CachedMember member;
  };
  using Messages = std::unordered_map<std::string_view, LiveMessage>;
  void eraseLocked(Messages::iterator found);
  // The state file's content from the cached members, into `encoded`; mu is held (shared is
  // enough, as only the one writer touches the caches then).
  Error encodeLocked();

  // Room kept in the table beyond the FIFO's capacity, for messages handed out to workers; and
  // the most it is sized for up front, however large the FIFO.
  static constexpr std::size_t kInFlightAllowance = 64;
  static constexpr std::size_t kMostReservedMessages = std::size_t{1} << 20;

  MessageFifo queue;
  // Keyed by views of the messages' own ids, which never change while the message is live.
  Messages messages;
  // With persistence on, the same messages in byte order of their ids, the order of the state
  // file's members; kept up to date on each change rather than sorted at each write.
  std::map<std::string_view, LiveMessage*, std::less<>> sorted;
  mutable sync::SpinningSharedMutex mu;
  const std::shared_ptr<domain::LocalQueueConfig> config;
  const bool persistToDisk;
  const std::string persistPath;
  bool closed = false;
  GroupCommit commits;
  // Used only by the one writer that GroupCommit lets run at a time.
  std::string encoded;
};

// Builds a queue from `config`, or from BufferSize 1000 without persistence when it is absent,
// and loads the state file when persistence is on. Fails with "invalid buffer size: %d" or
// "failed to load persisted queue: %w".
Result<std::shared_ptr<LocalQueue>> NewLocalQueue(const std::shared_ptr<domain::LocalQueueConfig>& config);

}  // namespace orvane::queue

#include "internal/queue/local_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "internal/platform/uuid/uuid.h"
#include "internal/queue/state_file.h"

namespace orvane::queue {
namespace {

constexpr std::int64_t kDefaultBufferSize = 1000;

std::int64_t UnixSecondsNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

MessageRef NewMessage(const domain::NotificationPtr& notification) {
  auto message = std::make_shared<domain::QueueMessage>();
  message->ID = NewUUID();
  message->Notification = notification;
  message->EnqueuedAt = UnixSecondsNow();
  return message;
}

const Error& ErrNoNotification() {
  static const Error* const err = new Error(Error::New("notification is required"));
  return *err;
}

Error MessageNotFound(std::string_view id) { return Error::New(fmt::format("message not found: {}", id)); }

}  // namespace

Result<std::shared_ptr<LocalQueue>> NewLocalQueue(const std::shared_ptr<domain::LocalQueueConfig>& given) {
  std::shared_ptr<domain::LocalQueueConfig> config = given;
  if (!config) {
    config = std::make_shared<domain::LocalQueueConfig>();
    config->BufferSize = kDefaultBufferSize;
  }
  if (config->BufferSize < 0) return Error::New(fmt::format("invalid buffer size: {}", config->BufferSize));
  auto queue = std::make_shared<LocalQueue>(LocalQueue::Passkey{}, std::move(config));
  if (queue->persisting()) {
    if (Error err = queue->loadFromDisk()) return Error::Wrap("failed to load persisted queue", err);
  }
  return queue;
}

LocalQueue::LocalQueue(Passkey, std::shared_ptr<domain::LocalQueueConfig> settings)
    : queue(static_cast<std::size_t>(settings->BufferSize)),
      config(std::move(settings)),
      persistToDisk(config->PersistToDisk),
      persistPath(config->PersistPath) {
  // The table holds about as many messages as the FIFO, plus those handed out: sized for that
  // now, it never rehashes (under mu, stalling every put) while it fills up to its usual size.
  messages.reserve(std::min<std::size_t>(static_cast<std::size_t>(config->BufferSize) + kInFlightAllowance,
                                         kMostReservedMessages));
}

Error LocalQueue::loadFromDisk() {
  Result<std::vector<MessageRef>> loaded = ReadQueueState(persistPath);
  if (!loaded) return loaded.error();
  // Nobody can reach the queue yet; the lock only keeps the analysers' view simple.
  std::unique_lock lock(mu);
  for (MessageRef& message : *loaded) {
    // A damaged file may give two members one message id; each must stay settleable on its own,
    // or settling one would drop the other from the table and from the next state written.
    if (messages.contains(message->ID)) message->ID = NewUUID();
    queue.PushReadmitted(message);
    insertLocked(std::move(message));
  }
  return {};
}

void LocalQueue::insertLocked(MessageRef message) {
  // The key views the old message's id, which may go away with it: the newcomer brings its own.
  if (auto found = messages.find(message->ID); found != messages.end()) eraseLocked(found);
  const std::string_view key = message->ID;
  LiveMessage& live = messages.emplace(key, LiveMessage{std::move(message), {}}).first->second;
  if (persisting()) sorted.emplace(key, &live);
}

void LocalQueue::eraseLocked(Messages::iterator found) {
  if (persisting()) sorted.erase(found->first);
  messages.erase(found);
}

Error LocalQueue::encodeLocked() {
  encoded.clear();
  encoded.push_back('{');
  for (auto& entry : sorted) {
    LiveMessage& live = *entry.second;
    if (Error err = live.member.Refresh(*live.message)) return Error::Wrap("failed to marshal queue state", err);
    if (encoded.size() > 1) encoded.push_back(',');
    encoded.append(live.member.Text());
  }
  encoded.push_back('}');
  return {};
}

void LocalQueue::enlistChange(GroupCommit::Ticket& ticket) {
  if (persisting()) commits.Enlist(ticket);
}

Error LocalQueue::persistToDiskSync(GroupCommit::Ticket& ticket) {
  if (!persisting()) return {};
  auto write = [this] {
    std::pair<GroupCommit::Batch, Error> done;
    {
      std::shared_lock lock(mu);
      done.first = commits.TakeEnlisted();
      done.second = encodeLocked();
    }
    if (!done.second) done.second = WriteQueueState(persistPath, encoded);
    return done;
  };
  return commits.Await(ticket, write, [this] { return SyncQueueState(persistPath); });
}

bool LocalQueue::tryPutLocked(MessageRef& message) {
  // The notification turns "queued" just before the message becomes takeable: a Dequeue does
  // not take mu, so its "processing" must never be overwritten by a later "queued". While a
  // put waits for room the old status shows, and a write by somebody else meanwhile (a cancel,
  // say) stands. The message enters the table in the same hold of mu that makes it takeable,
  // so an Ack or Nack always finds it.
  domain::Notification& n = *message->Notification;
  const domain::NotificationStatus previous = n.CurrentStatus();
  n.SetStatus(domain::StatusQueued);
  MessageRef published = message;
  if (queue.TryPush(message)) {
    insertLocked(std::move(published));
    return true;
  }
  std::lock_guard hold(n.lock);
  if (n.Status == domain::StatusQueued) n.Status = previous;
  return false;
}

Result<std::size_t> LocalQueue::putLocked(std::unique_lock<sync::SpinningSharedMutex>& lock, const ContextPtr& ctx,
                                          std::span<const domain::NotificationPtr> notifications) {
  MessageRef message = NewMessage(notifications.front());
  if (tryPutLocked(message)) return std::size_t{1};
  // Waiting for room must not hold mu: the takers that make room need it for their bookkeeping,
  // and so do the Acks and Nacks of the workers that would take next. Once room comes, a batch
  // takes all of it that it can use, so that it does not queue up for mu once per message.
  lock.unlock();
  Result<std::size_t> slots = queue.ReserveSome(ctx, notifications.size());
  lock.lock();
  if (!slots) return slots.error();
  if (closed) {
    queue.Release(*slots);
    return ErrQueueClosed();
  }
  for (std::size_t i = 0; i < *slots; ++i) {
    if (i > 0) message = NewMessage(notifications[i]);
    message->Notification->SetStatus(domain::StatusQueued);
    queue.Fill(message);
    insertLocked(std::move(message));
  }
  return *slots;
}

Error LocalQueue::Enqueue(const ContextPtr& ctx, const domain::NotificationPtr& notification) {
  return enqueueAll(ctx, {&notification, 1});
}

std::optional<Error> LocalQueue::TryEnqueue(const domain::NotificationPtr& notification) {
  if (!notification) return ErrNoNotification();
  // A durable put waits for its state-file write.
  if (persisting()) return std::nullopt;
  MessageRef message = NewMessage(notification);
  std::unique_lock lock(mu);
  if (closed) return ErrQueueClosed();
  if (!tryPutLocked(message)) return std::nullopt;
  return Error();
}

Error LocalQueue::EnqueueBatch(const ContextPtr& ctx, const std::vector<domain::NotificationPtr>& notifications) {
  return enqueueAll(ctx, notifications);
}

Error LocalQueue::enqueueAll(const ContextPtr& ctx, std::span<const domain::NotificationPtr> notifications) {
  for (const auto& notification : notifications) {
    if (!notification) return ErrNoNotification();
  }
  if (persisting()) return enqueueDurably(ctx, notifications);
  std::unique_lock lock(mu);
  if (closed) return ErrQueueClosed();
  // A batch that has to wait for room lets others run in between.
  while (!notifications.empty()) {
    Result<std::size_t> put = putLocked(lock, ctx, notifications);
    if (!put) return put.error();
    notifications = notifications.subspan(*put);
  }
  return {};
}

Error LocalQueue::enqueueDurably(const ContextPtr& ctx, std::span<const domain::NotificationPtr> notifications) {
  // With a state file a put is undone when the file cannot take it: the caller is told that the
  // notification was not queued, so no worker may have taken it meanwhile. Each message holds
  // its FIFO slot but becomes takeable only once a write that holds it has succeeded.
  struct Put {
    MessageRef message;
    domain::NotificationStatus previous;
  };
  std::vector<Put> puts;
  puts.reserve(notifications.size());
  Error putErr;
  GroupCommit::Ticket ticket;
  {
    std::unique_lock lock(mu);
    if (closed) return ErrQueueClosed();
    for (const auto& notification : notifications) {
      lock.unlock();
      Error err = queue.Reserve(ctx);
      lock.lock();
      if (!err && closed) {
        queue.Release();
        err = ErrQueueClosed();
      }
      if (err) {
        // The part of a batch put so far stays queued, as if the batch had ended there.
        putErr = err;
        break;
      }
      MessageRef message = NewMessage(notification);
      puts.push_back(Put{message, notification->CurrentStatus()});
      insertLocked(std::move(message));
      notification->SetStatus(domain::StatusQueued);
    }
    // An empty batch still writes, as every state-changing call does.
    if (puts.empty() && !notifications.empty()) return putErr;
    enlistChange(ticket);
  }
  const Error writeErr = persistToDiskSync(ticket);

  std::unique_lock lock(mu);
  for (Put& put : puts) {
    auto found = messages.find(put.message->ID);
    const bool live = found != messages.end() && found->second.message == put.message;
    if (writeErr) {
      if (live) eraseLocked(found);
      domain::Notification& n = *put.message->Notification;
      std::lock_guard hold(n.lock);
      // Unless somebody else has changed it meanwhile (a cancel, say).
      if (n.Status == domain::StatusQueued) n.Status = put.previous;
      queue.Release();
    } else if (live && !closed) {
      queue.Fill(std::move(put.message));
    } else {
      // Purged or closed meanwhile: the message is not handed out (after a close it stays in
      // the file and is delivered after the next start).
      queue.Release();
    }
  }
  return writeErr ? writeErr : putErr;
}

Result<domain::QueueMessage> LocalQueue::Dequeue(const ContextPtr& ctx) {
  Result<MessageRef> taken = queue.Take(ctx);
  if (!taken) return taken.error();
  domain::QueueMessage& message = **taken;
  // Only the state file's encoder reads a message's fields under mu while it is handed out; the
  // memory-only queue needs no hold of mu here, as nobody else touches a taken message.
  std::unique_lock<sync::SpinningSharedMutex> lock;
  if (persisting()) lock = std::unique_lock(mu);
  ++message.Attempt;
  if (domain::Notification* n = message.Notification.get()) {
    std::lock_guard hold(n->lock);
    // A cancelled notification keeps its "failed"; the worker drops the message.
    if (!n->cancelled) n->Status.assign(domain::StatusProcessing);
  }
  return message;
}

Error LocalQueue::Ack(const ContextPtr& /*ctx*/, std::string_view messageID) {
  GroupCommit::Ticket ticket;
  {
    std::unique_lock lock(mu);
    auto found = messages.find(messageID);
    if (found == messages.end()) return {};
    if (const domain::NotificationPtr& n = found->second.message->Notification) n->SetStatus(domain::StatusSent);
    eraseLocked(found);
    enlistChange(ticket);
  }
  return persistToDiskSync(ticket);
}

Error LocalQueue::Nack(const ContextPtr& /*ctx*/, std::string_view messageID, bool requeue) {
  GroupCommit::Ticket ticket;
  {
    std::unique_lock lock(mu);
    auto found = messages.find(messageID);
    if (found == messages.end()) return MessageNotFound(messageID);
    const MessageRef& message = found->second.message;
    domain::Notification* n = message->Notification.get();
    if (requeue) {
      if (n) n->SetStatus(domain::StatusRetrying);
      // The message gave up its place only when it was handed out, so it gets one back at once,
      // even in a full FIFO: were it to wait, workers that all requeue at the same moment while
      // submitters keep the FIFO full would have nobody left to make room.
      if (!queue.PushReadmitted(message)) return ErrQueueClosed();
    } else {
      if (n) n->SetStatus(domain::StatusFailed);
      eraseLocked(found);
    }
    enlistChange(ticket);
  }
  return persistToDiskSync(ticket);
}

Result<std::int64_t> LocalQueue::Size(const ContextPtr& /*ctx*/) {
  std::shared_lock lock(mu);
  return static_cast<std::int64_t>(queue.Size());
}

Error LocalQueue::Purge(const ContextPtr& /*ctx*/) {
  GroupCommit::Ticket ticket;
  {
    std::unique_lock lock(mu);
    queue.Clear();
    sorted.clear();
    messages.clear();
    enlistChange(ticket);
  }
  return persistToDiskSync(ticket);
}

Error LocalQueue::Close() {
  GroupCommit::Ticket ticket;
  {
    std::unique_lock lock(mu);
    if (closed) return {};
    closed = true;
    queue.Close();
    enlistChange(ticket);
  }
  return persistToDiskSync(ticket);
}

Error LocalQueue::HealthCheck(const ContextPtr& /*ctx*/) {
  std::shared_lock lock(mu);
  if (closed) return ErrQueueClosed();
  return {};
}

}  // namespace orvane::queue

#pragma once
// The bounded FIFO between putters and takers. A put first secures room (a slot), then fills
// it; the two steps let a caller wait for room without holding its own lock and still publish
// the message under that lock. Every wait ends at room (or a message), at Close, or when the
// caller's context ends. With capacity 0 a slot exists only for a taker that is waiting, so
// each message is handed straight to it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/domain/notification.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace orvane::queue {

using MessageRef = std::shared_ptr<domain::QueueMessage>;

// "queue is closed": the one value every closed-queue failure returns.
const Error& ErrQueueClosed();

class MessageFifo {
 public:
  explicit MessageFifo(std::size_t capacity) : capacity_(capacity) {}
  MessageFifo(const MessageFifo&) = delete;
  MessageFifo& operator=(const MessageFifo&) = delete;

  // Puts `message` at the tail if there is room now; false (and `message` untouched) otherwise.
  bool TryPush(MessageRef& message);
  // Waits for room and holds it for one later Fill or Release.
  Error Reserve(const ContextPtr& ctx);
  // Waits for room and holds as much of it as there is, from 1 up to `wanted` slots, each for
  // one later Fill or Release; the count of slots held.
  Result<std::size_t> ReserveSome(const ContextPtr& ctx, std::size_t wanted);
  void Fill(MessageRef message);         // uses a slot from Reserve
  void Release(std::size_t slots = 1);   // gives slots from Reserve back unused
  // Puts at the tail without regard to capacity, for a message that already held a place
  // (a requeue, or one loaded before anyone takes); false once closed. New puts wait until the
  // FIFO is below capacity again, so the excess keeps its place ahead of them.
  bool PushReadmitted(MessageRef message);

  // The head message; fails at once with ErrQueueClosed() when the FIFO is closed.
  Result<MessageRef> Take(const ContextPtr& ctx);

  std::size_t Size() const;  // waiting messages, not counting hand-offs still in transit
  void Clear();              // drops every waiting message without waiting
  void Close();              // ends every wait; no put succeeds afterwards

 private:
  bool roomLocked() const noexcept { return items_.size() + reserved_ < capacity_ + waiting_; }
  void pushLocked(MessageRef message);
  std::size_t reserveLocked(std::size_t wanted);  // some of the room there is; at least one slot
  MessageRef popLocked();
  // A taker may leave only when the takers who stay still cover every hand-off promised.
  bool takerMayLeaveLocked() const noexcept { return items_.size() + reserved_ + 1 <= capacity_ + waiting_; }
  void wakeTakersLocked();
  void wakePutterLocked();  // one putter waiting for room, if any

  static constexpr int kTakeSpins = 64;  // looks at count_ before a taker goes to sleep

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<MessageRef> items_;
  std::atomic<std::size_t> count_{0};  // items_.size(), written under mu_, read without it as a hint
  std::size_t reserved_ = 0;  // slots handed out by Reserve and not yet filled or released
  std::size_t waiting_ = 0;   // takers blocked in Take
  std::size_t spinning_ = 0;  // takers in Take watching for a message before they sleep
  std::size_t putWaiting_ = 0;  // putters blocked in Reserve
  std::size_t putWoken_ = 0;    // of those, woken for room and not yet back
  std::size_t pinned_ = 0;    // takers that want to leave but are needed for a promised hand-off
  std::size_t inTransit_ = 0; // messages put beyond capacity, on their way to a waiting taker
  bool closed_ = false;
};

}  // namespace orvane::queue

#include "internal/queue/message_fifo.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace orvane::queue {

const Error& ErrQueueClosed() {
  static const Error* const err = new Error(Error::New("queue is closed"));
  return *err;
}

bool MessageFifo::TryPush(MessageRef& message) {
  std::lock_guard lock(mu_);
  if (closed_ || !roomLocked()) return false;
  pushLocked(std::move(message));
  return true;
}

Error MessageFifo::Reserve(const ContextPtr& ctx) {
  Result<std::size_t> slots = ReserveSome(ctx, 1);
  return slots ? Error() : slots.error();
}

Result<std::size_t> MessageFifo::ReserveSome(const ContextPtr& ctx, std::size_t wanted) {
  if (wanted == 0) wanted = 1;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrQueueClosed();
    if (roomLocked()) return reserveLocked(wanted);
    if (ctx->Done()) return ctx->Err();
  }
  // Subscribing may run the callback at once on this thread, so it happens before mu_ is taken;
  // the subscription outlives the lock so that a callback in progress never waits on mu_ here.
  auto wake = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    notFull_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++putWaiting_;
  Result<std::size_t> result = ErrQueueClosed();
  for (;;) {
    if (closed_) break;
    if (roomLocked()) {
      result = reserveLocked(wanted);
      break;
    }
    if (ctx->Done()) {
      result = ctx->Err();
      break;
    }
    notFull_.wait(lock);
    if (putWoken_ > 0) --putWoken_;
  }
  --putWaiting_;
  // Room this putter did not need goes to the next one at once.
  if (roomLocked()) wakePutterLocked();
  return result;
}

std::size_t MessageFifo::reserveLocked(std::size_t wanted) {
  const std::size_t slots = std::min(wanted, capacity_ + waiting_ - items_.size() - reserved_);
  reserved_ += slots;
  return slots;
}

void MessageFifo::Fill(MessageRef message) {
  std::lock_guard lock(mu_);
  --reserved_;
  pushLocked(std::move(message));
}

void MessageFifo::Release(std::size_t slots) {
  std::lock_guard lock(mu_);
  reserved_ -= slots;
  wakePutterLocked();
  wakeTakersLocked();
}

bool MessageFifo::PushReadmitted(MessageRef message) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  items_.push_back(std::move(message));
  count_.store(items_.size(), std::memory_order_relaxed);
  if (pinned_ > 0) {
    notEmpty_.notify_all();
  } else {
    notEmpty_.notify_one();
  }
  return true;
}

Result<MessageRef> MessageFifo::Take(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrQueueClosed();
    if (!items_.empty()) return popLocked();
    if (ctx->Done()) return ctx->Err();
    ++spinning_;
  }
  // A taker watches briefly for a message before it sleeps: while messages come steadily, a put
  // then finds somebody awake to take it and need not wake a sleeper, which spares both sides a
  // system call. It counts as spinning until it takes a message or goes to sleep, both under mu_.
  for (int spin = 0; spin < kTakeSpins; ++spin) {
    std::this_thread::yield();
    if (count_.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard lock(mu_);
    if (closed_) {
      --spinning_;
      return ErrQueueClosed();
    }
    if (!items_.empty()) {
      --spinning_;
      return popLocked();
    }
  }
  auto wake = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
  });
  std::unique_lock lock(mu_);
  --spinning_;
  ++waiting_;
  wakePutterLocked();  // a waiting taker is room for a hand-off
  wakeTakersLocked();
  bool pinned = false;
  Result<MessageRef> result = ErrQueueClosed();
  for (;;) {
    if (!items_.empty()) {
      result = popLocked();
      break;
    }
    const bool wantsOut = closed_ || ctx->Done();
    if (wantsOut && takerMayLeaveLocked()) {
      if (!closed_) result = ctx->Err();
      break;
    }
    if (wantsOut && !pinned) {
      pinned = true;
      ++pinned_;
    }
    notEmpty_.wait(lock);
  }
  if (pinned) --pinned_;
  --waiting_;
  return result;
}

std::size_t MessageFifo::Size() const {
  std::lock_guard lock(mu_);
  return items_.size() - inTransit_;
}

void MessageFifo::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  count_.store(0, std::memory_order_relaxed);
  inTransit_ = 0;
  notFull_.notify_all();
  wakeTakersLocked();
}

void MessageFifo::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
}

void MessageFifo::pushLocked(MessageRef message) {
  if (items_.size() >= capacity_) ++inTransit_;
  items_.push_back(std::move(message));
  count_.store(items_.size(), std::memory_order_relaxed);
  // Signalling costs even when nobody waits; takers count themselves in waiting_ under mu_.
  // While the takers that are awake and watching outnumber the waiting messages, each message
  // has one of them to take it: a watcher that gives up looks at items_ under mu_ before it
  // sleeps.
  if (pinned_ > 0) {
    notEmpty_.notify_all();
  } else if (waiting_ > 0 && items_.size() > spinning_) {
    notEmpty_.notify_one();
  }
}

MessageRef MessageFifo::popLocked() {
  MessageRef message = std::move(items_.front());
  items_.pop_front();
  count_.store(items_.size(), std::memory_order_relaxed);
  if (inTransit_ > 0) --inTransit_;
  wakePutterLocked();
  return message;
}

void MessageFifo::wakePutterLocked() {
  // One woken putter at a time: the room that more takes make meanwhile is not lost, since the
  // putter reserves all it can use and then hands what is left to the next.
  if (putWaiting_ > 0 && putWoken_ == 0) {
    ++putWoken_;
    notFull_.notify_one();
  }
}

void MessageFifo::wakeTakersLocked() {
  if (pinned_ > 0) notEmpty_.notify_all();
}

}  // namespace orvane::queue

/*
 * Lets the service run its normal path with each outside answer under the test's control. A put
 * files a message in FakeQueue, a worker takes it through Dequeue, fetches the channel from
 * FakeFactory, and settles the message with Ack or Nack. The queue and the channel each guard
 * their state with one mutex and a condition variable, so tests can change switches while workers
 * are waiting. Tests follow progress through Snapshot, Calls and InSend, usually inside WaitUntil.
 */
#pragma once
// Test doubles for the service's tests: an in-memory queue with the hand-out, settle and status
// rules of the real one plus switches to refuse puts or hold hand-outs, a channel whose every
// answer is scripted, and a registry over a fixed set of channels.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/domain/contracts.h"

namespace orvane::service::testing {

// Polls `done` until it holds or ten seconds pass; the limit only keeps a broken test from hanging.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so it is checked at least once and a late success
  // still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline domain::NotificationPtr MakeNotification(std::string id, std::string type = "stdout",
                                                std::int64_t maxRetries = 3) {
  auto n = std::make_shared<domain::Notification>();
  n->ID = std::move(id);
  n->Type = std::move(type);
  n->Status = domain::StatusPending;
  n->Subject = "subject";
  n->Body = "body";
  n->Recipients = {"someone"};
  // A fixed time keeps records the same from run to run.
  n->CreatedAt = Time::FromUnix(1700000000, 0);
  n->MaxRetries = maxRetries;
  return n;
}

// messages_ holds each message from its put until it is settled for good, while fifo_ holds only
// the IDs waiting to be handed out. Each ID in fifo_ must have its entry in messages_, because
// Dequeue looks it up with at(). So only a message that has been handed out may be settled.
class FakeQueue final : public domain::Queue {
 public:
  // Public, so that a test can check that it gets this very error back and not just the same text.
  const Error closedError = Error::New("queue is closed");
  const Error refusedError = Error::New("queue is full");

  // Puts after the first `puts` are refused with refusedError.
  void RefuseAfter(std::size_t puts) {
    std::lock_guard guard(mu_);
    // Compared with all puts accepted since construction, so RefuseAfter(2) on a queue that has
    // taken two already refuses the next one.
    putLimit_ = puts;
  }
  // Dequeue hands out no more than `handOuts` messages until Release().
  void HoldAfter(std::size_t handOuts) {
    std::lock_guard guard(mu_);
    // Counts hand-outs since construction, and a requeued message counts again each time it is
    // taken.
    holdLimit_ = handOuts;
  }
  void Release() {
    {
      std::lock_guard guard(mu_);
      holdLimit_ = std::numeric_limits<std::size_t>::max();
    }
    wake_.notify_all();
  }
  void FailCloseWith(Error err) {
    std::lock_guard guard(mu_);
    closeResult_ = std::move(err);
  }

  // live counts messages not yet settled, including those in a worker's hands; waiting counts only
  // those ready for hand-out. These two and closed are filled in by Snapshot; the other fields are
  // kept up to date as things happen.
  struct Counts {
    std::size_t acks = 0, requeues = 0, drops = 0, live = 0, waiting = 0, waiters = 0, peakWaiters = 0;
    bool closed = false;
  };
  Counts Snapshot() const {
    std::lock_guard guard(mu_);
    Counts c = counts_;
    c.live = messages_.size();
    c.waiting = fifo_.size();
    c.closed = closed_;
    return c;
  }

  Error Enqueue(const ContextPtr&, const domain::NotificationPtr& n) override {
    std::lock_guard guard(mu_);
    Error err = putLocked(n);
    if (!err) wake_.notify_one();
    return err;
  }

  Error EnqueueBatch(const ContextPtr&, const std::vector<domain::NotificationPtr>& list) override {
    std::lock_guard guard(mu_);
    for (const auto& n : list) {
      // Stops at the first refusal. Messages put before it stay queued and can already be taken by
      // workers once the lock is released.
      if (Error err = putLocked(n)) return err;
      wake_.notify_one();
    }
    return {};
  }

  Result<domain::QueueMessage> Dequeue(const ContextPtr& ctx) override {
    // Subscribed before taking mu_: the callback runs at once when ctx has already ended.
    auto subscription = ctx->OnDone([this] {
      // Taking the mutex before notifying closes the gap in which a waiter has found ctx still
      // running but is not yet asleep; without it that wake-up could be lost.
      std::lock_guard guard(mu_);
      wake_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++counts_.waiters;
    counts_.peakWaiters = std::max(counts_.peakWaiters, counts_.waiters);
    // A wake-up alone proves nothing, so the predicate covers each reason to go on: closing, an
    // ended context, or a message that the hold limit lets through.
    wake_.wait(lock, [&] { return closed_ || ctx->Done() || (!fifo_.empty() && handedOut_ < holdLimit_); });
    --counts_.waiters;
    // Closing wins over an ended context, and both win over messages still waiting, which are then
    // not handed out.
    if (closed_) return closedError;
    if (ctx->Done()) return ctx->Err();
    // The reference points into messages_, so it stays valid when the ID leaves fifo_.
    domain::QueueMessage& message = messages_.at(fifo_.front());
    fifo_.pop_front();
    ++handedOut_;
    // Counted on the stored entry, so the number survives a requeue: 1 at the first hand-out, 2 at
    // the next. The caller receives a copy.
    ++message.Attempt;
    {
      std::lock_guard recordLock(message.Notification->lock);
      // A record cancelled while waiting keeps its status instead of appearing to be in delivery.
      if (!message.Notification->cancelled) message.Notification->Status = domain::StatusProcessing;
    }
    return message;
  }

  Error Ack(const ContextPtr&, std::string_view id) override {
    std::lock_guard guard(mu_);
    const auto found = messages_.find(std::string(id));
    // An unknown ID is accepted silently here, whereas Nack reports it as an error.
    if (found == messages_.end()) return {};
    found->second.Notification->SetStatus(domain::StatusSent);
    messages_.erase(found);
    ++counts_.acks;
    return {};
  }

  Error Nack(const ContextPtr&, std::string_view id, bool requeue) override {
    std::unique_lock guard(mu_);
    const auto found = messages_.find(std::string(id));
    if (found == messages_.end()) return Error::New("message not found: " + std::string(id));
    if (requeue) {
      // The status is set before the closed check, so this happens even when the requeue is then
      // refused; in that case the message stays in messages_ but not in fifo_.
      found->second.Notification->SetStatus(domain::StatusRetrying);
      if (closed_) return closedError;
      // The message goes to the back, behind those already waiting.
      fifo_.push_back(found->first);
      ++counts_.requeues;
      // Unlocking first lets the woken worker take the mutex without running into this thread.
      guard.unlock();
      wake_.notify_one();
      return {};
    }
    found->second.Notification->SetStatus(domain::StatusFailed);
    messages_.erase(found);
    ++counts_.drops;
    return {};
  }

  Error Close() override {
    Error result;
    {
      std::lock_guard guard(mu_);
      // The queue counts as closed even when a scripted error is returned. Waiting messages are
      // kept but no longer handed out.
      closed_ = true;
      result = closeResult_;
    }
    wake_.notify_all();
    return result;
  }

  Error HealthCheck(const ContextPtr&) override { return {}; }
  Error Purge(const ContextPtr&) override { return {}; }
  Result<std::int64_t> Size(const ContextPtr&) override {
    std::lock_guard guard(mu_);
    return static_cast<std::int64_t>(fifo_.size());
  }

 private:
  // The caller holds mu_. A refused put changes nothing, neither the count nor the record's
  // status.
  Error putLocked(const domain::NotificationPtr& n) {
    if (closed_) return closedError;
    if (puts_ >= putLimit_) return refusedError;
    ++puts_;
    // The ID comes from the put count and not from the notification, so one notification can be
    // queued twice, as "m1" and "m2".
    std::string id = "m" + std::to_string(puts_);
    messages_.emplace(id, domain::QueueMessage{id, n, 0, 0});
    fifo_.push_back(std::move(id));
    // Set while mu_ is held, so no worker can take the message and mark it "processing" before
    // this.
    n->SetStatus(domain::StatusQueued);
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, domain::QueueMessage> messages_;
  std::deque<std::string> fifo_;
  std::size_t puts_ = 0;
  std::size_t putLimit_ = std::numeric_limits<std::size_t>::max();
  std::size_t handedOut_ = 0;
  std::size_t holdLimit_ = std::numeric_limits<std::size_t>::max();
  bool closed_ = false;
  Error closeResult_;
  Counts counts_;
};

// A channel whose answer to its n-th Send (counted from 1) is script(notification, n). With
// Block() set, each Send waits for Unblock() before answering.
class ScriptedNotifier final : public domain::Notifier {
 public:
  using Script = std::function<domain::Outcome(const domain::Notification&, int)>;

  static domain::Outcome Delivered(const domain::Notification& n) {
    domain::NotificationResult result;
    result.NotificationID = n.ID;
    result.Success = true;
    return {std::move(result), {}};
  }

  void SetScript(Script script) {
    std::lock_guard guard(mu_);
    script_ = std::move(script);
  }
  void Block() {
    std::lock_guard guard(mu_);
    blocked_ = true;
  }
  void Unblock() {
    {
      std::lock_guard guard(mu_);
      blocked_ = false;
    }
    wake_.notify_all();
  }
  int Calls() const { return calls_.load(); }
  int InSend() const { return inSend_.load(); }

  domain::Outcome Send(const ContextPtr&, const domain::Notification& n) override {
    // Counted on entry, so a Send held by Block() is already included in Calls().
    const int call = ++calls_;
    Script script;
    {
      std::unique_lock lock(mu_);
      // Counts only the stretch around the wait; it drops again before the script runs.
      ++inSend_;
      wake_.wait(lock, [&] { return !blocked_; });
      --inSend_;
      // The copy lets the script run without the mutex, so several deliveries can answer at the
      // same time and SetScript can be called meanwhile.
      script = script_;
    }
    // Without a script each Send succeeds.
    return script ? script(n, call) : Delivered(n);
  }
  Error Close() override { return {}; }
  domain::NotificationType Type() const override { return "stdout"; }
  Error Validate(const domain::Notification&) const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  Script script_;
  bool blocked_ = false;
  std::atomic<int> calls_{0};
  std::atomic<int> inSend_{0};
};

class FakeFactory final : public domain::NotifierFactory {
 public:
  Result<domain::NotifierPtr> Create(std::string_view type) override {
    const auto found = channels_.find(std::string(type));
    if (found == channels_.end()) return Error::New("unsupported notification type: " + std::string(type));
    // The same channel object is handed out each time, so its call count adds up over all
    // deliveries.
    return found->second;
  }
  Error RegisterNotifier(std::string_view type, domain::NotifierPtr notifier) override {
    // emplace keeps the first channel when the type is taken, and the second registration gets an
    // error.
    if (!channels_.emplace(std::string(type), std::move(notifier)).second) {
      return Error::New("notifier already registered for type: " + std::string(type));
    }
    return {};
  }
  std::vector<domain::NotificationType> SupportedTypes() override {
    std::vector<domain::NotificationType> types;
    for (const auto& entry : channels_) types.push_back(entry.first);
    return types;
  }

 private:
  // Filled before the service starts, read-only afterwards.
  std::map<std::string, domain::NotifierPtr> channels_;
};

}  // namespace orvane::service::testing

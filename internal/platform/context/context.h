#pragma once
// Cancellation context: passed first to every operation that can wait or that serves a caller.
// A context ends when it is cancelled, when its deadline passes, or when its parent ends; its
// Err() then tells "context canceled" from "context deadline exceeded".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/errors/error.h"

namespace orvane {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The two reasons a context ends. Compare with Is(err, ContextCanceled()).
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // Unregisters its callback when destroyed; waits for it if it is running on another thread.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void Reset();  // unregister now

   private:
    friend class Context;
    Subscription(std::shared_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::shared_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  struct State;                         // implementation detail
  explicit Context(std::shared_ptr<State> state);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root context: never ends, has no deadline.
  static ContextPtr Background();

  bool Done() const noexcept;  // polls without waiting
  Error Err() const;           // success while not done
  std::optional<SteadyTime> Deadline() const noexcept;

  void Wait() const;                                  // until done
  bool WaitFor(std::chrono::nanoseconds timeout) const;  // true when done within timeout
  bool WaitUntil(SteadyTime until) const;                // true when done by `until`

  // Calls fn once when the context ends: at once on this thread if it already has, otherwise on
  // the thread that ends it (a cancel, or the deadline timer). fn must be quick and not block;
  // it typically notifies a condition variable or posts to an executor.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn);

  State& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// A child context and the function that cancels it (and its own children). Calling cancel
// more than once, or after the context ended otherwise, does nothing. Callers release a child
// by calling cancel when they are done with it.
struct ContextWithCancel {
  ContextPtr ctx;
  std::function<void()> cancel;
};

ContextWithCancel WithCancel(const ContextPtr& parent);
// The child's deadline is the earlier of `deadline` and the parent's.
ContextWithCancel WithDeadline(const ContextPtr& parent, SteadyTime deadline);
ContextWithCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

}  // namespace orvane

#include "internal/platform/context/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// Durations beyond this are treated as "never" so that now + d cannot overflow.
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

SteadyTime AddClamped(SteadyTime base, std::chrono::nanoseconds d) {
  if (d > kForever) return SteadyTime::max();
  return base + d;
}

class DeadlineTimer;

}  // namespace

struct Context::State {
  explicit State(bool endable) : canEnd(endable) {}
  ~State();

  // Ends the context with `reason` unless it has ended already, then runs the callbacks.
  void Finish(const Error& reason);
  void Unsubscribe(std::uint64_t id);

  const bool canEnd;
  std::optional<SteadyTime> deadline;
  bool ownTimer = false;  // registered with the deadline timer
  std::weak_ptr<Context> self;

  std::atomic<bool> done{false};
  Error err;  // written once, before `done` is set

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled when done and when a callback returns
  std::map<std::uint64_t, std::function<void()>> callbacks;  // ordered by registration
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;  // the callback being run by the finishing thread
  std::thread::id runningThread;
  Subscription parentSub;  // released when this context ends or goes away

  // Guarded by the deadline timer's mutex.
  std::multimap<SteadyTime, std::weak_ptr<State>>::iterator timerEntry;
  bool inTimer = false;
};

namespace {

// One thread for all deadlines: a time-ordered map of contexts that end when their time comes.
// Entries are removed when their context ends earlier, so short-lived contexts leave nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Deliberately never destroyed: contexts may still end during static destruction.
    static DeadlineTimer* const timer = new DeadlineTimer();
    return *timer;
  }

  void Add(const std::shared_ptr<Context::State>& st, SteadyTime when) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    st->timerEntry = entries_.emplace(when, st);
    st->inTimer = true;
    if (st->timerEntry == entries_.begin()) cv_.notify_one();
  }

  void Remove(Context::State* st) {
    std::lock_guard lock(mu_);
    if (st->inTimer) {
      entries_.erase(st->timerEntry);
      st->inTimer = false;
    }
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::vector<std::shared_ptr<Context::State>> due;
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      auto first = entries_.begin();
      if (first->first > now) {
        const SteadyTime next = first->first;  // the entry may go away while we wait
        cv_.wait_until(lock, next);
        continue;
      }
      while (first != entries_.end() && first->first <= now) {
        if (auto st = first->second.lock()) {
          st->inTimer = false;
          due.push_back(std::move(st));
        }
        first = entries_.erase(first);
      }
      lock.unlock();
      for (auto& st : due) st->Finish(ContextDeadlineExceeded());
      due.clear();  // may destroy states, which take mu_: keep it unlocked here
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> entries_;
  bool started_ = false;
};

}  // namespace

Context::State::~State() {
  if (ownTimer) DeadlineTimer::Get().Remove(this);
  // parentSub's destructor unregisters from the parent.
}

void Context::State::Finish(const Error& reason) {
  Subscription parent;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = reason;
    done.store(true, std::memory_order_release);
    parent = std::move(parentSub);
  }
  cv.notify_all();
  if (ownTimer) DeadlineTimer::Get().Remove(this);
  parent.Reset();

  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    runningId = first->first;
    runningThread = std::this_thread::get_id();
    callbacks.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A callback must not throw; one that does cannot stop the others from running.
    }
    fn = nullptr;  // destroy captures before anyone waiting is told the callback is over
    lock.lock();
    runningId = 0;
    cv.notify_all();
  }
}

void Context::State::Unsubscribe(std::uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // Already run, or being run by this very thread (a callback releasing its own subscription).
  if (runningId != id || runningThread == std::this_thread::get_id()) return;
  cv.wait(lock, [&] { return runningId != id; });
}

// ---- Subscription ----

Context::Subscription::Subscription(Subscription&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { Reset(); }

void Context::Subscription::Reset() {
  if (ctx_) {
    ctx_->state().Unsubscribe(id_);
    ctx_.reset();
    id_ = 0;
  }
}

// ---- Context ----

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr* const background = [] {
    auto st = std::make_shared<State>(false);
    auto* ctx = new ContextPtr(std::make_shared<Context>(st));
    st->self = *ctx;
    return ctx;
  }();
  return *background;
}

bool Context::Done() const noexcept { return state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!state_->done.load(std::memory_order_acquire)) return {};
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const noexcept { return state_->deadline; }

void Context::Wait() const {
  // On Background this waits forever, as asked.
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(AddClamped(std::chrono::steady_clock::now(), timeout));
}

bool Context::WaitUntil(SteadyTime until) const {
  if (Done()) return true;
  if (until == SteadyTime::max()) {
    Wait();
    return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until,
                               [&] { return state_->done.load(std::memory_order_relaxed); });
}

Context::Subscription Context::OnDone(std::function<void()> fn) {
  if (!state_->canEnd || !fn) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      const std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_->self.lock(), id);
    }
  }
  fn();
  return {};
}

// ---- children ----

namespace {

ContextWithCancel MakeChild(const ContextPtr& given, std::optional<SteadyTime> deadline) {
  const ContextPtr& parent = given ? given : Context::Background();
  const auto parentDeadline = parent->Deadline();

  auto st = std::make_shared<Context::State>(true);
  if (parentDeadline && (!deadline || *parentDeadline <= *deadline)) {
    st->deadline = parentDeadline;  // the parent's own timer ends us
  } else if (deadline) {
    st->deadline = deadline;
    st->ownTimer = true;
  }
  auto ctx = std::make_shared<Context>(st);
  st->self = ctx;
  std::weak_ptr<Context::State> weak = st;

  if (st->ownTimer) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      st->ownTimer = false;
      st->Finish(ContextDeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(st, *deadline);
    }
  }

  if (parent->state().canEnd && !st->done.load(std::memory_order_acquire)) {
    Context::Subscription sub = parent->OnDone([weak, ps = &parent->state()] {
      // Runs inside the parent's Finish, so its reason is already set.
      if (auto child = weak.lock()) child->Finish(ps->err);
    });
    {
      std::lock_guard lock(st->mu);
      if (!st->done.load(std::memory_order_relaxed)) {
        st->parentSub = std::move(sub);
      }
    }
    sub.Reset();  // no-op when stored; unregisters when we ended meanwhile
  }

  auto cancel = [weak] {
    if (auto child = weak.lock()) child->Finish(ContextCanceled());
  };
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace

ContextWithCancel WithCancel(const ContextPtr& parent) { return MakeChild(parent, std::nullopt); }

ContextWithCancel WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return MakeChild(parent, deadline);
}

ContextWithCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return MakeChild(parent, AddClamped(std::chrono::steady_clock::now(), timeout));
}

const Error& ContextCanceled() {
  static const Error* const err = new Error(Error::New("context canceled"));
  return *err;
}

const Error& ContextDeadlineExceeded() {
  static const Error* const err = new Error(Error::New("context deadline exceeded"));
  return *err;
}

}  // namespace orvane

#include "internal/platform/http/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace orvane::http {

// A thread of the pool. An idle worker sits in idle_; whoever takes it out of there (under the
// pool's mutex) owns the right to hand it one task, which it does under the worker's own mutex,
// so that a hand-off wakes exactly this thread and never holds the pool's mutex across the wake.
struct BlockingPool::Worker {
  std::thread thread;
  std::list<WorkerPtr>::iterator self;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> task;  // guarded by mu
  bool stop = false;           // guarded by mu
};

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleExit_(idleExit) {}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() {
  std::list<WorkerPtr> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    workers.swap(workers_);
    idle_.clear();
    finished_.clear();
  }
  for (const WorkerPtr& w : workers) {
    std::lock_guard lock(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  for (const WorkerPtr& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void BlockingPool::JoinFinishedLocked(std::vector<WorkerPtr>& out) {
  for (WorkerPtr& w : finished_) {
    workers_.erase(w->self);
    out.push_back(std::move(w));
  }
  finished_.clear();
}

void BlockingPool::Submit(std::function<void()> task) {
  std::vector<WorkerPtr> exited;
  WorkerPtr handTo;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    JoinFinishedLocked(exited);
    if (!idle_.empty()) {
      handTo = std::move(idle_.back());
      idle_.pop_back();
    } else if (workers_.size() < maxThreads_) {
      auto w = std::make_shared<Worker>();
      workers_.push_front(w);
      w->self = workers_.begin();
      w->thread = std::thread([this, w, first = std::move(task)]() mutable { Run(w, std::move(first)); });
    } else {
      tasks_.push_back(std::move(task));  // waits for a thread to come free
    }
  }
  if (handTo) {
    std::lock_guard lock(handTo->mu);
    handTo->task = std::move(task);
    handTo->cv.notify_one();
  }
  for (const WorkerPtr& w : exited) w->thread.join();  // they have left Run already: at once
}

void BlockingPool::Run(const WorkerPtr& self, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; one that throws must not end the thread.
    }
    task = nullptr;  // release what it holds before waiting again
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        continue;
      }
      idle_.push_back(self);
    }
    if (!AwaitTask(self, task)) return;
  }
}

bool BlockingPool::AwaitTask(const WorkerPtr& self, std::function<void()>& task) {
  const auto handed = [&] { return self->task != nullptr || self->stop; };
  std::unique_lock wlock(self->mu);
  if (!self->cv.wait_for(wlock, idleExit_, handed)) {
    wlock.unlock();
    {
      std::lock_guard lock(mu_);
      const auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it != idle_.end()) {
        idle_.erase(it);
        finished_.push_back(self);
        return false;
      }
    }
    // A Submit took this worker just as it timed out: its task is on the way.
    wlock.lock();
    self->cv.wait(wlock, handed);
  }
  if (self->stop) return false;
  task = std::move(self->task);
  self->task = nullptr;
  return true;
}

}  // namespace orvane::http

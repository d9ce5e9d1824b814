#include "internal/platform/http/blocking_pool.h"

namespace orvane::http {

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleExit_(idleExit) {}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() {
  std::list<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::JoinFinishedLocked(std::vector<std::thread>& out) {
  for (auto it : finished_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

void BlockingPool::Submit(std::function<void()> task) {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    JoinFinishedLocked(exited);
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < maxThreads_) {
      threads_.emplace_front();
      auto self = threads_.begin();
      *self = std::thread([this, self] { Run(self); });
    }
    // Otherwise the task waits for a thread to come free.
  }
  for (auto& t : exited) t.join();  // they have left Run already: this returns at once
}

void BlockingPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, idleExit_, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woke) {
      finished_.push_back(self);
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; one that throws must not end the thread.
    }
    task = nullptr;  // release what it holds before waiting again
    lock.lock();
  }
}

}  // namespace orvane::http

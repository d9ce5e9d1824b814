#pragma once
// Threads for request handlers that may wait: the pool grows on demand up to a cap and queues
// beyond it, so that submitting never blocks the caller. A task goes straight to the thread that
// went idle last, so the pool stays as large as the work in flight and only that thread wakes.
// Idle threads leave after a while.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::http {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t maxThreads,
                        std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~BlockingPool();  // Stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a free thread, a new one while below the cap, or queues it.
  void Submit(std::function<void()> task);
  // Drops the tasks not yet started and waits for those running; later submissions are dropped.
  void Stop();

 private:
  struct Worker;
  using WorkerPtr = std::shared_ptr<Worker>;

  void Run(const WorkerPtr& self, std::function<void()> task);
  // Waits for a task handed to `self`; false when it should leave instead.
  bool AwaitTask(const WorkerPtr& self, std::function<void()>& task);
  void JoinFinishedLocked(std::vector<WorkerPtr>& out);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // only while every thread is busy at the cap
  std::vector<WorkerPtr> idle_;              // the last to go idle at the back
  std::list<WorkerPtr> workers_;
  std::vector<WorkerPtr> finished_;  // left on their own; joined by the next Submit
  bool stopping_ = false;
};

}  // namespace orvane::http

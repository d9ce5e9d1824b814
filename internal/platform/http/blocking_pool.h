#pragma once
// Threads for request handlers that may wait: the pool grows on demand up to a cap and queues
// beyond it, so that submitting never blocks the caller. Idle threads leave after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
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
  void Run(std::list<std::thread>::iterator self);
  void JoinFinishedLocked(std::vector<std::thread>& out);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane::http

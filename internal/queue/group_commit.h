#pragma once
// Lets concurrent state changes share one write of the whole state. A change enlists a ticket
// while it still holds the state lock; whoever finds no write running becomes the writer, takes
// a snapshot together with every ticket enlisted so far, writes it outside the state lock and
// settles those tickets with the write's result. Every change thus returns only after a write
// that includes it has finished.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"

namespace orvane::queue {

class GroupCommit {
 public:
  struct Ticket {
    bool settled = false;
    Error result;
  };
  using Batch = std::vector<Ticket*>;

  // Under the state lock, held exclusively, right after the change.
  void Enlist(Ticket& ticket) {
    std::lock_guard lock(mu_);
    enlisted_.push_back(&ticket);
  }

  // Under the state lock (shared is enough), while taking the snapshot: the tickets it covers.
  Batch TakeEnlisted() {
    std::lock_guard lock(mu_);
    return std::exchange(enlisted_, {});
  }

  // Without the state lock. `write` is called with no lock of ours held; it takes the snapshot
  // (calling TakeEnlisted under the state lock) and returns {covered tickets, write result}.
  template <typename WriteFn>
  Error Await(Ticket& ticket, WriteFn&& write) {
    std::unique_lock lock(mu_);
    while (!ticket.settled) {
      if (writing_) {
        cv_.wait(lock);
        continue;
      }
      // No write is running, so our ticket is still enlisted and the write below covers it.
      writing_ = true;
      lock.unlock();
      std::pair<Batch, Error> done = write();
      lock.lock();
      for (Ticket* covered : done.first) {
        covered->settled = true;
        covered->result = done.second;
      }
      writing_ = false;
      cv_.notify_all();
    }
    return ticket.result;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Batch enlisted_;
  bool writing_ = false;
};

}  // namespace orvane::queue

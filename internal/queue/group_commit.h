#pragma once
// Lets concurrent state changes share one write of the whole state. A change enlists a ticket
// while it still holds the state lock; whoever finds no write running becomes the writer, takes
// a snapshot together with every ticket enlisted so far, writes it outside the state lock and
// settles those tickets with the write's result. Every change thus returns only after a write
// that includes it has finished.
//
// A write has two steps: putting the new state in place, which writes run one at a time and in
// snapshot order, and making it durable, which may overlap the next write's first step; the
// tickets of a write are settled only after both.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"

namespace orvane::queue {

class GroupCommit {
 public:
  struct Ticket {
    bool taken = false;  // covered by a write in progress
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
    for (Ticket* ticket : enlisted_) ticket->taken = true;
    return std::exchange(enlisted_, {});
  }

  // Without the state lock, and with no lock of ours held while `write` or `sync` runs. `write`
  // takes the snapshot (calling TakeEnlisted under the state lock), puts it in place and
  // returns {covered tickets, result}; `sync` then makes it durable, unless `write` failed.
  template <typename WriteFn, typename SyncFn>
  Error Await(Ticket& ticket, WriteFn&& write, SyncFn&& sync) {
    std::unique_lock lock(mu_);
    while (!ticket.settled) {
      if (writing_ || ticket.taken) {
        cv_.wait(lock);
        continue;
      }
      // No write is running and none has taken our ticket, so the write below covers it.
      writing_ = true;
      lock.unlock();
      std::pair<Batch, Error> done = write();
      lock.lock();
      writing_ = false;
      cv_.notify_all();
      if (!done.second) {
        lock.unlock();
        done.second = sync();
        lock.lock();
      }
      for (Ticket* covered : done.first) {
        covered->settled = true;
        covered->result = done.second;
      }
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

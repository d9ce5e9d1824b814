#pragma once
// Locks for short, busy sections: before a thread goes to sleep on a held lock it tries again
// for a little while. The sections they guard take well under a microsecond, while putting a
// thread to sleep and waking it again costs several microseconds (far more in a virtual
// machine), so under contention most waits end sooner by trying than by sleeping.

#include <pthread.h>

#include <mutex>         // std::unique_lock, for the users of the locks below
#include <shared_mutex>  // std::shared_lock

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orvane::sync {

// One short pause of a waiting loop; tells the CPU that this thread is spinning.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How many times a lock is tried before the thread sleeps on it: about a microsecond or two.
inline constexpr int kLockSpins = 100;

// Calls tryOnce up to kLockSpins times, pausing in between; whether it succeeded.
template <typename TryOnce>
bool TriedBriefly(TryOnce tryOnce) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (tryOnce()) return true;
    CpuRelax();
  }
  return false;
}

// A reader-writer lock with the spinning acquisition above; a drop-in for std::unique_lock and
// std::shared_lock. By default readers go first, as with the standard lock: the cheapest for
// locks that are mostly written. With Preference::kWriters, new readers wait behind a waiting
// writer, so that a steady stream of long reads (a dashboard asking for statistics over a big
// store, say) cannot keep writers out for good; that costs writer-heavy traffic dearly, though.
// A thread holding it shared must not take it shared again.
class SpinningSharedMutex {
 public:
  // Who goes first when both wait.
  enum class Preference { kReaders, kWriters };

  explicit SpinningSharedMutex(Preference preference = Preference::kReaders) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, preference == Preference::kWriters
                                             ? PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
                                             : PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SpinningSharedMutex() { pthread_rwlock_destroy(&rw_); }
  SpinningSharedMutex(const SpinningSharedMutex&) = delete;
  SpinningSharedMutex& operator=(const SpinningSharedMutex&) = delete;

  void lock() {
    if (!TriedBriefly([this] { return try_lock(); })) pthread_rwlock_wrlock(&rw_);
  }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { pthread_rwlock_unlock(&rw_); }

  void lock_shared() {
    if (!TriedBriefly([this] { return try_lock_shared(); })) pthread_rwlock_rdlock(&rw_);
  }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

}  // namespace orvane::sync

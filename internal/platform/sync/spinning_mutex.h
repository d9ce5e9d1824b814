#pragma once
// Locks for short, busy sections: before a thread goes to sleep on a held lock it tries again
// for a little while. The sections they guard take well under a microsecond, while putting a
// thread to sleep and waking it again costs several microseconds (far more in a virtual
// machine), so under contention most waits end sooner by trying than by sleeping.

#include <shared_mutex>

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

// std::shared_mutex with the spinning acquisition above; a drop-in for std::unique_lock and
// std::shared_lock.
class SpinningSharedMutex {
 public:
  void lock() {
    for (int i = 0; i < kLockSpins; ++i) {
      if (mu_.try_lock()) return;
      CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  void lock_shared() {
    for (int i = 0; i < kLockSpins; ++i) {
      if (mu_.try_lock_shared()) return;
      CpuRelax();
    }
    mu_.lock_shared();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace orvane::sync

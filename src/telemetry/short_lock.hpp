#pragma once
// A mutex for locks held for a few pointer copies. Under contention it spins briefly before
// going to sleep (glibc's adaptive mutex): the holder is about to let go, and sleeping would
// cost a system call on each side for a wait of nanoseconds.

#include <pthread.h>

namespace orvanel {

class ShortLock {
 public:
  ShortLock() noexcept = default;
  ~ShortLock() { pthread_mutex_destroy(&m_); }
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock() noexcept { pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

 private:
  // Statically initialised, so a lock at namespace scope is usable before any constructor runs.
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace orvanel

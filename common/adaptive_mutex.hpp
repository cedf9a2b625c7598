// A mutex for short sections that many pool threads enter at about the
// same time: a thread that finds it taken spins a little before it sleeps.
//
// A plain mutex sleeps in the kernel at once, and its unlock then wakes the
// sleeper with a second system call, although the section it waited for
// ends within a few hundred nanoseconds. When the players of a stream all
// handle one unit together, each on one of the pool's threads, that is a
// sleep and a wake-up per collision. Meant for sections that never wait;
// works with std::lock_guard and std::unique_lock.
#pragma once

#include <pthread.h>

#include <system_error>

namespace common {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() {
    if (const int e = pthread_mutex_lock(&mutex_); e != 0) throw std::system_error(e, std::generic_category());
  }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace common

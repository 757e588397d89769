// SPDX-License-Identifier: MIT
// A pthread mutex with clang's thread-safety annotations, and a scoped lock.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define QX_TSA(x) __attribute__((x))
#else
#define QX_TSA(x)
#endif

#define CAPABILITY(x) QX_TSA(capability(x))
#define SCOPED_CAPABILITY QX_TSA(scoped_lockable)
#define GUARDED_BY(x) QX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QX_TSA(pt_guarded_by(x))
#define ACQUIRE(...) QX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QX_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) QX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QX_TSA(no_thread_safety_analysis)

namespace qx {

// pthread_mutex_lock and _unlock are not cancellation points, so the
// methods may be noexcept.  The destructor is trivial on purpose: a
// process-wide Mutex is constant-initialised and never destroyed, so nothing
// runs at load or unload and a thread still running at exit finds it intact.
// A mutex whose owner goes away is given back with Destroy().
class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() noexcept = default;
    void Destroy() noexcept { pthread_mutex_destroy(&m_); }
    // In a child after fork, where the thread that held the mutex does not
    // exist: unlocked again, as at start.
    void ResetInChild() noexcept NO_THREAD_SAFETY_ANALYSIS {
        pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
        m_ = fresh;
    }
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Lock() noexcept ACQUIRE() { pthread_mutex_lock(&m_); }
    void Unlock() noexcept RELEASE() { pthread_mutex_unlock(&m_); }
    // Waits on `cond`, giving the mutex back meanwhile.  pthread_cond_wait
    // is a cancellation point: only for threads that nothing cancels.
    void Wait(pthread_cond_t *cond) noexcept REQUIRES(this) { pthread_cond_wait(cond, &m_); }

  private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a lock (a Mutex, or a ProcessLock of fork.h) for its scope.  A
// cancelled thread unwinds through the destructor, so the lock is given
// back on that path too.
template <typename Lockable> class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Lockable &m) noexcept ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~MutexLock() RELEASE() { m_.Unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    Lockable &m_;
};

} // namespace qx

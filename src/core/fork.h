// SPDX-License-Identifier: MIT
// The library across fork(): one list of what must be made whole in a
// child, handled by one pthread_atfork registration.
//
// Only the thread that forks goes on in the child; a lock that another
// thread held at that moment would stay held there for good.  So every
// lock of the whole process is a ProcessLock, and every ProcessLock is on
// the list from its first use on: fork() takes each of them before the
// copy (in the order of their ranks), so that the data they guard is whole
// in the child, gives them back in the parent, and sets them up afresh,
// unlocked, in the child.  A lock that was never taken needs nothing and is
// not listed.  State beyond the locks (a record's own lock and holds, a
// try-flag) is put right by a ForkHook of the module that owns it, which
// runs after the locks.  Nothing of this runs at load: the one
// pthread_atfork registration is made when the first lock or hook is
// listed.
#pragma once

#include <atomic>

#include "mutex.h"

namespace qx {

// The order in which fork() takes the process's locks.  A thread that
// ever holds two of them takes the one of the lower rank first.
enum class LockRank : int {
    Registry = 0, // registryLock (registry.h)
    Names = 1,    // the seed of client endpoint names (endpoint.cc)
    Nodes = 2,    // the nodes made by this process (devnode/nodes.cc)
    Disposer = 3, // the queue of peers' descriptors to close (server/disposer.cc)
};
constexpr int LOCK_RANKS = 4;

// A mutex of the whole process (a variable of static storage, never
// destroyed), listed for fork() at its first Lock.  Costs one load more
// than a Mutex per Lock.
class CAPABILITY("mutex") ProcessLock {
  public:
    constexpr explicit ProcessLock(LockRank rank) noexcept : rank_(rank) {}
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;

    void Lock() noexcept ACQUIRE() {
        if (!listed_.load(std::memory_order_acquire)) List();
        mutex_.Lock();
    }
    void Unlock() noexcept RELEASE() { mutex_.Unlock(); }
    // Waits on `cond` (see Mutex::Wait).  A condition that a thread may wait
    // on at fork is set up afresh by its module's ForkHook.
    void Wait(pthread_cond_t *cond) noexcept REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS { mutex_.Wait(cond); }

  private:
    friend struct ForkList;
    void List() noexcept;

    Mutex mutex_;
    const LockRank rank_;
    std::atomic<bool> listed_{false};
    ProcessLock *next_ = nullptr; // on the list, under its lock
};

// What a module puts right in a child after fork, beyond its locks: runs
// in the child after every ProcessLock has been set up afresh, on the
// thread that forked, before fork() returns there (no other thread exists
// in the child yet).
class ForkHook {
  public:
    constexpr explicit ForkHook(void (*child)() noexcept) noexcept : child_(child) {}
    ForkHook(const ForkHook &) = delete;
    ForkHook &operator=(const ForkHook &) = delete;

    // Puts the hook on the list, once; cheap after the first call.  Called
    // before the module first has state that a child would need put right.
    void List() noexcept {
        if (!listed_.load(std::memory_order_acquire)) ListNow();
    }

  private:
    friend struct ForkList;
    void ListNow() noexcept;

    void (*const child_)() noexcept;
    std::atomic<bool> listed_{false};
    ForkHook *next_ = nullptr;
};

} // namespace qx

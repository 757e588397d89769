// SPDX-License-Identifier: MIT
// The library across fork(): every lock of the whole process on one list,
// and one pthread_atfork registration for all of them.
//
// Only the thread that forks goes on in the child; a lock that another
// thread held at that moment would stay held there for good.  So every
// lock of the whole process is a ProcessLock, and a ProcessLock can be made
// in one place only, fork.cc, where the list of them is: fork() takes each
// of them before the copy (in the order of the list), so that the data they
// guard is whole in the child, and gives them back after it, in the parent
// and in the child alike.  A new lock is declared below and defined and
// listed in fork.cc; it cannot be made anywhere else.  State beyond the
// locks (a record's own lock and holds, a condition, a try-flag) is put
// right in the child by a ForkHook of the module that owns it.  Nothing of
// this runs at load: the one pthread_atfork registration is made at the
// first Lock of any ProcessLock, or the first listing of a hook.
#pragma once

#include <atomic>

#include "mutex.h"

namespace qx {

struct ForkList;

// Whether the one pthread_atfork registration has been made; makes it.
extern std::atomic<bool> forkHandlersRegistered;
void RegisterForkHandlers() noexcept;

// A mutex of the whole process, never destroyed.  Costs one load more than
// a Mutex per Lock.
class CAPABILITY("mutex") ProcessLock {
  public:
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;

    void Lock() noexcept ACQUIRE() {
        if (!forkHandlersRegistered.load(std::memory_order_acquire)) RegisterForkHandlers();
        mutex_.Lock();
    }
    void Unlock() noexcept RELEASE() { mutex_.Unlock(); }
    // Waits on `cond` (see Mutex::Wait).  A condition that a thread may wait
    // on at fork is set up afresh in the child by its module's ForkHook.
    void Wait(pthread_cond_t *cond) noexcept REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS { mutex_.Wait(cond); }

  private:
    friend struct ForkList;
    constexpr ProcessLock() noexcept = default;
    Mutex mutex_;
};

// Every lock of the whole process, in the order in which fork() takes
// them: a thread that ever holds two takes the earlier first.
extern ProcessLock registryLock; // the registry's list, holds and counts (registry.h)
extern ProcessLock nameLock;     // the seed of client endpoint names (endpoint.cc)
extern ProcessLock nodeLock;     // the nodes this process made (devnode/nodes.cc)
extern ProcessLock disposerLock; // the queue of peers' descriptors to close (server/disposer.cc)
extern ProcessLock tapPathsLock; // the recording tap's paths of open ids (client/record_tap.cc)

// What a module puts right in a child after fork, beyond its locks: runs
// in the child once the locks are given back, on the thread that forked,
// before fork() returns there (no other thread exists in the child yet).
class ForkHook {
  public:
    constexpr explicit ForkHook(void (*child)() noexcept) noexcept : child_(child) {}
    ForkHook(const ForkHook &) = delete;
    ForkHook &operator=(const ForkHook &) = delete;

    // Puts the hook on the list, once, without a lock; cheap after the
    // first call.  Called before the module first has state that a child
    // would need put right.
    void List() noexcept {
        if (!listed_.load(std::memory_order_acquire)) ListNow();
    }

  private:
    friend struct ForkList;
    void ListNow() noexcept;

    void (*const child_)() noexcept;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> listed_{false};
    ForkHook *next_ = nullptr;
};

} // namespace qx

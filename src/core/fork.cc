// SPDX-License-Identifier: MIT
#include "fork.h"

#include <pthread.h>

namespace qx {

struct ForkList {
    // The one way to make a ProcessLock (ForkList is known here alone).
    static constexpr ProcessLock Make() noexcept { return ProcessLock(); }

    // In the order in which they are taken.
    static constexpr ProcessLock *LOCKS[] = {&registryLock, &nameLock, &nodeLock, &disposerLock, &tapPathsLock};
    // The hooks, pushed without a lock: one that is on the list when the
    // process forks runs in the child, and one that is not was listed
    // after the copy, before its module had anything to put right.
    static std::atomic<ForkHook *> hooks;

    static void Prepare() NO_THREAD_SAFETY_ANALYSIS {
        for (ProcessLock *l : LOCKS) l->mutex_.Lock();
    }
    static void GiveBack() NO_THREAD_SAFETY_ANALYSIS {
        for (auto at = std::size(LOCKS); at > 0; at--) LOCKS[at - 1]->mutex_.Unlock();
    }
    static void Parent() { GiveBack(); }
    // In the child the one thread is the one that took every lock in
    // Prepare: it gives them back, as the parent does (a checker of lock
    // order follows that, where a lock set up afresh would look still held),
    // then the hooks put the rest right.
    static void Child() {
        GiveBack();
        for (ForkHook *h = hooks.load(std::memory_order_acquire); h != nullptr; h = h->next_) h->child_();
    }
};

constinit ProcessLock registryLock = ForkList::Make();
constinit ProcessLock nameLock = ForkList::Make();
constinit ProcessLock nodeLock = ForkList::Make();
constinit ProcessLock disposerLock = ForkList::Make();
constinit ProcessLock tapPathsLock = ForkList::Make();

std::atomic<ForkHook *> ForkList::hooks{nullptr};
constinit std::atomic<bool> forkHandlersRegistered{false};

void RegisterForkHandlers() noexcept {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(ForkList::Prepare, ForkList::Parent, ForkList::Child); });
    forkHandlersRegistered.store(true, std::memory_order_release);
}

void ForkHook::ListNow() noexcept {
    RegisterForkHandlers();
    if (claimed_.exchange(true, std::memory_order_acq_rel)) {
        // Another thread lists it: it is on the list once that one is done.
        while (!listed_.load(std::memory_order_acquire)) {
        }
        return;
    }
    next_ = ForkList::hooks.load(std::memory_order_relaxed);
    while (!ForkList::hooks.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
    listed_.store(true, std::memory_order_release);
}

} // namespace qx

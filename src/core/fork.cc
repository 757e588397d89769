// SPDX-License-Identifier: MIT
#include "fork.h"

#include <pthread.h>

namespace qx {

// The list itself, guarded by a lock of its own that fork() takes first, so
// that listing and forking never meet halfway.  A plain pthread mutex: it is
// never held by anyone but for the few steps below.
struct ForkList {
    static pthread_mutex_t lock;
    static ProcessLock *locks; // every listed lock
    static ForkHook *hooks;    // every listed hook

    static void Register() noexcept {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, [] { pthread_atfork(Prepare, Parent, Child); });
    }

    // Locks are taken rank by rank, lowest first, and given back the other
    // way round.
    static void Prepare() NO_THREAD_SAFETY_ANALYSIS {
        pthread_mutex_lock(&lock);
        for (int rank = 0; rank < LOCK_RANKS; rank++) {
            for (ProcessLock *l = locks; l != nullptr; l = l->next_) {
                if (static_cast<int>(l->rank_) == rank) l->mutex_.Lock();
            }
        }
    }
    static void Parent() NO_THREAD_SAFETY_ANALYSIS {
        for (int rank = LOCK_RANKS - 1; rank >= 0; rank--) {
            for (ProcessLock *l = locks; l != nullptr; l = l->next_) {
                if (static_cast<int>(l->rank_) == rank) l->mutex_.Unlock();
            }
        }
        pthread_mutex_unlock(&lock);
    }
    static void Child() NO_THREAD_SAFETY_ANALYSIS {
        pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
        lock = fresh;
        for (ProcessLock *l = locks; l != nullptr; l = l->next_) l->mutex_.ResetInChild();
        for (ForkHook *h = hooks; h != nullptr; h = h->next_) h->child_();
    }
};

pthread_mutex_t ForkList::lock = PTHREAD_MUTEX_INITIALIZER;
ProcessLock *ForkList::locks = nullptr;
ForkHook *ForkList::hooks = nullptr;

void ProcessLock::List() noexcept {
    ForkList::Register();
    pthread_mutex_lock(&ForkList::lock);
    if (!listed_.load(std::memory_order_relaxed)) {
        next_ = ForkList::locks;
        ForkList::locks = this;
        listed_.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&ForkList::lock);
}

void ForkHook::ListNow() noexcept {
    ForkList::Register();
    pthread_mutex_lock(&ForkList::lock);
    if (!listed_.load(std::memory_order_relaxed)) {
        next_ = ForkList::hooks;
        ForkList::hooks = this;
        listed_.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&ForkList::lock);
}

} // namespace qx

// SPDX-License-Identifier: MIT
#include "replier.h"

#include <signal.h>

#include <cstring>
#include <new>

#include "reply_budget.h"

namespace qx {

namespace {
constexpr std::size_t REPLIER_STACK = 256u << 10;
} // namespace

Replier *Replier::Start(ReplyBudget *budget) noexcept {
    auto *r = new (std::nothrow) Replier(budget);
    if (r == nullptr) return nullptr;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete r;
        return nullptr;
    }
    (void)pthread_attr_setstacksize(&attr, REPLIER_STACK);
    // No signal of the process's is taken on this thread.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int error = pthread_create(&r->thread_, &attr, Run, r);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        delete r;
        return nullptr;
    }
    return r;
}

void Replier::Stop(Replier *r) noexcept {
    if (r == nullptr) return;
    {
        MutexLock<Mutex> hold(r->lock_);
        r->stop_ = true;
        pthread_cond_signal(&r->work_);
    }
    // Called on the receive thread as it ends, a cancelled one too: the
    // join waits only for sends that do not block.
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_join(r->thread_, nullptr);
    pthread_setcancelstate(state, nullptr);
    pthread_cond_destroy(&r->work_);
    pthread_cond_destroy(&r->room_);
    r->lock_.Destroy();
    delete r;
}

bool Replier::Idle() noexcept {
    // Called by the receive thread, the ring's only writer.
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed);
}

void Replier::Hand(const void *reply, std::size_t size, const sockaddr_un &to, uid_t uid) noexcept {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == REPLIER_ROOM) {
        int state = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
        {
            MutexLock<Mutex> hold(lock_);
            handerAsleep_.store(true, std::memory_order_seq_cst);
            while (tail - head_.load(std::memory_order_seq_cst) == REPLIER_ROOM) lock_.Wait(&room_);
            handerAsleep_.store(false, std::memory_order_relaxed);
        }
        pthread_setcancelstate(state, nullptr);
    }
    Pending &p = pending_[tail % REPLIER_ROOM];
    p.to = to;
    p.uid = uid;
    p.size = static_cast<std::uint32_t>(size < MESSAGE_SIZE ? size : MESSAGE_SIZE);
    std::memcpy(p.bytes, reply, p.size);
    tail_.store(tail + 1, std::memory_order_seq_cst);
    if (replierAsleep_.load(std::memory_order_seq_cst)) {
        MutexLock<Mutex> hold(lock_);
        pthread_cond_signal(&work_);
    }
}

void *Replier::Run(void *self) {
    static_cast<Replier *>(self)->Serve();
    return nullptr;
}

void Replier::Serve() {
    // Nothing cancels this thread; its sends are no cancellation point of
    // anyone's.
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    std::uint32_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        std::uint32_t tail = tail_.load(std::memory_order_acquire);
        if (tail == head) {
            MutexLock<Mutex> hold(lock_);
            replierAsleep_.store(true, std::memory_order_seq_cst);
            while ((tail = tail_.load(std::memory_order_seq_cst)) == head && !stop_) lock_.Wait(&work_);
            replierAsleep_.store(false, std::memory_order_relaxed);
            if (tail == head) return; // told to end, and everything sent
        }
        // The places [head, tail) are the replier's until head_ moves past
        // them: the receive thread writes only at free ones.
        const auto n = static_cast<int>(tail - head);
        ReplyBudget::Outgoing out[REPLIER_ROOM];
        for (int k = 0; k < n; k++) {
            const Pending &p = pending_[(head + static_cast<std::uint32_t>(k)) % REPLIER_ROOM];
            out[k] = ReplyBudget::Outgoing{p.bytes, p.size, &p.to, p.uid};
        }
        budget_->SendAll(out, n);
        head = tail;
        head_.store(head, std::memory_order_seq_cst);
        if (handerAsleep_.load(std::memory_order_seq_cst)) {
            MutexLock<Mutex> hold(lock_);
            pthread_cond_signal(&room_);
        }
    }
}

} // namespace qx

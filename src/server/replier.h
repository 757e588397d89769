// SPDX-License-Identifier: MIT
// A thread of its own that sends a busy server's replies by datagram.
//
// A reply's send wakes its client when the client sleeps for it, and on a
// machine whose CPUs are virtual that wake is the dearest part of a round
// trip: with many clients of one interface, most of them asleep while the
// others are served, the receive thread spent about half its time waking
// them, one after the other, and served nobody meanwhile.  So while
// requests wait in the backlog (fair_share.h), the receive thread hands
// each reply to the replier and goes on with the next request, and the
// replier sends them, in the order they came, within the same reply budget
// (reply_budget.h): all it finds handed over in one system call while the
// budget has room for them all, one by one, each judged, otherwise.  With nothing waiting and nothing handed over that is
// not sent yet, the receive thread sends itself, as a lone client is
// served: never two threads in the budget at once, and each client's
// replies in order.
//
// Only where the two threads can run beside the clients (four CPUs in the
// receive thread's affinity mask at least, and a quota that allows a poll):
// on two CPUs the replier only took a CPU from them.  Started at the first
// reply handed over (a server that never has more than one request waiting
// never has one), and stopped and joined with the receive thread, which
// owns it.  It is never cancelled: it ends when told
// to, after the replies handed to it are sent.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/message.h"
#include "core/mutex.h"

namespace qx {

class ReplyBudget;

constexpr std::uint32_t REPLIER_ROOM = 32; // replies handed over and not sent yet, at most
constexpr int REPLIER_CPUS = 4;  // CPUs the receive thread may run on, at least, for a replier to pay

class Replier {
  public:
    // Null when no memory or no thread can be had: the caller then sends
    // itself.  `budget` is the receive thread's, used by the replier only
    // while the receive thread does not (above).
    static Replier *Start(ReplyBudget *budget) noexcept;
    // Sends what was handed over, ends the thread and frees it.  Not in a
    // child after fork, where the thread does not exist.
    static void Stop(Replier *replier) noexcept;

    // Whether everything handed over has been sent: the receive thread may
    // send itself.
    bool Idle() noexcept;
    // Hands over the reply of `size` bytes to the 110-byte address `to`,
    // for a requester of user `uid`.  Waits for room when REPLIER_ROOM
    // replies are still to send (the replier never waits: its sends do not
    // block), with cancellation held off meanwhile.
    void Hand(const void *reply, std::size_t size, const sockaddr_un &to, uid_t uid) noexcept;

  private:
    struct Pending {
        sockaddr_un to;
        uid_t uid;
        std::uint32_t size;
        unsigned char bytes[MESSAGE_SIZE];
    };

    explicit Replier(ReplyBudget *budget) noexcept : budget_(budget) {}
    static void *Run(void *self);
    void Serve();

    ReplyBudget *budget_;
    pthread_t thread_{};
    // The places form a ring with one writer and one reader: the receive
    // thread writes at `tail_` and then moves it on, the replier sends from
    // `head_` up to it and then moves `head_` on; each place belongs to one
    // thread at a time, and neither takes a lock while the other keeps up.
    // The counters only grow (a place is a counter modulo REPLIER_ROOM).
    std::atomic<std::uint32_t> tail_{0}; // handed over so far
    std::atomic<std::uint32_t> head_{0}; // sent so far
    // The lock and its conditions are for sleeping only: the replier with
    // nothing to send, the receive thread with no place free.  Each raises
    // its flag, then looks at the other's counter again, under the lock;
    // the other moves its counter on, then looks at the flag.
    Mutex lock_;
    pthread_cond_t work_ = PTHREAD_COND_INITIALIZER; // something to send, or the end
    pthread_cond_t room_ = PTHREAD_COND_INITIALIZER; // a place free
    std::atomic<bool> replierAsleep_{false};
    std::atomic<bool> handerAsleep_{false};
    bool stop_ GUARDED_BY(lock_) = false;
    Pending pending_[REPLIER_ROOM];
};

} // namespace qx

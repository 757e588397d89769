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

#include <cstddef>
#include <cstdint>

#include "core/message.h"
#include "core/mutex.h"

namespace qx {

class ReplyBudget;

constexpr int REPLIER_ROOM = 32; // replies handed over and not sent yet, at most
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
    Mutex lock_;
    pthread_cond_t work_ = PTHREAD_COND_INITIALIZER; // something to send, or the end
    pthread_cond_t room_ = PTHREAD_COND_INITIALIZER; // a place free, or all sent
    int head_ GUARDED_BY(lock_) = 0;  // the oldest not sent
    int count_ GUARDED_BY(lock_) = 0; // handed over and not sent
    bool stop_ GUARDED_BY(lock_) = false;
    // Written by the receive thread at a free place, read by the replier
    // while it is counted: each place belongs to one thread at a time.
    Pending pending_[REPLIER_ROOM];
};

} // namespace qx

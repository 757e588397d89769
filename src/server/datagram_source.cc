// SPDX-License-Identifier: MIT
#include "datagram_source.h"

#include <sched.h>
#include <time.h>

#include <cstring>

#include "core/endpoint.h"
#include "core/probes.h"
#include "core/spin.h"
#include "core/registry.h"
#include "disposer.h"
#include "replier.h"
#include "reply_budget.h"
#include "server_thread.h"
#include "shm/region.h"

namespace qx {

DatagramSource::DatagramSource(InterfaceRecord *record, ReplyBudget &budget) noexcept
    : RequestSource(Road::Datagrams), record_(record), budget_(budget), share_(record->server->datagrams) {
    record->server->sender = &sender_;
}

DatagramSource::~DatagramSource() {
    // In a child after fork the replier is the parent's.
    if (!record_->forked) Replier::Stop(replier_);
}

// A second thread that sends pays only where the two can run at once
// beside the clients: four CPUs in this thread's affinity mask at least, and
// a cgroup quota that allows a poll (spin.h).  On two CPUs the replier took
// a CPU from the clients and from the receive thread, and M clients made
// fewer round trips with it than without.  Looked at again at most every
// SPIN_RECHECK_NS, and only while requests wait.
bool DatagramSource::ReplierPays() noexcept {
    const std::int64_t now = MonotonicNs();
    if (paysAt_ != 0 && now - paysAt_ < SPIN_RECHECK_NS) return replierPays_;
    paysAt_ = now;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    replierPays_ = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) >= REPLIER_CPUS &&
                   QuotaAllowsPoll(now);
    return replierPays_;
}

ssize_t DatagramSource::Receive(int flags) {
    static_assert(sizeof(sender_) == ADDRESS_SIZE);
    std::memset(&sender_, 0, sizeof(sender_));
    iovec iov{&record_->request, MESSAGE_SIZE};
    msg_ = msghdr{};
    msg_.msg_name = &sender_;
    msg_.msg_namelen = ADDRESS_SIZE;
    msg_.msg_iov = &iov;
    msg_.msg_iovlen = 1;
    msg_.msg_control = control_;
    msg_.msg_controllen = sizeof(control_);
    // Others may wait behind a datagram that is there at the first try of
    // a poll after the last request was taken; a later try finds one that
    // came to a queue found empty a moment before.  A receive that blocks
    // looks behind when the last datagram was there at once too (the
    // queue was not empty then, and may not be now), when this thread has
    // been away from the socket for longer than a wakeup since (an
    // operation that took its time: others may have queued meanwhile),
    // and every LOOK_BEHIND_EVERY receives whatever the clock said.  One
    // that slept right after a short turn was woken by a datagram that
    // came to an empty queue.
    const bool blocking = (flags & MSG_DONTWAIT) == 0;
    const std::int64_t start = blocking ? MonotonicNs() : 0;
    const bool lookBehind =
        blocking ? atOnce_ || start - tookAt_ > SPIN_WAKE_NS || ++blocked_ % LOOK_BEHIND_EVERY == 0 : tries_ == 0;
    const ssize_t n = share_.Receive(record_->sock, &msg_, flags, lookBehind);
    if (n >= 0) {
        const std::int64_t now = MonotonicNs();
        atOnce_ = blocking ? now - start < SPIN_WAKE_NS : tries_ == 0;
        tookAt_ = now;
        tries_ = 0;
    } else {
        tries_++;
    }
    senderLen_ = msg_.msg_namelen;
    msg_.msg_iov = nullptr; // the iovec was this call's
    msg_.msg_iovlen = 0;
    return n;
}

std::uint64_t DatagramSource::Read() {
    ucred &requester = record_->server->requester;
    requester = ucred{0, NO_UID, static_cast<gid_t>(-1)};
    std::uint64_t sent = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg_); c != nullptr; c = CMSG_NXTHDR(&msg_, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&requester, CMSG_DATA(c), sizeof(ucred));
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len == CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof(at));
            sent = Nanoseconds(at);
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // Nothing of ours comes this way: all are disposed of.
            DisposeOfPassed(c);
        }
    }
    return sent;
}

void DatagramSource::Reply(InterfaceRecord *record) {
    const sockaddr_un *to = Answerable();
    if (to == nullptr) return;
    InterfaceMessage &reply = record->reply;
    QX_PROBE4(reply, record->id, reply.id, reply.status, reply.len);
    const std::size_t size = DatagramSize(reply.len);
    const uid_t uid = record->server->requester.uid;
    // Not while this thread waits for a CPU (spin.h): two threads that
    // wait for CPUs cost more than one.
    const bool handing = share_.Holding() && !record->server->spin.Shared() && ReplierPays();
    // The replier is started only once this thread has sent a reply of its
    // own: the budget's tables are then this thread's, and outlive the
    // replier, which is joined before this thread ends.
    if (replier_ == nullptr && handing && sentOwn_ && !noReplier_) {
        replier_ = Replier::Start(&budget_);
        noReplier_ = replier_ == nullptr;
    }
    if (replier_ != nullptr && (handing || !replier_->Idle())) {
        replier_->Hand(&reply, size, *to, uid);
        return;
    }
    // Never waits for room: a peer that sends requests and never reads
    // its replies loses its own replies, never another's (reply_budget.h).
    budget_.Send(&reply, size, *to, uid);
    sentOwn_ = true;
}

} // namespace qx

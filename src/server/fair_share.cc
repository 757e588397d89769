// SPDX-License-Identifier: MIT
#include "fair_share.h"

#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/message.h"
#include "core/registry.h"
#include "disposer.h"

#ifndef SO_TIMESTAMPNS
#define SO_TIMESTAMPNS 35
#endif
#ifndef SCM_TIMESTAMPNS
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#endif

namespace qx {

namespace {

// Credentials, a time stamp and room for every descriptor one datagram can
// carry, as the receive thread's own control buffer.
constexpr std::size_t RECEIVE_CONTROL =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(MAX_PASSED_FDS * sizeof(int));
// What is kept of it: the credentials and the time stamp.
constexpr std::size_t KEPT_CONTROL = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec));
// How long the queue is kept from filling up for a user served behind
// another that holds at least HOLD_BEHIND requests.
constexpr std::uint64_t HOLD_NS = 200'000;
constexpr int HOLD_BEHIND = 16;
constexpr uid_t HOLD_NONE = static_cast<uid_t>(-2);

} // namespace

// A datagram as received: the whole receive buffer.
struct BacklogEntry {
    unsigned char bytes[MESSAGE_SIZE];
    sockaddr_un from;
    socklen_t fromLen;
    std::size_t size;
    alignas(cmsghdr) unsigned char control[RECEIVE_CONTROL];
    std::size_t controlLen;
};

namespace {

// A datagram kept: its bytes at their own size.
struct Held {
    unsigned char *bytes;
    std::size_t size;
    sockaddr_un from;
    socklen_t fromLen;
    alignas(cmsghdr) unsigned char control[KEPT_CONTROL];
    std::size_t controlLen;
    std::uint64_t stamp;
    uid_t uid;
    int next; // in its user's queue, or in the free list; -1 at the end
};

struct Lane {
    uid_t uid;
    int head; // oldest
    int tail; // newest
    int count;
};

} // namespace

struct Backlog {
    Held *held = nullptr;  // `room` of them, grown on demand
    Lane *lanes = nullptr; // as many as `room`: at most one per request
    int room = 0;
    int laneCount = 0;
    int turn = 0;          // the lane served last
    int freeHead = -1;
    int count = 0;
    std::size_t bytes = 0;
    unsigned long dropped = 0;
    uid_t holdFor = HOLD_NONE;  // the user whose next request is waited for ...
    uid_t holdMost = HOLD_NONE; // ... behind this one's many

    ~Backlog() {
        for (int i = 0; i < room; i++) std::free(held[i].bytes);
        std::free(held);
        std::free(lanes);
    }
};

namespace {

// The datagram just received into `e`: descriptors to the disposer, the
// credentials and time stamp kept in `h`, the user read.
void Keep(const BacklogEntry &e, const msghdr &got, Held *h) {
    h->controlLen = 0;
    h->uid = NO_UID;
    h->stamp = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&got); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&got), c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            DisposeOfPassed(c);
            continue;
        }
        const bool creds = c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred));
        const bool stamp = c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len == CMSG_LEN(sizeof(timespec));
        if (!creds && !stamp) continue;
        if (creds) {
            ucred who{};
            std::memcpy(&who, CMSG_DATA(c), sizeof(who));
            h->uid = who.uid;
        } else {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof(at));
            h->stamp = static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(at.tv_nsec);
        }
        const std::size_t space = CMSG_SPACE(c->cmsg_len - CMSG_LEN(0));
        if (h->controlLen + space > sizeof(h->control)) continue;
        std::memcpy(h->control + h->controlLen, c, c->cmsg_len);
        h->controlLen += space;
    }
    h->from = e.from;
    h->fromLen = e.fromLen;
    h->size = e.size;
}


std::uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

int LaneOf(const Backlog &b, uid_t uid) {
    for (int i = 0; i < b.laneCount; i++)
        if (b.lanes[i].uid == uid && b.lanes[i].count > 0) return i;
    return -1;
}

// Room for one more held request; false when the backlog may not grow.
bool Grow(Backlog &b) {
    if (b.freeHead >= 0) return true;
    if (b.room >= BACKLOG_MOST) return false;
    const int room = b.room == 0 ? 64 : std::min(2 * b.room, BACKLOG_MOST);
    auto *held = static_cast<Held *>(std::realloc(b.held, sizeof(Held) * static_cast<std::size_t>(room)));
    if (held == nullptr) return false;
    b.held = held;
    auto *lanes = static_cast<Lane *>(std::realloc(b.lanes, sizeof(Lane) * static_cast<std::size_t>(room)));
    if (lanes == nullptr) return false;
    b.lanes = lanes;
    for (int i = room - 1; i >= b.room; i--) {
        b.held[i].bytes = nullptr;
        b.held[i].next = b.freeHead;
        b.freeHead = i;
    }
    b.room = room;
    return true;
}

void Release(Backlog &b, int i) {
    b.bytes -= b.held[i].size;
    std::free(b.held[i].bytes);
    b.held[i].bytes = nullptr;
    b.held[i].next = b.freeHead;
    b.freeHead = i;
    b.count--;
}

// Drops the newest request of `lane`.
void DropNewest(Backlog &b, int lane) {
    Lane &l = b.lanes[lane];
    const int gone = l.tail;
    if (l.count == 1) {
        l.head = l.tail = -1;
    } else {
        int at = l.head;
        while (b.held[at].next != gone) at = b.held[at].next;
        b.held[at].next = -1;
        l.tail = at;
    }
    l.count--;
    Release(b, gone);
    b.dropped++;
}

// Files the datagram in `e` under its user, by the rule of the header;
// returns the lane it went to, or -1 when it was dropped.
int File(Backlog &b, const BacklogEntry &e, const msghdr &got) {
    Held incoming;
    Keep(e, got, &incoming);
    int lane = LaneOf(b, incoming.uid);
    while (b.count >= BACKLOG_MOST || b.bytes + incoming.size > BACKLOG_BYTES || !Grow(b)) {
        int most = -1;
        for (int i = 0; i < b.laneCount; i++)
            if (b.lanes[i].count > 0 && (most < 0 || b.lanes[i].count > b.lanes[most].count)) most = i;
        if (most < 0 || (lane >= 0 && b.lanes[lane].count >= b.lanes[most].count)) {
            b.dropped++;
            return -1;
        }
        DropNewest(b, most);
    }
    incoming.bytes = static_cast<unsigned char *>(std::malloc(incoming.size > 0 ? incoming.size : 1));
    if (incoming.bytes == nullptr) {
        b.dropped++;
        return -1;
    }
    std::memcpy(incoming.bytes, e.bytes, incoming.size);
    if (lane < 0) {
        for (int i = 0; i < b.laneCount && lane < 0; i++)
            if (b.lanes[i].count == 0) lane = i;
        if (lane < 0) lane = b.laneCount++;
        b.lanes[lane] = Lane{incoming.uid, -1, -1, 0};
    }
    const int slot = b.freeHead;
    b.freeHead = b.held[slot].next;
    incoming.next = -1;
    b.held[slot] = incoming;
    Lane &l = b.lanes[lane];
    if (l.count == 0) l.head = slot;
    else b.held[l.tail].next = slot;
    l.tail = slot;
    l.count++;
    b.count++;
    b.bytes += incoming.size;
    return lane;
}

void Prepare(msghdr *m, iovec *iov, BacklogEntry &e) {
    *m = msghdr{};
    iov->iov_base = e.bytes;
    iov->iov_len = MESSAGE_SIZE;
    m->msg_name = &e.from;
    m->msg_namelen = sizeof(e.from);
    m->msg_iov = iov;
    m->msg_iovlen = 1;
    m->msg_control = e.control;
    m->msg_controllen = sizeof(e.control);
}

// The lane whose turn is next: the first after the last served that holds
// a request.
int NextLane(const Backlog &b) {
    for (int k = 1; k <= b.laneCount; k++) {
        const int i = (b.turn + k) % b.laneCount;
        if (b.lanes[i].count > 0) return i;
    }
    return -1;
}

} // namespace

FairShare::~FairShare() {
    delete backlog_;
    delete spare_;
}

unsigned long FairShare::Dropped() const noexcept { return backlog_ != nullptr ? backlog_->dropped : 0; }

bool FairShare::Waiting(std::uint64_t *stamp) const noexcept {
    if (backlog_ == nullptr || backlog_->count == 0) return false;
    const int lane = NextLane(*backlog_);
    *stamp = backlog_->held[backlog_->lanes[lane].head].stamp;
    return true;
}

// The backlog is not empty: the kernel's queue is emptied into it first,
// then the next user's oldest request is handed out as a receive would.
ssize_t FairShare::Drained(int sock, msghdr *msg) {
    Backlog &b = *backlog_;
    // A user that waited behind a flood was served last: while it sends its
    // next request, the kernel's queue is kept from filling up (it holds
    // only a few datagrams and gives the room to whoever sends first, and a
    // flooding sender always does), for HOLD_NS at most.
    const bool holding = b.holdFor != HOLD_NONE;
    const std::uint64_t until = holding ? MonotonicNs() + HOLD_NS : 0;
    for (int n = 0; n < DRAIN_MOST;) {
        iovec iov;
        msghdr m;
        Prepare(&m, &iov, *spare_);
        const ssize_t got = recvmsg(sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (b.holdFor != HOLD_NONE && MonotonicNs() < until) continue;
            break;
        }
        n++;
        spare_->size = static_cast<std::size_t>(got);
        spare_->fromLen = m.msg_namelen;
        const int filed = File(b, *spare_, m);
        // It came, or another user's did: someone to serve besides the flood.
        if (filed >= 0 && b.lanes[filed].uid != b.holdMost) b.holdFor = HOLD_NONE;
    }
    b.holdFor = HOLD_NONE;
    const int lane = NextLane(b);
    Lane &l = b.lanes[lane];
    b.turn = lane;
    const int at = l.head;
    const Held &h = b.held[at];
    l.head = h.next;
    if (--l.count == 0) l.tail = -1;
    // Served behind a user that holds many: its next request is waited for.
    int most = -1;
    for (int i = 0; i < b.laneCount; i++)
        if (most < 0 || b.lanes[i].count > b.lanes[most].count) most = i;
    if (b.lanes[most].count >= HOLD_BEHIND && l.count == 0) {
        b.holdFor = l.uid;
        b.holdMost = b.lanes[most].uid;
    }

    std::memcpy(msg->msg_iov[0].iov_base, h.bytes, std::min(h.size, msg->msg_iov[0].iov_len));
    std::memcpy(msg->msg_name, &h.from, std::min<std::size_t>(h.fromLen, msg->msg_namelen));
    msg->msg_namelen = h.fromLen;
    std::memcpy(msg->msg_control, h.control, std::min(h.controlLen, msg->msg_controllen));
    msg->msg_controllen = h.controlLen;
    msg->msg_flags = 0;
    const auto size = static_cast<ssize_t>(h.size);
    Release(b, at);
    return size;
}

ssize_t FairShare::Receive(int sock, msghdr *msg, int flags) {
    if (backlog_ != nullptr && backlog_->count > 0) return Drained(sock, msg);
    if (spare_ == nullptr) spare_ = new (std::nothrow) BacklogEntry();
    if (spare_ == nullptr) return recvmsg(sock, msg, MSG_CMSG_CLOEXEC | flags);

    mmsghdr two[2]{};
    two[0].msg_hdr = *msg;
    iovec iov;
    Prepare(&two[1].msg_hdr, &iov, *spare_);
    const int n = recvmmsg(sock, two, 2, MSG_CMSG_CLOEXEC | MSG_WAITFORONE | flags, nullptr);
    if (n <= 0) return -1;
    msg->msg_namelen = two[0].msg_hdr.msg_namelen;
    msg->msg_controllen = two[0].msg_hdr.msg_controllen;
    msg->msg_flags = two[0].msg_hdr.msg_flags;
    if (n == 2) {
        // Another request was queued behind this one: until the backlog is
        // empty again, the users are served in turn.
        spare_->size = two[1].msg_len;
        spare_->fromLen = two[1].msg_hdr.msg_namelen;
        if (backlog_ == nullptr) backlog_ = new (std::nothrow) Backlog();
        if (backlog_ != nullptr) {
            File(*backlog_, *spare_, two[1].msg_hdr);
        } else {
            for (cmsghdr *c = CMSG_FIRSTHDR(&two[1].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&two[1].msg_hdr, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) DisposeOfPassed(c);
        }
    }
    return static_cast<ssize_t>(two[0].msg_len);
}

} // namespace qx

// SPDX-License-Identifier: MIT
// The server's half of the fast path: the regions attached to one server
// interface, served by its receive thread beside the socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/probes.h"
#include "core/spin.h"
#include "region_source.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SO_TIMESTAMPNS
#define SO_TIMESTAMPNS 35
#endif
#ifndef SCM_TIMESTAMPNS
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#endif

namespace qx {

// Regions one server interface serves at most.
constexpr int SHM_MAX_CLIENTS = 64;
// While the receive thread polls, it looks at its socket at most this
// often; and a region request is taken without a look at the socket when
// the last look, at most this long ago, found it empty.
constexpr std::uint64_t SHM_SOCKET_LOOK_NS = 8'000;
// How often a thread that never sleeps looks for clients that have ended;
// a sleeping one looks each time its receive timeout ends the sleep.
constexpr std::uint64_t SHM_REAP_NS = 10'000'000;
constexpr int SHM_SLEEP_MS = 1000;
// How long a thread whose clients wait for it in turn (more than one
// client served within SHM_ACTIVE_NS) goes on looking for the next request
// before it sleeps.
constexpr std::uint64_t SHM_BUSY_LINGER_NS = 200'000;
// A client served this recently counts as one that waits for the thread
// in turn with the others.
constexpr std::uint64_t SHM_ACTIVE_NS = 1'000'000;
// Offers read from the offer endpoint ahead of their own nudge, kept for it:
// two clients that offer at once send offer, nudge, offer, nudge, and the
// first nudge served may find the other's offer first.  Bounded, one per
// sender, and dropped when their nudge does not come soon.
constexpr int SHM_PARKED_OFFERS = 8;
constexpr std::uint64_t SHM_PARKED_NS = 2'000'000'000;

struct ShmSlot {
    Region *region;
    int pidfd;              // the client's process; readable once it has ended
    ucred creds;            // as the kernel vouched for them with the offer
    std::uint32_t served;   // the request number taken last
    std::uint64_t lastTaken; // when (CLOCK_REALTIME ns)
    // The client was found asleep on its reply when it was last looked
    // at: its next reply is checked for a sleeper at once (see Unchecked).
    bool sleeps;
    // How long its request being served waited (ns): from its time, as
    // bounded in Look, to its taking.
    std::uint32_t queued;
};

struct ParkedOffer {
    sockaddr_un from;
    ucred creds;
    int fd = -1;            // -1: the place is free
    std::uint64_t at = 0;   // when it was read (CLOCK_MONOTONIC ns)
};

// Allocated at the interface's first offer, on its receive thread; freed
// by ShmServerClose after the thread has been joined.
struct ShmServer final : RequestSource {
    ShmServer() noexcept : RequestSource(Road::Region) {}
    ~ShmServer() = default;
    const sockaddr_un *Answerable() const noexcept override { return nullptr; }
    void Reply(InterfaceRecord *record) override { ShmServerReply(record); }

    ShmSlot slots[SHM_MAX_CLIENTS];
    int count = 0;
    int serving = -1;        // the slot whose request is being served
    bool stamps = false;     // SO_TIMESTAMPNS is on for the socket
    bool sleepTimeout = false; // SO_RCVTIMEO of SHM_SLEEP_MS is on for the socket
    // What is known of the socket's queue, for the order of arrival.
    std::uint64_t lookAt = 0;     // the last look (receive or peek), realtime ns
    bool lookEmpty = false;       // ... found nothing
    std::uint64_t emptyAt = 0;    // the latest look that found nothing
    bool headKnown = false;       // a peek saw the first datagram queued ...
    std::uint64_t headStamp = 0;  // ... sent at this time
    std::uint64_t reapAt = 0;
    pollfd fds[SHM_MAX_CLIENTS]; // for Reap
    ParkedOffer parked[SHM_PARKED_OFFERS];
    // The batch: every region request that one look found waiting, in
    // order of arrival, served one after the other before the regions are
    // looked at again.  Slot numbers change when a slot is given back: the
    // batch is then dropped, and the next look makes a new one.
    struct Waiting {
        std::uint64_t stamp;
        std::uint32_t seq;
        int slot;
    };
    Waiting batch[SHM_MAX_CLIENTS];
    int batchLen = 0;
    int batchNext = 0;
    // Datagrams of the backlog that may still go ahead of the batch's
    // region requests by their time: one per sender waiting when the batch
    // first met a backlog, at most one per region request of the batch;
    // -1 until then.
    int datagramTurns = -1;
    // Until when the thread looks on instead of sleeping: clients that
    // wait for it in turn nap rather than poll when they outnumber the
    // CPUs, and come back within microseconds; they are looked for rather
    // than made to ring.
    std::uint64_t busyUntil = 0;
    // Clients served within SHM_ACTIVE_NS, counted at the last look: the
    // hint each reply carries is those besides its own client.
    std::uint32_t active = 0;
    // Slots whose reply was stored without a look at whether their client
    // sleeps on it.  That look must be ordered after the reply's store (the
    // client raises its flag, then looks at the reply), and a fence there
    // waits until the reply's lines have reached the client's CPU: a
    // cache-line trip per reply, one after the other, most of what a reply
    // cost the thread with many clients.  So a client that was not asleep
    // last time is looked at for all the batch's replies at once, after
    // one fence: before the next look at the regions, before the socket is
    // served or the thread sleeps, and before a slot is given back.
    int unchecked[SHM_MAX_CLIENTS];
    int uncheckedLen = 0;
    // The clock read by ShmServerBusy, taken by the ShmServerTry right
    // after it (one read per request, not two).
    std::uint64_t busyNow = 0;
};

namespace {

// Wakes the clients of the replies stored since the last call that sleep
// on them (see ShmServer::unchecked).
void CheckSleepers(ShmServer *s) noexcept {
    if (s->uncheckedLen == 0) return;
#if !defined(QX_TSAN_BUILD)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    for (int k = 0; k < s->uncheckedLen; k++) {
        ShmSlot &slot = s->slots[s->unchecked[k]];
#if defined(QX_TSAN_BUILD)
        // (ThreadSanitizer does not take fences: a read-modify-write of the
        // reply's number that changes nothing orders the same there.)
        (void)slot.region->replySeq.fetch_add(0, std::memory_order_seq_cst);
#endif
        slot.sleeps = slot.region->clientSleeping.load(std::memory_order_relaxed) != 0;
        if (slot.sleeps) FutexWake(&slot.region->replySeq);
    }
    s->uncheckedLen = 0;
}

ShmServer *ShmOf(InterfaceRecord *record) {
    if (record->server->shm == nullptr) {
        auto *s = new (std::nothrow) ShmServer();
        if (s == nullptr) return nullptr;
        record->server->shm = s;
    }
    return record->server->shm;
}

// Gives a slot back: its region unmapped, its pidfd closed.  The last slot
// takes its place, so that slots [0, count) are those in use.
void Detach(ShmServer *s, int i) {
    CheckSleepers(s); // slot numbers change below
    s->batchLen = s->batchNext = 0;
    ShmSlot gone = s->slots[i];
    s->slots[i] = s->slots[s->count - 1];
    s->count--;
    UnmapRegion(gone.region);
    int fd = gone.pidfd;
    CloseNoCancel(&fd);
}

// Detaches the regions of clients whose process has ended.
void Reap(ShmServer *s) {
    if (s->count == 0) return;
    for (int i = 0; i < s->count; i++) s->fds[i] = pollfd{s->slots[i].pidfd, POLLIN, 0};
    int n = RetryOnEintr([&] { return poll(s->fds, static_cast<nfds_t>(s->count), 0); });
    if (n <= 0) return;
    for (int i = s->count - 1; i >= 0; i--)
        if (s->fds[i].revents != 0) Detach(s, i);
}

// Reap, and the next look SHM_REAP_NS after `now`.
void ReapNow(ShmServer *s, std::uint64_t now) {
    s->reapAt = now + SHM_REAP_NS;
    Reap(s);
}

// The receive timeout that bounds a sleep while regions are attached: a
// sleeping server learns that a client has ended when it wakes, and with no
// traffic it wakes only for that, once every SHM_SLEEP_MS.  Without regions
// the socket blocks without end, as it did before the first offer.
void SetSleepTimeout(const InterfaceRecord *record, ShmServer *s, bool on) noexcept {
    if (s->sleepTimeout == on) return;
    timeval limit{};
    if (on) {
        limit.tv_sec = SHM_SLEEP_MS / 1000;
        limit.tv_usec = static_cast<suseconds_t>(SHM_SLEEP_MS % 1000) * 1000;
    }
    if (setsockopt(record->sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0) s->sleepTimeout = on;
}

std::uint64_t Stamp(const Region &h) {
    return static_cast<std::uint64_t>(h.stampLow.load(std::memory_order_relaxed)) |
           static_cast<std::uint64_t>(h.stampHigh.load(std::memory_order_relaxed)) << 32;
}

// The send time of the first datagram queued on the socket, without
// taking it; false when none is queued.  The control buffer has no room
// for descriptors: a peek installs none.
bool PeekHead(const InterfaceRecord *record, std::uint64_t *stamp) {
    unsigned char head[HEADER_SIZE];
    iovec iov{head, sizeof(head)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    KeepErrno keep;
    ssize_t n = RetryOnEintr([&] { return recvmsg(record->sock, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n < 0) return false;
    *stamp = RealtimeNs();
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // A peek installs copies of the datagram's descriptors where they
        // fit (only when no time stamp takes the room): closed at once.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; k++) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                CloseNoCancel(&fd);
            }
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len == CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof(at));
            *stamp = Nanoseconds(at);
        }
    }
    return true;
}

// Whether the region request posted at `stamp` came before every datagram
// still queued on the socket, as far as can be told (a look at the socket
// when what is known does not tell).
bool RegionFirst(const InterfaceRecord *record, ShmServer *s, std::uint64_t stamp, std::uint64_t now) {
    // Datagrams already taken from the socket, to be served in turn per
    // user, come before what is still queued there.  One of them is ordered
    // with the region request by time; more are a backlog, whose senders
    // each get one turn per batch by time (as a region, which holds one
    // request at a time, gets one), and which the batch's region requests
    // then go ahead of, as a user that waits with one request goes ahead
    // of one that holds many: neither road's clients starve the other's.
    std::uint64_t taken = 0;
    const int waiting = record->server->datagrams.Waiting(&taken);
    if (waiting > 1 && s->datagramTurns < 0)
        s->datagramTurns = std::min(record->server->datagrams.Senders(), s->batchLen);
    if (waiting > 1 && s->datagramTurns == 0) return true;
    if (waiting >= 1) return taken != 0 && stamp < taken;
    if (s->headKnown) return stamp < s->headStamp;
    if (s->lookEmpty && (stamp <= s->emptyAt || now - s->lookAt < SHM_SOCKET_LOOK_NS)) return true;
    s->lookAt = now;
    std::uint64_t head = 0;
    if (!PeekHead(record, &head)) {
        s->lookEmpty = true;
        s->emptyAt = now;
        return true;
    }
    s->lookEmpty = false;
    s->headKnown = true;
    s->headStamp = head;
    return stamp < head;
}

// Copies the request of slot `i`, numbered `seq` when it was seen, into
// the record's own buffer, as a sequence lock is read: the client sets the
// number to 0 before it rewrites the slot and to the new number after, so
// a copy is whole when the number is the same, and not 0, after it.  A
// request rewritten while it was copied (only after its client gave up
// waiting, or by a hostile one) is copied again, a few times at most; -1
// when no whole copy was had (the slot is taken up again at the next look).
// A copy given up leaves nothing behind: the receive loop clears only past
// what a receive returned, so the bytes of a longer copy that came to
// nothing are cleared here (they would be read past the next request's
// length, another peer's too, by an operation that reads its whole input).
ssize_t TakeRequest(InterfaceRecord *record, ShmSlot &slot, std::uint32_t seq) {
    Region *region = slot.region;
    auto *bytes = reinterpret_cast<unsigned char *>(&record->request);
    std::size_t most = 0; // the bytes written so far
    for (int attempt = 0; attempt < 4 && seq != 0; attempt++) {
        std::size_t size = CopyOutOfRegion(&record->request, region->request);
        std::uint32_t again = ReadAgain(region->requestSeq);
        if (again == seq) {
            if (most > size) std::memset(bytes + size, 0, most - size);
            slot.served = seq;
            return static_cast<ssize_t>(size);
        }
        most = std::max(most, size);
        seq = again;
    }
    std::memset(bytes, 0, most);
    return -1;
}


bool SameSender(const sockaddr_un &a, const ucred &ac, const sockaddr_un &b, const ucred &bc) {
    return ac.pid == bc.pid && ac.uid == bc.uid && ac.gid == bc.gid && std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Gives a parked offer's place back, its descriptor to the disposer.
void Unpark(ParkedOffer &p) noexcept(QX_QUIET_CLOSE) {
    const int fd = p.fd;
    p.fd = -1;
    if (fd >= 0) DisposeOrClose(fd);
}

// Keeps an offer whose nudge has not come yet.  A sender's newer offer
// replaces its older one; with every place taken, the oldest goes.
void Park(ShmServer *s, const sockaddr_un &from, const ucred &creds, int fd, std::uint64_t now) noexcept(QX_QUIET_CLOSE) {
    ParkedOffer *place = nullptr;
    for (ParkedOffer &p : s->parked) {
        if (p.fd >= 0 && SameSender(p.from, p.creds, from, creds)) {
            place = &p;
            break;
        }
        if (place == nullptr ? true : (place->fd >= 0 && (p.fd < 0 || p.at < place->at))) place = &p;
    }
    Unpark(*place);
    place->from = from;
    place->creds = creds;
    place->fd = fd;
    place->at = now;
}

// The parked offer of this sender, taken out (-1: none); offers parked
// longer than SHM_PARKED_NS are given up on the way.
int Unparked(ShmServer *s, const sockaddr_un &nudger, const ucred &who, std::uint64_t now) noexcept(QX_QUIET_CLOSE) {
    int found = -1;
    for (ParkedOffer &p : s->parked) {
        if (p.fd < 0) continue;
        if (found < 0 && SameSender(p.from, p.creds, nudger, who)) {
            found = p.fd;
            p.fd = -1;
        } else if (now - p.at > SHM_PARKED_NS) {
            Unpark(p);
        }
    }
    return found;
}

// The descriptor that the sender of the nudge being served offered at the
// offer endpoint, or -1 with *status (22: none came; 16: the disposer has
// no room for what a read may bring, and the endpoint is left unread).
// A sender's offer comes just before its nudge, but two senders' pairs may
// interleave: an offer read on the way is parked for its own nudge, and
// anything else read goes to the disposer.  Not noexcept: the receive is a
// cancellation point, and a cancelled thread unwinds through here.
int TakeOffer(const InterfaceRecord *record, ShmServer *s, int *status) {
    const ServerState &state = *record->server;
    *status = EINVAL;
    if (state.offerSock < 0 || state.sender == nullptr) return -1;
    const sockaddr_un &nudger = *state.sender;
    const ucred &who = state.requester;
    const auto now = static_cast<std::uint64_t>(MonotonicNs());
    if (const int fd = Unparked(s, nudger, who, now); fd >= 0) return fd;
    for (;;) {
        // Room for all one datagram can carry, or nothing is read.
        if (!DisposerHasRoom(MAX_PASSED_FDS + SHM_PARKED_OFFERS)) {
            *status = EBUSY;
            return -1;
        }
        unsigned char head[HEADER_SIZE + 1];
        iovec iov{head, sizeof(head)};
        sockaddr_un from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(MAX_PASSED_FDS * sizeof(int))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = ADDRESS_SIZE;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = -1;
        {
            KeepErrno keep;
            do n = recvmsg(state.offerSock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            while (n < 0 && errno == EINTR);
        }
        if (n < 0) return -1; // EAGAIN: nothing (more) was offered
        ucred creds{0, NO_UID, static_cast<gid_t>(-1)};
        int fd = -1;
        std::size_t fds = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                std::memcpy(&creds, CMSG_DATA(c), sizeof(creds));
            } else if (c->cmsg_type == SCM_RIGHTS) {
                fds += TakePassed(c, fd < 0 ? &fd : nullptr);
            }
        }
        std::int32_t type = 0;
        std::memcpy(&type, head, sizeof(type));
        const bool anOffer = n >= static_cast<ssize_t>(HEADER_SIZE) && type == MSG_SHM_OFFER && fds == 1 &&
                             msg.msg_namelen == ADDRESS_SIZE && creds.pid > 0;
        if (anOffer && SameSender(from, creds, nudger, who)) return fd;
        if (anOffer) {
            Park(s, from, creds, fd, now);
        } else if (fd >= 0) {
            DisposeOrClose(fd);
        }
    }
}

// One look at every region: the requests waiting there become the batch,
// the earliest first.  A client's time is its own word, and bounded by what
// the server knows: not before its last request was taken, not after now.
// Each region is read once per batch, not once per request served: with
// many clients, a look per request would cost a cache miss per client for
// every request.
void Look(ShmServer *s, std::uint64_t now) {
    int n = 0;
    std::uint32_t active = 0;
    for (int i = 0; i < s->count; i++) {
        ShmSlot &slot = s->slots[i];
        active += now - slot.lastTaken < SHM_ACTIVE_NS ? 1 : 0;
        std::uint32_t seq = slot.region->requestSeq.load(std::memory_order_acquire);
        // The request's second line is asked for with the first, so that a
        // request with a payload crosses from the client's CPU in one trip.
        __builtin_prefetch(slot.region->request + 64);
        if (seq == 0 || seq == slot.served) continue; // 0: being rewritten
        // (Not std::clamp: a clock stepped back leaves lastTaken above now.)
        const std::uint64_t stamp = std::min(std::max(Stamp(*slot.region), slot.lastTaken), now);
        // In order of arrival, a tie in order of the slots (at most
        // SHM_MAX_CLIENTS: an insertion).
        int at = n++;
        for (; at > 0 && s->batch[at - 1].stamp > stamp; at--) s->batch[at] = s->batch[at - 1];
        s->batch[at] = ShmServer::Waiting{stamp, seq, i};
    }
    s->batchLen = n;
    s->batchNext = 0;
    s->active = active;
    if (active > 1) s->busyUntil = now + SHM_BUSY_LINGER_NS;
    s->datagramTurns = -1; // counted when a backlog is first met
}

} // namespace

bool ShmServerHasRegions(InterfaceRecord *record) {
    ShmServer *s = record->server->shm;
    if (s == nullptr) return false;
    s->serving = -1; // a receive begins: no region request is being served
    if (s->count > 0) return true;
    SetSleepTimeout(record, s, false);
    return false;
}

ShmNext ShmServerTry(InterfaceRecord *record, bool socketEmpty, bool sleepFirst, ssize_t *got) {
    ShmServer *s = record->server->shm;
    s->serving = -1;
    std::uint64_t now = s->busyNow != 0 ? s->busyNow : RealtimeNs();
    s->busyNow = 0;
    if (socketEmpty) {
        s->lookEmpty = true;
        s->emptyAt = s->lookAt;
        s->headKnown = false;
    }
    if (now >= s->reapAt || s->reapAt - now > SHM_REAP_NS) { // the second: a clock stepped back
        ReapNow(s, now);
        if (s->count == 0) return socketEmpty ? ShmNext::Block : ShmNext::Socket;
    }

    if (s->batchNext >= s->batchLen) {
        CheckSleepers(s);
        Look(s, now);
    }
    // The batch in order; a request that was rewritten while it was copied
    // (only by a client that gave up waiting, or a hostile one) waits for
    // the next look.
    while (s->batchNext < s->batchLen) {
        const ShmServer::Waiting &next = s->batch[s->batchNext];
        // A datagram that came first goes first; the batch goes on after it.
        if (!socketEmpty && !RegionFirst(record, s, next.stamp, now)) {
            CheckSleepers(s);
            return ShmNext::Socket;
        }
        s->batchNext++;
        ShmSlot &slot = s->slots[next.slot];
        *got = TakeRequest(record, slot, next.seq);
        if (*got < 0) continue;
        slot.lastTaken = now;
        slot.queued = static_cast<std::uint32_t>(std::min<std::uint64_t>(now - next.stamp, UINT32_MAX));
        s->serving = next.slot;
        return ShmNext::Region;
    }
    CheckSleepers(s);
    if (socketEmpty || sleepFirst || (s->lookEmpty && now - s->lookAt < SHM_SOCKET_LOOK_NS)) return ShmNext::Block;
    s->lookAt = now;
    return ShmNext::Socket;
}

bool ShmServerBusy(InterfaceRecord *record) {
    ShmServer *s = record->server->shm;
    const std::uint64_t now = RealtimeNs();
    s->busyNow = now;
    return now < s->busyUntil && s->busyUntil - now <= SHM_BUSY_LINGER_NS;
}

bool ShmServerFallAsleep(InterfaceRecord *record) {
    ShmServer *s = record->server->shm;
    // The last region may have gone just before (a client found ended by
    // ShmServerTry): nothing is left to look for then, and the sleep lasts
    // until a datagram comes.
    SetSleepTimeout(record, s, s->count > 0);
    for (int i = 0; i < s->count; i++) s->slots[i].region->serverSleeping.store(1, std::memory_order_seq_cst);
    // A client that posted before it could see the flag rings no bell: its
    // request is found here.
    for (int i = 0; i < s->count; i++) {
        const std::uint32_t seq = s->slots[i].region->requestSeq.load(std::memory_order_seq_cst);
        if (seq != 0 && seq != s->slots[i].served) {
            ShmServerWoken(record);
            return true;
        }
    }
    return false;
}

void ShmServerWoken(InterfaceRecord *record) noexcept {
    ShmServer *s = record->server->shm;
    for (int i = 0; i < s->count; i++) s->slots[i].region->serverSleeping.store(0, std::memory_order_relaxed);
    // Whatever woke the thread, the socket is looked at next.
    s->lookEmpty = false;
    s->headKnown = false;
}

void ShmServerReap(InterfaceRecord *record) {
    ShmServer *s = record->server->shm;
    ReapNow(s, RealtimeNs());
}

RequestSource *ShmServerTaken(InterfaceRecord *record) {
    ShmServer *s = record->server->shm;
    if (s == nullptr || s->serving < 0) return nullptr;
    record->server->requester = s->slots[s->serving].creds;
    return s;
}

bool ShmServerDoorbell(InterfaceRecord *record, std::uint64_t sent) noexcept {
    ShmServer *s = record->server->shm;
    if (s == nullptr) return false;
    s->headKnown = false;
    s->lookEmpty = false;
    if (record->request.type != MSG_SHM_DOORBELL) {
        // A datagram served: one turn of the batch's datagrams used.
        if (s->datagramTurns > 0) s->datagramTurns--;
        return false;
    }
    bool swallowed = false;
    for (int i = 0; i < s->count && !swallowed; i++) swallowed = s->slots[i].creds.pid == record->server->requester.pid;
    // The queue is first in, first out: every datagram still in it was
    // sent after this one, as if a look when it was sent had found the
    // socket empty.  The request that rang, posted before it, goes first
    // without a look at the socket.
    if (swallowed && sent != 0) {
        s->lookEmpty = true;
        s->emptyAt = sent;
        s->lookAt = 0;
    }
    if (!swallowed && s->datagramTurns > 0) s->datagramTurns--;
    return swallowed;
}

int ShmServerAccept(InterfaceRecord *record) {
    if (!FastPathAllowed()) return EINVAL;
    const ucred creds = record->server->requester;
    if (creds.pid <= 0) return EINVAL;
    ShmServer *s = ShmOf(record);
    if (s == nullptr) return EBUSY;
    // An offer comes by datagram only: one asked for through a region would
    // replace the slot whose request is being served, and its reply would
    // then be stored in whatever region took that slot's place.
    if (s->serving >= 0) return EINVAL;
    int status = EINVAL;
    QuickDisposal offered(TakeOffer(record, s, &status));
    if (offered.get() < 0) return status;
    // A process offers again for the same record after it gave up on the
    // answer to its first offer: its new region replaces the old.
    for (int i = s->count - 1; i >= 0; i--)
        if (s->slots[i].creds.pid == creds.pid) Detach(s, i);
    if (s->count == SHM_MAX_CLIENTS) Reap(s);
    if (s->count == SHM_MAX_CLIENTS) return EBUSY;

    Region *region = MapOfferedRegion(offered.get());
    if (region == nullptr) return EINVAL;
    // A memfd, now mapped here: its close releases no last reference and
    // cannot block, so it needs no disposer.
    offered.CloseMapped();
    NoCancelDescriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, creds.pid, 0)));
    if (pidfd.get() < 0) {
        UnmapRegion(region);
        return EINVAL;
    }
    if (!s->stamps) {
        int on = 1;
        s->stamps = setsockopt(record->sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
    }
    ShmSlot &slot = s->slots[s->count];
    slot.region = region;
    slot.pidfd = pidfd.Release();
    slot.creds = creds;
    region->accepted.store(Accepted(region->challenge.load(std::memory_order_relaxed)),
                                  std::memory_order_release);
    // Whatever number the region holds now is not a request.
    slot.served = region->requestSeq.load(std::memory_order_acquire);
    slot.lastTaken = RealtimeNs();
    slot.sleeps = false;
    slot.queued = 0;
    s->count++;
    return 0;
}

void ShmServerDropOffer(InterfaceRecord *record) {
    if (record->server->requester.pid <= 0) return;
    ShmServer *s = ShmOf(record);
    if (s == nullptr) return;
    int status = EINVAL;
    QuickDisposal dropped(TakeOffer(record, s, &status));
}

void ShmServerReply(InterfaceRecord *record) {
    ShmServer *s = record->server->shm;
    if (s == nullptr || s->serving < 0) return;
    QX_PROBE4(reply, record->id, record->reply.id, record->reply.status, record->reply.len);
    const int served = s->serving;
    ShmSlot &slot = s->slots[served];
    s->serving = -1;
    Region *region = slot.region;
    const std::uint32_t staged = record->reply.len; // a value: the message is packed
    const std::uint32_t len = std::min(staged, MAX_PAYLOAD);
    std::memcpy(region->reply, &record->reply, DatagramSize(len));
    // The hint: how many other clients wait for this thread in turn with
    // this one (served within SHM_ACTIVE_NS, at the last look).
    region->replyCrowd.store(s->active > 0 ? s->active - 1 : 0, std::memory_order_relaxed);
    region->replyQueued.store(slot.queued, std::memory_order_relaxed);
    // A client already asleep when its reply is stored is woken now, not
    // after the operations that follow in the batch: one of those may take
    // its time (a driver's blocking read), and the client would sleep out
    // its whole wait with its reply there.  The look without a fence sees
    // a flag raised before it (the line stays shared while the client
    // polls); one raised as the reply is stored is the batch's fenced look.
    if (!slot.sleeps && s->uncheckedLen < SHM_MAX_CLIENTS &&
        region->clientSleeping.load(std::memory_order_relaxed) == 0) {
        region->replySeq.store(slot.served, std::memory_order_release);
        s->unchecked[s->uncheckedLen++] = served;
        return;
    }
    region->replySeq.store(slot.served, std::memory_order_seq_cst);
    slot.sleeps = region->clientSleeping.load(std::memory_order_seq_cst) != 0;
    if (slot.sleeps) FutexWake(&region->replySeq);
}

void ShmServerClose(ServerState *state, bool forked) noexcept(QX_QUIET_CLOSE) {
    ShmServer *s = state->shm;
    if (s == nullptr) return;
    // Each slot is given back before its pidfd is closed, so that a second
    // call goes on from where a cancelled one stopped.  In a child the
    // regions are not mapped: the slots are forgotten, their pidfds (the
    // child's copies) closed.
    if (forked) s->uncheckedLen = 0; // nobody to wake: the clients are the parent's
    while (s->count > 0) {
        if (forked) s->slots[s->count - 1].region = nullptr;
        Detach(s, s->count - 1);
    }
    for (ParkedOffer &p : s->parked) Unpark(p);
    state->shm = nullptr;
    delete s;
}

} // namespace qx

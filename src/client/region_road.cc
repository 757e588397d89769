// SPDX-License-Identifier: MIT
// The client's region road: the offer of a region after a few exchanges,
// and exchanges through it.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "region_road.h"

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/scope_guard.h"
#include "core/spin.h"
#include "core/stream_wire.h"
#include "peer.h"

namespace qx {
namespace {

// How many receive slices the answer to an offer is waited for.
constexpr int OFFER_SLICES = 4;

// How many exchanges a connection makes before its region is offered: an
// open, an ioctl and a close (what most command-line tools make) never pay
// for the set-up of a region that they would not use again.
constexpr unsigned OFFER_AFTER_EXCHANGES = 4;
// The longest wait, in exchanges, before an offer that found the offer
// endpoint full is made again.
constexpr unsigned OFFER_RETRY_MOST = 4096;
// How many offers answered 22 are made again before the record stays on
// the datagrams.
constexpr unsigned OFFER_LOST_MOST = 4;

// How often a client looks at how many CPUs it may run on, and the most
// it believes of a server's word on how many other clients it serves.
constexpr std::uint64_t CPUS_RECHECK_NS = 1'000'000'000;
constexpr std::uint32_t CROWD_MOST = 4096;
// A napping client's naps: the timer slack while it naps (the thread's own
// is put back after), the most of it while the CPUs are very short (see
// Paced), the shortest nap and the longest first one.
constexpr std::int64_t NAP_SLACK_NS = 1'000;
constexpr std::int64_t NAP_HEAVY_SLACK_MOST_NS = 20'000;
constexpr std::int64_t NAP_LEAST_NS = 2'000;
constexpr std::int64_t NAP_FIRST_MOST_NS = 2'000'000;
// How long a client polls after a nap before it naps again: about what the
// server takes to serve one request.
constexpr std::int64_t NAP_POLL_NS = 1'000;
// The fewest CPUs with which a client of a crowded server naps.
constexpr std::uint32_t NAP_CPUS_LEAST = 3;

// The CPUs the calling thread may run on (as many as can be named when
// that cannot be told: the client then polls as it always did).
int AllowedCpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return CPU_SETSIZE;
    return std::max(1, CPU_COUNT(&set));
}

// What became of an offer.
enum class Offered {
    Taken,    // answered 0
    Declined, // answered otherwise, or not at all: datagrams for good
    Lost,     // answered 22: no offer of the client's reached the server (one
              // of many offered at once, read out of turn and not kept), or
              // the server takes none: offered again a few times
    Full,     // the offer endpoint's queue was full: only the nudge went, to have it read
};


// A bare message: the header and the zero byte after an empty payload.
void BareMessage(unsigned char (&bytes)[HEADER_SIZE + 1], std::int32_t type, int id) {
    InterfaceMessage header{};
    header.type = type;
    header.id = id;
    std::memcpy(bytes, &header, HEADER_SIZE);
    bytes[HEADER_SIZE] = 0;
}

// Rings the server's doorbell through the endpoint.  False when that
// tells that the server has gone: the send was refused (the socket judged
// at connect was closed, and the kernel has disconnected the endpoint).  An
// endpoint whose number is no longer the client's own is not rung: the
// number is forgotten, the next exchange replaces the endpoint, and this
// one is served when the server's sleep ends by itself.
bool Ring(InterfaceRecord *record) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    if (record->sock < 0) return true;
    if (!StillOurs(record->sock, client.self)) {
        record->sock = -1; // the program's now
        client.stale = true;
        return true;
    }
    unsigned char bell[HEADER_SIZE + 1];
    BareMessage(bell, MSG_SHM_DOORBELL, record->id);
    KeepErrno keep;
    // Never waits for room: a lost ring is rung again after the slice.
    if (send(record->sock, bell, sizeof(bell), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    return errno != ECONNREFUSED && errno != ENOTCONN;
}

void Detach(InterfaceRecord *record) REQUIRES(record->lock) {
    ShmClient *shm = record->client->shm;
    Region *region = shm->region;
    shm->region = nullptr;
    UnmapRegion(region);
}

// Sends the offer with the region's descriptor and its nudge, closes the descriptor (the
// server has its own once the offer has left; no other process must find
// one here to open again while the answer is waited for), and waits for the
// answer.
Offered Offer(InterfaceRecord *record, NoCancelDescriptor &memfd) REQUIRES(record->lock) {
    const int fd = memfd.get();
    unsigned char offer[HEADER_SIZE + 1];
    BareMessage(offer, MSG_SHM_OFFER, record->id);
    iovec iov{offer, sizeof(offer)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));

    // The descriptor goes to the server's offer endpoint (its server
    // endpoint takes none), from the client's own endpoint, so that the
    // server knows whose it is; then the nudge, without a descriptor, to the
    // server endpoint, which the receive thread answers.
    sockaddr_un offerAt;
    OfferAddress(&offerAt, record->id);
    msg.msg_name = &offerAt;
    msg.msg_namelen = ADDRESS_SIZE;
    StaleUnlessAnswered stale(record->client); // a late answer is never taken as a reply
    ssize_t sent = RetryOnEintr([&] { return sendmsg(record->sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
    // A queue full of other clients' offers, which the server takes as
    // their nudges come: offered again later.
    const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    {
        NoCancelDescriptor closing(memfd.Release());
    }
    // The nudge goes even when the offer did not: the server then reads
    // what fills the queue (keeps other clients' offers for their nudges,
    // disposes of anything else) and answers that no offer came, and the
    // next offer finds room.
    if (sent >= 0 || full) sent = RetryOnEintr([&] { return send(record->sock, offer, sizeof(offer), MSG_NOSIGNAL); });
    if (sent < 0) {
        stale.Answered(); // nothing left, so nothing can come back
        return full ? Offered::Full : Offered::Declined;
    }

    const sockaddr_un &server = record->client->server;
    InterfaceMessage &reply = record->reply;
    for (int slices = 0;;) {
        sockaddr_un from;
        iovec in{&reply, MESSAGE_SIZE};
        msghdr got{};
        got.msg_name = &from;
        got.msg_namelen = ADDRESS_SIZE;
        got.msg_iov = &in;
        got.msg_iovlen = 1;
        ssize_t n = recvmsg(record->sock, &got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A peer that does not answer what it does not know is given
            // up on after OFFER_SLICES, as one that has gone away at once.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && ++slices < OFFER_SLICES && !ServerGone(record))
                continue;
            return full ? Offered::Full : Offered::Declined; // the endpoint stays stale: the answer may still come
        }
        // The datagram road's check; an answer carries no payload to store.
        switch (CheckReply(reply, static_cast<std::size_t>(n), from, got.msg_namelen, server)) {
        case ReplyCheck::Ignore:
            continue;
        case ReplyCheck::Malformed:
            return Offered::Declined;
        case ReplyCheck::Take:
            break;
        }
        stale.Answered();
        if (full) return Offered::Full;
        if (reply.status == EINVAL) return Offered::Lost;
        return reply.status == 0 ? Offered::Taken : Offered::Declined;
    }
}

} // namespace

bool OfferWelcome(InterfaceRecord *record) {
    ClientState &client = *record->client;
    if (client.diag < 0 || client.judgedOwner == NO_UID) return false;
    sockaddr_un offerAt;
    OfferAddress(&offerAt, record->id);
    uid_t owner = NO_UID;
    return OwnerOfName(client.diag, &offerAt, &owner) && owner == client.judgedOwner;
}

void ShmClientOffer(InterfaceRecord *record) {
    if (!record->client->connected || record->sock < 0) return;
    // An ioctl, a read or a write: the calls a program makes many of.
    const std::int32_t type = record->request.type;
    if (++record->client->exchanges < OFFER_AFTER_EXCHANGES ||
        (type != MSG_IOCTL && type != MSG_READ && type != MSG_WRITE))
        return;
    const unsigned exchanges = record->client->exchanges;
    ShmClient *client = record->client->shm;
    if (client != nullptr && (client->refused || client->region != nullptr)) return;
    // (A connection made since counts from 0 again: it offers at once.)
    if (client != nullptr && exchanges < client->offerAt && client->offerAt - exchanges <= client->offerWait) return;
    KeepErrno keep;
    if (!FastPathAllowed()) return;
    // Under a CPU quota of less than two CPUs neither side polls, and a
    // region then saves nothing: each request still rings and waits, and
    // the pair only spends the quota sooner and is throttled for it.  No
    // offer while it is so; a later exchange looks again (the quota is read
    // at most once a second).  A cgroup of two CPUs or more that is being
    // throttled now is a busy moment, not a small quota: it is offered, and
    // its polls, which follow the throttling, rest meanwhile.
    if (QuotaAmountVerdict(MonotonicNs()) != 1) return;
    if (client == nullptr) {
        client = new (std::nothrow) ShmClient();
        if (client == nullptr) return;
        record->client->shm = client;
    }
    // Any failure of the offer's own leaves the record on the datagrams
    // for good, rather than trying again at every exchange.
    client->refused = true;
    if (!OfferWelcome(record)) return;
    int fd = -1;
    Region *made = MakeRegion(&fd);
    if (made == nullptr) return;
    // Unmapped unless kept, a cancelled caller's unwinding included.
    ScopeGuard unmap([made] { UnmapRegion(made); });
    std::uint32_t challenge = 0;
    if (getrandom(&challenge, sizeof(challenge), GRND_NONBLOCK) != sizeof(challenge))
        challenge = static_cast<std::uint32_t>(RealtimeNs());
    made->challenge.store(challenge, std::memory_order_relaxed);
    {
        NoCancelDescriptor memfd(fd);
        switch (Offer(record, memfd)) {
        case Offered::Taken:
            break;
        case Offered::Declined:
            return;
        case Offered::Lost:
            if (++client->lost > OFFER_LOST_MOST) return;
            [[fallthrough]];
        case Offered::Full:
            client->refused = false;
            client->offerWait = std::min(client->offerWait == 0 ? OFFER_AFTER_EXCHANGES : 2 * client->offerWait,
                                         OFFER_RETRY_MOST);
            client->offerAt = exchanges + client->offerWait;
            return;
        }
    }
    // A 0 from a peer that never mapped the region is no acceptance.
    if (made->accepted.load(std::memory_order_acquire) != Accepted(challenge)) return;
    client->refused = false;
    client->seq = 0;
    unmap.Dismiss();
    client->region = made;
}

// The wait of a client that leaves the CPUs to a crowded server: naps on
// its own clock, not asleep on the server's word (clientSleeping stays
// down: the server makes no system call to wake it), then looks.  A nap
// costs the client more CPU than a short poll, and how short of CPUs the
// server is depends on how many wait beside it:
// - with waiting parties up to twice the CPUs (`heavy` false), the first
//   nap ends when the request is likely to have been taken: after as long
//   as the server said the last ones waited in the region, less how late
//   such naps have ended of late (by half at most).  (The client's own
//   waits would not do here: a wait that began with a nap is never shorter
//   than the nap, and naps measured by what they took grow with every
//   overshoot while the server idles for want of requests.)  A look that
//   finds nothing polls for NAP_POLL_NS (about one request served) before
//   the next nap, an eighth of the server's word;
// - with more, the CPUs, not the server, are what is short: every extra
//   nap and poll of a client is CPU taken from the server and the others,
//   and an overshoot costs nothing while the others' requests keep the
//   server busy.  The first nap is three quarters of what the client's own
//   waits took of late, then naps of an eighth of that, nothing polled.
//   Their timer slack is half those waits (NAP_HEAVY_SLACK_MOST_NS at
//   most): the kernel may then end the naps of clients that share a CPU
//   on one timer interrupt, and they post together, in the order the
//   server serves them.  With a slack of 1 us each woke on its own
//   interrupt: at 64 clients on 15 CPUs, in windows of 250 ms, the slowest
//   client made 0.14-0.22 of the mean client's round trips at worst; with
//   the wider slack 0.49-0.56, the aggregate within the noise.  (A quarter
//   of the waits was as unfair as 1 us.)
// NAP_LEAST_NS at least.  Not a cancellation point.  1 once the reply is
// there, or -1 (EAGAIN) after a slice.
ssize_t Paced(ShmClient *client, std::atomic<std::uint32_t> &answered, std::uint32_t seq, bool heavy) {
    if (answered.load(std::memory_order_acquire) == seq) return 1;
    const std::int64_t start = MonotonicNs();
    const std::int64_t queued = client->queuedNs;
    const std::int64_t own = std::clamp<std::int64_t>(client->waitNs, NAP_LEAST_NS, NAP_FIRST_MOST_NS);
    const std::int64_t napSlack = heavy ? std::clamp<std::int64_t>(own / 2, NAP_SLACK_NS, NAP_HEAVY_SLACK_MOST_NS)
                                        : NAP_SLACK_NS;
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(napSlack), 0, 0, 0);
    const std::int64_t first = heavy ? own * 3 / 4 : queued - std::min(client->lateNs, queued / 2);
    const std::int64_t after = std::max<std::int64_t>(heavy ? own / 8 : queued / 8, NAP_LEAST_NS);
    std::int64_t nap = first;
    ssize_t got = -1;
    for (bool firstNap = true;; firstNap = false) {
        if (nap >= NAP_LEAST_NS) {
            const std::uint32_t now = answered.load(std::memory_order_acquire);
            if (now == seq) {
                got = 1;
                break;
            }
            const std::int64_t before = firstNap ? MonotonicNs() : 0;
            FutexWaitNs(&answered, now, nap);
            if (firstNap) {
                const std::int64_t late = MonotonicNs() - before - nap;
                client->lateNs += (std::clamp<std::int64_t>(late, 0, NAP_FIRST_MOST_NS) - client->lateNs) / 8;
            }
        }
        if (!heavy) {
            const std::int64_t until = MonotonicNs() + NAP_POLL_NS;
            for (int tries = 0; answered.load(std::memory_order_acquire) != seq; tries++) {
                if (tries % 16 == 15 && MonotonicNs() >= until) break;
                __builtin_ia32_pause();
            }
        }
        if (answered.load(std::memory_order_acquire) == seq) {
            got = 1;
            break;
        }
        if (MonotonicNs() - start > WAIT_SLICE_MS * 1'000'000LL) break;
        nap = after;
    }
    if (slack > 0) (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    if (got > 0) {
        const std::int64_t took = MonotonicNs() - start;
        client->waitNs = client->waitNs == 0 ? took : client->waitNs + (took - client->waitNs) / 8;
    } else {
        errno = EAGAIN;
    }
    return got;
}

class RegionRoadImpl final : public ClientRoad {
  public:
    Carried Carry(InterfaceRecord *record, std::size_t *got) override REQUIRES(record->lock);
    void AfterReply(InterfaceRecord *) override {}
};

Carried RegionRoadImpl::Carry(InterfaceRecord *record, std::size_t *got) {
    const int callerErrno = errno; // a call that succeeds leaves it as it was
    ShmClient *client = record->client->shm;
    Region *region = client->region;
    const InterfaceMessage &request = record->request; // filled by SendRequest
    const std::uint32_t len = request.len;

    // The number set to 0, the request, then its time and number: the
    // server takes the request once it sees the number, and only a copy
    // made while the number stayed the same (see TakeRequest).
    ClearForRewrite(region->requestSeq);
    std::memcpy(region->request, &request, DatagramSize(len));
    const std::uint64_t stamp = RealtimeNs();
    region->stampLow.store(static_cast<std::uint32_t>(stamp), std::memory_order_relaxed);
    region->stampHigh.store(static_cast<std::uint32_t>(stamp >> 32), std::memory_order_relaxed);
    std::uint32_t seq = ++client->seq;
    if (seq == 0) seq = ++client->seq;
    region->requestSeq.store(seq, std::memory_order_seq_cst);
    bool gone = region->serverSleeping.load(std::memory_order_seq_cst) != 0 && !Ring(record);

    // Only the reply to this number is taken: one to an exchange that
    // ended without it (a cancelled caller) carries an older one.
    std::atomic<std::uint32_t> &answered = region->replySeq;
    auto receive = [&](int flags) -> ssize_t {
        __builtin_prefetch(region->reply + 64);
        if (answered.load(std::memory_order_acquire) == seq) return 1;
        if ((flags & MSG_DONTWAIT) != 0) {
            errno = EAGAIN;
            return -1;
        }
        region->clientSleeping.store(1, std::memory_order_seq_cst);
        std::uint32_t now = answered.load(std::memory_order_seq_cst);
        if (now != seq) FutexWait(&answered, now, WAIT_SLICE_MS);
        region->clientSleeping.store(0, std::memory_order_relaxed);
        if (answered.load(std::memory_order_acquire) == seq) return 1;
        errno = EAGAIN;
        return -1;
    };
    if (stamp >= client->cpusAt || client->cpusAt - stamp > CPUS_RECHECK_NS) {
        client->cpusAt = stamp + CPUS_RECHECK_NS;
        client->cpus = AllowedCpus();
    }
    // The server and every client waiting for it: more than there are
    // CPUs, and a poll takes a CPU from the server that all wait for.  A
    // client that naps goes on napping until they are clearly fewer (a
    // quarter of the CPUs spare): clients of one server that switched back
    // and forth as the count went up and down by one would not be served
    // alike, those that poll coming back sooner than those that nap.
    // With two CPUs or fewer the clients share one CPU beside the server's
    // (or the server's own): naps that end on their own clock then come in
    // no order, and the server's wake, which goes to the client whose reply
    // is there, serves them in turn; they wait as they always did (the
    // poll, which gives way when its CPU is wanted, then asleep).
    const auto cpus = static_cast<std::uint32_t>(client->cpus);
    if (client->crowd + 2 > cpus) client->napping = true;
    else if (4 * (client->crowd + 2) <= 3 * cpus) client->napping = false;
    const bool crowded = client->napping && cpus >= NAP_CPUS_LEAST;
    // How it naps (Paced) changes at twice as many parties as CPUs, and
    // back only at one and a half times: the count moves with every reply,
    // and clients of one server that naps two ways would not be served alike.
    if (client->crowd + 2 > 2 * cpus) client->heavy = true;
    else if (2 * (client->crowd + 2) <= 3 * cpus) client->heavy = false;
    if (!gone) {
        // The client's own flag is down once it is no longer waiting, also
        // when it is cancelled in the wait.  Written only when up: a store
        // would take the line from the server.
        ScopeGuard awake([region] {
            if (region->clientSleeping.load(std::memory_order_relaxed) != 0)
                region->clientSleeping.store(0, std::memory_order_relaxed);
        });
        for (;;) {
            pthread_testcancel();
            ssize_t got = crowded ? Paced(client, answered, seq, client->heavy)
                                  : record->client->spin(receive);
            pthread_testcancel();
            if (got > 0) break;
            // A slice ended: a server that is there but slow is waited for,
            // one that has gone away is not.
            if (ServerGone(record)) {
                gone = true;
                break;
            }
            if (region->serverSleeping.load(std::memory_order_seq_cst) != 0 && !Ring(record)) {
                gone = true;
                break;
            }
        }
    }
    // A reply stored before the server went is taken all the same.
    if (gone && answered.load(std::memory_order_acquire) == seq) gone = false;
    if (gone) {
        Detach(record);
        record->client->stale = true;
        return Carried::Gone;
    }

    // The reply is outside input, copied out before it is looked at (the
    // exchange checks it as a datagram's).
    client->crowd = std::min(region->replyCrowd.load(std::memory_order_relaxed), CROWD_MOST);
    const std::int64_t queued = std::min<std::int64_t>(region->replyQueued.load(std::memory_order_relaxed),
                                                       NAP_FIRST_MOST_NS);
    client->queuedNs += (queued - client->queuedNs) / 8;
    *got = CopyOutOfRegion(&record->reply, region->reply);
    errno = callerErrno;
    return Carried::Reply;
}

void ShmClientClose(ClientState *client) noexcept {
    ShmClient *shm = client->shm;
    if (shm == nullptr) return;
    client->shm = nullptr;
    UnmapRegion(shm->region);
    delete shm;
}

void ShmClientForgetInChild(ClientState *client) noexcept {
    delete client->shm;
    client->shm = nullptr;
}

ClientRoad &RegionRoad() noexcept {
    static RegionRoadImpl road;
    return road;
}

} // namespace qx

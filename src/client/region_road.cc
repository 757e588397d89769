// SPDX-License-Identifier: MIT
// The client's region road: the offer of a region after a few exchanges,
// and exchanges through it.
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "region_road.h"

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/scope_guard.h"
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
// answer.  True when the server answered 0.
bool Offer(InterfaceRecord *record, NoCancelDescriptor &memfd) REQUIRES(record->lock) {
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
    {
        NoCancelDescriptor closing(memfd.Release());
    }
    if (sent >= 0) sent = RetryOnEintr([&] { return send(record->sock, offer, sizeof(offer), MSG_NOSIGNAL); });
    if (sent < 0) {
        stale.Answered(); // nothing left, so nothing can come back
        return false;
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
            return false; // the endpoint stays stale: the answer may still come
        }
        // The datagram road's check; an answer carries no payload to store.
        switch (CheckReply(reply, static_cast<std::size_t>(n), from, got.msg_namelen, server)) {
        case ReplyCheck::Ignore:
            continue;
        case ReplyCheck::Malformed:
            return false;
        case ReplyCheck::Take:
            break;
        }
        stale.Answered();
        return reply.status == 0;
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
    ShmClient *client = record->client->shm;
    if (client != nullptr && (client->refused || client->region != nullptr)) return;
    KeepErrno keep;
    if (!FastPathAllowed()) return;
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
        if (!Offer(record, memfd)) return;
    }
    // A 0 from a peer that never mapped the region is no acceptance.
    if (made->accepted.load(std::memory_order_acquire) != Accepted(challenge)) return;
    client->refused = false;
    client->seq = 0;
    unmap.Dismiss();
    client->region = made;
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
            ssize_t got = record->client->spin(receive);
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

// SPDX-License-Identifier: MIT
// The client's region road: the offer of a shared region (src/shm/region.h)
// to a server that takes offers, and exchanges through it once the server
// has taken it.  docs/FAST_PATH.md has the design.
#pragma once

#include <cstdint>

#include "core/registry.h"
#include "exchange.h"
#include "road.h"
#include "shm/region.h"

namespace qx {

// The client's side of one record's region.  Allocated at its first offer,
// freed by ShmClientClose; a forked child forgets it (its region is not
// mapped there).
struct ShmClient {
    Region *region = nullptr;    // mapped while attached
    std::uint32_t seq = 0;       // the last request posted
    bool refused = false;        // not offered, or declined: datagrams for good
    // An offer that found the server's offer endpoint full (many clients
    // offering at once) is made again after this many exchanges on the
    // connection; the wait doubles with every offer that finds it full.
    unsigned offerAt = 0;
    unsigned offerWait = 0;
    unsigned lost = 0; // offers answered 22 (see region_road.cc)
    // How many other clients the server's last reply said it serves in
    // turn with this one (a hint, clamped), and the CPUs
    // this thread may run on, looked at again every second: with more
    // waiting parties than CPUs the client naps instead of polling, and
    // leaves the CPUs to the server.  queuedNs is how long its requests
    // waited in the region of late by the server's word (a hint, clamped),
    // lateNs how much later than asked its first naps ended, and waitNs how
    // long its napping waits took (moving averages).
    std::uint32_t crowd = 0;
    int cpus = 0;
    std::uint64_t cpusAt = 0;
    std::int64_t queuedNs = 0;
    std::int64_t lateNs = 0;
    std::int64_t waitNs = 0;
    bool napping = false;
    bool heavy = false; // naps as with more than twice as many parties as CPUs
};

// Whether the record's next exchange goes through its region: it has one,
// on the connection it was offered on.  A server asleep is rung after the
// post and answers through the region all the same.
inline bool ShmClientUsesRegion(const InterfaceRecord *record) REQUIRES(record->lock) {
    const ShmClient *shm = record->client->shm;
    return shm != nullptr && shm->region != nullptr && record->client->connected;
}

// After a datagram exchange that came back with a reply: once the few
// exchanges on a connection that show that the id is used for more than an
// open, an ioctl and a close have been made (never at an open: no open waits
// on an offer), offers a region, unless the record has one or was refused,
// and only where it is welcome: the server's offer endpoint is bound, by a
// socket of the judged server's owner.  A server that speaks only the
// protocol's datagrams has none, and never sees an offer or a descriptor.
// Keeps errno.  A failed offer leaves the record on the datagrams until its
// endpoint connects again; one that found the offer endpoint's queue full,
// or that was answered 22 (a few times at most), is made again after a few
// more exchanges, twice as many each time.
void ShmClientOffer(InterfaceRecord *record) REQUIRES(record->lock);

// Whether the server takes offers: its offer endpoint is bound, by a socket
// of the same owner as the socket that was judged at connect, which a
// server that speaks only the protocol's datagrams never has.  Nothing is
// sent to find out.  Read, write and poll (stream.h) are sent only there.
bool OfferWelcome(InterfaceRecord *record) REQUIRES(record->lock);

// The client's teardown: its region unmapped, its state freed.
void ShmClientClose(ClientState *client) noexcept;
// In a child after fork, whose client records still point at regions that
// are not mapped there (MADV_DONTFORK): they are forgotten, not unmapped
// (the addresses may hold another mapping of the child's by then), and the
// record uses datagrams.
void ShmClientForgetInChild(ClientState *client) noexcept;

} // namespace qx

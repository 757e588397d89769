// SPDX-License-Identifier: MIT
// The shared regions of the fast path as a request road
// (request_source.h): a region's request is copied into record->request,
// its sender is the client whose offer attached it (judged then), and its
// reply is stored in the region.  ShmServerReceive orders the regions'
// requests with the server endpoint's datagrams, one request at a time
// from whichever came first; the judgement, the dispatch and the reply
// budget sit above both roads, once, in the receive loop
// (server_thread.cc).  What the two sides share of a region is in
// src/shm/region.h; the client's road is src/client/region_road.h.
// docs/FAST_PATH.md has the design.
//
// A client that has made a few exchanges with a library server that binds
// an offer endpoint offers it a shared region; once the server has answered
// 0, the client's requests and their replies travel through the region
// instead of the socket, with the same record and the same checks on both
// sides.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "core/registry.h"
#include "disposer.h"
#include "request_source.h"
#include "server_thread.h"
#include "shm/region.h"

namespace qx {

// ---- the server (on its receive thread) --------------------------------

// The request served next: from the socket (`receive(flags)`, the receive
// thread's own recvmsg into record->request) or from an attached region,
// copied into record->request, whichever came first.  With no region
// attached it is `receive(flags)` and nothing else.
template <typename Receive> ssize_t ShmServerReceive(InterfaceRecord *record, int flags, Receive &&receive);

// After each receive: the road of the request received, when a region's
// (its client's credentials are then the server's requester), or null for
// a datagram.
RequestSource *ShmServerTaken(InterfaceRecord *record);

// A datagram was taken from the server endpoint, sent at `sent` (its time
// stamp, or 0): what a look at the socket saw of its queue is gone.  True
// when it is a doorbell from a process whose region is attached, to be
// swallowed: the request it rang for is next.  For anyone else a doorbell
// is a datagram of an unknown type, answered 22 as every such datagram is.
bool ShmServerDoorbell(InterfaceRecord *record, std::uint64_t sent) noexcept;

// The operation of an offer's nudge (a type-8 datagram without
// descriptors at the server endpoint), run by Dispatch for an authorised
// sender: takes the offer that the same sender (its address and the
// kernel's credentials) sent to the offer endpoint just before, maps the
// offered region and attaches it.  Returns 0, or 22 (no such offer, or not
// a region of ours: a wrong kind, size or seals), 16 (no room: every slot
// taken, or the disposer full, when the offer endpoint is not read).
// Every descriptor read from the offer endpoint goes to the disposer.
int ShmServerAccept(InterfaceRecord *record);

// For a nudge that was refused: its sender's offer, read (or kept) already
// or still waiting at the offer endpoint, goes to the disposer.
void ShmServerDropOffer(InterfaceRecord *record);

// Stores record->reply in the region whose request was served, and wakes
// its client when it sleeps.
void ShmServerReply(InterfaceRecord *record);

// ---- both ---------------------------------------------------------------

// The server's teardown, after its receive thread has been joined (or, in
// a child after fork, `forked`, where no region is mapped): every region
// unmapped and what was kept for it closed.  A caller cancelled in a close
// calls it again as it unwinds, and it goes on from where it stopped.
void ShmServerClose(ServerState *state, bool forked) noexcept(QX_QUIET_CLOSE);

// ---- internals of ShmServerReceive -------------------------------------

// How the server's next receive goes: Socket (receive from the socket),
// Region (a region request has been copied into record->request, *got its
// size), or Block (nothing anywhere: sleep).
enum class ShmNext { Socket, Region, Block };
// `socketEmpty`: the socket was found empty just now; `sleepFirst`: with no
// region request waiting, sleep (in the socket's receive) rather than try
// the socket first.
ShmNext ShmServerTry(InterfaceRecord *record, bool socketEmpty, bool sleepFirst, ssize_t *got);
// Before a sleep: the server's flag goes up in every region, and true comes
// back when a region request is waiting after all (the flag is then down
// again).  Otherwise the caller blocks in its receive, which the socket's
// receive timeout ends after SHM_SLEEP_MS at the latest, and lowers the
// flags with ShmServerWoken as it returns.  Keeps errno.
bool ShmServerFallAsleep(InterfaceRecord *record);
// Whether a reply a short while ago went to a client that waited for the
// thread in turn with others: the thread looks again rather than sleep.
bool ShmServerBusy(InterfaceRecord *record);
void ShmServerWoken(InterfaceRecord *record) noexcept;
// Detaches the regions of clients whose process has ended.  A cancellation
// point (poll).
void ShmServerReap(InterfaceRecord *record);
// Whether regions are attached; when none is, the receive timeout that
// bounds a sleep is taken off the socket again.
bool ShmServerHasRegions(InterfaceRecord *record);

template <typename Receive> ssize_t ShmServerReceive(InterfaceRecord *record, int flags, Receive &&receive) {
    if (!ShmServerHasRegions(record)) return receive(flags);
    const bool blocking = (flags & MSG_DONTWAIT) == 0;
    const int callerErrno = errno;
    bool socketEmpty = false; // the socket was found empty just now
    for (;;) {
        ssize_t got = -1;
        // Clients that wait for a busy server come back at once: it looks
        // on (at the socket too) for a while rather than sleep.
        const bool linger = blocking && ShmServerBusy(record);
        switch (ShmServerTry(record, socketEmpty, blocking && !linger, &got)) {
        case ShmNext::Region:
            errno = callerErrno;
            return got;
        case ShmNext::Socket: {
            ssize_t n = receive(flags | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
            socketEmpty = true;
            continue;
        }
        case ShmNext::Block: {
            if (!blocking) {
                errno = EAGAIN;
                return -1;
            }
            if (linger || ShmServerFallAsleep(record)) break;
            // One system call, as on the datagram road: the receive itself
            // sleeps.  A region request posted meanwhile rings the doorbell
            // (a datagram); a client's end is found when the receive
            // timeout ends the sleep.
            // A thread cancelled in the receive leaves the flags up: it is
            // cancelled only by unregistration, which unmaps the regions next,
            // and its clients find the server gone either way.
            errno = callerErrno;
            const ssize_t n = receive(flags);
            ShmServerWoken(record);
            if (n >= 0 || errno != EAGAIN) return n;
            ShmServerReap(record);
            break;
        }
        }
        socketEmpty = false;
        if (!ShmServerHasRegions(record)) {
            errno = callerErrno;
            return receive(flags);
        }
    }
}

} // namespace qx

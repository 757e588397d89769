// SPDX-License-Identifier: MIT
// The receive thread behind every server interface, from its start to its
// join.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include "admission.h"
#include "core/spin.h"
#include "monitor.h"
#include "fair_share.h"

namespace qx {

struct InterfaceRecord;
struct ShmServer;
struct StreamServer;

// What a server keeps for its interface, beside the record's endpoint and
// buffers.  Made by StartServerThread and freed by StopServerThread; between
// the two, everything but `thread` and `woken` belongs to the receive thread.
struct ServerState {
    pthread_t thread{};
    bool woken = false;   // StopServerThread has cancelled and signalled it
    bool joined = false;  // ... and joined it
    ReceiveSpin spin;     // the poll before each blocking receive
    ucred requester{};    // the sender of the request being served, as the kernel vouches
    const sockaddr_un *sender = nullptr; // ... and its address (the receive thread's own)
    int offerSock = -1;   // the offer endpoint, or -1 when its name could not be bound
    ShmServer *shm = nullptr; // the clients' shared regions (region_source.h), or null
    Admissions admissions; // the verdicts on the client endpoints
    // The read, write and poll operations and their waiters (stream.h), or
    // null until qxSetStreamOps; set by any thread, freed after the join.
    std::atomic<StreamServer *> stream{nullptr};
    Monitors monitors;     // qxhealthctl monitor's, while any has joined (monitor.h)
    FairShare datagrams;   // the server endpoint's requests, in turn per user
};

// The record whose receive thread is the calling thread, or null on any
// other thread.  The payload copy calls use it to act on the request being
// served.
InterfaceRecord *ServingRecord() noexcept;

// The server role's part of registration (src/api hands them to the
// registry).  StartServerThread: the record's receive thread is running; 0,
// or the error of its start, with nothing left behind.  StopServerThread:
// the thread is cancelled, woken and joined, and the server's state freed.
// A caller cancelled in its join calls it again as it unwinds, and the
// thread is then joined without being cancelled again.
int StartServerThread(InterfaceRecord *record);
void StopServerThread(InterfaceRecord *record);

} // namespace qx

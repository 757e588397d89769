// SPDX-License-Identifier: MIT
// The server's part of read, write and poll: the stream operations of an
// id, the clients that wait on it, and the notification that wakes them.
#pragma once

#include <sys/un.h>

namespace qx {

struct InterfaceRecord;
struct ServerState;

// Runs a stream request (MSG_READ, MSG_WRITE, MSG_POLL) of an authorised
// sender on the receive thread; its status.  `sender` is the address the
// reply goes to, or null where none can be answered (a request that came
// through a region, or from a sender not bound as endpoints are): only a
// sender with an address can be kept as a waiter.
int StreamDispatch(InterfaceRecord *record, const sockaddr_un *sender);

// The server's teardown, once its receive thread has been joined.
void StreamServerFree(ServerState *state) noexcept;

} // namespace qx

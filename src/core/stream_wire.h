// SPDX-License-Identifier: MIT
// Read, write and poll on the wire: the request types that only servers of
// this library are sent (a client knows one by its offer endpoint), the
// fields each uses, and the notification a server sends to its waiters.
#pragma once

#include <cstdint>

#include "message.h"

namespace qx {

// Requests.  Every field not named is zero.
//  MSG_READ:  cmd = the open's flags, arg = the caller's buffer, status =
//             the number of bytes asked for (at most MAX_PAYLOAD), len = 0.
//  MSG_WRITE: cmd = the open's flags, arg = the caller's buffer, len = the
//             number of bytes, which are the payload.
//  MSG_POLL:  cmd = the events waited for, status = how (STREAM_WAIT_*).
constexpr std::int32_t MSG_READ = 10;
constexpr std::int32_t MSG_WRITE = 11;
constexpr std::int32_t MSG_POLL = 12;
// From a server to a client that waits on the id: readiness may have
// changed.  Header only (a 29-byte datagram), `id` the interface's id.
constexpr std::int32_t MSG_NOTIFY = 13;

inline bool IsStreamRequest(std::int32_t type) { return type >= MSG_READ && type <= MSG_POLL; }

// How a MSG_POLL asks.  ASK: the readiness, nothing kept.  WAIT: the sender
// is kept as a waiter unless one of the events (or POLLERR, POLLHUP) is
// ready.  SLEEP: the sender is kept as a waiter whatever the readiness (a
// caller that found the device ready but its read or write answered
// -EAGAIN sleeps until the next notification).  A waiter is notified once,
// by the next qxNotifyReady, and forgotten.
constexpr std::int32_t STREAM_ASK = 0;
constexpr std::int32_t STREAM_WAIT = 1;
constexpr std::int32_t STREAM_SLEEP = 2;

// A server of this library answers a stream request with a reply whose cmd
// is the request's type, which a server that does not know the request
// leaves 0 (its 22 is then no byte count or readiness).
constexpr std::uint32_t StreamReplyMark(std::int32_t type) { return static_cast<std::uint32_t>(type); }

} // namespace qx

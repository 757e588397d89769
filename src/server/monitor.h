// SPDX-License-Identifier: MIT
// Live monitors of a server interface (qxhealthctl monitor): each request
// the receive thread serves, with its reply, reported to the monitors that
// joined, as one datagram each.
//
// A monitor joins by sending MSG_MONITOR (cmd MONITOR_JOIN) to the server
// endpoint of the id, from an endpoint bound with the full 110-byte address
// whose last byte is not zero, and renews the join within
// MONITOR_LEASE_SECONDS; MONITOR_LEAVE leaves.  Only the server's own user
// and root may join, as the kernel vouches for the sender
// (SCM_CREDENTIALS): the answer is 0 (joined), 13 (another user), 16 (no
// room) or 22 (not a monitor's address).  A monitor sends only to a server
// that has an offer endpoint, a server of this library: a server that
// speaks only the protocol's datagrams never receives one.
//
// While nobody monitors, a request costs one predictable branch
// (Active()).  Reports never wait: a monitor whose queue is full loses the
// report (the next one counts it), one that is gone is dropped.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

namespace qx {

struct InterfaceRecord;

constexpr std::int32_t MSG_MONITOR = 16;
constexpr std::int32_t MSG_MONITOR_REPORT = 17;
constexpr std::uint32_t MONITOR_JOIN = 1;
constexpr std::uint32_t MONITOR_LEAVE = 2;
constexpr int MONITOR_ROOM = 4;
constexpr int MONITOR_LEASE_SECONDS = 5;

// flags of a report
constexpr std::uint32_t MONITOR_FROM_REGION = 1; // the request came through the shared region
constexpr std::uint32_t MONITOR_REFUSED = 2;     // the sender was not admitted; nothing ran

// A report: this header, then `inLen` bytes of the request's payload, then
// `outLen` bytes of the reply's.  Host byte order, as the protocol.
struct __attribute__((packed)) MonitorReport {
    std::int32_t type; // MSG_MONITOR_REPORT
    std::int32_t id;
    std::int32_t request; // the request's type: MSG_OPEN, MSG_CLOSE, MSG_IOCTL, ...
    std::uint32_t cmd;
    std::uint64_t arg;
    std::int32_t status;
    std::uint32_t inLen;
    std::uint64_t outArg; // where the reply's output goes in the client
    std::uint32_t outLen;
    std::int32_t pid; // the sender, as the kernel vouches
    std::uint32_t uid;
    std::uint32_t gid;
    std::int64_t sec; // when the request was served (CLOCK_REALTIME)
    std::int32_t usec;
    std::uint32_t flags;
    std::uint32_t dropped; // reports this monitor lost since the last one it got
};

// One per server interface, used on its receive thread alone.
class Monitors {
  public:
    bool Active() const noexcept { return count_ != 0; }
    // A MSG_MONITOR request being served: its answer.
    std::int32_t Handle(const InterfaceRecord *record);
    // Reports the request being served and its reply (staged, with its
    // status) to every monitor.  sendmsg is a cancellation point.
    void Report(const InterfaceRecord *record, bool fromRegion, bool refused);

  private:
    struct Entry {
        sockaddr_un addr;
        std::int64_t expiry; // CLOCK_MONOTONIC seconds
        std::uint32_t dropped;
    };
    Entry entries_[MONITOR_ROOM]{};
    int count_ = 0;
};

} // namespace qx

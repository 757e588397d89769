// SPDX-License-Identifier: MIT
// Live monitors of a server interface (monitor.h).
#include "monitor.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/endpoint.h"
#include "core/message.h"
#include "core/registry.h"
#include "server_thread.h"

namespace qx {

namespace {

std::int64_t MonotonicSeconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

constexpr std::int32_t STATUS_JOINED = 0;
constexpr std::int32_t STATUS_NOT_YOURS = EACCES;
constexpr std::int32_t STATUS_NO_ROOM = EBUSY;
constexpr std::int32_t STATUS_NOT_A_MONITOR = EINVAL;

} // namespace

std::int32_t Monitors::Handle(const InterfaceRecord *record) {
    const ServerState &state = *record->server;
    // The kernel's word on the sender: this server's user, or root.
    const uid_t uid = state.requester.uid;
    if (uid != 0 && uid != geteuid()) return STATUS_NOT_YOURS;
    // Reports go to the full 110-byte address.  Bytes past a sender's bound
    // name read as zeros, so a last byte that is not zero means the sender
    // was bound with the full length, and the address names it alone.
    const sockaddr_un &from = *state.sender;
    if (from.sun_family != AF_UNIX || from.sun_path[0] != '\0' || from.sun_path[sizeof(from.sun_path) - 1] == '\0')
        return STATUS_NOT_A_MONITOR;
    int found = -1;
    for (int i = 0; i < count_; i++)
        if (std::memcmp(&entries_[i].addr, &from, sizeof(from)) == 0) found = i;
    if (record->request.cmd == MONITOR_LEAVE) {
        if (found >= 0) entries_[found] = entries_[--count_];
        return STATUS_JOINED;
    }
    if (record->request.cmd != MONITOR_JOIN) return STATUS_NOT_A_MONITOR;
    const std::int64_t now = MonotonicSeconds();
    if (found < 0) {
        // Room is made from those whose lease ran out.
        for (int i = count_ - 1; i >= 0; i--)
            if (entries_[i].expiry < now) entries_[i] = entries_[--count_];
        if (count_ == MONITOR_ROOM) return STATUS_NO_ROOM;
        found = count_++;
        entries_[found] = Entry{from, 0, 0};
    }
    entries_[found].expiry = now + MONITOR_LEASE_SECONDS;
    return STATUS_JOINED;
}

void Monitors::Report(const InterfaceRecord *record, bool fromRegion, bool refused) {
    const InterfaceMessage &request = record->request;
    const InterfaceMessage &reply = record->reply;
    if (request.type == MSG_MONITOR) return;
    const ServerState &state = *record->server;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    MonitorReport report{};
    report.type = MSG_MONITOR_REPORT;
    report.id = record->id;
    report.request = request.type;
    report.cmd = request.cmd;
    report.arg = request.arg;
    report.status = reply.status;
    // What the request claims it carries, as far as it came.
    const std::uint32_t inLen = request.len;
    report.inLen = inLen <= MAX_PAYLOAD ? inLen : 0;
    const std::uint32_t outLen = reply.len;
    report.outArg = reply.arg;
    report.outLen = outLen <= MAX_PAYLOAD ? outLen : 0;
    report.pid = state.requester.pid;
    report.uid = state.requester.uid;
    report.gid = state.requester.gid;
    report.sec = now.tv_sec;
    report.usec = static_cast<std::int32_t>(now.tv_nsec / 1000);
    report.flags = (fromRegion ? MONITOR_FROM_REGION : 0) | (refused ? MONITOR_REFUSED : 0);

    const std::int64_t seconds = MonotonicSeconds();
    for (int i = count_ - 1; i >= 0; i--) {
        Entry &e = entries_[i];
        if (e.expiry < seconds) { // not renewed: the monitor is gone
            e = entries_[--count_];
            continue;
        }
        report.dropped = e.dropped;
        iovec parts[3] = {{&report, sizeof(report)},
                          {const_cast<unsigned char *>(request.data), report.inLen},
                          {const_cast<unsigned char *>(reply.data), report.outLen}};
        msghdr msg{};
        msg.msg_name = &e.addr;
        msg.msg_namelen = ADDRESS_SIZE;
        msg.msg_iov = parts;
        msg.msg_iovlen = 3;
        if (sendmsg(record->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            e.dropped = 0;
        } else if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) {
            e.dropped++;
        } else { // nothing there any more, or it takes nothing from us
            e = entries_[--count_];
        }
    }
}

} // namespace qx

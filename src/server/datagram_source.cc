// SPDX-License-Identifier: MIT
#include "datagram_source.h"

#include <time.h>

#include <cstring>

#include "core/endpoint.h"
#include "core/probes.h"
#include "core/registry.h"
#include "disposer.h"
#include "reply_budget.h"
#include "server_thread.h"
#include "shm/region.h"

namespace qx {

DatagramSource::DatagramSource(InterfaceRecord *record, ReplyBudget &budget) noexcept
    : RequestSource(Road::Datagrams), record_(record), budget_(budget), share_(record->server->datagrams) {
    record->server->sender = &sender_;
}

ssize_t DatagramSource::Receive(int flags) {
    static_assert(sizeof(sender_) == ADDRESS_SIZE);
    std::memset(&sender_, 0, sizeof(sender_));
    iovec iov{&record_->request, MESSAGE_SIZE};
    msg_ = msghdr{};
    msg_.msg_name = &sender_;
    msg_.msg_namelen = ADDRESS_SIZE;
    msg_.msg_iov = &iov;
    msg_.msg_iovlen = 1;
    msg_.msg_control = control_;
    msg_.msg_controllen = sizeof(control_);
    const ssize_t n = share_.Receive(record_->sock, &msg_, flags);
    senderLen_ = msg_.msg_namelen;
    msg_.msg_iov = nullptr; // the iovec was this call's
    msg_.msg_iovlen = 0;
    return n;
}

std::uint64_t DatagramSource::Read() {
    ucred &requester = record_->server->requester;
    requester = ucred{0, NO_UID, static_cast<gid_t>(-1)};
    std::uint64_t sent = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg_); c != nullptr; c = CMSG_NXTHDR(&msg_, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&requester, CMSG_DATA(c), sizeof(ucred));
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len == CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof(at));
            sent = Nanoseconds(at);
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // Nothing of ours comes this way: all are disposed of.
            DisposeOfPassed(c);
        }
    }
    return sent;
}

void DatagramSource::Reply(InterfaceRecord *record) {
    const sockaddr_un *to = Answerable();
    if (to == nullptr) return;
    InterfaceMessage &reply = record->reply;
    QX_PROBE4(reply, record->id, reply.id, reply.status, reply.len);
    // Never waits for room: a peer that sends requests and never reads
    // its replies loses its own replies, never another's (reply_budget.h).
    budget_.Send(&reply, DatagramSize(reply.len), *to, record->server->requester.uid);
}

} // namespace qx

// SPDX-License-Identifier: MIT
#include "sock_diag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace qx {
namespace {

// An attribute shorter than four bytes leaves *value untouched and returns false, which Describe
// stores as the has... flag. The memcpy asks no alignment of the payload.
bool ReadU32(const rtattr *attribute, std::uint32_t *value) noexcept {
    if (RTA_PAYLOAD(attribute) < sizeof(*value)) return false;
    std::memcpy(value, RTA_DATA(attribute), sizeof(*value));
    return true;
}

// The socket that one message describes, its attributes read within the
// message's own length.
UnixSocketInfo Describe(const nlmsghdr *header) noexcept {
    UnixSocketInfo socket;
    const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
    socket.inode = message->udiag_ino;
    // The kernel gives the low half first, the order AskUnixDiag sends it back in: halves {2, 1}
    // make 0x100000002.
    socket.cookie = static_cast<std::uint64_t>(message->udiag_cookie[1]) << 32 | message->udiag_cookie[0];
    // Bytes of attributes after the fixed part. ParseUnixDiag has already refused a message
    // shorter than that part, so this cannot go negative: a 40-byte message leaves 40 - 32 = 8,
    // room for one 32-bit attribute with its header.
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
    for (const auto *a = reinterpret_cast<const rtattr *>(message + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        switch (a->rta_type) {
        case UNIX_DIAG_PEER:
            socket.hasPeer = ReadU32(a, &socket.peer);
            break;
        case UNIX_DIAG_UID:
            socket.hasUid = ReadU32(a, &socket.uid);
            break;
        case UNIX_DIAG_NAME:
            // Points into the receive buffer, not a copy: a visitor that keeps the name must copy
            // nameSize bytes before the next receive overwrites them.
            socket.name = static_cast<const char *>(RTA_DATA(a));
            socket.nameSize = RTA_PAYLOAD(a);
            break;
        case UNIX_DIAG_RQLEN:
            if (RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
                unix_diag_rqlen rq;
                std::memcpy(&rq, RTA_DATA(a), sizeof(rq));
                socket.readQueue = rq.udiag_rqueue;
                socket.writeQueue = rq.udiag_wqueue;
                socket.hasQueue = true;
            }
            break;
        default:
            break;
        }
    }
    return socket;
}

} // namespace

// The caller owns the descriptor returned and has to close it.
int OpenSocketDiag() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    // The kernel answers at once; the time-out only keeps a lost answer
    // from holding a caller for good.
    timeval limit{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

bool AskUnixDiag(int diag, std::uint32_t inode, std::uint32_t show, std::uint32_t seq, std::uint64_t cookie) {
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Inode 0 turns the question into a dump, so the `dump` given to ParseUnixDiag for the same
    // `seq` must agree with it.
    request.header.nlmsg_flags = inode == 0 ? NLM_F_REQUEST | NLM_F_DUMP : NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = AF_UNIX;
    // Every state bit is set, so a dump leaves out no socket for its state.
    request.body.udiag_states = ~0U;
    request.body.udiag_ino = inode;
    request.body.udiag_show = show;
    // NO_SOCKET_COOKIE splits into two all-ones halves, which the kernel takes as no cookie to
    // compare.
    request.body.udiag_cookie[0] = static_cast<std::uint32_t>(cookie);
    request.body.udiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return RetryOnEintr([&] {
               return sendto(diag, &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel),
                             sizeof(kernel));
           }) == static_cast<ssize_t>(sizeof(request));
}

DiagAnswer ParseUnixDiag(const void *data, std::size_t size, std::uint32_t seq, bool dump, DiagVisitor visit,
                         void *context) noexcept {
    if (size < sizeof(nlmsghdr) || size > 0x7fffffff) return DiagAnswer::Failed;
    auto left = static_cast<unsigned>(size);
    for (const auto *h = static_cast<const nlmsghdr *>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Tested before the type, so that a stale end or error message cannot settle the current
        // question.
        if (h->nlmsg_seq != seq) continue; // an earlier question's answer
        if (h->nlmsg_type == NLMSG_DONE) return dump ? DiagAnswer::Done : DiagAnswer::Failed;
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::Failed;
            const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            // ESTALE: a socket has the inode, but not the cookie asked for.
            const bool none = error->error == -ENOENT || error->error == -ESTALE;
            // During a dump even these two errors are failures, since no single socket was asked
            // about. An error code of 0 fails too.
            return none && !dump ? DiagAnswer::NoSuchSocket : DiagAnswer::Failed;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return DiagAnswer::Failed;
        visit(Describe(h), context);
        if (!dump) return DiagAnswer::Done;
    }
    // Also reached when a dump's sockets here were visited but its end comes in a later datagram;
    // ReceiveUnixDiag then receives again.
    return DiagAnswer::More; // nothing of this question's yet
}

} // namespace qx

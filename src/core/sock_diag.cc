// SPDX-License-Identifier: MIT
#include "sock_diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "endpoint.h"

namespace qx {

int OpenSocketDiag() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    // The kernel answers at once; the time-out only keeps a lost answer
    // from holding a caller for good.
    timeval limit{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

bool AskUnixDiag(int diag, std::uint32_t inode, std::uint32_t show, std::uint32_t seq) {
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    // The length covers header and body together, 16 + 24 = 40 bytes with no padding between them.
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = inode == 0 ? NLM_F_REQUEST | NLM_F_DUMP : NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = AF_UNIX;
    // One bit per socket state; all set, so a dump leaves no socket out for its state.
    request.body.udiag_states = ~0U;
    request.body.udiag_ino = inode;
    request.body.udiag_show = show;
    // Both words all ones mean "no cookie": the kernel then matches by inode alone, where any
    // other value must equal the socket's own cookie.
    request.body.udiag_cookie[0] = ~0U;
    request.body.udiag_cookie[1] = ~0U;
    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // True means only that the question went out whole; the answer, or a netlink error, is still
    // to be received on `diag`.
    return RetryOnEintr([&] {
               return sendto(diag, &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel),
                             sizeof(kernel));
           }) == static_cast<ssize_t>(sizeof(request));
}

} // namespace qx

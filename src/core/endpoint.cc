// SPDX-License-Identifier: MIT
#include "endpoint.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mutex.h"

namespace qx {
namespace {

// Guards nameSeed and the draws from rand that follow its seeding, so that
// two threads building client names at once seed once and draw apart.
Mutex nameLock;
unsigned nameSeed GUARDED_BY(nameLock) = 0;

// The name text goes from the second path byte on; the first stays 0, which
// places the name in the abstract namespace.
char *NameText(sockaddr_un *addr) noexcept { return addr->sun_path + 1; }
constexpr std::size_t NAME_ROOM = sizeof(sockaddr_un::sun_path) - 1;

void ClientAddress(sockaddr_un *addr, int id, int reconnects) {
    std::memset(addr, 0, sizeof(*addr));
    unsigned first = 0;
    unsigned second = 0;
    {
        MutexLock hold(nameLock);
        if (nameSeed == 0) {
            timeval now{};
            gettimeofday(&now, nullptr);
            nameSeed = static_cast<unsigned>(now.tv_usec);
            // A seed of 0 leaves nameSeed at 0, so the next name seeds again.
            if (nameSeed != 0) srand(nameSeed);
        }
        // rand's generator is the process's own; nameLock keeps our seeding
        // and draws together.
        first = static_cast<unsigned>(rand());  // NOLINT(concurrency-mt-unsafe)
        second = static_cast<unsigned>(rand()); // NOLINT(concurrency-mt-unsafe)
        (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealthc-%08x-%04x-%04x-%04x-%08x%04x", nameSeed,
                      static_cast<unsigned>(getpid()), static_cast<unsigned>(id),
                      static_cast<unsigned>(reconnects), first, second & 0xffffu);
    }
    addr->sun_family = AF_UNIX;
}

} // namespace

void ServerAddress(sockaddr_un *addr, int id) noexcept {
    std::memset(addr, 0, sizeof(*addr));
    (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealths%u", static_cast<unsigned>(id));
    addr->sun_family = AF_UNIX;
}

// The kernel answers a request for one socket, named by its inode, with the
// inode of its peer.  A peer that has been closed has no inode any more
// (0), although the connection still points at it until the next send.
PeerState ConnectedPeer(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return PeerState::Unknown;
    Descriptor diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return PeerState::Unknown;

    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = ~0U;
    request.body.udiag_ino = static_cast<std::uint32_t>(st.st_ino);
    request.body.udiag_show = UDIAG_SHOW_PEER;
    request.body.udiag_cookie[0] = ~0U;
    request.body.udiag_cookie[1] = ~0U;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request)))
        return PeerState::Unknown;

    alignas(nlmsghdr) char answer[1024];
    ssize_t got;
    do {
        got = recv(diag.get(), answer, sizeof(answer), 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return PeerState::Unknown;
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        return PeerState::Unknown;

    const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
    const auto *attribute = reinterpret_cast<const rtattr *>(message + 1);
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type != UNIX_DIAG_PEER ||
            RTA_PAYLOAD(attribute) < sizeof(std::uint32_t))
            continue;
        std::uint32_t inode = 0;
        std::memcpy(&inode, RTA_DATA(attribute), sizeof(inode));
        return inode != 0 ? PeerState::Alive : PeerState::Gone;
    }
    // No peer at all: the socket is not connected.
    return PeerState::Unknown;
}

int CreateEndpoint(int id, Role role, int reconnects) {
    // Close-on-exec, so that a program the process starts does not inherit
    // the endpoint and keep its name alive.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    sockaddr_un addr;
    if (role == Role::Server) {
        ServerAddress(&addr, id);
    } else {
        ClientAddress(&addr, id, reconnects);

        // A client receives in slices, to notice a server that has gone away,
        // and is told by the kernel who sent each reply.  Neither changes
        // what goes on the wire.
        int on = 1;
        timeval slice{0, WAIT_SLICE_MS * 1000L};
        if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) != 0) {
            close(fd);
            return -1;
        }
    }

    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), ADDRESS_SIZE) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace qx

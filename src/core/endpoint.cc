// SPDX-License-Identifier: MIT
#include "endpoint.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mutex.h"

namespace qx {
namespace {

// nameSeed is one random value per process, drawn once; the two random
// fields of every name are drawn afresh from the kernel's random source, so
// that no name can be foretold from another (a process's names are all
// visible in /proc/net/unix).
Mutex nameLock;
unsigned nameSeed GUARDED_BY(nameLock) = 0;

// The name text goes from the second path byte on; the first stays 0, which
// places the name in the abstract namespace.
char *NameText(sockaddr_un *addr) noexcept { return addr->sun_path + 1; }
constexpr std::size_t NAME_ROOM = sizeof(sockaddr_un::sun_path) - 1;

// A bind that finds the name taken tries again with new random fields.
constexpr int NAME_TRIES = 8;

bool RandomBytes(void *buffer, std::size_t size) {
    auto *at = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        ssize_t got = RetryOnEintr([&] { return getrandom(at, size, 0); });
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ClientAddress(sockaddr_un *addr, int id, int reconnects) {
    std::memset(addr, 0, sizeof(*addr));
    unsigned drawn[2] = {};
    if (!RandomBytes(drawn, sizeof(drawn))) return false;
    unsigned seed = 0;
    {
        MutexLock hold(nameLock);
        while (nameSeed == 0)
            if (!RandomBytes(&nameSeed, sizeof(nameSeed))) return false;
        seed = nameSeed;
    }
    (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealthc-%08x-%04x-%04x-%04x-%08x%04x", seed,
                        static_cast<unsigned>(getpid()), static_cast<unsigned>(id),
                        static_cast<unsigned>(reconnects), drawn[0], drawn[1] & 0xffffu);
    addr->sun_family = AF_UNIX;
    return true;
}

// One question to the kernel's socket diagnostics about the AF_UNIX socket
// with inode `inode`.  `answer` gets the reply's attributes.  Each question
// carries its own sequence number, and answers to earlier questions (left
// queued by a caller cancelled between its question and its answer) are
// passed over.
enum class Asked { Answered, NoSuchSocket, Unknown };

template <typename OnAttribute>
Asked AskAboutSocket(int diag, std::uint32_t inode, std::uint32_t show, OnAttribute onAttribute) {
    static std::atomic<std::uint32_t> sequence{0};
    if (diag < 0) return Asked::Unknown;
    const std::uint32_t seq = ++sequence;
    if (!AskUnixDiag(diag, inode, show, seq)) return Asked::Unknown;

    alignas(nlmsghdr) char answer[1024];
    for (;;) {
        ssize_t got = RetryOnEintr([&] { return recv(diag, answer, sizeof(answer), 0); });
        if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return Asked::Unknown;
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        if (!NLMSG_OK(header, static_cast<unsigned>(got))) return Asked::Unknown;
        if (header->nlmsg_seq != seq) continue; // an earlier question's answer
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Asked::Unknown;
            const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
            return error->error == -ENOENT ? Asked::NoSuchSocket : Asked::Unknown;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return Asked::Unknown;
        const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
        if (message->udiag_ino != inode) return Asked::Unknown;
        int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
        const auto *attribute = reinterpret_cast<const rtattr *>(message + 1);
        for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
            onAttribute(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
        return Asked::Answered;
    }
}

bool ReadU32(const void *data, std::size_t size, std::uint32_t *value) {
    if (size < sizeof(*value)) return false;
    std::memcpy(value, data, sizeof(*value));
    return true;
}

} // namespace

void EndpointsResetInChild() noexcept { nameLock.ResetInChild(); }

bool AskUnixDiag(int diag, std::uint32_t inode, std::uint32_t show, std::uint32_t seq) {
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = inode == 0 ? NLM_F_REQUEST | NLM_F_DUMP : NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = ~0U;
    request.body.udiag_ino = inode;
    request.body.udiag_show = show;
    request.body.udiag_cookie[0] = ~0U;
    request.body.udiag_cookie[1] = ~0U;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return RetryOnEintr([&] {
               return sendto(diag, &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel),
                             sizeof(kernel));
           }) == static_cast<ssize_t>(sizeof(request));
}

void ServerAddress(sockaddr_un *addr, int id) noexcept {
    std::memset(addr, 0, sizeof(*addr));
    (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealths%u", static_cast<unsigned>(id));
    addr->sun_family = AF_UNIX;
}

int OpenSocketDiag() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    // The kernel answers at once; the time-out only keeps a lost answer
    // from holding a caller for good.
    timeval limit{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

// The kernel answers a question about one socket, named by its inode, with
// the inode of its peer.  A peer that has been closed has no inode any more
// (0), although the connection still points at it until the next send.
Peer ConnectedPeer(int diag, int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return Peer{PeerState::Unknown, 0};
    std::uint32_t inode = 0;
    bool connected = false;
    Asked asked = AskAboutSocket(diag, static_cast<std::uint32_t>(st.st_ino), UDIAG_SHOW_PEER,
                                 [&](unsigned short type, const void *data, std::size_t size) {
                                     if (type == UNIX_DIAG_PEER && ReadU32(data, size, &inode))
                                         connected = true;
                                 });
    // No peer at all: the socket is not connected.
    if (asked != Asked::Answered || !connected) return Peer{PeerState::Unknown, 0};
    return Peer{inode != 0 ? PeerState::Alive : PeerState::Gone, inode};
}

PeerState SocketOwner(int diag, std::uint32_t inode, uid_t *uid) {
    bool known = false;
    Asked asked = AskAboutSocket(diag, inode, UDIAG_SHOW_UID,
                                 [&](unsigned short type, const void *data, std::size_t size) {
                                     std::uint32_t value = 0;
                                     if (type == UNIX_DIAG_UID && ReadU32(data, size, &value)) {
                                         *uid = value;
                                         known = true;
                                     }
                                 });
    if (asked == Asked::NoSuchSocket) return PeerState::Gone;
    return asked == Asked::Answered && known ? PeerState::Alive : PeerState::Unknown;
}

int CreateEndpoint(int id, Role role, int reconnects) {
    for (int attempt = 0; attempt < NAME_TRIES; attempt++) {
        // Close-on-exec, so that a program the process starts does not
        // inherit the endpoint and keep its name alive.
        Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return -1;

        sockaddr_un addr;
        int on = 1;
        if (role == Role::Server) {
            ServerAddress(&addr, id);
            // The kernel tells the receive thread who sent each request.
            if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return -1;
        } else {
            if (!ClientAddress(&addr, id, reconnects)) return -1;
            // A client receives in slices, to notice a server that has gone
            // away.  That does not change what goes on the wire.
            timeval slice{0, WAIT_SLICE_MS * 1000L};
            if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) != 0) return -1;
        }

        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), ADDRESS_SIZE) == 0) return fd.Release();
        // A server name that is taken is another server's; a client name
        // that is taken was bound by someone who guessed it.
        if (errno != EADDRINUSE || role == Role::Server) return -1;
    }
    errno = EADDRINUSE;
    return -1;
}

} // namespace qx

// SPDX-License-Identifier: MIT
// The kernel's socket diagnostics for AF_UNIX sockets, asked through a
// netlink socket: who owns a socket, what it is connected to, what it has
// queued.  Nothing is ever sent to the socket asked about.  Everything of
// the answers is read here, once: callers see only UnixSocketInfo.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "descriptor.h"

namespace qx {

// A netlink socket for the questions below, close-on-exec, or -1.  A lost
// answer holds a receive on it for one second at most.
int OpenSocketDiag();

// Sends the kernel, through the netlink socket `diag`, a question about
// the AF_UNIX socket with inode `inode` (every socket, as a dump, for 0)
// asking for the attributes in `show` (UDIAG_SHOW_...), numbered `seq`.
// With a `cookie` other than NO_SOCKET_COOKIE only the socket of that
// inode and that cookie answers (another one that has the inode number now
// is no such socket).  False when it could not be sent.
constexpr std::uint64_t NO_SOCKET_COOKIE = ~std::uint64_t{0};
bool AskUnixDiag(int diag, std::uint32_t inode, std::uint32_t show, std::uint32_t seq,
                 std::uint64_t cookie = NO_SOCKET_COOKIE);

// What the kernel said of one socket: the attributes that were asked for
// and came, each with a flag that it came.
struct UnixSocketInfo {
    std::uint32_t inode = 0;
    std::uint64_t cookie = 0; // never the same for two sockets while the system runs
    bool hasPeer = false;
    std::uint32_t peer = 0; // the peer's inode; 0 once the peer is closed
    bool hasUid = false;
    std::uint32_t uid = 0; // the owner, as this process's user namespace sees it
    const char *name = nullptr; // the bound address's path bytes (no terminator)
    std::size_t nameSize = 0;
    bool hasQueue = false;
    std::uint32_t readQueue = 0; // for a datagram socket: its first datagram's length
    std::uint32_t writeQueue = 0;
};

enum class DiagAnswer {
    More,         // a dump goes on in the next datagram
    Done,         // answered: the one socket asked about, or the dump's end
    NoSuchSocket, // the kernel knows no socket of that inode (and cookie)
    Failed,       // an error, something not asked for, or a short datagram
};

using DiagVisitor = void (*)(const UnixSocketInfo &socket, void *context);

// Reads one datagram `data` of `size` bytes that came on a diagnostics
// socket, calling `visit` for each socket it describes.  Messages that do
// not answer question `seq` (left queued by a caller cancelled between its
// question and its answer) are passed over.  A question about one socket
// is answered by the first socket; a dump (`dump`) by its end.
DiagAnswer ParseUnixDiag(const void *data, std::size_t size, std::uint32_t seq, bool dump, DiagVisitor visit,
                         void *context) noexcept;

// Receives into `buffer` (aligned for netlink, `room` bytes) until
// question `seq` is answered, calling `visit(const UnixSocketInfo &)` for
// every socket on the way.  recv is a cancellation point.
template <typename Visit>
DiagAnswer ReceiveUnixDiag(int diag, std::uint32_t seq, bool dump, void *buffer, std::size_t room, Visit &&visit) {
    for (;;) {
        ssize_t got = RetryOnEintr([&] { return recv(diag, buffer, room, 0); });
        if (got <= 0) return DiagAnswer::Failed;
        DiagAnswer answer = ParseUnixDiag(
            buffer, static_cast<std::size_t>(got), seq, dump,
            [](const UnixSocketInfo &socket, void *context) { (*static_cast<Visit *>(context))(socket); },
            &visit);
        if (answer != DiagAnswer::More) return answer;
    }
}

} // namespace qx

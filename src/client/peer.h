// SPDX-License-Identifier: MIT
// How a client judges its server: who owns the socket under the server's
// name, whether the socket it judged is still the one it is connected to,
// whether a descriptor is still the client's own, and how long a receive
// waits before it asks again.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qx {

// How long a client's receive blocks before the exchange checks that its
// server still exists (see StillConnected).
constexpr int WAIT_SLICE_MS = 50;

// Makes a receive on the client endpoint `sock` end after one wait slice.
// That does not change what goes on the wire.  0, or -1 with errno.
int SetWaitSlice(int sock);

// A socket of the client's own, as the kernel knows it, taken when it was
// made: its cookie, which no other socket ever has while the system runs
// (0 where the kernel gives none, and then its inode and device stand for
// it), and its inode, which the socket diagnostics are asked about.
struct SocketIdentity {
    std::uint64_t cookie = 0;
    std::uint64_t device = 0;
    std::uint32_t inode = 0;
    uid_t owner = static_cast<uid_t>(-1); // as fstat gives it
};

// Takes the identity of the socket `fd`.  False when it is no socket.
bool IdentifySocket(int fd, SocketIdentity *identity);

// Whether the descriptor `fd` still refers to the socket that `identity`
// was taken of: false once the number has been closed, or replaced by
// another file (dup2, or a close and a reuse of the number), behind the
// client's back.  One system call.
bool StillOurs(int fd, const SocketIdentity &identity);

// Closes `*fd` if it is still the socket of `identity`, and forgets it
// (-1) either way: a number that is no longer the client's belongs to the
// program, which may be using it.
void CloseIfOurs(int *fd, const SocketIdentity &identity);

// What a client makes of the socket that its endpoint `sock` (identity
// `self`) has just been connected to, the one bound under the name of `id`,
// asked through the netlink socket `diag`: Believed (its owner is root, the
// client's own user, or `nodeOwner`, the believed owner of the node the id
// was opened through, NO_UID for none), Gone (it was closed while it was
// judged) or Refused (anyone else, or an owner that cannot be learned).  A
// believed socket's inode and owner are stored in `*server` and `*owner`.
// A socket of the id believed before in the same network namespace, and
// still there, is known again by one question to the diagnostics instead
// of two.
enum class Verdict { Believed, Gone, Refused };
Verdict JudgeServer(int diag, int sock, const SocketIdentity &self, int id, uid_t nodeOwner, std::uint32_t *server,
                    uid_t *owner);

// Whether the endpoint `self` is still connected to the very socket
// `server` that was judged when it connected: false once that socket has
// been closed (whoever binds its name since), once the kernel has
// disconnected the endpoint (a send to the closed socket was refused), and
// whenever the diagnostics cannot be asked, so that a wait never goes on
// for a server it cannot see.
bool StillConnected(int diag, const SocketIdentity &self, std::uint32_t server);

// Whether the AF_UNIX socket with inode `socket` still exists, for a
// client whose own endpoint cannot be asked (false also when the
// diagnostics cannot tell).
bool SocketExists(int diag, std::uint32_t socket);

// The owner of the socket bound under the abstract address `name` (zero-
// filled, 110 bytes), asked through a probe socket that is connected to it
// and closed again, through `diag`.  False when nothing is bound there, or
// its owner cannot be learned.  Sends nothing to that socket.
bool OwnerOfName(int diag, const void *name, uid_t *owner);

} // namespace qx

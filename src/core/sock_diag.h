// SPDX-License-Identifier: MIT
// The kernel's socket diagnostics for AF_UNIX sockets, asked through a
// netlink socket: who owns a socket, what it is connected to, what it has
// queued.  Nothing is ever sent to the socket asked about.
#pragma once

#include <cstdint>

namespace qx {

// A netlink socket for the questions below, close-on-exec, or -1.  A lost
// answer holds a receive on it for one second at most.
int OpenSocketDiag();

// Sends the kernel, through the netlink socket `diag`, a question about
// the AF_UNIX socket with inode `inode` (every socket, as a dump, for 0)
// asking for the attributes in `show` (UDIAG_SHOW_...), numbered `seq`.
// False when it could not be sent.
bool AskUnixDiag(int diag, std::uint32_t inode, std::uint32_t show, std::uint32_t seq);

} // namespace qx

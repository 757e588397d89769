// SPDX-License-Identifier: MIT
// Who may use a server interface: whoever the kernel would let open the
// node that leads clients to it.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

namespace qx {

// Whether `sender`, as the kernel vouches for it with the request, would be
// allowed to open a node of `node`'s owner, group and mode for reading or
// for writing (the request does not say which the client asked for): root
// always; the owner by the owner bits; a member of the node's group by the
// group bits; anyone else by the other bits.  Membership through a
// supplementary group is read from the sender's process, only where it
// decides the answer.
bool MayOpenNode(const struct stat &node, const ucred &sender);

} // namespace qx

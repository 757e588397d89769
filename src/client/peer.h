// SPDX-License-Identifier: MIT
// How a client judges its server: who owns the socket under the server's
// name, whether that socket still exists, and how long a receive waits
// before it asks again.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

namespace qx {

// How long a client's receive blocks before the exchange checks that its
// server still exists (see ServerGone).
constexpr int WAIT_SLICE_MS = 50;

// Makes a receive on the client endpoint `sock` end after one wait slice.
// That does not change what goes on the wire.  0, or -1 with errno.
int SetWaitSlice(int sock);

// What a client makes of the socket that its endpoint `sock` has just been
// connected to, asked through the netlink socket `diag`: Believed (its
// owner is root, the client's own user, or `nodeOwner`, the believed owner
// of the node the id was opened through, NO_UID for none), Gone (it was
// closed while it was judged) or Refused (anyone else, or an owner that
// cannot be learned).
enum class Verdict { Believed, Gone, Refused };
Verdict JudgeServer(int diag, int sock, uid_t nodeOwner);

// Whether the server that a waiting client sent its request to has gone
// away: the socket that the endpoint `sock` is connected to has been
// closed, or (where the diagnostics cannot tell, or `connected` is false)
// nothing is bound under the server's address any more.  Another socket may
// have bound the name since, and will never answer a request that it did
// not receive.
bool ServerGone(int diag, int sock, bool connected, const sockaddr_un &server);

} // namespace qx

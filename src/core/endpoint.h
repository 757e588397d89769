// Endpoints: abstract-namespace AF_UNIX datagram sockets and their names.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace qx {

// Every address is zero-filled and given with its full size, never with the
// length of its text: a peer that binds the same text with a shorter length
// names a different endpoint.
constexpr socklen_t ADDRESS_SIZE = sizeof(sockaddr_un);
static_assert(ADDRESS_SIZE == 110);

enum class Role { Server, Client };

// How long a client's receive blocks before the exchange checks that its
// server still exists (see WaitForResponse).
constexpr int WAIT_SLICE_MS = 50;

// Whether the socket that the datagram socket `fd` is connected to still
// exists, asked of the kernel's socket diagnostics; Unknown where they
// cannot be asked.  Sends nothing to the peer.
enum class PeerState { Alive, Gone, Unknown };
PeerState ConnectedPeer(int fd);

// Fills `addr` with the address of the server endpoint of `id`.
void ServerAddress(sockaddr_un *addr, int id) noexcept;

// Creates a socket bound to the endpoint name of `id` in `role`; a client
// name carries `reconnects`.  Returns the descriptor, or -1.
int CreateEndpoint(int id, Role role, int reconnects);

} // namespace qx

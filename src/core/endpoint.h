// SPDX-License-Identifier: MIT
// Endpoints: abstract-namespace AF_UNIX datagram sockets and their names.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include "descriptor.h"

namespace qx {

// Every address is zero-filled and given with its full size, never with the
// length of its text: a peer that binds the same text with a shorter length
// names a different endpoint.
constexpr socklen_t ADDRESS_SIZE = sizeof(sockaddr_un);
static_assert(ADDRESS_SIZE == 110);

enum class Role { Server, Client };

// Fills `addr` with the address of the server endpoint of `id`.
void ServerAddress(sockaddr_un *addr, int id) noexcept;

// Fills `addr` with the address of the offer endpoint of `id`: bound, in
// the same process, by a server of this library that takes fast-path
// offers, beside its server endpoint.  A client hands a region's
// descriptor to it, never to the server endpoint.
void OfferAddress(sockaddr_un *addr, int id) noexcept;

// Creates a socket bound to the endpoint name of `id` in `role`; a client
// name carries `reconnects` and fresh random fields, drawn again when the
// name is found taken.  A server endpoint has the kernel vouch for the
// sender of every datagram it takes from its first on (SO_PASSCRED, set
// before the name is bound).  Returns the descriptor, or -1.
int CreateEndpoint(int id, Role role, int reconnects);

} // namespace qx

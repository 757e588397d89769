// SPDX-License-Identifier: MIT
// Endpoints: abstract-namespace AF_UNIX datagram sockets and their names.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qx {

// Every address is zero-filled and given with its full size, never with the
// length of its text: a peer that binds the same text with a shorter length
// names a different endpoint.
constexpr socklen_t ADDRESS_SIZE = sizeof(sockaddr_un);
static_assert(ADDRESS_SIZE == 110);

enum class Role { Server, Client };

// Closes a descriptor when its scope ends, a cancelled caller's unwinding
// included.  close is a cancellation point, so the destructor may itself
// begin a cancellation's unwinding on an ordinary way out: it is declared
// noexcept(false), or that unwinding would end the process.  (While a
// cancellation unwinds, further cancellation points do not act.)
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() noexcept(false) {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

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

// SPDX-License-Identifier: MIT
// Endpoints: abstract-namespace AF_UNIX datagram sockets and their names.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "keep_errno.h"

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
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() noexcept(false) {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held, keeping errno, and holds `fd` instead.
    void Reset(int fd = -1) {
        if (fd_ >= 0) KeepErrnoAcross([&] { close(fd_); });
        fd_ = fd;
    }
    // Hands the descriptor to the caller, who closes it.
    int Release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Forgets the descriptor held in `*fd`, then closes it: close is a
// cancellation point, and a record must never keep a descriptor that may
// have been released.  -1 is left behind; a -1 is left alone.
inline void CloseOnce(int *fd) {
    int old = *fd;
    *fd = -1;
    if (old >= 0) close(old);
}

// Makes `call` again while it fails with EINTR; its result.  Not noexcept:
// most calls worth retrying are cancellation points.
template <typename Call> auto RetryOnEintr(Call &&call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// In a child after fork: the lock over client names, which another thread of
// the parent may have held, is given back.
void EndpointsResetInChild() noexcept;

// Fills `addr` with the address of the server endpoint of `id`.
void ServerAddress(sockaddr_un *addr, int id) noexcept;

// Creates a socket bound to the endpoint name of `id` in `role`; a client
// name carries `reconnects` and fresh random fields, drawn again when the
// name is found taken.  A server endpoint has the kernel vouch for the
// sender of every datagram it takes from its first on (SO_PASSCRED, set
// before the name is bound).  Returns the descriptor, or -1.
int CreateEndpoint(int id, Role role, int reconnects);

} // namespace qx

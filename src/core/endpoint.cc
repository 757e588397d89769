// SPDX-License-Identifier: MIT
#include "endpoint.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fork.h"

namespace qx {
namespace {

// nameSeed is one random value per process, drawn once; the two random
// fields of every name are drawn afresh from the kernel's random source, so
// that no name can be foretold from another (a process's names are all
// visible in /proc/net/unix).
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

} // namespace

void ServerAddress(sockaddr_un *addr, int id) noexcept {
    std::memset(addr, 0, sizeof(*addr));
    (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealths%u", static_cast<unsigned>(id));
    addr->sun_family = AF_UNIX;
}

void OfferAddress(sockaddr_un *addr, int id) noexcept {
    std::memset(addr, 0, sizeof(*addr));
    (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealtho%u", static_cast<unsigned>(id));
    addr->sun_family = AF_UNIX;
}

int CreateEndpoint(int id, Role role, int reconnects) {
    for (int attempt = 0; attempt < NAME_TRIES; attempt++) {
        // Close-on-exec, so that a program the process starts does not
        // inherit the endpoint and keep its name alive.
        Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return -1;

        sockaddr_un addr;
        if (role == Role::Server) {
            ServerAddress(&addr, id);
            int on = 1;
            if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return -1;
        } else if (!ClientAddress(&addr, id, reconnects)) {
            return -1;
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

#include "endpoint.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mutex.h"

namespace qx {
namespace {

// Guards nameSeed and the draws from rand that follow its seeding, so that
// two threads building client names at once seed once and draw apart.
Mutex nameLock;
unsigned nameSeed GUARDED_BY(nameLock) = 0;

// The name text goes from the second path byte on; the first stays 0, which
// places the name in the abstract namespace.
char *NameText(sockaddr_un *addr) noexcept { return addr->sun_path + 1; }
constexpr std::size_t NAME_ROOM = sizeof(sockaddr_un::sun_path) - 1;

void ClientAddress(sockaddr_un *addr, int id, int reconnects) {
    std::memset(addr, 0, sizeof(*addr));
    unsigned first = 0;
    unsigned second = 0;
    {
        MutexLock hold(nameLock);
        if (nameSeed == 0) {
            timeval now{};
            gettimeofday(&now, nullptr);
            nameSeed = static_cast<unsigned>(now.tv_usec);
            // A seed of 0 leaves nameSeed at 0, so the next name seeds again.
            if (nameSeed != 0) srand(nameSeed);
        }
        // rand's generator is the process's own; nameLock keeps our seeding
        // and draws together.
        first = static_cast<unsigned>(rand());  // NOLINT(concurrency-mt-unsafe)
        second = static_cast<unsigned>(rand()); // NOLINT(concurrency-mt-unsafe)
        (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealthc-%08x-%04x-%04x-%04x-%08x%04x", nameSeed,
                      static_cast<unsigned>(getpid()), static_cast<unsigned>(id),
                      static_cast<unsigned>(reconnects), first, second & 0xffffu);
    }
    addr->sun_family = AF_UNIX;
}

} // namespace

void ServerAddress(sockaddr_un *addr, int id) noexcept {
    std::memset(addr, 0, sizeof(*addr));
    (void)std::snprintf(NameText(addr), NAME_ROOM, "qxhealths%u", static_cast<unsigned>(id));
    addr->sun_family = AF_UNIX;
}

int CreateEndpoint(int id, Role role, int reconnects) {
    // Close-on-exec, so that a program the process starts does not inherit
    // the endpoint and keep its name alive.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    sockaddr_un addr;
    if (role == Role::Server) {
        ServerAddress(&addr, id);
    } else {
        ClientAddress(&addr, id, reconnects);

        // A client receives in slices, to notice a server that has gone away,
        // and is told by the kernel who sent each reply.  Neither changes
        // what goes on the wire.
        int on = 1;
        timeval slice{0, WAIT_SLICE_MS * 1000L};
        if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) != 0) {
            close(fd);
            return -1;
        }
    }

    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), ADDRESS_SIZE) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace qx

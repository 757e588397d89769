// SPDX-License-Identifier: MIT
// Read, write and poll on a server id.  The table is copied when it is set,
// so that it may grow in later builds and the slots called are always the
// ones set last.  Waiters are the client endpoints that asked to be told of
// a change of readiness (a poll request that waits); qxNotifyReady sends each
// one notification and forgets it.  A waiter that misses one asks again at
// a bounded interval, so the list may drop the oldest when it is full, and
// notifications are never sent into a send buffer that is filling up.
#include "stream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/mutex.h"
#include "core/registry.h"
#include "core/stream_wire.h"
#include "qxtvointrfc.h"
#include "server_thread.h"

namespace qx {

namespace {

// Waiters kept per id; a further one takes the place of the oldest.
constexpr unsigned MAX_WAITERS = 64;

// The first slot must be there for a table to be a table.
constexpr std::uint32_t MIN_OPS_SIZE = offsetof(InterfaceStreamOps, read) + sizeof(InterfaceStreamOps::read);

// What the kernel charges for one notification at its receiver, roughly: a
// small datagram's buffer.  Notifications go out only while the endpoint's
// send buffer is charged with less than a quarter of its size, so that
// waiters that do not read can never take room the replies need.
constexpr int NOTIFY_CHARGE = 1024;

} // namespace

struct StreamServer {
    Mutex lock;
    InterfaceStreamOps ops GUARDED_BY(lock){};
    sockaddr_un waiters[MAX_WAITERS] GUARDED_BY(lock){};
    unsigned count GUARDED_BY(lock) = 0;  // waiters kept
    unsigned oldest GUARDED_BY(lock) = 0; // the one a full list gives up next

    // Keeps `who` as a waiter, once.
    void Keep(const sockaddr_un &who) REQUIRES(lock) {
        for (unsigned i = 0; i < count; i++)
            if (std::memcmp(&waiters[i], &who, sizeof(who)) == 0) return;
        if (count < MAX_WAITERS) {
            waiters[count++] = who;
            return;
        }
        waiters[oldest] = who;
        oldest = (oldest + 1) % MAX_WAITERS;
    }
    void Forget(const sockaddr_un &who) REQUIRES(lock) {
        for (unsigned i = 0; i < count; i++) {
            if (std::memcmp(&waiters[i], &who, sizeof(who)) != 0) continue;
            waiters[i] = waiters[--count];
            if (oldest >= count) oldest = 0;
            return;
        }
    }
};

namespace {

StreamServer *StreamsOf(const InterfaceRecord *record) {
    return record->server != nullptr ? record->server->stream.load(std::memory_order_acquire) : nullptr;
}

InterfaceStreamOps OpsOf(StreamServer *streams) {
    if (streams == nullptr) return InterfaceStreamOps{};
    MutexLock hold(streams->lock);
    return streams->ops;
}

// How many notifications the send buffer of the endpoint `sock` has room
// for without passing a quarter of its size.
unsigned RoomToNotify(int sock) {
    int size = 0;
    socklen_t sizeLen = sizeof(size);
    int queued = 0;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &sizeLen) != 0 || ioctl(sock, TIOCOUTQ, &queued) != 0)
        return 0;
    const int room = size / 4 - queued;
    return room > 0 ? static_cast<unsigned>(room / NOTIFY_CHARGE) : 0;
}

} // namespace

int StreamDispatch(InterfaceRecord *record, const sockaddr_un *sender) {
    StreamServer *streams = StreamsOf(record);
    const InterfaceStreamOps ops = OpsOf(streams);
    const InterfaceMessage &request = record->request;
    const int id = record->id;
    const std::int32_t type = request.type;
    const int flags = static_cast<int>(request.cmd);
    int status = -EINVAL;
    switch (type) {
    case MSG_READ: {
        const std::int32_t asked = request.status;
        if (asked < 0 || static_cast<std::uint32_t>(asked) > MAX_PAYLOAD) break;
        if (request.arg == 0) {
            status = -EFAULT;
            break;
        }
        if (ops.read != nullptr) status = ops.read(id, request.arg, static_cast<std::uint32_t>(asked), flags);
        break;
    }
    case MSG_WRITE:
        if (request.len > MAX_PAYLOAD) break;
        if (request.arg == 0) {
            status = -EFAULT;
            break;
        }
        if (ops.write != nullptr) status = ops.write(id, request.arg, request.len, flags);
        break;
    case MSG_POLL: {
        const std::int32_t mode = request.status;
        const int events = static_cast<int>(request.cmd);
        const bool waits = (mode == STREAM_WAIT || mode == STREAM_SLEEP) && sender != nullptr && streams != nullptr;
        // Kept before the readiness is asked: a notification that comes
        // between the two finds the waiter.
        if (waits) {
            MutexLock hold(streams->lock);
            streams->Keep(*sender);
        }
        if (ops.poll == nullptr) break;
        status = ops.poll(id);
        if (waits && mode == STREAM_WAIT && status >= 0 && (status & (events | POLLERR | POLLHUP)) != 0) {
            MutexLock hold(streams->lock);
            streams->Forget(*sender);
        }
        break;
    }
    default:
        return EINVAL;
    }
    // After the operation: its qxCopyToClient clears the reply.
    record->reply.cmd = StreamReplyMark(type);
    return status;
}

void StreamServerFree(ServerState *state) noexcept {
    StreamServer *streams = state->stream.exchange(nullptr);
    if (streams == nullptr) return;
    streams->lock.Destroy();
    delete streams;
}

} // namespace qx

using namespace qx;

extern "C" int qxSetStreamOps(int id, const InterfaceStreamOps *ops) {
    InterfaceHold hold(id);
    InterfaceRecord *record = hold.get();
    if (record == nullptr || !record->IsServer() || record->server == nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (ops != nullptr && ops->size < MIN_OPS_SIZE) {
        errno = EINVAL;
        return -1;
    }
    std::atomic<StreamServer *> &slot = record->server->stream;
    StreamServer *streams = slot.load(std::memory_order_acquire);
    if (streams == nullptr) {
        if (ops == nullptr) return 0;
        auto *fresh = new (std::nothrow) StreamServer();
        if (fresh == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        if (slot.compare_exchange_strong(streams, fresh, std::memory_order_acq_rel)) {
            streams = fresh;
        } else {
            delete fresh; // another thread's came first
        }
    }
    InterfaceStreamOps copy{};
    if (ops != nullptr) {
        std::memcpy(&copy, ops, ops->size < sizeof(copy) ? ops->size : sizeof(copy));
        copy.size = sizeof(copy);
    }
    MutexLock lock(streams->lock);
    streams->ops = copy;
    return 0;
}

extern "C" int qxNotifyReady(int id) {
    InterfaceHold hold(id);
    InterfaceRecord *record = hold.get();
    if (record == nullptr || !record->IsServer() || record->server == nullptr) {
        errno = ENOENT;
        return -1;
    }
    StreamServer *streams = StreamsOf(record);
    if (streams == nullptr) return 0;
    // The waiters, oldest first.
    sockaddr_un waiters[MAX_WAITERS];
    unsigned count = 0;
    {
        MutexLock lock(streams->lock);
        count = streams->count;
        for (unsigned i = 0; i < count; i++) waiters[i] = streams->waiters[(streams->oldest + i) % count];
        streams->count = 0;
        streams->oldest = 0;
    }
    if (count == 0 || record->forked) return 0;
    InterfaceMessage notify; // only its header and one zero byte go out
    std::memset(&notify, 0, DatagramSize(0));
    notify.type = MSG_NOTIFY;
    notify.id = record->id;
    // The newest waiters that the room allows are told; the others stay
    // waiters for the next notification (and ask again meanwhile).
    const unsigned room = RoomToNotify(record->sock);
    const unsigned untold = room < count ? count - room : 0;
    if (untold > 0) {
        MutexLock lock(streams->lock);
        for (unsigned i = 0; i < untold; i++) streams->Keep(waiters[i]);
    }
    KeepErrno keep; // a waiter gone meanwhile is no failure of the caller's
    for (unsigned i = untold; i < count; i++) {
        (void)RetryOnEintr([&] {
            return sendto(record->sock, &notify, DatagramSize(0), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&waiters[i]), ADDRESS_SIZE);
        });
    }
    return 0;
}

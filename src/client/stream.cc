// SPDX-License-Identifier: MIT
// read, write and poll on a routed descriptor.  The requests travel on the
// id's endpoint like every other exchange, and only to a server whose
// process also binds the id's offer endpoint (a server of this library):
// one that speaks only open, ioctl and close never sees them.
//
// A caller that has to wait (a read or write answered -EAGAIN, a poll with
// a timeout) does not hold the id's lock meanwhile, so that other threads'
// calls on the id go on: it waits on a wait endpoint of its own, connected
// to the same judged server, from which it asks to be kept as a waiter.
// The server sends that endpoint one notification at the driver's next
// qxNotifyReady; without one, the wait asks again every REASK_MS, so a lost
// notification costs a little time and never a waiter's wake-up.
#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <memory>
#include <optional>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/stream_wire.h"
#include "device.h"
#include "exchange.h"
#include "peer.h"
#include "record_tap.h"
#include "region_road.h"
#include "stream_preload.h"

namespace qx {

namespace {

// How long a wait goes without a notification before it asks again.
constexpr int REASK_MS = QX_PRELOAD_WAIT_REASK_MS;

// A wait endpoint: a client endpoint of the id, connected to the server
// socket that the id's endpoint was judged with.
struct Waiter {
    int sock = -1;
    SocketIdentity self;
    std::uint32_t judged = 0; // the server socket it is connected to
    pid_t pid = 0;            // the process that made it
};

} // namespace

struct StreamClient {
    // The judged server socket that was found to be, or not to be, a
    // server of this library (under the record's lock).
    std::uint32_t welcomed = 0;
    std::uint32_t refused = 0;
    // One wait endpoint kept between waits; a second waiter at the same
    // time makes one of its own.
    Mutex lock;
    Waiter idle GUARDED_BY(lock);
};

namespace {

std::int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int ErrnoOf(int status) { return status == INT_MIN || -status > 4095 ? EIO : -status; }

StreamClient *StreamsOf(InterfaceRecord *record) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    if (client.stream == nullptr) client.stream = new (std::nothrow) StreamClient();
    if (client.stream == nullptr) errno = ENOMEM;
    return client.stream;
}

// Whether the server the endpoint is connected to takes stream requests: a
// server of this library, which binds the offer endpoint of the id too
// (OfferWelcome).  Asked once per judged server socket.
bool TakesStreams(InterfaceRecord *record, StreamClient &streams) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    if (!client.connected || client.judged == 0) return false;
    if (streams.welcomed == client.judged) return true;
    if (streams.refused == client.judged) return false;
    const bool ours = OfferWelcome(record);
    (ours ? streams.welcomed : streams.refused) = client.judged;
    return ours;
}

// The id's endpoint connected to a judged server that takes stream
// requests, and the client's stream state; null with errno (EINVAL: the
// server takes none).
StreamClient *ConnectForStreams(InterfaceRecord *record) REQUIRES(record->lock) {
    StreamClient *streams = StreamsOf(record);
    if (streams == nullptr || ConnectForRequest(record) != 0) return nullptr;
    if (!TakesStreams(record, *streams)) {
        errno = EINVAL;
        return nullptr;
    }
    return streams;
}

// One stream request on the id's endpoint: 0 with the driver's answer in
// *status, or -1 with errno.  A request the kernel refused never left, and
// goes again once the server now bound has been judged.
int Call(InterfaceRecord *record, const Request &r, int *status) {
    for (int attempt = 1;; attempt++) {
        MutexLock exchange(record->lock);
        if (ConnectForStreams(record) == nullptr) return -1;
        const int result = ExchangeLocked(record, r);
        const ReplyBounds &bounds = *r.bounds;
        if (bounds.answered) {
            // A server that did not know the request answered it 22.
            if (bounds.cmd != StreamReplyMark(r.type)) {
                errno = EINVAL;
                return -1;
            }
            *status = bounds.status;
            return 0;
        }
        if (result != -1 || errno != ECONNREFUSED || attempt == 3) return -1;
    }
}

ReplyBounds Within(const void *base, std::uint32_t size) {
    ReplyBounds bounds;
    bounds.limited = true;
    bounds.base = reinterpret_cast<std::uintptr_t>(base);
    bounds.size = size;
    return bounds;
}

void DropQueued(int fd) {
    KeepErrno keep;
    while (RetryOnEintr([&] { return recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC); }) >= 0) {
    }
}

// A wait endpoint for one wait: the kept one, or a new one connected to the
// judged server socket.  0, or -1 with errno.
int TakeWaiter(InterfaceRecord *record, StreamClient &streams, Waiter *w) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    {
        MutexLock hold(streams.lock);
        *w = streams.idle;
        streams.idle = Waiter{};
    }
    if (w->sock >= 0) {
        if (w->pid == getpid() && w->judged == client.judged && StillOurs(w->sock, w->self)) {
            DropQueued(w->sock); // what came after its last wait
            return 0;
        }
        if (w->pid == getpid()) CloseIfOurs(&w->sock, w->self);
        *w = Waiter{};
    }
    if (!client.connected || client.judged == 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    Descriptor sock(CreateEndpoint(record->id, Role::Client, client.reconnects));
    Waiter made;
    if (sock.get() < 0 || !IdentifySocket(sock.get(), &made.self)) return -1;
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&client.server), ADDRESS_SIZE) != 0) return -1;
    uid_t owner = NO_UID;
    std::uint32_t judged = 0;
    if (JudgeServer(client.diag, sock.get(), made.self, record->id, client.nodeOwner, &judged, &owner) !=
            Verdict::Believed ||
        judged != client.judged) {
        errno = ECONNREFUSED; // not the server the id's endpoint talks to (any more)
        return -1;
    }
    made.judged = judged;
    made.pid = getpid();
    made.sock = sock.Release();
    *w = made;
    return 0;
}

// Gives a wait endpoint back for the next wait, or closes it.
void KeepWaiter(StreamClient &streams, Waiter &w) {
    {
        MutexLock hold(streams.lock);
        if (streams.idle.sock < 0) {
            streams.idle = w;
            w = Waiter{};
            return;
        }
    }
    CloseIfOurs(&w.sock, w.self);
}

// Closes a wait endpoint that was not given back, a cancelled caller's
// unwinding included.
class WaiterHold {
  public:
    explicit WaiterHold(Waiter &w) noexcept : w_(w) {}
    ~WaiterHold() { CloseIfOurs(&w_.sock, w_.self); }
    WaiterHold(const WaiterHold &) = delete;
    WaiterHold &operator=(const WaiterHold &) = delete;

  private:
    Waiter &w_;
};

enum class Woken { Ready, Asked, Failed };

// Asks, from the wait endpoint `sock`, to be kept as a waiter (`mode`) for
// `events`; the answer and the notification come back to it.  0, or -1 with
// errno (ETIMEDOUT when the server has gone).  A full send buffer is no
// failure: the wait asks again later.
int SendAsk(int sock, int id, int events, int mode) {
    InterfaceMessage message;
    std::memset(&message, 0, DatagramSize(0));
    message.type = MSG_POLL;
    message.id = id;
    message.cmd = static_cast<std::uint32_t>(events);
    message.status = mode;
    if (RetryOnEintr([&] { return send(sock, &message, DatagramSize(0), MSG_DONTWAIT | MSG_NOSIGNAL); }) < 0 &&
        errno != EAGAIN) {
        if (errno == ECONNREFUSED || errno == ENOTCONN) errno = ETIMEDOUT; // the server has gone
        return -1;
    }
    return 0;
}

// What one datagram on a wait endpoint was.
enum class Came { Nothing, Answer, Notification, Other };

// Takes one datagram from the wait endpoint without waiting: Nothing (none
// there: errno EAGAIN, or a failure: -1 in *failed with errno, ETIMEDOUT
// when the server has gone), an Answer to an ask (its status in *status),
// a Notification, or Other (not the server's, or not of the wait).
Came TakeOne(int sock, const sockaddr_un &server, std::int32_t *status, bool *failed) {
    InterfaceMessage message;
    sockaddr_un from{};
    socklen_t fromLen = ADDRESS_SIZE;
    *failed = false;
    const ssize_t got = RetryOnEintr([&] {
        return recvfrom(sock, &message, MESSAGE_SIZE, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
    });
    if (got < 0) {
        if (errno == EAGAIN) return Came::Nothing;
        if (errno == ECONNREFUSED) errno = ETIMEDOUT;
        *failed = true;
        return Came::Nothing;
    }
    if (static_cast<std::size_t>(got) < DatagramSize(0) || fromLen != ADDRESS_SIZE ||
        std::memcmp(&from, &server, ADDRESS_SIZE) != 0)
        return Came::Other;
    if (message.type == MSG_NOTIFY) return Came::Notification;
    if (message.type == MSG_REPLY && message.cmd == StreamReplyMark(MSG_POLL)) {
        *status = message.status;
        return Came::Answer;
    }
    return Came::Other;
}

// Waits on `w` for the server's notification: asks to be kept as a waiter
// (`mode`) for `events`, then takes the answer and any notification.
// Ready: the answer said one of the events is ready (*mask has them).
// Asked: a notification came, or a round of REASK_MS passed, or the time
// ran out (`untilReady`: only the last two; a notification asks again).
// Failed: errno (ETIMEDOUT when the server has gone).
Woken Wait(const Waiter &w, const sockaddr_un &server, int id, int events, int mode, int timeoutMs, bool untilReady,
           int *mask) {
    const std::int64_t start = NowMs();
    const int wanted = events | POLLERR | POLLHUP;
    for (;;) {
        std::int64_t roundMs = REASK_MS;
        if (timeoutMs >= 0) {
            const std::int64_t left = timeoutMs - (NowMs() - start);
            if (left <= 0) return Woken::Asked;
            roundMs = std::min(roundMs, left);
        }
        if (SendAsk(w.sock, id, events, mode) != 0) return Woken::Failed;
        const std::int64_t roundEnd = NowMs() + roundMs;
        bool notified = false;
        for (std::int64_t left = roundMs; !notified && left > 0; left = roundEnd - NowMs()) {
            pollfd p{w.sock, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return Woken::Failed;
            if (ready == 0) break;
            std::int32_t status = 0;
            bool failed = false;
            const Came came = TakeOne(w.sock, server, &status, &failed);
            if (failed) return Woken::Failed;
            if (came == Came::Notification) {
                notified = true;
            } else if (came == Came::Answer) {
                if (mode == STREAM_WAIT && status >= 0 && (status & wanted) != 0) {
                    *mask = status & wanted;
                    return Woken::Ready;
                }
                if (status < 0 && untilReady) { // no poll operation
                    errno = ErrnoOf(status);
                    return Woken::Failed;
                }
            }
        }
        if (!untilReady) return Woken::Asked;
        mode = STREAM_WAIT; // asked again: what is ready now counts
    }
}

// Waits without the record's lock, on a wait endpoint, as Wait does.
Woken WaitForDriver(InterfaceRecord *record, int events, int mode, int timeoutMs, bool untilReady, int *mask) {
    Waiter w;
    WaiterHold closing(w);
    StreamClient *streams = nullptr;
    sockaddr_un server{};
    {
        MutexLock exchange(record->lock);
        streams = StreamsOf(record);
        if (streams == nullptr || TakeWaiter(record, *streams, &w) != 0) return Woken::Failed;
        server = record->client->server;
    }
    const Woken woken = Wait(w, server, record->id, events, mode, timeoutMs, untilReady, mask);
    if (woken != Woken::Failed) KeepWaiter(*streams, w);
    return woken;
}

bool MayRead(int flags) { return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR; }
bool MayWrite(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

// A read or a write, waiting while the driver answers -EAGAIN (unless
// O_NONBLOCK).  One that found the device ready and was still answered
// -EAGAIN sleeps until the next notification, rather than asking in a loop.
long Transfer(InterfaceRecord *record, std::int32_t type, const void *buffer, std::uint32_t length, int flags) {
    const std::uint32_t n = std::min(length, MAX_PAYLOAD);
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    int mode = STREAM_WAIT;
    bool waited = false;
    for (;;) {
        ReplyBounds bounds = type == MSG_READ ? Within(buffer, n) : Within(nullptr, 0);
        Request r{type, static_cast<std::uint32_t>(flags), address, type == MSG_WRITE ? n : 0, &bounds,
                  type == MSG_READ ? static_cast<std::int32_t>(n) : 0};
        int status = 0;
        if (Call(record, r, &status) != 0) {
            // Asked again after a wait: a server that is no longer there went
            // away while the call waited.
            if (waited && errno == ECONNREFUSED) errno = ETIMEDOUT;
            return -1;
        }
        if (status >= 0) {
            if (static_cast<std::uint32_t>(status) > n) { // more than was asked for
                errno = EIO;
                return -1;
            }
            return status;
        }
        if (status != -EAGAIN || (flags & O_NONBLOCK) != 0) {
            errno = ErrnoOf(status);
            return -1;
        }
        int mask = 0;
        const Woken woken = WaitForDriver(record, type == MSG_READ ? POLLIN : POLLOUT, mode, -1, false, &mask);
        if (woken == Woken::Failed) return -1;
        waited = true;
        mode = woken == Woken::Ready ? STREAM_SLEEP : STREAM_WAIT;
    }
}

} // namespace

long StreamRead(InterfaceRecord *record, void *buffer, std::uint32_t length, int flags) {
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!MayRead(flags)) {
        errno = EBADF;
        return -1;
    }
    return Transfer(record, MSG_READ, buffer, length, flags);
}

long StreamWrite(InterfaceRecord *record, const void *buffer, std::uint32_t length, int flags) {
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!MayWrite(flags)) {
        errno = EBADF;
        return -1;
    }
    return Transfer(record, MSG_WRITE, buffer, length, flags);
}

int StreamPoll(InterfaceRecord *record, int events, int timeoutMs) {
    const int wanted = events | POLLERR | POLLHUP;
    ReplyBounds nowhere = Within(nullptr, 0);
    int status = 0;
    if (Call(record, Request{MSG_POLL, static_cast<std::uint32_t>(events), 0, 0, &nowhere, STREAM_ASK}, &status) != 0)
        return -1;
    if (status < 0) {
        errno = ErrnoOf(status);
        return -1;
    }
    if ((status & wanted) != 0 || timeoutMs == 0) return status & wanted;
    int mask = 0;
    const Woken woken = WaitForDriver(record, events, STREAM_WAIT, timeoutMs, true, &mask);
    if (woken == Woken::Failed) return -1;
    return woken == Woken::Ready ? mask : 0;
}

int DescriptorFlags(const InterfaceRecord *record) {
    MutexLock hold(registryLock);
    return record->openFlags;
}

void StreamClientClose(ClientState *client) {
    StreamClient *streams = client->stream;
    if (streams == nullptr) return;
    client->stream = nullptr;
    Waiter idle;
    {
        MutexLock hold(streams->lock);
        idle = streams->idle;
    }
    if (idle.pid == getpid()) CloseIfOurs(&idle.sock, idle.self);
    streams->lock.Destroy();
    delete streams;
}

} // namespace qx

using namespace qx;

extern "C" long qxReadRequest(int fd, void *buffer, std::uint32_t length) {
    InterfaceHold hold(fd);
    if (hold.get() == nullptr) return read(fd, buffer, length);
    if (ServedHere(hold.get())) return -1;
    return StreamRead(hold.get(), buffer, length, DescriptorFlags(hold.get()));
}

extern "C" long qxWriteRequest(int fd, const void *buffer, std::uint32_t length) {
    InterfaceHold hold(fd);
    if (hold.get() == nullptr) return write(fd, buffer, length);
    if (ServedHere(hold.get())) return -1;
    return StreamWrite(hold.get(), buffer, length, DescriptorFlags(hold.get()));
}

extern "C" int qxPollRequest(int fd, int events, int timeoutMs) {
    InterfaceHold hold(fd);
    if (hold.get() == nullptr) {
        pollfd p{fd, static_cast<short>(events), 0};
        const int ready = poll(&p, 1, timeoutMs);
        return ready > 0 ? p.revents : ready;
    }
    if (ServedHere(hold.get())) return -1;
    return StreamPoll(hold.get(), events, timeoutMs);
}

// The preload shim's (stream_preload.h): the descriptor's own flags, and
// nothing passed to the system.
extern "C" QX_API long qxPreloadRead(int id, void *buffer, std::uint32_t length, int flags) {
    InterfaceHold hold(id);
    if (hold.get() == nullptr) return QX_PRELOAD_NOT_REGISTERED;
    if (ServedHere(hold.get())) return -1;
    std::optional<RecordedCall> recorded;
    if (RecordDescriptor() != -1) [[unlikely]]
        recorded.emplace(RecordedCall::kRead, id, length, nullptr, 0);
    const long result = StreamRead(hold.get(), buffer, length, flags);
    if (recorded) recorded->DoneStream(result, buffer, errno);
    return result;
}

extern "C" QX_API long qxPreloadWrite(int id, const void *buffer, std::uint32_t length, int flags) {
    InterfaceHold hold(id);
    if (hold.get() == nullptr) return QX_PRELOAD_NOT_REGISTERED;
    if (ServedHere(hold.get())) return -1;
    std::optional<RecordedCall> recorded;
    if (RecordDescriptor() != -1) [[unlikely]]
        recorded.emplace(RecordedCall::kWrite, id, 0, buffer, length);
    const long result = StreamWrite(hold.get(), buffer, length, flags);
    if (recorded) recorded->DoneStream(result, nullptr, errno);
    return result;
}

extern "C" QX_API int qxPreloadPoll(int id, int events, int timeoutMs) {
    InterfaceHold hold(id);
    if (hold.get() == nullptr) return QX_PRELOAD_NOT_REGISTERED;
    if (ServedHere(hold.get())) return -1;
    std::optional<RecordedCall> recorded;
    if (RecordDescriptor() != -1) [[unlikely]]
        recorded.emplace(RecordedCall::kPoll, id, static_cast<std::uint32_t>(events), nullptr, 0);
    const int result = StreamPoll(hold.get(), events, timeoutMs);
    if (recorded) recorded->DoneStream(result, nullptr, errno);
    return result;
}

// The shim's waits beside other descriptors (stream_preload.h).
struct QxPreloadWait {
    int id = -1;
    int events = 0;
    bool sleeping = false; // kept as a waiter whatever the readiness, until notified
    Waiter w;
    sockaddr_un server{};
    std::int64_t askedAt = 0;
};

extern "C" QX_API int qxPreloadWaitBegin(int id, int events, int sleep, QxPreloadWait **wait) {
    InterfaceHold hold(id);
    InterfaceRecord *record = hold.get();
    if (record == nullptr) return QX_PRELOAD_NOT_REGISTERED;
    if (ServedHere(record)) return -1;
    std::unique_ptr<QxPreloadWait> made(new (std::nothrow) QxPreloadWait());
    if (made == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    Waiter w;
    WaiterHold closing(w);
    {
        MutexLock exchange(record->lock);
        StreamClient *streams = ConnectForStreams(record);
        if (streams == nullptr || TakeWaiter(record, *streams, &w) != 0) return -1;
        made->server = record->client->server;
    }
    if (SendAsk(w.sock, id, events, sleep != 0 ? STREAM_SLEEP : STREAM_WAIT) != 0) return -1;
    made->id = id;
    made->events = events;
    made->sleeping = sleep != 0;
    made->askedAt = NowMs();
    made->w = w;
    w = Waiter{}; // the wait's now: the hold closes nothing
    *wait = made.release();
    return (*wait)->w.sock;
}

extern "C" QX_API int qxPreloadWaitTake(QxPreloadWait *wait, int *notified) {
    const int wanted = wait->events | POLLERR | POLLHUP;
    int ready = 0;
    bool told = false;
    for (;;) {
        std::int32_t status = 0;
        bool failed = false;
        const Came came = TakeOne(wait->w.sock, wait->server, &status, &failed);
        if (failed) return -1;
        if (came == Came::Nothing) break;
        if (came == Came::Notification) {
            told = true;
            ready = 0; // an answer from before it is old news
        } else if (came == Came::Answer) {
            if (status < 0) { // the driver's poll failed, or there is none
                errno = ErrnoOf(status);
                return -1;
            }
            ready = status & wanted;
        }
    }
    if (notified != nullptr) *notified = told ? 1 : 0;
    if (told) wait->sleeping = false;
    if (ready != 0) return ready;
    // Asked again after a notification, and after a round without one (an
    // edge-triggered wait that has not been woken stays a waiter whatever
    // the readiness).
    if (told || NowMs() - wait->askedAt >= REASK_MS) {
        if (SendAsk(wait->w.sock, wait->id, wait->events, wait->sleeping ? STREAM_SLEEP : STREAM_WAIT) != 0)
            return -1;
        wait->askedAt = NowMs();
    }
    return 0;
}

extern "C" QX_API void qxPreloadWaitEnd(QxPreloadWait *wait) {
    if (wait == nullptr) return;
    std::unique_ptr<QxPreloadWait> ending(wait);
    WaiterHold closing(ending->w);
    InterfaceHold hold(ending->id);
    InterfaceRecord *record = hold.get();
    if (record == nullptr || record->client == nullptr) return;
    StreamClient *streams = nullptr;
    {
        MutexLock exchange(record->lock);
        streams = record->client->stream;
    }
    if (streams != nullptr) KeepWaiter(*streams, ending->w);
}

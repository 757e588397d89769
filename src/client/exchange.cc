// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/sock_diag.h"
#include "peer.h"
#include "shm/fast_path.h"

namespace qx {
namespace {

constexpr int SEND_ATTEMPTS = 5;

// A client endpoint, bound and set to receive in wait slices, with its
// identity; or -1.
int ClientEndpoint(int id, int reconnects, SocketIdentity *identity) {
    Descriptor sock(CreateEndpoint(id, Role::Client, reconnects));
    if (sock.get() < 0 || SetWaitSlice(sock.get()) != 0 || !IdentifySocket(sock.get(), identity)) return -1;
    return sock.Release();
}

// The diagnostics socket, opened (again) when the client has none, or the
// number it had no longer refers to it.  False when none can be had.
bool DiagReady(ClientState &client) {
    if (client.diag >= 0 && StillOurs(client.diag, client.diagSelf)) return true;
    client.diag = -1; // not ours (any more): the program's to keep
    Descriptor diag(OpenSocketDiag());
    if (diag.get() < 0 || !IdentifySocket(diag.get(), &client.diagSelf)) return false;
    client.diag = diag.Release();
    return true;
}

// Closes the record's client endpoint and binds a new one, whose name
// differs in its reconnects field and in its random fields: a reply still on
// its way to the old name can then never be taken by a later exchange.  A
// region goes with the endpoint: it belongs to the server that the old one
// was connected to, and the new one may find another.
void ReplaceEndpoint(InterfaceRecord *record) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    ShmClientClose(&client);
    client.connected = false;
    client.judged = 0;
    CloseIfOurs(&record->sock, client.self);
    client.reconnects++;
    record->sock = ClientEndpoint(record->id, client.reconnects, &client.self);
}

// Before an exchange sends: in a child after fork, the record's descriptors
// are the parent's too, and a reply that either process waits for could be
// taken by the other, so the child's first exchange gives it an endpoint of
// its own (its name carries the child's pid) and its own diagnostics socket,
// leaving the parent's alone (and numbers that no longer refer to them,
// which the child may have reused, open); and an endpoint left stale is
// replaced.  On the datagrams, the endpoint is replaced too when its number
// no longer refers to it (closed, or another file put there by dup2 behind
// the library's back): no byte of a request goes to a descriptor that is
// not the client's own.  The region road does not use the endpoint for a
// request.
void MakeEndpointReady(InterfaceRecord *record, bool datagrams) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    if (record->forked) {
        record->forked = false;
        ShmClientForgetInChild(&client);
        CloseIfOurs(&client.diag, client.diagSelf);
        (void)DiagReady(client);
        client.stale = true;
    }
    if (datagrams && !client.stale && !StillOurs(record->sock, client.self)) {
        record->sock = -1; // the program's now
        client.stale = true;
    }
    if (client.stale) {
        ReplaceEndpoint(record);
        client.stale = record->sock < 0;
    }
}

void Disconnect(int fd) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)connect(fd, &unspecified, sizeof(unspecified));
}

// While the endpoint was not connected, anyone could queue datagrams on it,
// a holder of the server's name among them.  Once it is connected only the
// socket it is connected to can add one, so what is queued then is thrown
// away, before the first request on the connection leaves.
void DropQueued(int fd) {
    KeepErrno keep; // the last try's EAGAIN is no failure of the caller's
    while (RetryOnEintr([&] { return recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC); }) >= 0) {
    }
}

// Connects the endpoint to the socket bound under the server's name and
// judges that socket's owner, before a byte is sent to it.  Once connected,
// the endpoint takes datagrams from that socket alone, so the question is
// asked once per connection, not per exchange.  Returns 0, or -1 with errno
// ECONNREFUSED (nothing bound, or the socket went away while it was
// judged), EPERM (it belongs to a user this client does not believe, or its
// owner cannot be learned) or what connect left.
int ConnectToServer(InterfaceRecord *record) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    if (!DiagReady(client)) return -1;
    if (connect(record->sock, reinterpret_cast<const sockaddr *>(&client.server), ADDRESS_SIZE) != 0)
        return -1;
    uid_t owner = NO_UID;
    Verdict verdict = JudgeServer(client.diag, client.self, client.nodeOwner, &client.judged, &owner);
    if (verdict == Verdict::Believed) {
        DropQueued(record->sock);
        client.connected = true;
        return 0;
    }
    Disconnect(record->sock);
    errno = verdict == Verdict::Gone ? ECONNREFUSED : EPERM;
    return -1;
}

// Sends the request, connecting first where the endpoint is not connected.
// Refused (nothing is bound under the server's name, or the socket that was
// has been closed, and the kernel has then disconnected the endpoint): tried
// again at once, up to five attempts in all.  Any other error ends the
// exchange: no reply can come for a request that did not leave.  0, or -1.
int Send(InterfaceRecord *record) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    const std::size_t size = DatagramSize(record->request.len);
    for (int attempt = 1;;) {
        if (!client.connected) {
            if (ConnectToServer(record) == 0) continue;
        } else if (send(record->sock, &record->request, size, 0) >= 0) {
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNREFUSED) client.connected = false;
        if (errno != ECONNREFUSED || attempt == SEND_ATTEMPTS) return -1;
        attempt++;
    }
}

// One receive into the reply buffer, with its source.  With recvfrom, not
// recvmsg: every try of the poll would copy a message header and an iovec
// in, a tenth of a microsecond a try, and the reply would be found that
// much later.
struct Received {
    ssize_t got;
    sockaddr_un from;
    socklen_t fromLen;
};

Received Receive(InterfaceRecord *record) REQUIRES(record->lock) {
    Received r{};
    r.got = record->client->spin([&](int flags) {
        r.fromLen = ADDRESS_SIZE;
        return recvfrom(record->sock, &record->reply, MESSAGE_SIZE, flags, reinterpret_cast<sockaddr *>(&r.from),
                        &r.fromLen);
    });
    return r;
}

// Waits for the reply: receive, check, store.  A slice that ends with
// nothing received asks whether the server is still there: one that is
// there but slow is waited for, one that has gone away is not.
int WaitForResponse(InterfaceRecord *record, StaleUnlessAnswered &stale) REQUIRES(record->lock) {
    ClientState &client = *record->client;
    InterfaceMessage &reply = record->reply;
    reply.status = -1;
    for (;;) {
        pthread_testcancel();
        Received r = Receive(record);
        pthread_testcancel();
        if (r.got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!ServerGone(record)) continue;
            errno = ETIMEDOUT;
            std::perror("WaitForResponse() error:  ");
            ReplaceEndpoint(record);
            if (record->sock >= 0) stale.Answered();
            errno = ETIMEDOUT;
            return -1;
        }

        switch (CheckReply(reply, static_cast<std::size_t>(r.got), r.from, r.fromLen, client.server)) {
        case ReplyCheck::Ignore:
            reply.status = -1;
            continue;
        case ReplyCheck::Malformed:
            errno = EBADMSG;
            return -1;
        case ReplyCheck::Take:
            break;
        }
        stale.Answered();
        return StoreReply(reply, client.bounds);
    }
}

} // namespace

ReplyCheck CheckReply(const InterfaceMessage &reply, std::size_t got, const sockaddr_un &from,
                      socklen_t fromLen, const sockaddr_un &server) noexcept {
    // The endpoint is connected to a socket whose owner was judged before
    // the request left, and the kernel delivers datagrams from that socket
    // alone; the source is checked all the same.
    if (fromLen != ADDRESS_SIZE || std::memcmp(&from, &server, ADDRESS_SIZE) != 0) return ReplyCheck::Ignore;
    return CheckReplyBody(reply, got);
}

ReplyCheck CheckReplyBody(const InterfaceMessage &reply, std::size_t got) noexcept {
    // The reply is outside input: it must carry the whole payload that it
    // claims, within bounds, and name where it goes.
    const std::uint32_t len = reply.len;
    const std::uint64_t arg = reply.arg;
    if (len > MAX_PAYLOAD || got < DatagramSize(len) || (len != 0 && arg == 0)) return ReplyCheck::Malformed;
    return ReplyCheck::Take;
}

int StoreReply(const InterfaceMessage &reply, ReplyBounds &bounds) noexcept {
    const std::uint32_t len = reply.len; // a value: the message is packed
    if (bounds.limited && len != 0) {
        const std::uint64_t arg = reply.arg;
        if (len > bounds.size || arg < bounds.base || arg - bounds.base > bounds.size - len) {
            errno = EFAULT;
            return -1;
        }
    }
    bounds.answered = true;
    bounds.status = reply.status;
    if (len != 0) std::memcpy(reinterpret_cast<void *>(static_cast<std::uintptr_t>(reply.arg)), reply.data, len);
    return reply.status;
}

bool ServerGone(InterfaceRecord *record) {
    ClientState &client = *record->client;
    if (!client.connected || client.judged == 0 || !DiagReady(client)) return true;
    // An endpoint that the program closed or replaced meanwhile (only the
    // region road waits without it) can no longer tell: the judged socket
    // itself is looked for.
    if (record->sock < 0 || !StillOurs(record->sock, client.self))
        return !SocketExists(client.diag, client.judged);
    return !StillConnected(client.diag, client.self, client.judged);
}

int OpenClient(InterfaceRecord *record) {
    auto *client = new (std::nothrow) ClientState();
    if (client == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    MutexLock exchange(record->lock);
    ServerAddress(&client->server, record->id);
    if (!IdentifySocket(record->sock, &client->self) || !DiagReady(*client) || SetWaitSlice(record->sock) != 0) {
        KeepErrnoAcross([&] { CloseOnce(&client->diag); });
        delete client;
        return -1;
    }
    record->client = client;
    return 0;
}

void CloseClient(InterfaceRecord *record) {
    MutexLock exchange(record->lock);
    ClientState *client = record->client;
    if (client == nullptr) return;
    record->client = nullptr;
    ShmClientClose(client);
    CloseIfOurs(&client->diag, client->diagSelf);
    // A number that is no longer the endpoint is the program's: the
    // registry closes the endpoint only while it is still there.
    if (record->sock >= 0 && !StillOurs(record->sock, client->self)) record->sock = -1;
    delete client;
}

int SendRequest(InterfaceRecord *record) {
    InterfaceMessage &request = record->request;
    const std::uint32_t len = request.len;
    if (len > MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    if (len != 0 && request.arg == 0) {
        errno = EFAULT;
        return -1;
    }
    MakeEndpointReady(record, !ShmClientUsesRegion(record));
    request.id = record->id;
    if (len != 0)
        std::memcpy(request.data, reinterpret_cast<const void *>(static_cast<std::uintptr_t>(request.arg)), len);
    if (ShmClientUsesRegion(record)) return ShmClientExchange(record);

    // Armed before the send: send is a cancellation point, and a caller
    // cancelled in it may be unwound after its request has left.
    StaleUnlessAnswered stale(record->client);
    if (Send(record) != 0) {
        stale.Answered(); // nothing left, so nothing can come back
        return -1;
    }
    int result = WaitForResponse(record, stale);
    ShmClientAfterExchange(record, result); // offers a region after the first open
    return result;
}

} // namespace qx

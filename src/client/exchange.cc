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
#include "region_road.h"
#include "road.h"
#include "stream.h"

namespace qx {
namespace {

// A client endpoint, bound and set to receive in wait slices, with its
// identity; or -1.
int ClientEndpoint(int id, int reconnects, SocketIdentity *identity) {
    Descriptor sock(CreateEndpoint(id, Role::Client, reconnects));
    if (sock.get() < 0 || SetWaitSlice(sock.get()) != 0 || !IdentifySocket(sock.get(), identity)) return -1;
    return sock.Release();
}

} // namespace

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

namespace {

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

} // namespace

ReplyCheck CheckReply(const InterfaceMessage &reply, std::size_t got, const sockaddr_un &from,
                      socklen_t fromLen, const sockaddr_un &server) noexcept {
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
    bounds.storedAt = reply.arg;
    bounds.storedLen = len;
    bounds.cmd = reply.cmd;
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
    StreamClientClose(client);
    CloseIfOurs(&client->diag, client->diagSelf);
    // A number that is no longer the endpoint is the program's: the
    // registry closes the endpoint only while it is still there.
    if (record->sock >= 0 && !StillOurs(record->sock, client->self)) record->sock = -1;
    delete client;
}

int ConnectForRequest(InterfaceRecord *record) {
    if (ShmClientUsesRegion(record)) return 0;
    MakeEndpointReady(record, true);
    if (record->client->connected) return 0;
    if (record->sock < 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    for (int attempt = 1;; attempt++) {
        if (ConnectToServer(record) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != ECONNREFUSED || attempt == SEND_ATTEMPTS) return -1;
    }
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
    // The road is chosen after the endpoint is made ready: replacing it
    // takes the region with it.
    MakeEndpointReady(record, !ShmClientUsesRegion(record));
    request.id = record->id;
    if (len != 0)
        std::memcpy(request.data, reinterpret_cast<const void *>(static_cast<std::uintptr_t>(request.arg)), len);
    return ExchangeThrough(record, ShmClientUsesRegion(record) ? RegionRoad() : DatagramRoad());
}

// UndefinedBehaviorSanitizer checks the road's type before each call through
// it by asking whether its memory can be read, which it does through a pipe:
// a caller out of descriptors (a case the library must serve) would be told
// that a road it holds is no object.  The two roads are static objects.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
int ExchangeThrough(InterfaceRecord *record, ClientRoad &road) {
    std::size_t got = 0;
    switch (road.Carry(record, &got)) {
    case Carried::Failed:
        return -1;
    case Carried::Gone:
        errno = ETIMEDOUT;
        std::perror("WaitForResponse() error:  ");
        errno = ETIMEDOUT;
        return -1;
    case Carried::Reply:
        break;
    }
    // The reply is outside input, whichever road it came by.
    if (CheckReplyBody(record->reply, got) != ReplyCheck::Take) {
        // On the datagrams the endpoint may still receive what the server
        // meant as the reply: the next exchange replaces it.
        if (&road == &DatagramRoad()) record->client->stale = true;
        errno = EBADMSG;
        return -1;
    }
    int result = StoreReply(record->reply, record->client->bounds);
    road.AfterReply(record);
    return result;
}

} // namespace qx

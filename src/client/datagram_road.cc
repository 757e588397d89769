// SPDX-License-Identifier: MIT
// The client's datagram road: the request as one datagram from the
// record's endpoint, connected to the server's socket once its owner has
// been judged, and the reply as one datagram from that socket.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/stream_wire.h"
#include "exchange.h"
#include "peer.h"
#include "region_road.h"
#include "road.h"

namespace qx {
namespace {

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

} // namespace

int ConnectToServer(InterfaceRecord *record) {
    ClientState &client = *record->client;
    if (!DiagReady(client)) return -1;
    if (connect(record->sock, reinterpret_cast<const sockaddr *>(&client.server), ADDRESS_SIZE) != 0)
        return -1;
    Verdict verdict = JudgeServer(client.diag, record->sock, client.self, record->id, client.nodeOwner, &client.judged,
                                  &client.judgedOwner);
    if (verdict == Verdict::Believed) {
        client.exchanges = 0;
        DropQueued(record->sock);
        client.connected = true;
        return 0;
    }
    Disconnect(record->sock);
    errno = verdict == Verdict::Gone ? ECONNREFUSED : EPERM;
    return -1;
}

namespace {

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
            if (IsStreamRequest(record->request.type)) { // only for the server judged before
                errno = ECONNREFUSED;
                return -1;
            }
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

// Whether the endpoint's number was closed or replaced while the reply was
// waited for (a slice ended, or something that is not the server's came):
// the reply can never come there, and the program's own datagrams are not
// the client's to read.  The number is forgotten (the next exchange makes a
// new endpoint) and the wait ends with EBADF.
bool Lost(InterfaceRecord *record) REQUIRES(record->lock) {
    if (StillOurs(record->sock, record->client->self)) return false;
    record->sock = -1;
    errno = EBADF;
    return true;
}

// Waits for the reply, taking only what comes from the server.  A slice
// that ends with nothing received asks whether the server is still there:
// one that is there but slow is waited for, one that has gone away is not.
Carried WaitForResponse(InterfaceRecord *record, StaleUnlessAnswered &stale, std::size_t *size)
    REQUIRES(record->lock) {
    ClientState &client = *record->client;
    InterfaceMessage &reply = record->reply;
    reply.status = -1;
    for (;;) {
        pthread_testcancel();
        Received r = Receive(record);
        pthread_testcancel();
        if (r.got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Carried::Failed;
            if (Lost(record)) return Carried::Failed;
            if (!ServerGone(record)) continue;
            ReplaceEndpoint(record);
            if (record->sock >= 0) stale.Answered();
            return Carried::Gone;
        }
        // The endpoint is connected to a socket whose owner was judged
        // before the request left, and the kernel delivers datagrams from
        // that socket alone; the source is checked all the same.
        if (r.fromLen != ADDRESS_SIZE || std::memcmp(&r.from, &client.server, ADDRESS_SIZE) != 0) {
            if (Lost(record)) return Carried::Failed;
            reply.status = -1;
            continue;
        }
        stale.Answered();
        *size = static_cast<std::size_t>(r.got);
        return Carried::Reply;
    }
}

class DatagramRoadImpl final : public ClientRoad {
  public:
    Carried Carry(InterfaceRecord *record, std::size_t *got) override REQUIRES(record->lock) {
        // Armed before the send: send is a cancellation point, and a caller
        // cancelled in it may be unwound after its request has left.
        StaleUnlessAnswered stale(record->client);
        if (Send(record) != 0) {
            stale.Answered(); // nothing left, so nothing can come back
            return Carried::Failed;
        }
        return WaitForResponse(record, stale, got);
    }
    void AfterReply(InterfaceRecord *record) override REQUIRES(record->lock) { ShmClientOffer(record); }
};

} // namespace

ClientRoad &DatagramRoad() noexcept {
    static DatagramRoadImpl road;
    return road;
}


} // namespace qx

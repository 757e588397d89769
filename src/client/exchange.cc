// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "shm/fast_path.h"

namespace qx {
namespace {

constexpr int SEND_ATTEMPTS = 5;

// Closes the record's client endpoint and binds a new one, whose name
// differs in its reconnects field and in its random fields: a reply still on
// its way to the old name can then never be taken by a later exchange.
void ReplaceEndpoint(InterfaceRecord *record) REQUIRES(record->lock) {
    record->connected = false;
    CloseOnce(&record->sock);
    record->reconnects++;
    record->sock = CreateEndpoint(record->id, Role::Client, record->reconnects);
}

// Marks the endpoint stale when an exchange ends without taking its reply,
// returns included and a cancelled caller's unwinding; the next exchange
// then replaces it before it sends.
class StaleUnlessAnswered {
  public:
    explicit StaleUnlessAnswered(InterfaceRecord *record) noexcept : record_(record) {}
    ~StaleUnlessAnswered() {
        if (record_ != nullptr) record_->stale = true;
    }
    StaleUnlessAnswered(const StaleUnlessAnswered &) = delete;
    StaleUnlessAnswered &operator=(const StaleUnlessAnswered &) = delete;
    void Answered() noexcept { record_ = nullptr; }

  private:
    InterfaceRecord *record_;
};

// In a child after fork, the record's descriptors are the parent's too: a
// reply that either process waits for could be taken by the other.  The
// child's first exchange gives it an endpoint of its own (its name carries
// the child's pid) and its own diagnostics socket; the parent's are left
// alone.
void TakeOwnDescriptors(InterfaceRecord *record) REQUIRES(record->lock) {
    if (!record->forked) return;
    record->forked = false;
    CloseOnce(&record->diag);
    record->diag = OpenSocketDiag();
    ReplaceEndpoint(record);
    record->stale = record->sock < 0;
}

// The kernel's socket diagnostics give a socket's owner as the user
// namespace of the netlink socket that asks sees it, which is the view of
// geteuid and of a node's owner too, as long as the netlink socket was made
// in this process's present user namespace: the endpoint's own owner, read
// both ways, tells.  In a user namespace other than the machine's first, an
// owner that the namespace does not map reads as the overflow uid, which
// then names nobody in particular: it is never believed as the client's own
// user or as a node's owner there.
constexpr uid_t OVERFLOW_UID = 65534;

bool InFirstUserNamespace() {
    Descriptor map(open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    if (map.get() < 0) return false;
    char text[128];
    ssize_t got = RetryOnEintr([&] { return read(map.get(), text, sizeof(text) - 1); });
    if (got <= 0) return false;
    text[got] = 0;
    unsigned long inside = 1, outside = 1, count = 0;
    return std::sscanf(text, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
           count == 4294967295UL && std::strchr(text, '\n') == text + std::strlen(text) - 1;
}

struct OwnView {
    uid_t owner = NO_UID;     // the endpoint's owner, as the diagnostics give it
    bool comparable = false;  // ... the same as fstat gives it, and not ambiguous
};

OwnView LookAtSelf(int diag, int sock) {
    OwnView view;
    struct stat self{};
    if (fstat(sock, &self) != 0) return view;
    if (SocketOwner(diag, static_cast<std::uint32_t>(self.st_ino), &view.owner) != PeerState::Alive) {
        view.owner = NO_UID;
        return view;
    }
    view.comparable = view.owner == self.st_uid;
    return view;
}

// Whose socket under the server's name a client believes: root's, its own
// user's (the user that owns its endpoint), and the node owner's where the
// node could only have been made with privilege (see qxOpenRequest).
bool Believed(const InterfaceRecord *record, uid_t owner, const OwnView &self) REQUIRES(record->lock) {
    if (owner == 0) return true;
    if (!self.comparable || owner == NO_UID) return false;
    if (owner == OVERFLOW_UID && !InFirstUserNamespace()) return false;
    return owner == self.owner || (record->nodeOwner != NO_UID && owner == record->nodeOwner);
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
// asks the kernel who owns that socket, before a byte is sent to it.  Once
// connected, the endpoint takes datagrams from that socket alone, so the
// question is asked once per connection, not per exchange.  Returns 0, or
// -1 with errno ECONNREFUSED (nothing bound, or the socket went away while
// it was judged), EPERM (it belongs to a user this client does not
// believe, or its owner cannot be learned) or what connect left.
int ConnectToServer(InterfaceRecord *record, const sockaddr_un &server) REQUIRES(record->lock) {
    if (record->diag < 0) record->diag = OpenSocketDiag();
    if (record->diag < 0) return -1;
    if (connect(record->sock, reinterpret_cast<const sockaddr *>(&server), ADDRESS_SIZE) != 0)
        return -1;
    Peer peer = ConnectedPeer(record->diag, record->sock);
    uid_t owner = NO_UID;
    PeerState state = peer.state;
    if (state == PeerState::Alive) state = SocketOwner(record->diag, peer.inode, &owner);
    if (state == PeerState::Alive && Believed(record, owner, LookAtSelf(record->diag, record->sock))) {
        DropQueued(record->sock);
        record->connected = true;
        return 0;
    }
    Disconnect(record->sock);
    errno = state == PeerState::Gone ? ECONNREFUSED : EPERM;
    return -1;
}

bool NameBound(const sockaddr_un &server) {
    Descriptor probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return true; // cannot tell; keep waiting
    return connect(probe.get(), reinterpret_cast<const sockaddr *>(&server), ADDRESS_SIZE) == 0 ||
           errno != ECONNREFUSED;
}

// A server that has gone away: the socket that took the request (the one
// the endpoint is connected to) has been closed, or nothing is bound under
// the server's name any more.  Another socket may have bound the name
// since, and will never answer a request that it did not receive.  The name
// is what is left where the kernel's socket diagnostics cannot tell.
bool ServerGone(InterfaceRecord *record, const sockaddr_un &server) REQUIRES(record->lock) {
    PeerState peer =
        record->connected ? ConnectedPeer(record->diag, record->sock).state : PeerState::Unknown;
    return peer == PeerState::Gone || (peer == PeerState::Unknown && !NameBound(server));
}

int WaitForResponse(InterfaceRecord *record, const sockaddr_un &server, StaleUnlessAnswered &stale)
    REQUIRES(record->lock) {
    InterfaceMessage &reply = record->reply;
    reply.status = -1;

    // Received with recvmsg, one buffer: the preload shim (src/preload)
    // looks at a reply there, before this code acts on it.
    sockaddr_un from;
    socklen_t fromLen = ADDRESS_SIZE;
    iovec iov{&reply, MESSAGE_SIZE};
    auto receive = [&](int flags) {
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = ADDRESS_SIZE;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t got = recvmsg(record->sock, &msg, flags);
        fromLen = msg.msg_namelen;
        return got;
    };
    for (;;) {
        pthread_testcancel();
        ssize_t got = record->clientSpin(receive);
        pthread_testcancel();
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            // The receive time-out ends a slice of the wait: a server that is
            // there but slow is waited for, one that has gone away is not.
            if (!ServerGone(record, server)) continue;
            errno = ETIMEDOUT;
            std::perror("WaitForResponse() error:  ");
            ReplaceEndpoint(record);
            if (record->sock >= 0) stale.Answered();
            errno = ETIMEDOUT;
            return -1;
        }

        // The endpoint is connected to a socket whose owner was judged
        // before the request left, and the kernel delivers datagrams from
        // that socket alone; the source is checked all the same.
        if (fromLen != ADDRESS_SIZE || std::memcmp(&from, &server, ADDRESS_SIZE) != 0) {
            reply.status = -1;
            continue;
        }

        // The reply is outside input: it must carry the whole payload that
        // it claims, within bounds, and name where it goes.
        std::uint32_t len = reply.len;
        std::uint64_t arg = reply.arg;
        if (len > MAX_PAYLOAD || static_cast<std::size_t>(got) < DatagramSize(len) ||
            (len != 0 && arg == 0)) {
            errno = EBADMSG;
            return -1;
        }

        stale.Answered();
        int status = reply.status;
        if (len != 0) std::memcpy(reinterpret_cast<void *>(arg), reply.data, len);
        return status;
    }
}

} // namespace

int SendRequest(InterfaceRecord *record) {
    if (record == nullptr) return -1;
    InterfaceMessage &request = record->request;
    std::uint32_t len = request.len;
    if (len > MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    if (len != 0 && request.arg == 0) {
        errno = EFAULT;
        return -1;
    }
    TakeOwnDescriptors(record);
    if (record->stale) {
        ReplaceEndpoint(record);
        record->stale = record->sock < 0;
    }
    if (ShmClientUsesRegion(record)) return ShmClientExchange(record); // fast path

    request.id = record->id;
    if (len != 0) std::memcpy(request.data, reinterpret_cast<const void *>(request.arg), len);

    sockaddr_un server;
    ServerAddress(&server, record->id);
    // Armed before the send: sendto is a cancellation point, and a caller
    // cancelled in it may be unwound after its request has left.
    StaleUnlessAnswered stale(record);
    // The endpoint is connected, and the owner of the socket it is
    // connected to judged, before the first send, and again after that
    // socket has gone.  The datagram is the same as an unconnected one.
    for (int attempt = 1;;) {
        if (!record->connected) {
            if (ConnectToServer(record, server) == 0) continue;
        } else if (send(record->sock, &request, DatagramSize(len), 0) >= 0) {
            break;
        }
        if (errno == EINTR) continue;
        // Refused: nothing is bound under the server's name, or the socket
        // that was has been closed (the kernel has then disconnected the
        // endpoint).  Tried again at once, up to five attempts in all.  Any
        // other error ends the exchange: no reply can come for a request that
        // did not leave.
        if (errno == ECONNREFUSED) record->connected = false;
        if (errno != ECONNREFUSED || attempt == SEND_ATTEMPTS) {
            stale.Answered(); // nothing left, so nothing can come back
            return -1;
        }
        attempt++;
    }

    int result = WaitForResponse(record, server, stale);
    ShmClientAfterExchange(record, result); // fast path: offers a region once
    return result;
}

} // namespace qx

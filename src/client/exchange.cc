// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/endpoint.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace qx {
namespace {

constexpr int SEND_ATTEMPTS = 5;

// Closes the record's client endpoint and binds a new one, whose name
// differs in its reconnects field and in its random fields: a reply still on
// its way to the old name can then never be taken by a later exchange.
void ReplaceEndpoint(InterfaceRecord *record) REQUIRES(record->lock) {
    // Forgotten before it is closed: close is a cancellation point, and a
    // record must never keep a descriptor that may have been released.
    int old = record->sock;
    record->sock = -1;
    record->connected = false;
    close(old);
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

bool NameBound(const sockaddr_un &server) {
    Descriptor probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return true; // cannot tell; keep waiting
    return connect(probe.get(), reinterpret_cast<const sockaddr *>(&server), ADDRESS_SIZE) == 0 ||
           errno != ECONNREFUSED;
}

bool ProcessEnded(int pidfd) {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A server that has gone away: the socket that took the request (the one
// the endpoint is connected to) has been closed, nothing is bound under the
// server's name any more, or the process that sent the last reply has ended.
// Another socket or process may have bound the name since, and will never
// answer a request that it did not receive.  The last two are what is left
// where the kernel's socket diagnostics cannot be asked.
bool ServerGone(InterfaceRecord *record, const sockaddr_un &server) REQUIRES(record->lock) {
    PeerState peer = record->connected ? ConnectedPeer(record->sock) : PeerState::Unknown;
    if (peer == PeerState::Gone) return true;
    if (!NameBound(server)) return true;
    return peer == PeerState::Unknown && ProcessEnded(record->serverPidfd);
}

// Keeps a pidfd of the process that sent the reply, so that a wait can tell
// that process has ended even after its pid is reused.  A pid of 0 forgets
// it: once a wait has ended on the server's death, the next exchange may be
// served by whoever has bound the name since, and is judged by the name
// alone until that process has replied.
void NoteServer(InterfaceRecord *record, pid_t pid) REQUIRES(record->lock) {
    if (pid == record->serverPid) return;
    int old = record->serverPidfd; // forgotten first, as in ReplaceEndpoint
    record->serverPidfd = -1;
    if (old >= 0) close(old);
    record->serverPid = pid;
    record->serverPidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

// Replies name client memory to write, and an abstract name can be bound by
// any local process: only root, this process's own user (as it was when the
// id was registered, so that no reply costs a system call) and the owner of
// the node that the id was opened through are believed.
bool TrustedPeer(const InterfaceRecord *record, const ucred &peer) REQUIRES(record->lock) {
    return peer.uid == record->trustedUid || peer.uid == 0 || peer.uid == record->ownUid;
}

int WaitForResponse(InterfaceRecord *record, const sockaddr_un &server, StaleUnlessAnswered &stale)
    REQUIRES(record->lock) {
    InterfaceMessage &reply = record->reply;
    reply.status = -1;

    sockaddr_un from;
    iovec iov{&reply, MESSAGE_SIZE};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    auto receive = [&](int flags) {
        msg = msghdr{};
        msg.msg_name = &from;
        msg.msg_namelen = ADDRESS_SIZE;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        return recvmsg(record->sock, &msg, MSG_CMSG_CLOEXEC | flags);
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
            NoteServer(record, 0);
            ReplaceEndpoint(record);
            if (record->sock >= 0) stale.Answered();
            errno = ETIMEDOUT;
            return -1;
        }

        if (msg.msg_namelen != ADDRESS_SIZE || std::memcmp(&from, &server, ADDRESS_SIZE) != 0) {
            reply.status = -1;
            continue;
        }

        const cmsghdr *c = CMSG_FIRSTHDR(&msg);
        ucred peer{};
        bool vouched = c != nullptr && c->cmsg_level == SOL_SOCKET &&
                       c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred));
        if (vouched) std::memcpy(&peer, CMSG_DATA(c), sizeof(peer));
        if (!vouched || !TrustedPeer(record, peer)) {
            errno = EPERM;
            return -1;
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

        NoteServer(record, peer.pid);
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
    if (record->stale) {
        ReplaceEndpoint(record);
        record->stale = record->sock < 0;
    }

    request.id = record->id;
    if (len != 0) std::memcpy(request.data, reinterpret_cast<const void *>(request.arg), len);

    sockaddr_un server;
    ServerAddress(&server, record->id);
    // Armed before the send: sendto is a cancellation point, and a caller
    // cancelled in it may be unwound after its request has left.
    StaleUnlessAnswered stale(record);
    // The endpoint is connected to the socket bound under the server's name
    // when it first sends, and again after that socket has gone: the
    // datagram is the same, and a wait can then tell whether the socket that
    // took its request still exists.  A connected endpoint also takes
    // datagrams from that socket alone.
    for (int attempt = 1;;) {
        ssize_t sent;
        if (record->connected) {
            sent = send(record->sock, &request, DatagramSize(len), 0);
        } else {
            sent = connect(record->sock, reinterpret_cast<const sockaddr *>(&server), ADDRESS_SIZE);
            if (sent == 0) {
                record->connected = true;
                continue;
            }
        }
        if (sent >= 0) break;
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

    return WaitForResponse(record, server, stale);
}

} // namespace qx

// SPDX-License-Identifier: MIT
#include "wire.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

namespace qxtest {

// Sends and receives datagrams on abstract unix addresses so that a test can stand at either end.
// Endpoints are found by name text: AbstractAddress turns it into a zero-padded address, and
// binding, sending and probing must agree on its length, because the kernel compares every byte an
// abstract address covers. FreeId picks an id by probing with ServerNameBound, and PoseAsServer
// binds it, picking again when another socket took the name in between.
void Descriptors::Attach(msghdr *msg, const int *fds, std::size_t count) {
    msg->msg_control = control;
    msg->msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr *c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
}

bool SendRegionOffer(int sock, int memfd) {
    const std::int32_t type = 8;
    unsigned char offer[kHeaderSize + 1] = {};
    std::memcpy(offer, &type, sizeof(type));
    iovec iov{offer, sizeof(offer)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    Descriptors attached;
    // The kernel passes on its own reference to the file, so the caller still owns memfd
    // afterwards.
    attached.Attach(&msg, &memfd, 1);
    return sendmsg(sock, &msg, 0) > 0;
}

// The zero in sun_path[0] marks the name as abstract. At most 106 of the 108 bytes are copied; a
// longer name is cut, and the last byte stays zero.
sockaddr_un AbstractAddress(const std::string &name) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof(addr.sun_path) - 2));
    return addr;
}

std::string ServerName(int id) { return "qxhealths" + std::to_string(static_cast<unsigned>(id)); }
std::string OfferName(int id) { return "qxhealtho" + std::to_string(static_cast<unsigned>(id)); }

RawSocket::RawSocket() { fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

RawSocket::RawSocket(const std::string &name, AddressLength length) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = AbstractAddress(name);
    // For "qxhealths7" the text length is 2 + 1 + 10 = 13 bytes, against 110 for the full form.
    socklen_t size = length == AddressLength::kFull
                         ? kAddressSize
                         : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), size) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawSocket::~RawSocket() {
    if (fd_ >= 0) close(fd_);
}

ssize_t RawSocket::SendTo(const std::string &to, const void *bytes, std::size_t size) {
    sockaddr_un addr = AbstractAddress(to);
    return sendto(fd_, bytes, size, 0, reinterpret_cast<sockaddr *>(&addr), kAddressSize);
}

ssize_t RawSocket::Receive(Wire &w, std::chrono::milliseconds timeout, std::string *from) {
    // A signal (libFuzzer's timer, a peer's end) does not end the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew after each interruption, so signals cannot stretch the
        // wait. It is held at zero because a negative timeout would make poll wait for ever.
        const int n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
    sockaddr_un addr;
    socklen_t len = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    std::memset(w.bytes, 0, sizeof(w.bytes));
    // The result is no bound for w.bytes: a datagram of 5000 bytes returns 5000 with only 4125
    // stored.
    ssize_t got = recvfrom(fd_, w.bytes, sizeof(w.bytes), MSG_TRUNC, reinterpret_cast<sockaddr *>(&addr), &len);
    if (from != nullptr) {
        from->clear();
        if (len > offsetof(sockaddr_un, sun_path) + 1) from->assign(addr.sun_path + 1);
    }
    return got;
}

bool ServerNameBound(int id) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = AbstractAddress(ServerName(id));
    // Connecting a datagram socket sends nothing, so the holder of the name does not notice the
    // probe.
    bool bound = connect(probe, reinterpret_cast<sockaddr *>(&addr), kAddressSize) == 0;
    close(probe);
    return bound;
}

int FreeId(int lo, int hi) {
    static std::mt19937 gen(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(lo, hi);
    // Picks are random and may repeat, so -1 does not prove that every id is taken.
    for (int attempt = 0; attempt < 4000; attempt++) {
        int id = pick(gen);
        if (!ServerNameBound(id)) return id;
    }
    return -1;
}

std::unique_ptr<RawSocket> PoseAsServer(int *id) {
    for (int attempt = 0; attempt < 100; attempt++) {
        *id = FreeId();
        auto s = std::make_unique<RawSocket>(ServerName(*id));
        if (s->ok()) return s;
    }
    return nullptr;
}

} // namespace qxtest

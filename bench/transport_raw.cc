// SPDX-License-Identifier: MIT
// The physical limit: a datagram ping-pong over abstract-namespace AF_UNIX
// sockets with the library's datagram sizes (29 + payload bytes) and its
// addressing (zero-filled addresses given with their full 110 bytes), plain
// blocking sendto and recvfrom on both sides.  Two variants of the client:
// one receives as the library does, SO_PASSCRED set and recvmsg with a
// credentials buffer; one never sleeps, trying recvfrom with MSG_DONTWAIT
// until the reply is there (the floor that a spinning receive can reach, at
// the price of a busy CPU).  And the call being replaced: a native ioctl.
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "harness.h"

namespace qxb {
namespace {

constexpr socklen_t ADDRESS_SIZE = sizeof(sockaddr_un);
static_assert(ADDRESS_SIZE == 110);

void Name(sockaddr_un *addr, const char *kind, int base, int index) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::snprintf(addr->sun_path + 1, sizeof(addr->sun_path) - 1, "qxbench-%s-%d-%d", kind, base, index);
}

int Bound(const sockaddr_un &addr, std::string *why) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), ADDRESS_SIZE) != 0) {
        *why = std::string("bind: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void *Echo(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    alignas(16) static thread_local unsigned char buffer[MAX_DATAGRAM];
    for (;;) {
        sockaddr_un from;
        socklen_t fromLen = ADDRESS_SIZE;
        ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        sendto(fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
    }
}

class RawServer : public Server {
  public:
    bool Start(int count, ServerInfo *info, std::string *why) override {
        info->base = getpid();
        for (int k = 0; k < count; k++) {
            sockaddr_un addr;
            Name(&addr, "raws", info->base, k);
            int fd = Bound(addr, why);
            if (fd < 0) return false;
            pthread_t t;
            if (pthread_create(&t, nullptr, Echo, reinterpret_cast<void *>(static_cast<std::intptr_t>(fd))) != 0) {
                *why = "pthread_create";
                return false;
            }
            pthread_detach(t);
        }
        return true;
    }
    void Stop() override {} // the process exits; its sockets go with it
};

enum class Receive { Blocking, Credentials, Spin };

class RawClient : public Client {
  public:
    explicit RawClient(Receive mode) : mode_(mode) {}
    ~RawClient() override {
        if (fd_ >= 0) close(fd_);
    }

    bool Connect(const ServerInfo &info, int index, std::string *why) override {
        Name(&server_, "raws", info.base, index);
        sockaddr_un self;
        Name(&self, "rawc", getpid(), index);
        fd_ = Bound(self, why);
        if (fd_ < 0) return false;
        int on = 1;
        if (mode_ == Receive::Credentials && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            *why = "SO_PASSCRED";
            return false;
        }
        std::memset(buffer_, 0, sizeof(buffer_));
        return true;
    }

    bool RoundTrip(std::uint32_t payload, std::string *why) override {
        std::size_t size = HEADER_BYTES + payload;
        if (sendto(fd_, buffer_, size, 0, reinterpret_cast<const sockaddr *>(&server_), ADDRESS_SIZE) !=
            static_cast<ssize_t>(size)) {
            *why = std::string("sendto: ") + std::strerror(errno);
            return false;
        }
        sockaddr_un from;
        ssize_t got;
        if (mode_ == Receive::Credentials) {
            iovec iov{buffer_, sizeof(buffer_)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = ADDRESS_SIZE;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            got = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        } else if (mode_ == Receive::Spin) {
            do {
                socklen_t fromLen = ADDRESS_SIZE;
                got = recvfrom(fd_, buffer_, sizeof(buffer_), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                               &fromLen);
            } while (got < 0 && (errno == EAGAIN || errno == EINTR));
        } else {
            socklen_t fromLen = ADDRESS_SIZE;
            got = recvfrom(fd_, buffer_, sizeof(buffer_), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        }
        if (got != static_cast<ssize_t>(size)) {
            *why = std::string("receive: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

  private:
    Receive mode_;
    int fd_ = -1;
    sockaddr_un server_{};
    alignas(16) unsigned char buffer_[MAX_DATAGRAM];
};

class IdleServer : public Server {
  public:
    bool Start(int, ServerInfo *, std::string *) override { return true; }
    void Stop() override {}
};

class NativeClient : public Client {
  public:
    ~NativeClient() override {
        if (pipe_[0] >= 0) close(pipe_[0]);
        if (pipe_[1] >= 0) close(pipe_[1]);
    }
    bool Connect(const ServerInfo &, int, std::string *why) override {
        if (pipe2(pipe_, O_CLOEXEC) != 0) {
            *why = "pipe";
            return false;
        }
        return true;
    }
    bool RoundTrip(std::uint32_t, std::string *why) override {
        int queued = -1;
        if (ioctl(pipe_[0], FIONREAD, &queued) != 0 || queued != 0) {
            *why = "FIONREAD";
            return false;
        }
        return true;
    }

  private:
    int pipe_[2] = {-1, -1};
};

} // namespace

const Transport &RawTransport() {
    static const Transport t{"raw", "raw AF_UNIX ping-pong", [] { return std::make_unique<RawServer>(); },
                             [] { return std::make_unique<RawClient>(Receive::Blocking); }, [] { return std::string(); }};
    return t;
}

const Transport &RawCredTransport() {
    static const Transport t{"raw_cred", "raw + SO_PASSCRED/recvmsg", [] { return std::make_unique<RawServer>(); },
                             [] { return std::make_unique<RawClient>(Receive::Credentials); }, [] { return std::string(); }};
    return t;
}

const Transport &RawSpinTransport() {
    static const Transport t{"raw_spin", "raw, client spinning on MSG_DONTWAIT",
                             [] { return std::make_unique<RawServer>(); },
                             [] { return std::make_unique<RawClient>(Receive::Spin); }, [] { return std::string(); }};
    return t;
}

const Transport &NativeTransport() {
    static const Transport t{"native", "native ioctl (FIONREAD, pipe)", [] { return std::make_unique<IdleServer>(); },
                             [] { return std::make_unique<NativeClient>(); }, [] { return std::string(); }};
    return t;
}

} // namespace qxb

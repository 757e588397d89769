// SPDX-License-Identifier: MIT
// The references a datagram exchange is measured against.  A datagram
// ping-pong over abstract-namespace AF_UNIX sockets with the library's
// datagram sizes (29 + payload bytes) and its addressing (zero-filled
// addresses given with their full 110 bytes): plain blocking sendto and
// recvfrom on both sides (what a design that never polls pays); the client
// receiving as the library does, SO_PASSCRED set and recvmsg with a
// credentials buffer; the client never sleeping, trying recvfrom with
// MSG_DONTWAIT until the reply is there; and both sides never sleeping
// while busy, the floor of any design that polls over this socket, and the
// same with the server receiving credentials as the library's does, and
// that again with the client asking its socket's cookie before each send,
// as the library's client does to learn that the number it sends on is
// still its own endpoint (the program may have closed it, or put a file of
// its own there): the share of a round trip that guard takes; and the one
// way found to do without that check, the client sending and receiving
// through io_uring with its socket as a registered file (the ring holds
// the file, whatever becomes of the number; built with liburing-dev).  Then
// the machine's floor for two processes, a cache line in shared memory that
// both spin on, and the call being replaced: a native ioctl.
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "harness.h"

#if QXB_HAVE_URING
#include <liburing.h>
#endif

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

// How long a polling echo goes on trying with nothing coming before it
// blocks: it must not take a CPU from the other transports measured while
// it waits for its own turn.
constexpr u64 POLL_IDLE_NS = 10'000'000;
// Set by Rest when a window ends; the next request a server takes clears it.
// A server that polls stops polling while it is set.
std::atomic<bool> resting{false};

struct EchoArgs {
    int fd;
    bool polls; // MSG_DONTWAIT until a datagram comes, as long as any come
    bool creds; // SO_PASSCRED set, recvmsg with a credentials buffer
};

// One receive as the echo makes it.
ssize_t EchoReceive(const EchoArgs &args, unsigned char *buffer, sockaddr_un *from, socklen_t *fromLen,
                    int flags) {
    if (!args.creds)
        return recvfrom(args.fd, buffer, MAX_DATAGRAM, flags, reinterpret_cast<sockaddr *>(from), fromLen);
    iovec iov{buffer, MAX_DATAGRAM};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = *fromLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got = recvmsg(args.fd, &msg, MSG_CMSG_CLOEXEC | flags);
    *fromLen = msg.msg_namelen;
    return got;
}

void *Echo(void *arg) {
    EchoArgs args = *static_cast<EchoArgs *>(arg);
    delete static_cast<EchoArgs *>(arg);
    int fd = args.fd;
    alignas(16) static thread_local unsigned char buffer[MAX_DATAGRAM];
    u64 last = NowNs();
    for (;;) {
        sockaddr_un from;
        socklen_t fromLen = ADDRESS_SIZE;
        ssize_t got;
        if (args.polls) {
            for (unsigned tries = 1;; tries++) {
                fromLen = ADDRESS_SIZE;
                got = EchoReceive(args, buffer, &from, &fromLen, MSG_DONTWAIT);
                if (got >= 0 || (errno != EAGAIN && errno != EINTR)) break;
                if ((tries & 255) == 0 && (resting.load(std::memory_order_relaxed) || NowNs() - last > POLL_IDLE_NS)) {
                    fromLen = ADDRESS_SIZE;
                    got = EchoReceive(args, buffer, &from, &fromLen, 0);
                    break;
                }
            }
            last = NowNs();
            if (resting.load(std::memory_order_relaxed)) resting.store(false, std::memory_order_relaxed);
        } else {
            got = EchoReceive(args, buffer, &from, &fromLen, 0);
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        sendto(fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
    }
}

class RawServer : public Server {
  public:
    void Rest() override { resting.store(true, std::memory_order_relaxed); }
    explicit RawServer(bool polls = false, bool creds = false) : polls_(polls), creds_(creds) {}
    bool Start(int count, ServerInfo *info, std::string *why) override {
        info->base = getpid();
        for (int k = 0; k < count; k++) {
            sockaddr_un addr;
            Name(&addr, "raws", info->base, k);
            int fd = Bound(addr, why);
            if (fd < 0) return false;
            pthread_t t;
            int on = 1;
            if (creds_ && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
                *why = "SO_PASSCRED";
                return false;
            }
            if (pthread_create(&t, nullptr, Echo, new EchoArgs{fd, polls_, creds_}) != 0) {
                *why = "pthread_create";
                return false;
            }
            pthread_detach(t);
        }
        return true;
    }
    void Stop() override {} // the process exits; its sockets go with it

  private:
    bool polls_;
    bool creds_;
};

// A raw client's socket, bound under its own name, and the name of the
// server socket it talks to in `*server`; or -1 with *why.
int ClientEndpoint(const ServerInfo &info, int index, sockaddr_un *server, std::string *why) {
    Name(server, "raws", info.base, index);
    sockaddr_un self;
    Name(&self, "rawc", getpid(), index);
    return Bound(self, why);
}

enum class Receive { Blocking, Credentials, Spin };

class RawClient : public Client {
  public:
    explicit RawClient(Receive mode, bool guard = false) : mode_(mode), guard_(guard) {}
    ~RawClient() override {
        if (fd_ >= 0) close(fd_);
    }

    bool Connect(const ServerInfo &info, int index, std::string *why) override {
        fd_ = ClientEndpoint(info, index, &server_, why);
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
        if (guard_) {
            std::uint64_t cookie = 0;
            socklen_t cookieSize = sizeof(cookie);
            if (getsockopt(fd_, SOL_SOCKET, SO_COOKIE, &cookie, &cookieSize) != 0 || cookie == 0) {
                *why = std::string("SO_COOKIE: ") + std::strerror(errno);
                return false;
            }
        }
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
    bool guard_;
    int fd_ = -1;
    sockaddr_un server_{};
    alignas(16) unsigned char buffer_[MAX_DATAGRAM];
};

#if QXB_HAVE_URING

// The client's send and its receive through io_uring, the socket a
// registered file, the completions polled in memory.  The ring takes its
// completions when the client next enters it (COOP_TASKRUN): without, each
// one interrupted the polling thread, and cost more still.
class UringClient : public Client {
  public:
    ~UringClient() override {
        if (ring_) io_uring_queue_exit(&ringState_);
        if (fd_ >= 0) close(fd_);
    }

    bool Connect(const ServerInfo &info, int index, std::string *why) override {
        fd_ = ClientEndpoint(info, index, &server_, why);
        if (fd_ < 0) return false;
        if (connect(fd_, reinterpret_cast<const sockaddr *>(&server_), ADDRESS_SIZE) != 0) {
            *why = std::string("connect: ") + std::strerror(errno);
            return false;
        }
        io_uring_params params{};
        params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
        if (int e = io_uring_queue_init_params(4, &ringState_, &params); e != 0) {
            *why = std::string("io_uring_setup: ") + std::strerror(-e);
            return false;
        }
        ring_ = true;
        if (int e = io_uring_register_files(&ringState_, &fd_, 1); e != 0) {
            *why = std::string("io_uring_register_files: ") + std::strerror(-e);
            return false;
        }
        std::memset(buffer_, 0, sizeof(buffer_));
        return true;
    }

    bool RoundTrip(std::uint32_t payload, std::string *why) override {
        const std::size_t size = HEADER_BYTES + payload;
        io_uring_sqe *send = io_uring_get_sqe(&ringState_);
        io_uring_prep_send(send, 0, buffer_, size, 0);
        send->flags |= IOSQE_FIXED_FILE;
        io_uring_sqe *receive = io_uring_get_sqe(&ringState_);
        io_uring_prep_recv(receive, 0, buffer_, sizeof(buffer_), 0);
        receive->flags |= IOSQE_FIXED_FILE;
        receive->user_data = 1;
        if (io_uring_submit(&ringState_) != 2) {
            *why = "io_uring_submit";
            return false;
        }
        int got = -1;
        for (int done = 0; done < 2;) {
            io_uring_cqe *cqe = nullptr;
            if (io_uring_peek_cqe(&ringState_, &cqe) != 0) continue;
            if (cqe->user_data == 1) got = cqe->res;
            io_uring_cqe_seen(&ringState_, cqe);
            done++;
        }
        if (got != static_cast<int>(size)) {
            *why = std::string("receive: ") + std::strerror(got < 0 ? -got : 0);
            return false;
        }
        return true;
    }

  private:
    io_uring ringState_{};
    bool ring_ = false;
    int fd_ = -1;
    sockaddr_un server_{};
    alignas(16) unsigned char buffer_[MAX_DATAGRAM];
};

#endif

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

// The machine's floor for any exchange between two processes: one cache
// line in shared memory, the client writing an odd sequence number and
// spinning until the server, spinning on the line, has written the next
// even one.  The server goes to sleep in steps of 20 ms after 10 ms with
// nothing, for the same reason as the polling echo: steps long enough that a
// floor between its windows does not wake beside the transport being
// measured (shorter steps put a tail on the window measured next), and
// shorter than the warm-up before each window, which its first call ends.
constexpr unsigned IDLE_NAP_US = 20'000;
struct alignas(64) Line {
    std::atomic<std::uint32_t> seq;
};

class ShmServer : public Server {
  public:
    void Rest() override { resting.store(true, std::memory_order_relaxed); }
    ~ShmServer() override { Stop(); }
    bool Start(int, ServerInfo *info, std::string *why) override {
        std::snprintf(info->where, sizeof(info->where), "/dev/shm/qxbench-line-%d", getpid());
        path_ = info->where;
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, 4096) != 0) {
            *why = std::string("shared memory: ") + std::strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            *why = "mmap";
            return false;
        }
        line_ = static_cast<Line *>(map);
        running_.store(true);
        if (pthread_create(&thread_, nullptr, Serve, this) != 0) {
            *why = "pthread_create";
            return false;
        }
        started_ = true;
        return true;
    }
    void Stop() override {
        if (started_) {
            running_.store(false);
            pthread_join(thread_, nullptr);
            started_ = false;
        }
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
    }

  private:
    static void *Serve(void *arg) {
        auto *self = static_cast<ShmServer *>(arg);
        std::atomic<std::uint32_t> &seq = self->line_->seq;
        u64 last = NowNs();
        for (unsigned spins = 0; self->running_.load(std::memory_order_relaxed); spins++) {
            std::uint32_t s = seq.load(std::memory_order_acquire);
            if (s & 1) {
                seq.store(s + 1, std::memory_order_release);
                last = NowNs();
                if (resting.load(std::memory_order_relaxed)) resting.store(false, std::memory_order_relaxed);
                continue;
            }
            __builtin_ia32_pause();
            if ((spins & 1023) == 0 && (resting.load(std::memory_order_relaxed) || NowNs() - last > POLL_IDLE_NS))
                usleep(IDLE_NAP_US);
        }
        return nullptr;
    }
    std::string path_;
    Line *line_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<bool> running_{false};
};

class ShmClient : public Client {
  public:
    bool Connect(const ServerInfo &info, int, std::string *why) override {
        int fd = open(info.where, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *why = std::string("open ") + info.where;
            return false;
        }
        void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            *why = "mmap";
            return false;
        }
        line_ = static_cast<Line *>(map);
        return true;
    }
    bool RoundTrip(std::uint32_t, std::string *) override {
        std::atomic<std::uint32_t> &seq = line_->seq;
        std::uint32_t s = seq.load(std::memory_order_relaxed) + 1;
        if ((s & 1) == 0) s++;
        seq.store(s, std::memory_order_release);
        while (seq.load(std::memory_order_acquire) != s + 1) __builtin_ia32_pause();
        return true;
    }

  private:
    Line *line_ = nullptr;
};

} // namespace

const Transport &RawPollTransport() {
    static const Transport t{"raw_poll", "raw, both sides polling on MSG_DONTWAIT",
                             [] { return std::make_unique<RawServer>(true); },
                             [] { return std::make_unique<RawClient>(Receive::Spin); }, [] { return std::string(); }};
    return t;
}

const Transport &RawPollCredTransport() {
    static const Transport t{"raw_poll_cred", "raw, both polling, server with SO_PASSCRED/recvmsg",
                             [] { return std::make_unique<RawServer>(true, true); },
                             [] { return std::make_unique<RawClient>(Receive::Spin); }, [] { return std::string(); }};
    return t;
}

const Transport &RawPollGuardTransport() {
    static const Transport t{"raw_poll_guard", "raw, both polling, server with SO_PASSCRED/recvmsg, client SO_COOKIE per send",
                             [] { return std::make_unique<RawServer>(true, true); },
                             [] { return std::make_unique<RawClient>(Receive::Spin, true); }, [] { return std::string(); }};
    return t;
}

const Transport &RawPollUringTransport() {
#if QXB_HAVE_URING
    static const Transport t{"raw_poll_uring", "raw, both polling, server with SO_PASSCRED/recvmsg, client through io_uring",
                             [] { return std::make_unique<RawServer>(true, true); },
                             [] { return std::make_unique<UringClient>(); }, [] { return std::string(); }};
#else
    static const Transport t{"raw_poll_uring", "raw, both polling, server with SO_PASSCRED/recvmsg, client through io_uring",
                             [] { return std::unique_ptr<Server>(); }, [] { return std::unique_ptr<Client>(); },
                             [] { return std::string("built without liburing-dev"); }};
#endif
    return t;
}

const Transport &ShmTransport() {
    static const Transport t{"shm", "shared-memory cache-line ping-pong", [] { return std::make_unique<ShmServer>(); },
                             [] { return std::make_unique<ShmClient>(); }, [] { return std::string(); }};
    return t;
}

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

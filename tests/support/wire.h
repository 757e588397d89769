// SPDX-License-Identifier: MIT
// The wire as a peer of the protocol sees it, with no test framework: the
// message layout, the names and addresses of endpoints, and raw datagram
// sockets that bind, send and receive with a time limit.  The suites, the
// stress programs and the fuzzers all speak through these.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace qxtest {

constexpr std::size_t kMessageSize = 4125;
constexpr std::size_t kHeaderSize = 28;
constexpr std::uint32_t kPayloadSize = 4096; // the most a message carries
static_assert(kHeaderSize + kPayloadSize + 1 == kMessageSize, "header, payload and a zero byte");
constexpr socklen_t kAddressSize = 110;

enum : std::int32_t { kIoctl = 1, kOpen = 2, kClose = 3, kReply = 7 };

// A message as bytes, with the header fields at their wire offsets.
struct Wire {
    unsigned char bytes[kMessageSize] = {};

    std::int32_t type() const { return Get<std::int32_t>(0); }
    std::int32_t id() const { return Get<std::int32_t>(4); }
    std::uint32_t cmd() const { return Get<std::uint32_t>(8); }
    std::uint64_t arg() const { return Get<std::uint64_t>(12); }
    std::int32_t status() const { return Get<std::int32_t>(20); }
    std::uint32_t len() const { return Get<std::uint32_t>(24); }
    unsigned char *data() { return bytes + kHeaderSize; }
    const unsigned char *data() const { return bytes + kHeaderSize; }

    Wire &type(std::int32_t v) { return Set(0, v); }
    Wire &id(std::int32_t v) { return Set(4, v); }
    Wire &cmd(std::uint32_t v) { return Set(8, v); }
    Wire &arg(std::uint64_t v) { return Set(12, v); }
    Wire &status(std::int32_t v) { return Set(20, v); }
    Wire &len(std::uint32_t v) { return Set(24, v); }

    template <typename T> T Get(std::size_t off) const {
        T v;
        std::memcpy(&v, bytes + off, sizeof(T));
        return v;
    }
    template <typename T> Wire &Set(std::size_t off, T v) {
        std::memcpy(bytes + off, &v, sizeof(T));
        return *this;
    }
};

// The zero-filled 110-byte abstract address of `name`.
sockaddr_un AbstractAddress(const std::string &name);
std::string ServerName(int id); // "qxhealths<id>"
std::string OfferName(int id);  // "qxhealtho<id>": a library server's offer endpoint

// Room in a message's control part for up to two descriptors, which
// Attach puts there as one SCM_RIGHTS message (`count` of them, 1 or 2).
struct Descriptors {
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    void Attach(msghdr *msg, const int *fds, std::size_t count);
};

// A region offer as a client sends one (a bare message of type 8 and the
// zero after it) carrying the descriptor `memfd`, sent on `sock`; whether
// it left.
bool SendRegionOffer(int sock, int memfd);

// How much of the address a socket binds: all 110 bytes, as the protocol's
// endpoints do, or only the name's text, which names another endpoint that
// merely looks alike.
enum class AddressLength { kFull, kText };

// A datagram socket, bound to an abstract name (or left unbound), for posing
// as a client or a server.
class RawSocket {
  public:
    RawSocket(); // unbound
    explicit RawSocket(const std::string &name, AddressLength length = AddressLength::kFull); // check ok()
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &name() const { return name_; }

    // Sends `size` bytes to `to` (a name, given with length 110).
    ssize_t SendTo(const std::string &to, const void *bytes, std::size_t size);
    ssize_t SendTo(const std::string &to, const Wire &w, std::size_t size) {
        return SendTo(to, w.bytes, size);
    }
    // Receives one datagram into `w` (zero-filled first) within `timeout`;
    // -1 on time-out.  The result is the datagram's whole size, also when it
    // was longer than a message and cut to one.  `from` gets the sender's
    // name text (empty when unnamed).
    ssize_t Receive(Wire &w, std::chrono::milliseconds timeout, std::string *from = nullptr);

  private:
    int fd_ = -1;
    std::string name_;
};

// True while some socket is bound to the server name of `id`.
bool ServerNameBound(int id);

// An id in [lo, hi] whose server name is unbound right now (for a socket to
// bind next; bind it at once and retry on failure); -1 after many tries.
int FreeId(int lo = 0, int hi = 255);

// A raw socket bound to the server name of a free id, posing as its server;
// `id` gets the id.  Null when no name could be had after many tries.
std::unique_ptr<RawSocket> PoseAsServer(int *id);

} // namespace qxtest

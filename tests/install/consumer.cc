// SPDX-License-Identifier: MIT
// A C++ program built against an installed libqxtvointrfc64: it serves an
// interface, asks it one ioctl from a raw datagram socket of its own, checks
// the reply byte by byte and unregisters.  Exits 0 when all of it holds,
// otherwise prints what went wrong and exits 1.
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <qxtvointrfc.h>

// The header's calls have C linkage when included from C++: redeclaring
// them extern "C" is ill-formed if the header gave them C++ linkage.
extern "C" {
int qxRegisterInterface(int id, InterfaceOps *ops, int flags);
int qxUnRegisterInterface(int id);
int qxOpenRequest(const char *path, int flags);
int qxIoctlRequest(int fd, uint32_t cmd, void *arg, uint32_t len);
int qxCloseRequest(int fd);
int qxCopyFromClient(int id, void *buffer, const void *clientAddress, uint32_t length);
int qxCopyToClient(int id, void *clientAddress, const void *buffer, uint32_t length);
int qxMakeDeviceNode(const char *path, uint32_t minor, int mode);
int qxRemoveDeviceNode(const char *path);
}

// Compile-time checks: a header or platform with other values stops the build here, before the raw
// offsets and sizes below can go wrong.
static_assert(REGISTER_CLIENT == 1 && REGISTER_SERVER == 2);
static_assert(QX_MAX_PAYLOAD == 4096);
static_assert(sizeof(sockaddr_un) == 110);

namespace {

// 28 header bytes, up to 4096 of payload and one closing zero byte: 28 + 4096 + 1 = 4125.
constexpr std::size_t kMessageSize = 4125;
constexpr std::size_t kHeader = 28;
constexpr socklen_t kAddressSize = 110;
constexpr std::int32_t kIoctl = 1;
constexpr std::int32_t kReply = 7;
constexpr std::uint32_t kCmd = 0xc0de0002u;
constexpr std::uint64_t kArg = 0x00007f5566778890ull;
constexpr int kStatus = -4343; // a negative status travels unchanged too

// Neither view counts a terminator, so both texts are 24 bytes long on the wire.
constexpr std::string_view kRequest{"ping from a C++ consumer"};
constexpr std::string_view kAnswer{"pong to the C++ consumer"};

// Set before the registration that starts the receive thread.
int servedId = -1;

using Message = std::array<unsigned char, kMessageSize>;

// Copies instead of casting a pointer, since the 64-bit field at offset 12 is not 8-byte aligned.
// Values stay in host byte order.
template <typename T> T Get(const Message &m, std::size_t off) {
    T v;
    std::memcpy(&v, m.data() + off, sizeof v);
    return v;
}
template <typename T> void Put(Message &m, std::size_t off, T v) {
    std::memcpy(m.data() + off, &v, sizeof v);
}

// The name may have at most 107 bytes, as sun_path[0] stays 0 to select the abstract namespace.
// Addresses are passed at their full 110 bytes, which makes the trailing zeros part of the name,
// so both ends must use that same length.
sockaddr_un Abstract(const std::string &name) {
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    return a;
}

// Each mismatch has its own negative status, which travels back in the reply, so the message from
// Check tells which test failed here.
int ServeIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    if (id != servedId) return -101;
    if (cmd != kCmd) return -102;
    if (arg != kArg) return -103;
    // Eight bytes more than the request, 24 + 8 = 32, prefilled with 0xee so that zeros in the
    // tail can only come from the copy.
    std::array<char, kRequest.size() + 8> in;
    in.fill('\xee');
    if (qxCopyFromClient(id, in.data(), reinterpret_cast<const void *>(arg), in.size()) != 0)
        return -104;
    if (std::string_view(in.data(), kRequest.size()) != kRequest) return -105;
    for (std::size_t i = kRequest.size(); i < in.size(); ++i)
        if (in[i] != 0) return -106;
    if (qxCopyToClient(id, reinterpret_cast<void *>(arg), kAnswer.data(), kAnswer.size()) != 0)
        return -107;
    return kStatus;
}

InterfaceOps ops{nullptr, nullptr, nullptr, &ServeIoctl};

// Closes the socket on every early return of Check.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Registers on a free id and always unregisters when it goes.
struct Served {
    int id = -1;
    ~Served() {
        if (id >= 0) qxUnRegisterInterface(id);
    }
};

// Returns an empty string on success, otherwise what failed. The caller owns served, so an early
// return leaves the unregistering to its destructor.
std::string Check(Served &served) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(200000, 899999);
    for (int attempt = 0; attempt < 200 && served.id < 0; ++attempt) {
        const int candidate = pick(gen);
        // Set on each try, before the call, because ServeIoctl compares against it; a refused
        // candidate is simply overwritten by the next.
        servedId = candidate;
        if (qxRegisterInterface(candidate, &ops, REGISTER_SERVER) == 0) served.id = candidate;
    }
    if (served.id < 0) return "no free interface id could be registered";
    const int id = served.id;

    Fd sock;
    sock.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return "socket failed";
    // Without a bound name the socket would have no address for the reply to go to.
    const sockaddr_un self =
        Abstract("qxinstall-cc-" + std::to_string(::getpid()) + "-" + std::to_string(id));
    if (::bind(sock.fd, reinterpret_cast<const sockaddr *>(&self), kAddressSize) != 0)
        return "bind of the client socket failed";

    Message req{};
    Put<std::int32_t>(req, 0, kIoctl);
    Put<std::int32_t>(req, 4, id);
    Put<std::uint32_t>(req, 8, kCmd);
    Put<std::uint64_t>(req, 12, kArg);
    Put<std::uint32_t>(req, 24, static_cast<std::uint32_t>(kRequest.size()));
    std::memcpy(req.data() + kHeader, kRequest.data(), kRequest.size());

    // Used twice: for the request, and after unregistering, when a send to it must fail with
    // ECONNREFUSED.
    const sockaddr_un server = Abstract("qxhealths" + std::to_string(id));
    // Header, text and the closing zero that req{} already supplies: 28 + 24 + 1 = 53 bytes.
    const auto reqBytes = static_cast<ssize_t>(29 + kRequest.size());
    if (::sendto(sock.fd, req.data(), reqBytes, 0, reinterpret_cast<const sockaddr *>(&server),
                 kAddressSize) != reqBytes)
        return std::string("sending the request failed: ") + std::strerror(errno);

    pollfd pfd{sock.fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return "no reply within 10 s";
    Message rep;
    // A nonzero fill, so that a closing zero missing from the datagram cannot pass for one
    // received.
    rep.fill(0xa5);
    const ssize_t n = ::recv(sock.fd, rep.data(), rep.size(), 0);
    if (n < 0) return "receiving the reply failed";

    const auto len = Get<std::uint32_t>(rep, 24);
    if (Get<std::int32_t>(rep, 0) != kReply) return "reply type is not 7";
    if (Get<std::int32_t>(rep, 4) != id) return "reply id is not the request's id";
    // Tested before cmd, arg and len, so a failure inside ServeIoctl shows as its status and not
    // as a follow-on mismatch.
    if (Get<std::int32_t>(rep, 20) != kStatus)
        return "status " + std::to_string(Get<std::int32_t>(rep, 20)) + ", expected " +
               std::to_string(kStatus);
    if (Get<std::uint32_t>(rep, 8) != 0) return "reply cmd is not 0";
    if (Get<std::uint64_t>(rep, 12) != kArg) return "reply arg is not the staged client address";
    // Must come before the payload test: it bounds len, so the last index read is 28 + 24 = 52.
    if (len != kAnswer.size()) return "reply len is not the staged length";
    if (n != static_cast<ssize_t>(29 + len)) return "reply datagram is not 29 + len bytes";
    if (std::string_view(reinterpret_cast<const char *>(rep.data() + kHeader), len) != kAnswer ||
        rep[kHeader + len] != 0)
        return "reply payload differs from what was staged";

    // Cleared first, so that ~Served does not unregister the id a second time.
    served.id = -1;
    if (qxUnRegisterInterface(id) != 0) return "qxUnRegisterInterface did not return 0";
    // Unregistered: nothing serves the name any more.
    if (::sendto(sock.fd, req.data(), 29, 0, reinterpret_cast<const sockaddr *>(&server),
                 kAddressSize) != -1 ||
        errno != ECONNREFUSED)
        return "the server name is still bound after qxUnRegisterInterface";
    std::printf("consumer.cc: id %d served, answered and unregistered\n", id);
    return {};
}

} // namespace

int main() {
    std::string error;
    {
        // The inner scope ends the registration before the result is reported; error outlives it.
        Served served;
        error = Check(served);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "consumer.cc: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

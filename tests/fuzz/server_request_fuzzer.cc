// SPDX-License-Identifier: MIT
// Arbitrary datagrams to a server interface's request handling.  A server is
// registered in this process with operations that use the copy calls; each
// input goes out as one datagram from a named raw socket, and the reply must
// come back, well formed, with what the operations staged and returned.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxtvointrfc.h"

namespace {

constexpr std::size_t kMessage = 4125, kHeader = 28;

// What the operation saw and did, for the check after the reply.
struct Seen {
    int copyFrom = 0, copyTo = 0;       // results of the copy calls
    std::uint32_t inLen = 0, outLen = 0; // lengths asked for
    std::uint64_t arg = 0;
    unsigned char in[2 * QX_MAX_PAYLOAD];
} seen;

unsigned char pattern[2 * QX_MAX_PAYLOAD];

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "server_request_fuzzer: %s\n", what);
    std::abort();
}

int Open(int id) {
    static const unsigned char ope[3] = {'o', 'p', 'e'};
    return qxCopyToClient(id, reinterpret_cast<void *>(0x1000), ope, 3) == 0 ? 0 : -1;
}
int Close(int) { return 1; }

// cmd bits 0..12: bytes to copy from the client; bits 13..25: bytes to stage.
int Ioctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    seen.inLen = cmd & 0x1fff;
    seen.outLen = (cmd >> 13) & 0x1fff;
    seen.arg = arg;
    void *address = reinterpret_cast<void *>(static_cast<std::uintptr_t>(arg));
    std::memset(seen.in, 0xcc, sizeof(seen.in));
    seen.copyFrom = qxCopyFromClient(id, seen.in, address, seen.inLen);
    seen.copyTo = qxCopyToClient(id, address, pattern, seen.outLen);
    return static_cast<int>(cmd ^ 0x5a5a5a5au);
}

InterfaceOps ops{Open, Close, nullptr, Ioctl};
int serverId = -1;
int sock = -1;
sockaddr_un server{};

sockaddr_un Address(const char *text) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "%s", text);
    return a;
}

void SetUp() {
    for (std::size_t i = 0; i < sizeof(pattern); i++) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int tries = 0; tries < 5000 && serverId < 0; tries++) {
        int id = 100 + (getpid() + tries) % 151;
        if (qxRegisterInterface(id, &ops, REGISTER_SERVER) == 0) serverId = id;
    }
    if (serverId < 0) Fail("no free id");
    char name[64];
    std::snprintf(name, sizeof(name), "qxhealths%d", serverId);
    server = Address(name);
    std::snprintf(name, sizeof(name), "qxfuzz-request-%d", getpid());
    sockaddr_un mine = Address(name);
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&mine), sizeof(mine)) != 0) Fail("bind");
}

template <typename T> T At(const unsigned char *p, std::size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof(T));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (sock < 0) SetUp();
    if (size > 2 * kMessage) return -1;
    // The request as the server reads it: the datagram, cut to one message,
    // over a cleared buffer.
    unsigned char req[kMessage] = {};
    std::memcpy(req, data, size < kMessage ? size : kMessage);
    std::int32_t type = At<std::int32_t>(req, 0), id = At<std::int32_t>(req, 4);
    std::uint32_t cmd = At<std::uint32_t>(req, 8);
    std::uint64_t arg = At<std::uint64_t>(req, 12);

    if (sendto(sock, data, size, 0, reinterpret_cast<sockaddr *>(&server), sizeof(server)) !=
        static_cast<ssize_t>(size))
        Fail("send");
    // Time is no part of the oracle: a loaded machine may hold a reply up
    // for a while, which is noted; only a reply that never comes fails.
    pollfd p{sock, POLLIN, 0};
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (poll(&p, 1, 60000) != 1) Fail("no reply within 60 s");
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms > 1000) std::fprintf(stderr, "server_request_fuzzer: a reply took %ld ms\n", ms);
    unsigned char reply[kMessage + 64];
    ssize_t got = recv(sock, reply, sizeof(reply), 0);
    if (got < static_cast<ssize_t>(kHeader + 1)) Fail("reply shorter than a header");
    std::uint32_t len = At<std::uint32_t>(reply, 24);
    if (len > QX_MAX_PAYLOAD || static_cast<std::size_t>(got) != kHeader + 1 + len) Fail("reply length");
    if (reply[kHeader + len] != 0) Fail("byte after the payload is not zero");
    if (At<std::int32_t>(reply, 0) != 7) Fail("reply type");
    if (At<std::int32_t>(reply, 4) != id) Fail("reply id");
    if (At<std::uint32_t>(reply, 8) != 0) Fail("reply cmd");
    std::int32_t status = At<std::int32_t>(reply, 20);
    std::uint64_t rarg = At<std::uint64_t>(reply, 12);

    switch (type) {
    case 1: {
        if (status != static_cast<std::int32_t>(cmd ^ 0x5a5a5a5au)) Fail("ioctl status");
        if (seen.arg != arg) Fail("ioctl arg");
        bool fromOk = arg != 0 && seen.inLen <= QX_MAX_PAYLOAD;
        if ((seen.copyFrom == 0) != fromOk) Fail("qxCopyFromClient result");
        // Copied bytes are the datagram's data, zeros past what was sent.
        if (fromOk && std::memcmp(seen.in, req + kHeader, seen.inLen) != 0) Fail("copied request bytes");
        if (fromOk && seen.in[seen.inLen] != 0xcc) Fail("qxCopyFromClient wrote past its length");
        bool toOk = arg != 0 && seen.outLen <= QX_MAX_PAYLOAD;
        if ((seen.copyTo == 0) != toOk) Fail("qxCopyToClient result");
        std::uint32_t wantLen = toOk ? seen.outLen : 0;
        if (len != wantLen || rarg != (toOk ? arg : 0)) Fail("staged arg/len");
        if (std::memcmp(reply + kHeader, pattern, len) != 0) Fail("staged bytes");
        break;
    }
    case 2:
        if (status != 0 || len != 3 || rarg != 0x1000 || std::memcmp(reply + kHeader, "ope", 3) != 0)
            Fail("open reply");
        break;
    case 3:
        if (status != 1 || len != 0 || rarg != 0) Fail("close reply");
        break;
    default:
        if (status != 22 || len != 0 || rarg != 0) Fail("reply to another type");
    }
    return 0;
}

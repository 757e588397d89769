// SPDX-License-Identifier: MIT
// Arbitrary datagrams to a server interface's request handling.  A server is
// registered in this process with operations that use the copy calls; each
// input goes out as one datagram from a named raw socket, and the reply must
// come back, well formed, with what the operations staged and returned.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxtvointrfc.h"
#include "wire.h"

namespace {

using qxtest::kHeaderSize;
using qxtest::kMessageSize;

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
qxtest::RawSocket *sock = nullptr; // this process's named peer, kept to the end

void SetUp() {
    for (std::size_t i = 0; i < sizeof(pattern); i++) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int tries = 0; tries < 5000 && serverId < 0; tries++) {
        int id = qxtest::FreeId(100, 250);
        if (id >= 0 && qxRegisterInterface(id, &ops, REGISTER_SERVER) == 0) serverId = id;
    }
    if (serverId < 0) Fail("no free id");
    sock = new qxtest::RawSocket("qxfuzz-request-" + std::to_string(getpid()));
    if (!sock->ok()) Fail("bind");
}

} // namespace

// The request types of this library's read, write, poll and monitor, and
// the monitor's report.
constexpr std::int32_t kRead = 10, kWrite = 11, kPoll = 12, kMonitor = 16, kMonitorReport = 17;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (sock == nullptr) SetUp();
    if (size > 2 * kMessageSize) return -1;
    // The request as the server reads it: the datagram, cut to one message,
    // over a cleared buffer.
    qxtest::Wire req;
    std::memcpy(req.bytes, data, size < kMessageSize ? size : kMessageSize);
    std::int32_t type = req.type(), id = req.id();
    std::uint32_t cmd = req.cmd();
    std::uint64_t arg = req.arg();

    if (sock->SendTo(qxtest::ServerName(serverId), data, size) != static_cast<ssize_t>(size)) Fail("send");
    // Time is no part of the oracle: a loaded machine may hold a reply up
    // for a while, which is noted; only a reply that never comes fails.
    qxtest::Wire reply;
    auto t0 = std::chrono::steady_clock::now();
    // A request that joined this socket as a monitor has the server report
    // every later request to it, ahead of the reply: reports are skipped.
    ssize_t got = -1;
    do {
        got = sock->Receive(reply, std::chrono::seconds(60));
    } while (got >= static_cast<ssize_t>(kHeaderSize) && reply.type() == kMonitorReport);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (got < 0) Fail("no reply within 60 s");
    if (ms > 1000) std::fprintf(stderr, "server_request_fuzzer: a reply took %lld ms\n", static_cast<long long>(ms));
    if (got < static_cast<ssize_t>(kHeaderSize + 1)) Fail("reply shorter than a header");
    std::uint32_t len = reply.len();
    if (len > QX_MAX_PAYLOAD || static_cast<std::size_t>(got) != kHeaderSize + 1 + len) Fail("reply length");
    if (reply.data()[len] != 0) Fail("byte after the payload is not zero");
    if (reply.type() != qxtest::kReply) Fail("reply type");
    if (reply.id() != id) Fail("reply id");
    // A reply to a read, write or poll carries the request's type in cmd
    // (its sender is a client of this library); every other reply, 0.
    const bool stream = type >= kRead && type <= kPoll;
    if (reply.cmd() != (stream ? static_cast<std::uint32_t>(type) : 0u)) Fail("reply cmd");
    std::int32_t status = reply.status();
    std::uint64_t rarg = reply.arg();

    switch (type) {
    case qxtest::kIoctl: {
        if (status != static_cast<std::int32_t>(cmd ^ 0x5a5a5a5au)) Fail("ioctl status");
        if (seen.arg != arg) Fail("ioctl arg");
        bool fromOk = arg != 0 && seen.inLen <= QX_MAX_PAYLOAD;
        if ((seen.copyFrom == 0) != fromOk) Fail("qxCopyFromClient result");
        // Copied bytes are the datagram's data, zeros past what was sent.
        if (fromOk && std::memcmp(seen.in, req.data(), seen.inLen) != 0) Fail("copied request bytes");
        if (fromOk && seen.in[seen.inLen] != 0xcc) Fail("qxCopyFromClient wrote past its length");
        bool toOk = arg != 0 && seen.outLen <= QX_MAX_PAYLOAD;
        if ((seen.copyTo == 0) != toOk) Fail("qxCopyToClient result");
        std::uint32_t wantLen = toOk ? seen.outLen : 0;
        if (len != wantLen || rarg != (toOk ? arg : 0)) Fail("staged arg/len");
        if (std::memcmp(reply.data(), pattern, len) != 0) Fail("staged bytes");
        break;
    }
    case qxtest::kOpen:
        if (status != 0 || len != 3 || rarg != 0x1000 || std::memcmp(reply.data(), "ope", 3) != 0)
            Fail("open reply");
        break;
    case qxtest::kClose:
        if (status != 1 || len != 0 || rarg != 0) Fail("close reply");
        break;
    case kRead:
    case kWrite:
    case kPoll: {
        // No stream operations here: EINVAL as -errno, or EFAULT for a read
        // or write of a size it could take that names no buffer.
        const std::uint32_t asked = type == kRead ? static_cast<std::uint32_t>(req.status()) : req.len();
        const bool fault = type != kPoll && asked <= QX_MAX_PAYLOAD && arg == 0;
        if (status != (fault ? -EFAULT : -EINVAL) || len != 0 || rarg != 0) Fail("stream reply");
        break;
    }
    case kMonitor:
        if (len != 0 || rarg != 0) Fail("monitor reply");
        break;
    default:
        if (status != 22 || len != 0 || rarg != 0) Fail("reply to another type");
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Arbitrary reply datagrams to a waiting client exchange.  A raw socket bound
// to the server name of an id answers each ioctl of a client registration
// with the input: any type, lengths over 4096, short datagrams, null, odd
// and garbage addresses, decoys from other sockets first.  The client must
// store an accepted reply's payload exactly where it names and nowhere else,
// and refuse the rest with EBADMSG, writing nothing.
//
// Input: byte 0 flags (bit 0: decoy from an unnamed socket first; bit 1:
// decoy from a socket bound to the server's name text with a short address;
// bits 2..3: arg mode), bytes 1..2 the request length, then the datagram.
// The reply names client memory, so its arg is remapped: mode 0 null, modes
// 1 and 2 into the guarded area (any offset, odd ones included), mode 3 a
// garbage address, used only where the reply must be refused or carries
// nothing.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qxtvointrfc.h"

namespace {

constexpr std::size_t kMessage = 4125, kHeader = 28, kGuard = 256;
constexpr std::size_t kRegion = std::size_t{2} * QX_MAX_PAYLOAD;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "client_reply_fuzzer: %s\n", what);
    std::abort();
}

sockaddr_un Address(const char *text) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "%s", text);
    return a;
}

int id = -1;
int fake = -1;
char serverText[32];

// One answer for the responder thread.
struct Answer {
    std::vector<unsigned char> datagram;
    int flags = 0;
    bool pending = false, done = false;
    ssize_t requestSize = -1;
    unsigned char request[kMessage];
};
// Never destroyed: the responder thread waits on them until the process
// ends, and destroying a condition variable with a waiter blocks exit.
Answer &answer = *new Answer;
std::mutex &m = *new std::mutex;
std::condition_variable &cv = *new std::condition_variable;

void Respond() {
    int unnamed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The server's name text with a short address length: another name.
    int shortName = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un s = Address(serverText);
    if (bind(shortName, reinterpret_cast<sockaddr *>(&s),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(serverText))) != 0)
        Fail("bind of the look-alike name");
    for (;;) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [] { return answer.pending; });
        answer.pending = false;
        pollfd p{fake, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) Fail("no request within 60 s");
        sockaddr_un from{};
        socklen_t fromLen = sizeof(from);
        answer.requestSize = recvfrom(fake, answer.request, sizeof(answer.request), 0,
                                      reinterpret_cast<sockaddr *>(&from), &fromLen);
        const auto *to = reinterpret_cast<sockaddr *>(&from);
        const auto &d = answer.datagram;
        // A decoy differs from the answer in its status and its payload, so
        // that taking it would show.
        std::vector<unsigned char> decoy = d;
        if (decoy.size() >= 24) decoy[23] ^= 0x40;
        for (std::size_t i = kHeader; i < decoy.size(); i++) decoy[i] ^= 0xff;
        if (answer.flags & 1) sendto(unnamed, decoy.data(), decoy.size(), 0, to, fromLen);
        if (answer.flags & 2) sendto(shortName, decoy.data(), decoy.size(), 0, to, fromLen);
        if (sendto(fake, d.data(), d.size(), 0, to, fromLen) != static_cast<ssize_t>(d.size())) Fail("reply send");
        answer.done = true;
        cv.notify_all();
    }
}

void SetUp() {
    for (int tries = 0; tries < 5000 && fake < 0; tries++) {
        int candidate = 100 + (getpid() + tries) % 151;
        std::snprintf(serverText, sizeof(serverText), "qxhealths%d", candidate);
        sockaddr_un a = Address(serverText);
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
            fake = s;
            id = candidate;
        } else {
            close(s);
        }
    }
    if (fake < 0) Fail("no free id");
    if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) Fail("client registration");
    std::thread(Respond).detach();
}

unsigned char area[kGuard + kRegion + kGuard];
unsigned char before[sizeof(area)];
unsigned char input[QX_MAX_PAYLOAD];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (fake < 0) SetUp();
    if (size < 3 || size > 3 + 2 * kMessage) return -1;
    int flags = data[0];
    std::uint32_t reqLen = (static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8) %
                           (QX_MAX_PAYLOAD + 1);
    std::vector<unsigned char> d(data + 3, data + size);
    std::size_t n = d.size();
    std::size_t received = n < kMessage ? n : kMessage;

    // Where the payload may land, and whether the reply must be taken.
    std::uint32_t len = 0;
    std::uint64_t raw = 0;
    if (n >= 28) std::memcpy(&len, d.data() + 24, 4);
    if (n >= 20) std::memcpy(&raw, d.data() + 12, 8);
    bool wellFormed = received >= kHeader + 1 && len <= QX_MAX_PAYLOAD && received >= kHeader + 1 + len;
    std::uint64_t arg = 0;
    std::size_t offset = 0;
    int mode = (flags >> 2) & 3;
    if (mode == 3 && (len == 0 || !wellFormed)) {
        arg = raw | 1; // never dereferenced: nothing to write or refused
    } else if (mode != 0) {
        offset = static_cast<std::size_t>(raw % (kRegion - QX_MAX_PAYLOAD + 1));
        arg = reinterpret_cast<std::uintptr_t>(area + kGuard + offset);
    }
    if (n >= 20) std::memcpy(d.data() + 12, &arg, 8);
    bool accepted = wellFormed && (len == 0 || arg != 0);
    std::int32_t status = 0;
    if (n >= 24) std::memcpy(&status, d.data() + 20, 4);

    std::memset(area, 0xa5, sizeof(area));
    std::memcpy(before, area, sizeof(area));
    for (std::uint32_t i = 0; i < reqLen; i++) input[i] = static_cast<unsigned char>(i ^ 0x3c);

    {
        std::lock_guard<std::mutex> lock(m);
        answer.datagram = d;
        answer.flags = flags;
        answer.done = false;
        answer.pending = true;
    }
    cv.notify_all();
    errno = 0;
    int r = qxIoctlRequest(id, 0x1234, input, reqLen);
    int e = errno;
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [] { return answer.done; });
    }

    // The request left whole.
    if (answer.requestSize != static_cast<ssize_t>(kHeader + 1 + reqLen)) Fail("request size");
    if (std::memcmp(answer.request + kHeader, input, reqLen) != 0) Fail("request payload");

    if (accepted) {
        if (r != status) Fail("accepted reply: status");
        for (std::uint32_t i = 0; i < len; i++) before[kGuard + offset + i] = d[kHeader + i];
        if (std::memcmp(area, before, sizeof(area)) != 0) Fail("accepted reply: bytes outside its payload changed");
    } else {
        if (r != -1 || e != EBADMSG) Fail("malformed reply not refused with EBADMSG");
        if (std::memcmp(area, before, sizeof(area)) != 0) Fail("refused reply wrote memory");
    }
    return 0;
}

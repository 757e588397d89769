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
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "wire.h"

namespace {

using qxtest::kHeaderSize;
using qxtest::kMessageSize;
constexpr std::size_t kGuard = 256;
constexpr std::size_t kRegion = std::size_t{2} * QX_MAX_PAYLOAD;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "client_reply_fuzzer: %s\n", what);
    std::abort();
}

int id = -1;
qxtest::RawSocket *fake = nullptr; // bound to the server name of id, kept to the end

// One answer for the responder thread.
struct Answer {
    std::vector<unsigned char> datagram;
    int flags = 0;
    bool pending = false, done = false;
    ssize_t requestSize = -1;
    qxtest::Wire request;
};
// Never destroyed: the responder thread waits on them until the process
// ends, and destroying a condition variable with a waiter blocks exit.
Answer &answer = *new Answer;
std::mutex &m = *new std::mutex;
std::condition_variable &cv = *new std::condition_variable;

void Respond() {
    qxtest::RawSocket unnamed;
    // The server's name text with a short address length: another name.
    qxtest::RawSocket shortName(qxtest::ServerName(id), qxtest::AddressLength::kText);
    if (!shortName.ok()) Fail("bind of the look-alike name");
    for (;;) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [] { return answer.pending; });
        answer.pending = false;
        std::string client;
        answer.requestSize = fake->Receive(answer.request, std::chrono::seconds(60), &client);
        if (answer.requestSize < 0) Fail("no request within 60 s");
        const auto &d = answer.datagram;
        // A decoy differs from the answer in its status and its payload, so
        // that taking it would show.
        std::vector<unsigned char> decoy = d;
        if (decoy.size() >= 24) decoy[23] ^= 0x40;
        for (std::size_t i = kHeaderSize; i < decoy.size(); i++) decoy[i] ^= 0xff;
        if (answer.flags & 1) unnamed.SendTo(client, decoy.data(), decoy.size());
        if (answer.flags & 2) shortName.SendTo(client, decoy.data(), decoy.size());
        if (fake->SendTo(client, d.data(), d.size()) != static_cast<ssize_t>(d.size())) Fail("reply send");
        answer.done = true;
        cv.notify_all();
    }
}

void SetUp() {
    for (int tries = 0; tries < 5000 && fake == nullptr; tries++) {
        int candidate = qxtest::FreeId(100, 250);
        if (candidate < 0) continue;
        auto *s = new qxtest::RawSocket(qxtest::ServerName(candidate));
        if (s->ok()) {
            fake = s;
            id = candidate;
        } else {
            delete s;
        }
    }
    if (fake == nullptr) Fail("no free id");
    if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) Fail("client registration");
    std::thread(Respond).detach();
}

unsigned char area[kGuard + kRegion + kGuard];
unsigned char before[sizeof(area)];
unsigned char input[QX_MAX_PAYLOAD];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (fake == nullptr) SetUp();
    if (size < 3 || size > 3 + 2 * kMessageSize) return -1;
    int flags = data[0];
    std::uint32_t reqLen = (static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8) %
                           (QX_MAX_PAYLOAD + 1);
    std::vector<unsigned char> d(data + 3, data + size);
    std::size_t n = d.size();
    std::size_t received = n < kMessageSize ? n : kMessageSize;

    // Where the payload may land, and whether the reply must be taken.
    std::uint32_t len = 0;
    std::uint64_t raw = 0;
    if (n >= kHeaderSize) std::memcpy(&len, d.data() + 24, 4);
    if (n >= 20) std::memcpy(&raw, d.data() + 12, 8);
    bool wellFormed = received >= kHeaderSize + 1 && len <= QX_MAX_PAYLOAD && received >= kHeaderSize + 1 + len;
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
    if (answer.requestSize != static_cast<ssize_t>(kHeaderSize + 1 + reqLen)) Fail("request size");
    if (std::memcmp(answer.request.data(), input, reqLen) != 0) Fail("request payload");

    if (accepted) {
        if (r != status) Fail("accepted reply: status");
        for (std::uint32_t i = 0; i < len; i++) before[kGuard + offset + i] = d[kHeaderSize + i];
        if (std::memcmp(area, before, sizeof(area)) != 0) Fail("accepted reply: bytes outside its payload changed");
    } else {
        if (r != -1 || e != EBADMSG) Fail("malformed reply not refused with EBADMSG");
        if (std::memcmp(area, before, sizeof(area)) != 0) Fail("refused reply wrote memory");
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// A hostile peer rewrites the shared region of the fast path at random
// while the other side works on it.
//
// Byte 0 of the input picks the side under test (bit 0: 0 the client's
// exchange, 1 the server's receive), byte 1 the client's request length
// (times 17); the rest is the peer's script: groups of four bytes (offset
// high, offset low, value, repeat) that it writes into the region, one
// group after another, while the side works.  The peer ends by answering
// (as a server) or by posting a last request (as a client), so that every
// run ends.
//
// The client must return the reply's status or -1 with EBADMSG, store an
// accepted reply's payload inside [arg, arg + len) of its own copy of the
// reply and nothing else (the reply's arg is remapped into a guarded area,
// as the datagram fuzzer does); the server must copy every request it
// takes into its own buffer within the record, with the zero byte after
// the payload it clamps.  AddressSanitizer catches any read or write
// outside the region and the buffers.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/registry.h"
#include "client/region_road.h"
#include "server/region_source.h"
#include "wire.h"

namespace {

using namespace qx;

constexpr std::size_t kGuard = 2 * QX_MAX_PAYLOAD + 512;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "shm_region_fuzzer: %s\n", what);
    std::abort();
}

// A second mapping of the region's memfd, for the client.
Region *ClientMapping(int memfd) {
    void *at = mmap(nullptr, REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (at == MAP_FAILED) Fail("the region cannot be mapped for the client");
    return static_cast<Region *>(at);
}

struct Setup {
    Region *peerView = nullptr;  // the hostile peer's mapping
    int memfd = -1;
    InterfaceRecord *client = nullptr;
    InterfaceRecord *server = nullptr;
    unsigned char *guard = nullptr;
};

Setup &Once() {
    static Setup *s = [] {
        auto *setup = new Setup;
        setup->peerView = MakeRegion(&setup->memfd);
        if (setup->peerView == nullptr) Fail("no region");
        setup->guard = new unsigned char[kGuard];

        // The client: a record attached to the region (a mapping of its
        // own, as a client process has), with no socket (a doorbell goes
        // nowhere; the peer answers in the end, and a client whose wait
        // ends first takes it for gone and unmaps its mapping).
        auto *c = new InterfaceRecord(1, nullptr, REGISTER_CLIENT, nullptr); // never registered: no role hooks
        {
            MutexLock hold(c->lock);
            c->client = new ClientState();
            c->client->shm = new ShmClient();
        }
        setup->client = c;

        // The server: attached through an offer of the same memfd, mapped a
        // second time, as a server process maps it.
        auto *srv = new InterfaceRecord(1, nullptr, REGISTER_SERVER, nullptr);
        srv->server = new ServerState();
        // The offer comes to its offer endpoint (one end of a pair, the other
        // bound to a name of its own), and its nudge is the request served.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("no socket pair");
        int on = 1;
        setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
        static sockaddr_un offerer{};
        offerer.sun_family = AF_UNIX;
        std::snprintf(offerer.sun_path + 1, sizeof(offerer.sun_path) - 1, "qxfuzz-offerer-%d", getpid());
        if (bind(pair[0], reinterpret_cast<sockaddr *>(&offerer), sizeof(offerer)) != 0) Fail("no offerer name");
        srv->server->offerSock = pair[1];
        srv->server->sender = &offerer;
        srv->request.type = MSG_SHM_OFFER;
        srv->server->requester = ucred{getpid(), getuid(), getgid()};
        if (!qxtest::SendRegionOffer(pair[0], setup->memfd)) Fail("the offer was not sent");
        if (ShmServerAccept(srv) != 0) Fail("the server did not attach the region");
        setup->server = srv;
        return setup;
    }();
    return *s;
}

// The peer's script, run on a thread of its own.
struct Script {
    const std::uint8_t *ops;
    std::size_t count;
};

// The reply's arg is where the server names for the payload, believed by
// the client on either road: the peer writes it only through Remap, so
// that any arg the client may take lies in the guarded area (or is null).
constexpr std::size_t kReplyArg = offsetof(Region, reply) + 12;

void Rewrite(Region *region, const Script &script, std::size_t i) {
    const std::uint8_t *op = script.ops + 4 * i;
    std::size_t offset = (static_cast<std::size_t>(op[0]) << 8 | op[1]) % REGION_SIZE;
    auto *bytes = reinterpret_cast<unsigned char *>(region);
    std::size_t run = 1 + op[3] % 8;
    for (std::size_t k = 0; k < run && offset + k < REGION_SIZE; k++) {
        if (offset + k >= kReplyArg && offset + k < kReplyArg + 8) continue;
        reinterpret_cast<std::atomic<unsigned char> *>(bytes + offset + k)->store(op[2], std::memory_order_relaxed);
    }
}

// Where a reply's arg may point: into the guarded area, or null.
std::uint64_t Remap(std::uint8_t mode, std::uint16_t at) {
    if (mode % 4 == 0) return 0;
    return reinterpret_cast<std::uintptr_t>(Once().guard) + at % (kGuard - QX_MAX_PAYLOAD);
}

void FuzzClient(const std::uint8_t *data, std::size_t size) {
    Setup &s = Once();
    Region *peer = s.peerView;
    InterfaceRecord *record = s.client;
    const std::uint32_t len = static_cast<std::uint32_t>(size > 1 ? data[1] * 17u : 0u) % (QX_MAX_PAYLOAD + 1);
    Script script{data + 2, size > 2 ? (size - 2) / 4 : 0};
    std::memset(s.guard, 0xaa, kGuard);
    static unsigned char input[QX_MAX_PAYLOAD];

    // The client numbers on from what the region holds, as if it had
    // posted everything the peer wrote there.
    const std::uint32_t before = peer->requestSeq.load();
    // What a run of the other side left in the reply slot (an echo of a
    // hostile request's arg, under a number that may be the next one) is no
    // answer of this peer's.
    peer->replySeq.store(before);
    const std::uint64_t nowhere = 0;
    std::memcpy(reinterpret_cast<unsigned char *>(peer) + kReplyArg, &nowhere, sizeof(nowhere));
    {
        MutexLock hold(record->lock);
        // Mapped again after a wait that ended before the peer answered.
        if (record->client->shm->region == nullptr) record->client->shm->region = ClientMapping(s.memfd);
        record->client->stale = false;
        record->client->shm->seq = before;
    }
    std::atomic<bool> stop{false};
    std::thread server([&] {
        // Waits for the request, then rewrites the region while the client
        // may be copying; its last word is the right sequence number and a
        // reply whose arg lies in the guarded area.
        // (0 is the number while the client writes the request.)
        std::uint32_t seq = before;
        while ((seq == before || seq == 0) && !stop.load()) {
            std::this_thread::yield();
            seq = peer->requestSeq.load();
        }
        for (std::size_t i = 0; i < script.count; i++) {
            Rewrite(peer, script, i);
            if (i % 3 == 0) {
                std::uint64_t arg = Remap(script.ops[4 * i], static_cast<std::uint16_t>(script.ops[4 * i + 1] << 8 | script.ops[4 * i + 2]));
                std::memcpy(reinterpret_cast<unsigned char *>(peer) + kReplyArg, &arg, sizeof(arg));
            }
            if (i == script.count / 2) peer->replySeq.store(seq);
        }
        std::uint64_t arg = Remap(1, 7);
        std::memcpy(reinterpret_cast<unsigned char *>(peer) + kReplyArg, &arg, sizeof(arg));
        peer->replySeq.store(seq);
        FutexWake(&peer->replySeq);
    });

    int status;
    {
        MutexLock hold(record->lock);
        std::memset(&record->request, 0, MESSAGE_SIZE);
        record->request.type = MSG_IOCTL;
        record->request.cmd = 5;
        record->request.arg = reinterpret_cast<std::uintptr_t>(input);
        record->request.len = len;
        record->request.id = record->id;
        std::memcpy(record->request.data, input, len); // as SendRequest fills it
        errno = 0;
        status = ExchangeThrough(record, RegionRoad());
    }
    const int error = errno;
    stop = true;
    server.join();

    const InterfaceMessage &taken = record->reply;
    const std::uint32_t takenLen = taken.len;
    const std::uint64_t takenArg = taken.arg;
    // EBADMSG: a reply refused; ETIMEDOUT: the peer answered only after the
    // client's wait had ended (a loaded machine), and nothing was taken.
    const bool refused = status == -1 && (error == EBADMSG || error == ETIMEDOUT);
    if (status == -1 && error != 0 && !refused) Fail("an exchange failed otherwise than with EBADMSG or ETIMEDOUT");
    const auto base = reinterpret_cast<std::uintptr_t>(s.guard);
    for (std::size_t i = 0; i < kGuard; i++) {
        const std::uintptr_t at = base + i;
        const bool inside = !refused && takenLen <= QX_MAX_PAYLOAD && at >= takenArg && at < takenArg + takenLen;
        if (!inside && s.guard[i] != 0xaa) Fail("the client wrote outside the reply's own range");
    }
}

void FuzzServer(const std::uint8_t *data, std::size_t size) {
    Setup &s = Once();
    Region *peer = s.peerView;
    InterfaceRecord *record = s.server;
    Script script{data + 2, size > 2 ? (size - 2) / 4 : 0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (std::size_t i = 0; i < script.count; i++) {
            Rewrite(peer, script, i);
            if (i % 2 == 0) peer->requestSeq.fetch_add(1 + script.ops[4 * i + 3] % 3);
        }
        peer->requestSeq.fetch_add(1);
        done = true;
    });
    for (int idle = 0; idle < 1000;) {
        ssize_t got = -1;
        if (ShmServerTry(record, true, false, &got) != ShmNext::Region) {
            if (done.load()) idle++;
            continue;
        }
        // The request is the server's own copy: its length is read from it.
        const std::uint32_t claimed = record->request.len;
        const std::uint32_t len = claimed > QX_MAX_PAYLOAD ? QX_MAX_PAYLOAD : claimed;
        if (got != static_cast<ssize_t>(DatagramSize(len))) Fail("the size taken is not the clamped datagram's");
        if (record->request.data[len] != 0) Fail("no zero byte after the payload taken");
        RequestSource *road = ShmServerTaken(record);
        if (road == nullptr || !road->Judged()) Fail("a region request not known as one");
        // An echo, as an operation would stage it.
        std::memset(&record->reply, 0, MESSAGE_SIZE);
        record->reply.type = MSG_REPLY;
        record->reply.arg = record->request.arg;
        record->reply.len = len;
        std::memcpy(record->reply.data, record->request.data, len);
        road->Reply(record);
    }
    client.join();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    if ((data[0] & 1) == 0) {
        FuzzClient(data, size);
    } else {
        FuzzServer(data, size);
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// End to end, for memcheck: a server process and this client go through the
// ordinary calls and the failure paths (bad arguments, a cancelled exchange,
// malformed replies from a peer posing as the server, a server killed mid
// wait), so that valgrind sees every allocation and descriptor of both.
//
//   valgrind --trace-children=yes ... qx_e2e
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "common_peers.h"

using namespace stress;

namespace {

void *SlowCall(void *p) {
    qxIoctlRequest(*static_cast<int *>(p), kSlow, nullptr, 0);
    return nullptr;
}

// A peer posing as the server of a free id answers each request with what
// `reply` makes of it.
void FakeServer(Rng &rng) {
    int id = -1;
    std::unique_ptr<qxtest::RawSocket> fake;
    for (int tries = 0; tries < 100 && !(fake && fake->ok()); tries++) {
        id = UnservedId(100, 250, rng);
        fake = std::make_unique<qxtest::RawSocket>(qxtest::ServerName(id));
    }
    STRESS_CHECK(fake && fake->ok(), "fake server bound");
    if (!fake || !fake->ok()) return;
    STRESS_CHECK(qxRegisterInterface(id, nullptr, REGISTER_CLIENT) == 0, "client registration");

    struct Case {
        const char *what;
        std::uint32_t len;
        bool nullArg;
        std::size_t size; // datagram size; 0 = header, len bytes and the zero
        int expectErrno;  // 0 = accepted, status 5
    } cases[] = {
        {"len over 4096", 5000, false, qxtest::kMessageSize, EBADMSG},
        {"short datagram", 100, false, 60, EBADMSG},
        {"null arg with len", 4, true, 0, EBADMSG},
        {"well formed", 16, false, 0, 0},
    };
    unsigned char target[64] = {};
    for (const Case &c : cases) {
        std::atomic<bool> replied{false};
        std::thread responder([&] {
            qxtest::Wire req;
            std::string from;
            if (fake->Receive(req, std::chrono::seconds(30), &from) < 0) return;
            qxtest::RawSocket decoy; // unnamed: must be ignored
            qxtest::Wire junk;
            junk.type(qxtest::kReply).status(99);
            decoy.SendTo(from, junk, qxtest::kHeaderSize + 1);
            qxtest::Wire w;
            w.type(qxtest::kReply).id(id).status(5).len(c.len).arg(c.nullArg ? 0 : reinterpret_cast<std::uintptr_t>(target));
            std::memset(w.data(), 0x33, qxtest::kPayloadSize);
            fake->SendTo(from, w, c.size != 0 ? c.size : qxtest::kHeaderSize + 1 + c.len);
            replied = true;
        });
        errno = 0;
        int r = qxIoctlRequest(id, 1, nullptr, 0);
        int e = errno;
        responder.join();
        if (c.expectErrno == 0)
            STRESS_CHECK(r == 5 && target[0] == 0x33 && target[16] == 0, c.what);
        else
            STRESS_CHECK(r == -1 && e == c.expectErrno, c.what);
    }

    // The fake server goes away while the client waits.
    std::thread closer([&] {
        qxtest::Wire req;
        fake->Receive(req, std::chrono::seconds(30));
        fake.reset();
    });
    errno = 0;
    int r = qxIoctlRequest(id, 1, nullptr, 0);
    STRESS_CHECK(r == -1 && errno == ETIMEDOUT, "fake server gone mid wait: ETIMEDOUT");
    closer.join();
    qxUnRegisterInterface(id);
}

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    if (RunPeerOrStart("e2e", argc, argv, &status)) return status;
    Options opt(argc, argv);
    Rng rng(static_cast<std::uint64_t>(NowNs()));
    qxtest::TempDir dir;
    int fds0 = qxtest::OpenDescriptorCount();
    Server server;
    STRESS_CHECK(server.Start("any", NodeDir(dir)), "server started");
    if (Failures() != 0) return 1;
    int id = server.id;
    std::string node = server.node;

    // Ordinary calls.
    STRESS_CHECK(OpenId(id, node) == id, "open");
    Exchange ex;
    long ok = 0, n = opt.Int("exchanges", 200);
    for (long i = 0; i < n; i++) ok += ex.Run(id, rng, 6, 0, static_cast<std::uint32_t>(i)) == Exchange::kOk;
    STRESS_CHECK(ok == n, "exchanges answered right");
    unsigned char big[QX_MAX_PAYLOAD + 1] = {};
    errno = 0;
    STRESS_CHECK(qxIoctlRequest(id, 0, big, QX_MAX_PAYLOAD + 1) == -1 && errno == EINVAL, "len 4097: EINVAL");
    errno = 0;
    STRESS_CHECK(qxIoctlRequest(id, 0, nullptr, 5) == -1 && errno == EFAULT, "null arg: EFAULT");

    // Calls that go through to the system.
    int fd = qxOpenRequest("/dev/null", O_RDONLY);
    STRESS_CHECK(fd >= 0, "pass-through open");
    int avail = 0;
    STRESS_CHECK(qxIoctlRequest(fd, FIONBIO, &avail, 0) == 0, "pass-through ioctl");
    STRESS_CHECK(qxCloseRequest(fd) == 0, "pass-through close");

    // A cancelled exchange; the id stays usable.
    if (kCancellationTestable) {
        pthread_t t;
        pthread_create(&t, nullptr, SlowCall, &id);
        usleep(100 * 1000);
        pthread_cancel(t);
        pthread_join(t, nullptr);
        STRESS_CHECK(ex.Run(id, rng, 6, 0, 9999) == Exchange::kOk, "exchange after a cancelled one");
    } else {
        Note("cancelled exchange left out: GCC's AddressSanitizer cannot follow the unwinding");
    }

    // The server killed while the client waits, then back.
    std::thread killer([&] {
        server.peer.ReadLine(std::chrono::seconds(60)); // "entered"
        server.peer.Kill(SIGKILL);
        server.peer.Wait(std::chrono::seconds(60));
    });
    errno = 0;
    int r = qxIoctlRequest(id, kBlock, nullptr, 0);
    STRESS_CHECK(r == -1 && errno == ETIMEDOUT, "server killed mid wait: ETIMEDOUT");
    killer.join();
    qxCloseRequest(id);
    server = Server();
    STRESS_CHECK(server.Start(id, NodeDir(dir)), "server restarted");
    STRESS_CHECK(OpenId(id, node) == id, "open after restart");
    STRESS_CHECK(ex.Run(id, rng, 6, 0, 10000) == Exchange::kOk, "exchange after restart");
    STRESS_CHECK(qxCloseRequest(id) == 0, "close");

    FakeServer(rng);

    STRESS_CHECK(server.Quit(), "server ended cleanly");
    server = Server(); // its pipes
    STRESS_CHECK(qxtest::OpenDescriptorCount() == fds0, "no descriptor leaked");
    Figure("checks_failed", Failures(), "count");
    return Failures() == 0 ? 0 : 1;
}

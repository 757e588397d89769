// SPDX-License-Identifier: MIT
// stream_bench: read's round trip through the library beside the same
// round trip through the kernel's pipe and a raw datagram pair, each
// between two processes; and how long a poll takes to wake after the
// driver's qxNotifyReady.
//
//   qxbench_stream [ROUNDS] [BYTES]     (default 20000 rounds of 64 bytes)
//
// Needs no privilege: the client registers the server's id itself.  The
// library road runs as the environment has it (QX_FAST_PATH=0: datagrams
// only).  Prints one line per measurement, medians and p99 in microseconds.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxtvointrfc.h"

namespace {

std::uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

void Report(const char *what, std::vector<std::uint64_t> &ns) {
    std::sort(ns.begin(), ns.end());
    const double median = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    const double p99 = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
    std::printf("%-34s median %8.2f us   p99 %8.2f us   (%zu rounds)\n", what, median, p99, ns.size());
}

// ---- the driver: reads always have `bytes`; poll is POLLIN once `ready` ----

struct Shared {
    std::atomic<int> ready;        // the poll's readiness, set by the driver
    std::atomic<std::uint64_t> at; // when the driver notified
    std::atomic<int> go;           // the client waits in poll: notify now
};

Shared *shared;
std::uint32_t payload = 64;
unsigned char source[QX_MAX_PAYLOAD];

int Open(int) { return 0; }
int Read(int id, std::uint64_t to, std::uint32_t length, int) {
    const std::uint32_t n = std::min(length, payload);
    return qxCopyToClient(id, reinterpret_cast<void *>(to), source, n) == 0 ? static_cast<int>(n) : -EFAULT;
}
int Poll(int) { return shared->ready.load() ? POLLIN : 0; }

InterfaceOps ops{Open, Open, nullptr, nullptr};
InterfaceStreamOps streams{sizeof(InterfaceStreamOps), Read, nullptr, Poll};

int Driver(int id, int rounds) {
    if (qxRegisterInterface(id, &ops, REGISTER_SERVER) != 0 || qxSetStreamOps(id, &streams) != 0) return 1;
    shared->go.store(-1); // registered
    for (int i = 0; i < rounds; i++) {
        while (shared->go.load() != i + 1) {
            if (shared->go.load() == -2) return 0;
            usleep(20);
        }
        usleep(200); // the client is asleep in its wait by now
        shared->ready.store(1);
        shared->at.store(NowNs());
        qxNotifyReady(id);
    }
    while (shared->go.load() != -2) usleep(1000);
    qxUnRegisterInterface(id);
    return 0;
}

// ---- the kernel's roads: a request byte one way, `bytes` back ----

void PipeRounds(int rounds, std::vector<std::uint64_t> &ns) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        close(there[1]);
        close(back[0]);
        unsigned char c, out[QX_MAX_PAYLOAD] = {};
        while (read(there[0], &c, 1) == 1) (void)!write(back[1], out, payload);
        _exit(0);
    }
    unsigned char c = 1, in[QX_MAX_PAYLOAD];
    for (int i = 0; i < rounds; i++) {
        const std::uint64_t t0 = NowNs();
        (void)!write(there[1], &c, 1);
        for (std::size_t got = 0; got < payload;) {
            ssize_t n = read(back[0], in + got, payload - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ns.push_back(NowNs() - t0);
    }
    close(there[1]);
    waitpid(child, nullptr, 0);
    close(there[0]);
    close(back[0]);
    close(back[1]);
}

void DatagramRounds(int rounds, std::vector<std::uint64_t> &ns) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        unsigned char c, out[QX_MAX_PAYLOAD] = {};
        while (recv(pair[1], &c, 1, 0) == 1) (void)!send(pair[1], out, payload, 0);
        _exit(0);
    }
    unsigned char c = 1, in[QX_MAX_PAYLOAD];
    for (int i = 0; i < rounds; i++) {
        const std::uint64_t t0 = NowNs();
        (void)!send(pair[0], &c, 1, 0);
        (void)!recv(pair[0], in, sizeof(in), 0);
        ns.push_back(NowNs() - t0);
    }
    shutdown(pair[0], SHUT_RDWR);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(pair[0]);
    close(pair[1]);
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    payload = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 64;
    if (rounds <= 0 || payload == 0 || payload > QX_MAX_PAYLOAD) {
        std::fprintf(stderr, "usage: qxbench_stream [ROUNDS] [BYTES (1-4096)]\n");
        return 2;
    }
    const int wakes = std::min(rounds, 500);
    void *map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 1;
    shared = new (map) Shared{};
    const int id = 50000 + getpid() % 10000;

    pid_t driver = fork();
    if (driver == 0) _exit(Driver(id, wakes));
    while (shared->go.load() != -1) usleep(100);
    if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) return 1;

    std::vector<std::uint64_t> ns;
    std::vector<unsigned char> buffer(payload);
    for (int i = 0; i < 1000; i++) (void)qxReadRequest(id, buffer.data(), payload); // warm, and the region's offer
    ns.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; i++) {
        const std::uint64_t t0 = NowNs();
        if (qxReadRequest(id, buffer.data(), payload) != static_cast<long>(payload)) {
            std::perror("qxReadRequest");
            return 1;
        }
        ns.push_back(NowNs() - t0);
    }
    std::printf("read round trip, %u bytes, between two processes:\n", payload);
    Report("  qxReadRequest", ns);
    const double library = static_cast<double>(ns[ns.size() / 2]);
    ns.clear();
    PipeRounds(rounds, ns);
    Report("  pipe (a byte there, the bytes back)", ns);
    const double pipeMedian = static_cast<double>(ns[ns.size() / 2]);
    ns.clear();
    DatagramRounds(rounds, ns);
    Report("  raw datagram pair", ns);
    const double datagram = static_cast<double>(ns[ns.size() / 2]);
    std::printf("  medians: qxReadRequest / pipe = %.2f, qxReadRequest / datagram pair = %.2f\n",
                library / pipeMedian, library / datagram);

    ns.clear();
    for (int i = 0; i < wakes; i++) {
        shared->ready.store(0);
        shared->go.store(i + 1);
        const int got = qxPollRequest(id, POLLIN, 5000);
        const std::uint64_t t1 = NowNs();
        if (got != POLLIN) {
            std::fprintf(stderr, "qxPollRequest: %d\n", got);
            break;
        }
        ns.push_back(t1 - shared->at.load());
    }
    std::printf("poll wake-up after qxNotifyReady (client asleep in qxPollRequest):\n");
    if (!ns.empty()) Report("  notify to poll's return", ns);
    shared->go.store(-2);
    qxUnRegisterInterface(id);
    waitpid(driver, nullptr, 0);
    return 0;
}

// SPDX-License-Identifier: MIT
// guard_probe SERVER_CPU CLIENT_CPU PAYLOAD - what the client's check of
// its descriptor costs a round trip, beside the one way found to send and
// receive without it: io_uring with the socket as a registered file.
//
// The library's client makes one getsockopt(SO_COOKIE) before each send,
// so that no request ever goes to a number that the program has closed or
// put another file on (dup2).  A registered file is held by the ring, not
// by the number, so a send or a receive through it needs no such check.
// This measures, against a server that polls its socket:
//   raw_poll    send, then recv(MSG_DONTWAIT) until the reply is there
//               (no check: what the library would cost without it);
//   guard       the check, send, the same poll (the library's way);
//   uring_send  the send through the ring, the poll by the number: the
//               receive is still unguarded, so this is no sound way, only
//               what the send through the ring costs;
//   uring_both  send and receive through the ring, the completion queue
//               polled in memory: the sound way.
// The ring is made with IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG
// (without them, each completion interrupts the polling thread and costs
// more).  Three rounds of 20,000 round trips each; medians.  Needs
// liburing-dev (apt-get install liburing-dev); built only where it is.
#include <liburing.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Name {
    sockaddr_un address{};
    socklen_t size = 0;
    explicit Name(const std::string &name) {
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof(address.sun_path) - 2));
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof(set), &set);
}

[[noreturn]] void Serve(const Name &at) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    if (s < 0 || bind(s, at.get(), at.size) != 0) _exit(1);
    static unsigned char buffer[8192];
    for (;;) {
        sockaddr_un from{};
        socklen_t size = sizeof(from);
        ssize_t got = recvfrom(s, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &size);
        if (got >= 0) (void)sendto(s, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&from), size);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: guard_probe SERVER_CPU CLIENT_CPU PAYLOAD\n");
        return 2;
    }
    const int serverCpu = std::atoi(argv[1]);
    const int clientCpu = std::atoi(argv[2]);
    const auto size = static_cast<size_t>(std::atoi(argv[3]));
    const Name server("qxbench-guard-s-" + std::to_string(getpid()));
    const Name client("qxbench-guard-c-" + std::to_string(getpid()));
    pid_t child = fork();
    if (child == 0) {
        Pin(serverCpu);
        Serve(server);
    }
    Pin(clientCpu);
    usleep(100000);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0 || bind(sock, client.get(), client.size) != 0 || connect(sock, server.get(), server.size) != 0) {
        kill(child, SIGKILL);
        return 1;
    }
    static unsigned char out[8192], in[8192];
    std::memset(out, 1, sizeof(out));
    std::uint64_t cookie = 0;
    socklen_t cookieSize = sizeof(cookie);
    (void)getsockopt(sock, SOL_SOCKET, SO_COOKIE, &cookie, &cookieSize);

    io_uring ring{};
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    if (io_uring_queue_init_params(8, &ring, &params) != 0 || io_uring_register_files(&ring, &sock, 1) != 0) {
        std::fprintf(stderr, "guard_probe: no io_uring here\n");
        kill(child, SIGKILL);
        return 77;
    }
    (void)io_uring_register_ring_fd(&ring);

    auto poll = [&] {
        while (recv(sock, in, sizeof(in), MSG_DONTWAIT) < 0) {
        }
    };
    auto reap = [&](int completions) {
        for (int got = 0; got < completions;) {
            io_uring_cqe *cqe = nullptr;
            if (io_uring_peek_cqe(&ring, &cqe) == 0) {
                got++;
                io_uring_cqe_seen(&ring, cqe);
            }
        }
    };
    auto ringSend = [&] {
        io_uring_sqe *send = io_uring_get_sqe(&ring);
        io_uring_prep_send(send, 0, out, size, 0);
        send->flags |= IOSQE_FIXED_FILE;
    };
    const char *names[] = {"raw_poll", "guard", "uring_send", "uring_both"};
    constexpr int TRIPS = 20000;
    std::vector<double> medians[4];
    for (int round = 0; round < 3; round++) {
        for (int way = 0; way < 4; way++) {
            std::vector<double> times;
            times.reserve(TRIPS);
            for (int i = 0; i < TRIPS; i++) {
                const double start = NowNs();
                switch (way) {
                case 0:
                    (void)send(sock, out, size, 0);
                    poll();
                    break;
                case 1: {
                    std::uint64_t now = 0;
                    socklen_t nowSize = sizeof(now);
                    if (getsockopt(sock, SOL_SOCKET, SO_COOKIE, &now, &nowSize) != 0 || now != cookie) abort();
                    (void)send(sock, out, size, 0);
                    poll();
                    break;
                }
                case 2:
                    ringSend();
                    (void)io_uring_submit(&ring);
                    poll();
                    reap(1);
                    break;
                default: {
                    ringSend();
                    io_uring_sqe *receive = io_uring_get_sqe(&ring);
                    io_uring_prep_recv(receive, 0, in, sizeof(in), 0);
                    receive->flags |= IOSQE_FIXED_FILE;
                    (void)io_uring_submit(&ring);
                    reap(2);
                    break;
                }
                }
                times.push_back(NowNs() - start);
            }
            std::sort(times.begin(), times.end());
            medians[way].push_back(times[TRIPS / 2]);
        }
    }
    for (int way = 0; way < 4; way++) {
        std::sort(medians[way].begin(), medians[way].end());
        const double us = medians[way][1] / 1e3;
        const double ratio = medians[way][1] / medians[0][1];
        std::printf("%-10s %5zu B  %6.2f us  %4.2f x raw_poll\n", names[way], size, us, ratio);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 0;
}

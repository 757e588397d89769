// SPDX-License-Identifier: MIT
// open_cost [OTHER_SOCKETS] - what a client's open and close of an id cost
// beside a raw datagram socket's life (socket, bind, connect, one 29-byte
// round trip, close), with OTHER_SOCKETS unconnected socket pairs' worth of
// AF_UNIX sockets in the same network namespace (0 by default).  Both
// servers are child processes: a raw echo socket, and a library server of
// one id whose node qxMakeDeviceNode makes.  Seven interleaved repetitions
// of 2,000 each; medians.  Needs root (the node).  Run it in a network
// namespace of its own (unshare -n), so that no other process's sockets
// count.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxtvointrfc.h"

namespace {

double NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

sockaddr_un Abstract(const std::string &name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof(a.sun_path) - 2));
    return a;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Zero(int) { return 0; }
int Ioctl(int, std::uint32_t, std::uint64_t) { return 0; }
InterfaceOps ops{Zero, Zero, nullptr, Ioctl};

[[noreturn]] void RawServer(const sockaddr_un &at) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&at), sizeof(at)) != 0) _exit(1);
    unsigned char buffer[4200];
    for (;;) {
        sockaddr_un from{};
        socklen_t size = sizeof(from);
        if (recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &size) < 0) continue;
        (void)sendto(s, buffer, 29, 0, reinterpret_cast<sockaddr *>(&from), size);
    }
}

} // namespace

int main(int argc, char **argv) {
    const int others = argc > 1 ? std::atoi(argv[1]) : 0;
    char dir[] = "/tmp/qxbench-open-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string node = std::string(dir) + "/zelhealth";
    const sockaddr_un rawAt = Abstract("qxbench-open-raw-" + std::to_string(getpid()));

    int ready[2];
    if (pipe(ready) != 0) return 1;
    pid_t raw = fork();
    if (raw == 0) RawServer(rawAt);
    int id = -1;
    pid_t server = fork();
    if (server == 0) {
        for (int candidate = 200; candidate < 256; candidate++)
            if (qxRegisterInterface(candidate, &ops, REGISTER_SERVER) == 0) {
                id = candidate;
                break;
            }
        if (id < 0 || qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(id), 0666) != 0) id = -1;
        if (write(ready[1], &id, sizeof(id)) != sizeof(id)) _exit(1);
        pause();
        _exit(0);
    }
    if (read(ready[0], &id, sizeof(id)) != sizeof(id) || id < 0) {
        std::fprintf(stderr, "open_cost: no server (needs root)\n");
        return 1;
    }
    usleep(100000); // the raw server binds

    std::vector<int> filler;
    for (int i = 0; i < others / 2; i++) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) break;
        filler.push_back(pair[0]);
        filler.push_back(pair[1]);
    }

    constexpr int COUNT = 2000, REPETITIONS = 7;
    std::vector<double> rawUs, pairUs;
    unsigned char request[29] = {1};
    for (int rep = 0; rep < REPETITIONS; rep++) {
        double start = NowUs();
        for (int i = 0; i < COUNT; i++) {
            int c = socket(AF_UNIX, SOCK_DGRAM, 0);
            const sockaddr_un me = Abstract("qxbench-open-c-" + std::to_string(getpid()) + "-" + std::to_string(i));
            (void)bind(c, reinterpret_cast<const sockaddr *>(&me), sizeof(me));
            (void)connect(c, reinterpret_cast<const sockaddr *>(&rawAt), sizeof(rawAt));
            unsigned char reply[4200];
            if (send(c, request, sizeof(request), 0) < 0 || recv(c, reply, sizeof(reply), 0) < 0) return 1;
            close(c);
        }
        rawUs.push_back((NowUs() - start) / COUNT);
        start = NowUs();
        for (int i = 0; i < COUNT; i++) {
            int fd = qxOpenRequest(node.c_str(), O_RDWR);
            if (fd != id) {
                std::fprintf(stderr, "open_cost: open returned %d\n", fd);
                return 1;
            }
            qxCloseRequest(fd);
        }
        pairUs.push_back((NowUs() - start) / COUNT);
    }
    std::printf("other sockets %d: raw socket life %.2f us, open+close %.2f us, %.2f x raw\n",
                static_cast<int>(filler.size()), Median(rawUs), Median(pairUs), Median(pairUs) / Median(rawUs));
    for (int fd : filler) close(fd);
    kill(raw, SIGKILL);
    kill(server, SIGKILL);
    waitpid(raw, nullptr, 0);
    waitpid(server, nullptr, 0);
    unlink(node.c_str());
    rmdir(dir);
    return 0;
}

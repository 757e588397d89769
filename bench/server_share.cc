// SPDX-License-Identifier: MIT
// What a server's judgement and its sharing cost a client, as ratios
// measured in one run:
//
//   qxbench_server node [rounds] [calls]
//     64-byte ioctls to an id whose node qxMakeDeviceNode made (the server
//     judges its clients by it) against an id whose node mknod made (the
//     server knows no node and serves everyone), rounds alternating, on the
//     datagram road (QX_FAST_PATH=0 in the client) and on the fast path.
//     Root only (the nodes are character devices).  Prints
//     "node <road> made_ns <x> mknod_ns <y> ratio <x/y>".
//
//   qxbench_server fair [seconds]
//     An innocent client's ioctl rate alone, then while 16 non-blocking
//     sockets of uid 65534 flood the same id with requests, on the datagram
//     road.  Prints "fair alone_per_s <a> flood_per_s <b> ratio <b/a>".
//
// The clients run as separate processes (this program started again).
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxtvointrfc.h"

namespace {

std::uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

int Echo(int id, std::uint32_t cmd, std::uint64_t arg) {
    unsigned char buffer[QX_MAX_PAYLOAD];
    std::uint32_t len = std::min<std::uint32_t>(cmd, QX_MAX_PAYLOAD);
    void *client = reinterpret_cast<void *>(arg);
    if (len > 0 && qxCopyFromClient(id, buffer, client, len) != 0) return -1;
    if (len > 0 && qxCopyToClient(id, client, buffer, len) != 0) return -1;
    return 0;
}
int Accept(int) { return 0; }
InterfaceOps ops{Accept, Accept, nullptr, Echo};

int RegisterFree(int lo) {
    for (int id = lo; id < 256; id++)
        if (qxRegisterInterface(id, &ops, REGISTER_SERVER) == 0) return id;
    return -1;
}

// Runs this program again with `args`; its standard output is returned.
std::string Run(const std::vector<std::string> &args, bool datagrams) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (datagrams) setenv("QX_FAST_PATH", "0", 1);
        std::vector<char *> argv;
        std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        std::vector<std::string> copy = args;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// The client of "node": opens `path`, makes `calls` 64-byte ioctls after a
// warm-up, prints the mean nanoseconds per call.
int NodeClient(const char *path, long calls) {
    int fd = qxOpenRequest(path, O_RDWR);
    if (fd < 0) return 1;
    unsigned char payload[64] = {};
    for (int i = 0; i < 2000; i++) qxIoctlRequest(fd, sizeof(payload), payload, sizeof(payload));
    std::uint64_t start = NowNs();
    for (long i = 0; i < calls; i++)
        if (qxIoctlRequest(fd, sizeof(payload), payload, sizeof(payload)) != 0) return 1;
    std::printf("%.1f\n", static_cast<double>(NowNs() - start) / static_cast<double>(calls));
    qxCloseRequest(fd);
    return 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int Node(int rounds, long calls) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "node: needs root (character-device nodes)\n");
        return 77;
    }
    char dir[] = "/tmp/qxbench-server-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const int made = RegisterFree(1);
    const int plain = RegisterFree(made + 1);
    if (made < 0 || plain < 0) return 1;
    const std::string madePath = std::string(dir) + "/zelhealth-made";
    const std::string plainPath = std::string(dir) + "/zelhealth-mknod";
    if (qxMakeDeviceNode(madePath.c_str(), static_cast<std::uint32_t>(made), 0666) != 0 ||
        mknod(plainPath.c_str(), S_IFCHR | 0666, makedev(255, static_cast<unsigned>(plain))) != 0)
        return 1;
    chmod(plainPath.c_str(), 0666);
    for (bool datagrams : {true, false}) {
        std::vector<double> a;
        std::vector<double> b;
        for (int r = 0; r < rounds; r++) {
            a.push_back(std::atof(Run({"node-client", madePath, std::to_string(calls)}, datagrams).c_str()));
            b.push_back(std::atof(Run({"node-client", plainPath, std::to_string(calls)}, datagrams).c_str()));
        }
        const double x = Median(a);
        const double y = Median(b);
        std::printf("node %s made_ns %.1f mknod_ns %.1f ratio %.3f\n", datagrams ? "datagrams" : "fast_path", x, y,
                    y > 0 ? x / y : 0);
    }
    qxRemoveDeviceNode(madePath.c_str());
    unlink(plainPath.c_str());
    rmdir(dir);
    qxUnRegisterInterface(made);
    qxUnRegisterInterface(plain);
    return 0;
}

// ---- fair --------------------------------------------------------------

sockaddr_un ServerAddress(int id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "qxhealths%d", id);
    return addr;
}

// The innocent of "fair": a raw bound socket that sends one 64-byte ioctl
// and waits for its reply, for `seconds`; prints replies per second.
int FairClient(int id, double seconds) {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, "qxbench-innocent-%d", getpid());
    if (bind(s, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0) return 1;
    timeval limit{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const sockaddr_un to = ServerAddress(id);
    unsigned char request[4125] = {};
    std::int32_t type = 1;
    std::uint32_t cmd = 64;
    std::uint32_t len = 64;
    std::memcpy(request, &type, 4);
    std::memcpy(request + 4, &id, 4);
    std::memcpy(request + 8, &cmd, 4);
    std::uint64_t arg = 0x1000;
    std::memcpy(request + 12, &arg, 8);
    std::memcpy(request + 24, &len, 4);
    unsigned char reply[4125];
    long got = 0;
    const std::uint64_t end = NowNs() + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t inSend = 0;
    std::uint64_t inRecv = 0;
    while (NowNs() < end) {
        std::uint64_t t0 = NowNs();
        if (sendto(s, request, 29 + 64, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0) continue;
        std::uint64_t t1 = NowNs();
        if (recv(s, reply, sizeof(reply), 0) > 0) got++;
        inSend += t1 - t0;
        inRecv += NowNs() - t1;
    }
    std::printf("%.1f\n", static_cast<double>(got) / seconds);
    std::fprintf(stderr, "innocent: %.1f us in send, %.1f us waiting for the reply, per call\n",
                 static_cast<double>(inSend) / 1e3 / static_cast<double>(got ? got : 1),
                 static_cast<double>(inRecv) / 1e3 / static_cast<double>(got ? got : 1));
    return 0;
}

// 16 non-blocking sockets of uid 65534, each sending ioctls as fast as the
// queue takes them and reading whatever comes back, until killed.
void Flood(int id) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(1);
    const sockaddr_un to = ServerAddress(id);
    int socks[16];
    for (int k = 0; k < 16; k++) {
        socks[k] = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        std::snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, "qxbench-flood-%d-%d", getpid(), k);
        bind(socks[k], reinterpret_cast<sockaddr *>(&me), sizeof(me));
    }
    unsigned char request[29 + 64] = {};
    std::int32_t type = 1;
    std::uint32_t cmd = 64;
    std::memcpy(request, &type, 4);
    std::memcpy(request + 4, &id, 4);
    std::memcpy(request + 8, &cmd, 4);
    unsigned char sink[4125];
    for (;;) {
        for (int k = 0; k < 16; k++) {
            (void)sendto(socks[k], request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
            while (std::getenv("QXB_FLOOD_DEAF") == nullptr && recv(socks[k], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
            }
        }
    }
}

int Fair(double seconds) {
    const int id = RegisterFree(1);
    if (id < 0) return 1;
    const double alone = std::atof(Run({"fair-client", std::to_string(id), std::to_string(seconds)}, true).c_str());
    pid_t flood = fork();
    if (flood == 0) Flood(id);
    usleep(200000);
    const double flooded = std::atof(Run({"fair-client", std::to_string(id), std::to_string(seconds)}, true).c_str());
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
    std::printf("fair alone_per_s %.0f flood_per_s %.0f ratio %.3f\n", alone, flooded, alone > 0 ? flooded / alone : 0);
    qxUnRegisterInterface(id);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "node-client" && argc > 3) return NodeClient(argv[2], std::atol(argv[3]));
    if (mode == "fair-client" && argc > 3) return FairClient(std::atoi(argv[2]), std::atof(argv[3]));
    if (mode == "node") return Node(argc > 2 ? std::atoi(argv[2]) : 7, argc > 3 ? std::atol(argv[3]) : 100000);
    if (mode == "fair") return Fair(argc > 2 ? std::atof(argv[2]) : 2.0);
    std::fprintf(stderr, "usage: qxbench_server node [rounds] [calls] | fair [seconds]\n");
    return 2;
}

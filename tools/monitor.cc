// SPDX-License-Identifier: MIT
// qxhealthctl monitor [ID...] [--json]: the requests and replies of the
// servers on this machine, live, one line each, until interrupted.  The
// monitor joins each server (src/server/monitor.h), which reports to it
// only when it is the server's own user or root; so a user sees the
// traffic of the servers it owns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/proc_lines.h"
#include "core/stream_wire.h"
#include "record_commands.h"
#include "recording.h"
#include "server/monitor.h"
#include "visible.h"

namespace {

constexpr socklen_t kAddressLength = sizeof(sockaddr_un);
constexpr std::int32_t kShmOffer = 8; // a client's offer of its shared region

void PrintUsage(std::FILE *to) {
    std::fputs("Usage: qxhealthctl monitor [ID...] [--json]\n"
               "Shows the requests that the servers of ids ID (default: every server of this\n"
               "machine that takes monitors, as they come and go) serve, with their replies,\n"
               "one line each, until interrupted.  A server reports only to its own user and\n"
               "to root.  --json writes each as the line qxhealthctl record writes, with the\n"
               "requester's uid and process name besides.\n"
               "Exit status: 0 after SIGINT or SIGTERM, 1 a failure, 2 usage.\n",
               to);
}

int Usage(const std::string &message) {
    std::fprintf(stderr, "qxhealthctl: %s\n", Visible(message).c_str());
    PrintUsage(stderr);
    return 2;
}

void NameAddress(sockaddr_un *addr, const char *prefix, unsigned id) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::snprintf(addr->sun_path + 1, sizeof(addr->sun_path) - 1, "%s%u", prefix, id);
}

// Whether a socket is bound to the abstract name of `addr`: connecting a
// datagram socket sends nothing.
bool Bound(const sockaddr_un &addr) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool bound = connect(probe, reinterpret_cast<const sockaddr *>(&addr), kAddressLength) == 0;
    close(probe);
    return bound;
}

// The ids with an offer endpoint bound: the servers of this library, which
// take monitors (a server that speaks only the protocol's datagrams has
// none, and is sent nothing).
std::set<unsigned> ServersThatTakeMonitors() {
    std::set<unsigned> ids;
    qx::ProcLines lines("/proc/net/unix");
    static const char kOffer[] = "@qxhealtho";
    while (const char *line = lines.Next()) {
        const char *name = std::strrchr(line, ' ');
        if (name == nullptr || std::strncmp(name + 1, kOffer, sizeof(kOffer) - 1) != 0) continue;
        const char *digits = name + sizeof(kOffer);
        char *end = nullptr;
        errno = 0;
        unsigned long id = std::strtoul(digits, &end, 10);
        // The zero bytes that fill the name to its full length show as '@'.
        while (*end == '@') end++;
        if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || id > INT_MAX) continue;
        ids.insert(static_cast<unsigned>(id));
    }
    return ids;
}

std::string LookUpProcessName(std::int32_t pid) {
    if (pid <= 0) return "?";
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    qx::ProcLines lines(path);
    const char *line = lines.Next();
    return line != nullptr ? std::string(line) : "?";
}

// The kernel's name of a requester (hostile: it is whatever the program
// chose).  Looked up once a second per process at most, so that a monitor
// keeps up with a busy server.
std::string ProcessName(std::int32_t pid) {
    static std::map<std::int32_t, std::pair<std::string, std::int64_t>> cache;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    auto it = cache.find(pid);
    if (it != cache.end() && it->second.second == now.tv_sec) return it->second.first;
    if (cache.size() > 4096) cache.clear();
    std::string name = LookUpProcessName(pid);
    cache[pid] = {name, now.tv_sec};
    return name;
}

const char *RequestName(std::int32_t type) {
    switch (type) {
    case qx::MSG_OPEN: return "open";
    case qx::MSG_CLOSE: return "close";
    case qx::MSG_IOCTL: return "ioctl";
    case kShmOffer: return "offer";
    case qx::MSG_READ: return "read";
    case qx::MSG_WRITE: return "write";
    case qx::MSG_POLL: return "poll";
    default: return nullptr;
    }
}

std::string Hex(const unsigned char *bytes, std::size_t n) { return HexText(std::vector<unsigned char>(bytes, bytes + n)); }

void PrintReport(const qx::MonitorReport &r, const unsigned char *in, const unsigned char *out, bool json) {
    const char *call = RequestName(r.request);
    std::string callText = call != nullptr ? call : "type " + std::to_string(r.request);
    const std::string process = ProcessName(r.pid);
    const std::uint64_t offset = r.outLen != 0 && r.outArg >= r.arg ? r.outArg - r.arg : 0;
    if (json) {
        std::string line = "{\"time\":" + std::to_string(r.sec) + ".";
        char usec[16];
        std::snprintf(usec, sizeof usec, "%06d", r.usec);
        line += usec;
        line += ",\"pid\":" + std::to_string(r.pid) + ",\"id\":" + std::to_string(r.id) + ",\"call\":";
        line += JsonString(callText);
        char fields[96];
        std::snprintf(fields, sizeof fields, ",\"code\":\"0x%08" PRIx32 "\",\"arg\":\"0x%" PRIx64 "\",\"input\":\"",
                      r.cmd, r.arg);
        line += fields;
        line += Hex(in, r.inLen);
        line += "\",\"status\":" + std::to_string(r.status) + ",\"errno\":0,\"offset\":" + std::to_string(offset);
        line += ",\"output\":\"" + Hex(out, r.outLen) + "\",\"uid\":" + std::to_string(r.uid) + ",\"process\":";
        line += JsonString(process);
        line += std::string(",\"road\":\"") + ((r.flags & qx::MONITOR_FROM_REGION) != 0 ? "region" : "datagram") +
                "\",\"refused\":" + ((r.flags & qx::MONITOR_REFUSED) != 0 ? "true" : "false") +
                ",\"dropped\":" + std::to_string(r.dropped) + "}";
        std::printf("%s\n", line.c_str());
        return;
    }
    time_t sec = static_cast<time_t>(r.sec);
    tm local{};
    localtime_r(&sec, &local);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
    std::string line = std::string(when) + "." + std::to_string(1000000 + r.usec).substr(1);
    line += " id " + std::to_string(r.id) + " pid " + std::to_string(r.pid) + " " + Visible(process) + " uid " +
            std::to_string(r.uid) + ": " + Visible(callText);
    if (r.request == qx::MSG_IOCTL) {
        char code[32];
        std::snprintf(code, sizeof code, " 0x%08" PRIx32, r.cmd);
        line += code;
    }
    auto bytes = [](const unsigned char *b, std::uint32_t n) {
        std::string text = " " + std::to_string(n) + " B";
        if (n != 0) text += " " + Hex(b, n < 16 ? n : 16) + (n > 16 ? "..." : "");
        return text;
    };
    if (r.inLen != 0) line += ", in" + bytes(in, r.inLen);
    line += (r.flags & qx::MONITOR_REFUSED) != 0 ? " -> refused, " : " -> ";
    line += "status " + std::to_string(r.status);
    if (r.outLen != 0) line += ", out" + bytes(out, r.outLen) + (offset != 0 ? " at +" + std::to_string(offset) : "");
    if ((r.flags & qx::MONITOR_FROM_REGION) != 0) line += " (region)";
    if (r.dropped != 0) line += " [" + std::to_string(r.dropped) + " lost before]";
    std::printf("%s\n", line.c_str());
}

struct Target {
    enum State { kNew, kJoined, kRefused } state = kNew;
};

} // namespace

int QxhealthctlMonitor(int argc, char **argv) {
    bool json = false;
    std::set<unsigned> chosen;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == "--json") {
            json = true;
            continue;
        }
        char *end = nullptr;
        errno = 0;
        unsigned long id = std::strtoul(a.c_str(), &end, 10);
        if (a.empty() || a[0] < '0' || a[0] > '9' || *end != '\0' || errno != 0 || id > INT_MAX)
            return Usage("monitor: not an interface id: '" + a + "'");
        chosen.insert(static_cast<unsigned>(id));
    }

    // The monitor's endpoint: a full-length name whose last byte is not
    // zero, which a server takes for a monitor's.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        std::perror("qxhealthctl: monitor: socket");
        return 1;
    }
    int room = 4 * 1024 * 1024;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<std::uint32_t>(getpid());
    std::memset(self.sun_path + 1, '-', sizeof(self.sun_path) - 1);
    int n = std::snprintf(self.sun_path + 1, sizeof(self.sun_path) - 1, "qxhealthm-%d-%08" PRIx32, getpid(), random);
    self.sun_path[1 + n] = '-'; // snprintf's terminator
    if (bind(sock, reinterpret_cast<sockaddr *>(&self), kAddressLength) != 0) {
        std::perror("qxhealthctl: monitor: bind");
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("qxhealthctl: monitor: signalfd");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::map<unsigned, Target> targets;
    auto send = [&](unsigned id, std::uint32_t what) {
        qx::InterfaceMessage message{};
        message.type = qx::MSG_MONITOR;
        message.id = static_cast<std::int32_t>(id);
        message.cmd = what;
        sockaddr_un server;
        NameAddress(&server, "qxhealths", id);
        (void)sendto(sock, &message, qx::DatagramSize(0), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&server), kAddressLength);
    };
    auto renew = [&] {
        std::set<unsigned> ids = chosen;
        if (chosen.empty()) ids = ServersThatTakeMonitors();
        for (unsigned id : ids) {
            sockaddr_un offer;
            NameAddress(&offer, "qxhealtho", id);
            if (!chosen.empty() && !Bound(offer)) continue; // not served, or not by this library
            Target &t = targets[id];
            if (t.state != Target::kRefused) send(id, qx::MONITOR_JOIN);
        }
    };

    static unsigned char datagram[sizeof(qx::MonitorReport) + 2 * std::size_t{qx::MAX_PAYLOAD} + 64];
    timespec lastRenewal{};
    bool stopping = false;
    while (!stopping) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long sinceMs = (now.tv_sec - lastRenewal.tv_sec) * 1000 + (now.tv_nsec - lastRenewal.tv_nsec) / 1000000;
        if (lastRenewal.tv_sec == 0 || sinceMs >= 1000) {
            renew();
            lastRenewal = now;
            sinceMs = 0;
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(1000 - sinceMs));
        if (ready < 0 && errno != EINTR) break;
        if ((fds[1].revents & POLLIN) != 0) stopping = true;
        for (;;) {
            sockaddr_un from{};
            socklen_t fromLen = kAddressLength;
            ssize_t got = recvfrom(sock, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                                   &fromLen);
            if (got < 0) break;
            // Only from a server endpoint of an id asked, as bound.
            unsigned id = 0;
            bool fromServer = false;
            for (auto &entry : targets) {
                sockaddr_un server;
                NameAddress(&server, "qxhealths", entry.first);
                if (fromLen == kAddressLength && std::memcmp(&from, &server, kAddressLength) == 0) {
                    id = entry.first;
                    fromServer = true;
                }
            }
            if (!fromServer || got < static_cast<ssize_t>(sizeof(std::int32_t))) continue;
            std::int32_t type;
            std::memcpy(&type, datagram, sizeof type);
            Target &t = targets[id];
            if (type == qx::MSG_REPLY && got >= static_cast<ssize_t>(qx::HEADER_SIZE)) {
                qx::InterfaceMessage reply{};
                std::memcpy(&reply, datagram, qx::HEADER_SIZE);
                const std::int32_t status = reply.status;
                if (status == 0 && t.state == Target::kNew) {
                    std::fprintf(stderr, "qxhealthctl: monitoring id %u\n", id);
                    t.state = Target::kJoined;
                } else if (status != 0 && t.state != Target::kRefused) {
                    std::fprintf(stderr, "qxhealthctl: monitor: id %u: %s\n", id,
                                 status == EACCES  ? "served by another user; not shown"
                                 : status == EBUSY ? "the server has no room for another monitor"
                                                   : "the server does not take monitors");
                    t.state = Target::kRefused;
                }
                continue;
            }
            if (type != qx::MSG_MONITOR_REPORT || got < static_cast<ssize_t>(sizeof(qx::MonitorReport))) continue;
            qx::MonitorReport report;
            std::memcpy(&report, datagram, sizeof report);
            const std::uint32_t inLen = report.inLen, outLen = report.outLen;
            if (inLen > qx::MAX_PAYLOAD || outLen > qx::MAX_PAYLOAD || report.id != static_cast<std::int32_t>(id) ||
                static_cast<std::size_t>(got) != sizeof report + inLen + outLen)
                continue;
            PrintReport(report, datagram + sizeof report, datagram + sizeof report + inLen, json);
        }
    }
    for (auto &entry : targets)
        if (entry.second.state == Target::kJoined) send(entry.first, qx::MONITOR_LEAVE);
    close(signals);
    close(sock);
    return 0;
}

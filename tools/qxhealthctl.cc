// SPDX-License-Identifier: MIT
// qxhealthctl - looks at live qxhealth interfaces and makes device requests
// from the command line.
//
//   qxhealthctl list                      server and client endpoints on this machine
//   qxhealthctl ping ID                   is a server endpoint bound for ID?
//   qxhealthctl open PATH [STEP...]       qxOpenRequest, the steps, a close
//   qxhealthctl ioctl PATH CMD [HEX] [--out N]
//   qxhealthctl close PATH
//   qxhealthctl read PATH [N] | write PATH HEX | poll PATH [MS]
//   qxhealthctl --version | --help
//
// open, ioctl and close print what each library call returned; whether a
// path reaches an interface is the library's decision, read back from it.
// They take --timeout SECONDS: a device call that has not returned by then
// ends the program with status 1.
//
// Exit status: 0 success, 1 an operation failed (or: not served), 2 usage.
//
// What comes from outside this process (process names, user names, endpoint
// names, the paths and words on the command line) is printed with every byte
// outside printable ASCII as \xNN and a backslash as \\, so that nothing
// another user chose reaches the terminal as a control sequence.
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/sock_diag.h"
#include "exec.h"
#include "record_commands.h"
#include "visible.h"
#include "qxtvointrfc.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Endpoint addresses are always given with the full length of the address:
// the family and all 108 path bytes.
constexpr socklen_t kAddressLength = sizeof(sockaddr_un);
constexpr std::size_t kNameBytes = sizeof(sockaddr_un::sun_path) - 1; // after the leading NUL
constexpr std::size_t kBufferSize = 16384; // the largest ioctl argument an _IOC code can describe

const char kUsage[] =
    "Usage: qxhealthctl COMMAND [ARGS]\n"
    "\n"
    "Looks at the qxhealth interfaces of this machine and makes device requests\n"
    "through the library's own calls.\n"
    "\n"
    "Commands:\n"
    "  list                 the ids that have a live server endpoint, and the client\n"
    "                       endpoints, with the processes and users that hold them\n"
    "  ping ID              whether a server endpoint is bound for ID; sends nothing\n"
    "                       (exit 0 served, 1 not served)\n"
    "  open PATH [STEP...]  qxOpenRequest(PATH), then the steps, then qxCloseRequest\n"
    "  ioctl PATH CMD [HEX] [--out N]\n"
    "                       open PATH, make one qxIoctlRequest, close\n"
    "  close PATH           open PATH and close it again\n"
    "  read PATH [N]        open PATH, one qxReadRequest of N bytes (default 4096),\n"
    "                       the bytes as a hex dump, close\n"
    "  write PATH HEX       open PATH, one qxWriteRequest of the bytes, close\n"
    "  poll PATH [MS]       open PATH, qxPollRequest for POLLIN and POLLOUT, waiting\n"
    "                       up to MS milliseconds (default 0, -1 for ever), close\n"
    "  exec [--] PROGRAM [ARGS...]\n"
    "                       run PROGRAM with the preload shim first in LD_PRELOAD,\n"
    "                       so that its open, ioctl and close reach the driver\n"
    "  record -o FILE [--] PROGRAM [ARGS...]\n"
    "                       exec PROGRAM, writing each of its routed calls to FILE\n"
    "  replay FILE --node PATH | --against PATH\n"
    "                       serve a recording as the driver at PATH, or ask its\n"
    "                       requests of the live driver at PATH (replay --help)\n"
    "  monitor [ID...] [--json]\n"
    "                       the requests and replies of the servers this user owns\n"
    "                       (root: all), live, one line each\n"
    "\n"
    "Steps after open PATH, made in order on the opened descriptor:\n"
    "  ioctl CMD [HEX] [--out N]   one ioctl\n"
    "  wait                        wait for a line (or the end) of standard input\n"
    "  close                       close now (otherwise the close comes last)\n"
    "\n"
    "  CMD        the request code: decimal, 0x hex or 0 octal\n"
    "  HEX        the input bytes, as hex digits (\"0a0b\", \"0a:0b\", \"0a 0b\")\n"
    "  --out N    show N bytes of the argument buffer after the call; by default\n"
    "             the size the code gives for a code with a read direction, else 0\n"
    "  --access r|w|rw   the access mode to open with (default rw)\n"
    "  --timeout SECONDS give up on a device call (open, ioctl, close) that has not\n"
    "             returned within SECONDS, with exit status 1; by default a call\n"
    "             waits for a live server as long as it takes\n"
    "\n"
    "Options: --help shows this text, --version the version.\n"
    "\n"
    "list and ping show, for each endpoint, the process that holds it and the\n"
    "user that owns the socket (from the kernel's socket diagnostics; where they\n"
    "are not available, the holder's effective user).  Text that comes from\n"
    "outside (process, user and endpoint names, paths, arguments) shows every\n"
    "byte outside printable ASCII as \\xNN and a backslash as \\\\.\n"
    "\n"
    "open, ioctl and close print what each library call returned.  An open's\n"
    "result is an interface id when the library then holds it as one, a\n"
    "descriptor of the system when the call opened it, else the server's status.\n"
    "Each invocation is one process, so every open is closed before it ends.\n"
    "Exit status: 0 success, 1 an operation failed, 2 usage error.\n";

int UsageError(const std::string &message) {
    std::cerr << "qxhealthctl: " << Visible(message) << "\nTry 'qxhealthctl --help'.\n";
    return kExitUsage;
}

// A number: decimal, or with base 0 also 0x hex and 0 octal.
std::optional<std::uint64_t> ParseUnsigned(const std::string &text, std::uint64_t max, int base = 10) {
    if (text.empty() || !std::isalnum(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
    return value;
}

std::optional<std::vector<unsigned char>> ParseHex(std::string text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
    std::vector<unsigned char> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ':' || c == ' ' || c == '-' || c == '_' || c == '.') {
            if (high >= 0) return std::nullopt; // a separator inside a byte
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<unsigned char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt; // an odd number of digits
    return bytes;
}

void HexDump(const unsigned char *data, std::size_t n) {
    for (std::size_t row = 0; row < n; row += 16) {
        std::printf("  %04zx  ", row);
        for (std::size_t i = row; i < row + 16; i++) {
            if (i < n) std::printf("%02x ", data[i]);
            else std::printf("   ");
            if (i == row + 7) std::printf(" ");
        }
        std::printf(" |");
        for (std::size_t i = row; i < row + 16 && i < n; i++)
            std::putchar(data[i] >= 0x20 && data[i] < 0x7f ? data[i] : '.');
        std::printf("|\n");
    }
}

// ---- the kernel's table of local sockets -------------------------------

struct Endpoint {
    bool server = false;
    std::uint32_t id = 0;
    long pid = -1;     // holder, from /proc/*/fd; -1 when not visible
    long namePid = -1; // a client name carries its process id
    unsigned reconnects = 0;
    std::string name;
    std::uint64_t inode = 0;
    std::optional<uid_t> uid; // the socket's owner, or else the holder's
};

bool AllHex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Reads one path field of /proc/net/unix.  An abstract address shows as '@'
// followed by its name bytes, each NUL shown as '@' too.  Only names given
// with the full address length (107 bytes after the leading NUL: the text
// and its zero fill) meet this system's endpoints; shorter ones are someone
// else's and are left out.
std::optional<Endpoint> ParseEndpoint(std::string_view path) {
    if (path.size() != 1 + kNameBytes || path[0] != '@') return std::nullopt;
    std::string_view name = path.substr(1);
    std::size_t end = name.find('@');
    if (end == std::string_view::npos) return std::nullopt; // the terminating NUL is always there
    if (name.find_first_not_of('@', end) != std::string_view::npos) return std::nullopt;
    name = name.substr(0, end);

    Endpoint e;
    e.name = std::string(name);
    constexpr std::string_view server = "qxhealths";
    constexpr std::string_view client = "qxhealthc-";
    if (name.substr(0, server.size()) == server) {
        std::string_view digits = name.substr(server.size());
        if (digits.empty() || digits.size() > 10 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t id = std::strtoull(std::string(digits).c_str(), nullptr, 10);
        if (id > UINT32_MAX) return std::nullopt;
        e.server = true;
        e.id = static_cast<std::uint32_t>(id);
        return e;
    }
    if (name.substr(0, client.size()) == client) {
        // qxhealthc-SEED-PID-ID-RECONNECTS-RANDOM, all in hex.
        std::vector<std::string_view> parts;
        std::string_view rest = name.substr(client.size());
        for (std::size_t dash; (dash = rest.find('-')) != std::string_view::npos; rest.remove_prefix(dash + 1))
            parts.push_back(rest.substr(0, dash));
        parts.push_back(rest);
        if (parts.size() != 5 || !std::all_of(parts.begin(), parts.end(), AllHex)) return std::nullopt;
        for (int i = 1; i <= 3; i++)
            if (parts[i].size() > 8) return std::nullopt;
        e.namePid = std::strtol(std::string(parts[1]).c_str(), nullptr, 16);
        e.id = static_cast<std::uint32_t>(std::strtoul(std::string(parts[2]).c_str(), nullptr, 16));
        e.reconnects = static_cast<unsigned>(std::strtoul(std::string(parts[3]).c_str(), nullptr, 16));
        return e;
    }
    return std::nullopt;
}

// The socket inodes that each process holds, as far as this user may see.
std::map<std::uint64_t, long> SocketHolders() {
    std::map<std::uint64_t, long> holders;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return holders;
    while (dirent *p = readdir(proc)) {
        char *end;
        long pid = std::strtol(p->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[64];
            ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long long inode;
            if (std::sscanf(target, "socket:[%llu]", &inode) == 1) holders.emplace(inode, pid);
        }
        closedir(fds);
    }
    closedir(proc);
    return holders;
}

// The owner of every local socket of this network namespace, by inode, as
// the kernel's socket diagnostics report it (UNIX_DIAG_UID, Linux 5.3 on):
// the user that made the socket, whoever holds it now.  Empty when the
// kernel does not answer.
std::map<std::uint64_t, uid_t> SocketOwners() {
    std::map<std::uint64_t, uid_t> owners;
    int diag = qx::OpenSocketDiag();
    if (diag < 0) return owners;
    if (!qx::AskUnixDiag(diag, 0, UDIAG_SHOW_UID, 0)) {
        close(diag);
        return owners;
    }
    alignas(nlmsghdr) static char answer[65536];
    for (bool done = false; !done;) {
        ssize_t got = recv(diag, answer, sizeof(answer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::size_t left = static_cast<std::size_t>(got);
        for (const char *at = answer; left >= sizeof(nlmsghdr);) {
            const auto *header = reinterpret_cast<const nlmsghdr *>(at);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left) break;
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
                const char *attributes = reinterpret_cast<const char *>(message + 1);
                std::size_t room = header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg));
                while (room >= sizeof(rtattr)) {
                    const auto *attribute = reinterpret_cast<const rtattr *>(attributes);
                    if (attribute->rta_len < sizeof(rtattr) || attribute->rta_len > room) break;
                    if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                        std::uint32_t uid;
                        std::memcpy(&uid, RTA_DATA(attribute), sizeof(uid));
                        owners[message->udiag_ino] = static_cast<uid_t>(uid);
                    }
                    std::size_t step = std::min<std::size_t>(RTA_ALIGN(attribute->rta_len), room);
                    attributes += step;
                    room -= step;
                }
            }
            std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
            at += step;
            left -= step;
        }
    }
    close(diag);
    return owners;
}

// The whole of a small /proc file, or nothing when it cannot be read.
std::optional<std::string> ReadProcFile(long pid, const char *file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process's name as the kernel keeps it (any bytes a process set with
// PR_SET_NAME, newlines included), escaped for printing.
std::string ProcessName(long pid) {
    if (pid <= 0) return "-";
    std::optional<std::string> name = ReadProcFile(pid, "comm");
    if (!name) return "-";
    if (!name->empty() && name->back() == '\n') name->pop_back(); // the one the kernel adds
    if (name->empty()) return "-";
    return Visible(*name);
}

// The effective user of a process, from /proc/PID/status.
std::optional<uid_t> ProcessUid(long pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<std::string> status = ReadProcFile(pid, "status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        unsigned long real, effective;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return static_cast<uid_t>(effective);
    }
    return std::nullopt;
}

// "0" and "root"; the name is "-" when the system has none for the uid.
std::string UidText(const std::optional<uid_t> &uid) { return uid ? std::to_string(*uid) : "-"; }
std::string UserName(const std::optional<uid_t> &uid) {
    if (!uid) return "-";
    passwd *user = getpwuid(*uid);
    if (user == nullptr || user->pw_name == nullptr || user->pw_name[0] == '\0') return "-";
    return Visible(user->pw_name);
}

// Datagram endpoints of this system in /proc/net/unix, servers first.
std::optional<std::vector<Endpoint>> ReadEndpoints() {
    std::ifstream table("/proc/net/unix");
    if (!table) return std::nullopt;
    std::vector<Endpoint> found;
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode [Path]
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state;
        std::uint64_t inode;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
        if (type != "0002") continue; // SOCK_DGRAM
        std::string rest;
        std::getline(fields, rest);
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string::npos) continue; // unnamed
        std::optional<Endpoint> e = ParseEndpoint(std::string_view(rest).substr(start));
        if (!e) continue;
        e->inode = inode;
        found.push_back(*e);
    }
    std::map<std::uint64_t, long> holders = SocketHolders();
    std::map<std::uint64_t, uid_t> owners = SocketOwners();
    for (Endpoint &e : found) {
        auto h = holders.find(e.inode);
        e.pid = h != holders.end() ? h->second : e.namePid;
        auto o = owners.find(e.inode);
        e.uid = o != owners.end() ? std::optional<uid_t>(o->second) : ProcessUid(h != holders.end() ? h->second : -1);
    }
    std::stable_sort(found.begin(), found.end(), [](const Endpoint &a, const Endpoint &b) {
        if (a.server != b.server) return a.server;
        if (a.id != b.id) return a.id < b.id;
        return a.pid < b.pid;
    });
    return found;
}

int List() {
    std::optional<std::vector<Endpoint>> endpoints = ReadEndpoints();
    if (!endpoints) {
        std::cerr << "qxhealthctl: cannot read /proc/net/unix: " << std::strerror(errno) << "\n";
        return kExitFailed;
    }
    if (endpoints->empty()) {
        std::printf("no qxhealth endpoints on this machine\n");
        return kExitOk;
    }
    std::printf("%-7s %-5s %-8s %-6s %-10s %-16s %s\n", "ROLE", "ID", "PID", "UID", "USER", "PROCESS", "ENDPOINT");
    for (const Endpoint &e : *endpoints) {
        std::string pid = e.pid > 0 ? std::to_string(e.pid) : "-";
        // Appended rather than "@" + ..., which GCC 12 at -O3 takes for an
        // overlapping copy (-Wrestrict).
        std::string endpoint(1, '@');
        endpoint += Visible(e.name);
        if (!e.server && e.reconnects > 0) endpoint += " (reconnects " + std::to_string(e.reconnects) + ")";
        std::printf("%-7s %-5" PRIu32 " %-8s %-6s %-10s %-16s %s\n", e.server ? "server" : "client", e.id, pid.c_str(),
                    UidText(e.uid).c_str(), UserName(e.uid).c_str(), ProcessName(e.pid).c_str(), endpoint.c_str());
    }
    return kExitOk;
}

// ---- ping -----------------------------------------------------------------

int Ping(const std::string &text) {
    std::optional<std::uint64_t> id = ParseUnsigned(text, INT32_MAX);
    if (!id) return UsageError("ping wants an interface id (0 or more), not '" + text + "'");
    std::string name = "qxhealths" + std::to_string(*id);

    // connect() on a datagram socket only names the peer: nothing is sent.
    // It fails with ECONNREFUSED when nothing is bound to the name.
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        std::cerr << "qxhealthctl: socket: " << std::strerror(errno) << "\n";
        return kExitFailed;
    }
    int connected = connect(probe, reinterpret_cast<sockaddr *>(&address), kAddressLength);
    int error = errno;
    close(probe);
    if (connected == 0) {
        // "by pid P, NAME, user U, uid N", with what is known of the holder.
        std::string holder;
        if (auto endpoints = ReadEndpoints()) {
            for (const Endpoint &e : *endpoints) {
                if (!e.server || e.id != *id) continue;
                std::vector<std::string> parts;
                if (e.pid > 0) parts.insert(parts.end(), {"pid " + std::to_string(e.pid), ProcessName(e.pid)});
                if (e.uid) {
                    std::string user = UserName(e.uid);
                    if (user != "-") parts.push_back("user " + user);
                    parts.push_back("uid " + UidText(e.uid));
                }
                holder.clear();
                for (const std::string &part : parts) holder += (holder.empty() ? " by " : ", ") + part;
            }
        }
        std::printf("id %" PRIu64 ": served (@%s is bound%s)\n", *id, name.c_str(), holder.c_str());
        return kExitOk;
    }
    if (error == ECONNREFUSED) {
        std::printf("id %" PRIu64 ": not served (nothing is bound to @%s)\n", *id, name.c_str());
        return kExitFailed;
    }
    std::cerr << "qxhealthctl: connect to @" << name << ": " << std::strerror(error) << "\n";
    return kExitFailed;
}

// ---- device requests --------------------------------------------------------

// --timeout: each device call arms the timer and disarms it on return; if it
// fires, the call is abandoned along with the program.
char timeoutMessage[96];
std::size_t timeoutMessageLength = 0;
itimerval callTimeout{};

void OnCallTimeout(int) {
    ssize_t ignored = write(STDERR_FILENO, timeoutMessage, timeoutMessageLength);
    (void)ignored;
    _exit(kExitFailed);
}

// Times one device call when --timeout was given.
class CallTimer {
  public:
    CallTimer() {
        if (callTimeout.it_value.tv_sec != 0 || callTimeout.it_value.tv_usec != 0)
            setitimer(ITIMER_REAL, &callTimeout, nullptr);
    }
    ~CallTimer() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    CallTimer(const CallTimer &) = delete;
    CallTimer &operator=(const CallTimer &) = delete;
};

bool SetTimeout(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400) return false;
    auto micros = static_cast<long long>(seconds * 1e6);
    if (micros == 0) return false;
    callTimeout.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
    callTimeout.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    int n = std::snprintf(timeoutMessage, sizeof(timeoutMessage), "qxhealthctl: no answer within %s s\n",
                          text.c_str());
    timeoutMessageLength = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof(timeoutMessage) - 1) : 0;
    struct sigaction action {};
    action.sa_handler = OnCallTimeout;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    return true;
}


struct Step {
    enum Kind { kIoctl, kWait, kClose };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    std::uint32_t cmd = 0;
    std::vector<unsigned char> input;
    std::optional<std::size_t> out;
};

// The path to open, and what the library made of it: `routed` once
// qxOpenRequest has returned the id of an interface.
struct Target {
    std::string path;
    int flags = O_RDWR;
    bool routed = false;
};

const char *AccessName(int flags) {
    switch (flags & O_ACCMODE) {
    case O_RDONLY: return "O_RDONLY";
    case O_WRONLY: return "O_WRONLY";
    default: return "O_RDWR";
    }
}

// Prints a failure's reason on standard error.  `status` is what the call
// returned; `error` the errno it left.
void ReportFailure(const char *call, int status, int error, bool routed) {
    if (status == -1) {
        std::fprintf(stderr, "qxhealthctl: %s failed: %s\n", call, error != 0 ? std::strerror(error) : "no error number set");
    } else if (routed && status < 0) { // a driver's -errno
        std::fprintf(stderr, "qxhealthctl: %s: the server answered with status %d (%s)\n", call, status,
                     std::strerror(-status));
    } else if (routed) { // one of the library's own answers (22, 13), or a driver's positive errno
        std::fprintf(stderr, "qxhealthctl: %s: the server answered with status %d (%s)\n", call, status,
                     std::strerror(status));
    } else {
        std::fprintf(stderr, "qxhealthctl: %s returned %d\n", call, status);
    }
}

// The descriptors this process has open.
std::set<int> OpenDescriptors() {
    std::set<int> open;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return open;
    while (dirent *f = readdir(fds)) {
        char *end;
        long fd = std::strtol(f->d_name, &end, 10);
        if (*end == '\0' && end != f->d_name && fd != dirfd(fds)) open.insert(static_cast<int>(fd));
    }
    closedir(fds);
    return open;
}

// Whether the library holds `id` as a client interface of this process.
// Outside an operation it accepts a copy (here of no bytes) only for such an
// id, and refuses it for any other.
bool LibraryHoldsInterface(int id) {
    unsigned char none = 0;
    return qxCopyFromClient(id, &none, &none, 0) == 0;
}

// qxOpenRequest returns an interface id, a descriptor of the system or the
// server's refusal in the same int.  Which one it was is read from the
// library and the process as they are after the call: an id the library now
// holds as an interface, a descriptor that the call opened, or else the
// status the server answered with.
int Open(Target &t) {
    const std::string shown = Visible(t.path);
    const std::set<int> before = OpenDescriptors();
    errno = 0;
    int fd;
    {
        CallTimer timer;
        fd = qxOpenRequest(t.path.c_str(), t.flags);
    }
    int error = errno;
    if (fd >= 0 && LibraryHoldsInterface(fd)) {
        t.routed = true;
        std::printf("qxOpenRequest(\"%s\", %s) = %d (interface id)\n", shown.c_str(), AccessName(t.flags), fd);
        return fd;
    }
    if (fd >= 0 && before.count(fd) == 0 && fcntl(fd, F_GETFD) != -1) {
        std::printf("qxOpenRequest(\"%s\", %s) = %d (a descriptor of the system)\n", shown.c_str(),
                    AccessName(t.flags), fd);
        return fd;
    }
    std::printf("qxOpenRequest(\"%s\", %s) = %d\n", shown.c_str(), AccessName(t.flags), fd);
    ReportFailure("qxOpenRequest", fd, error, fd > 0);
    return -1;
}

bool Ioctl(const Target &t, int fd, const Step &s) {
    // The argument buffer: the input bytes, then zeros.  For an interface
    // the library stores the server's output in it; for a system descriptor
    // the kernel may write up to the size the code gives.
    static unsigned char buffer[kBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    if (!s.input.empty()) std::memcpy(buffer, s.input.data(), s.input.size());
    std::size_t out = s.out ? *s.out : ((_IOC_DIR(s.cmd) & _IOC_READ) != 0 ? _IOC_SIZE(s.cmd) : 0);

    errno = 0;
    int status;
    {
        CallTimer timer;
        status = qxIoctlRequest(fd, s.cmd, buffer, static_cast<std::uint32_t>(s.input.size()));
    }
    int error = errno;
    std::printf("qxIoctlRequest(%d, 0x%08" PRIx32 ", %zu input bytes) = %d\n", fd, s.cmd, s.input.size(), status);
    bool ok = t.routed ? status == 0 : status != -1;
    if (!ok) ReportFailure("qxIoctlRequest", status, error, t.routed);
    if (status != -1 && out > 0) {
        std::printf("output, %zu bytes:\n", out);
        HexDump(buffer, out);
    }
    return ok;
}

bool Close(const Target &t, int fd) {
    errno = 0;
    int status;
    {
        CallTimer timer;
        status = qxCloseRequest(fd);
    }
    int error = errno;
    std::printf("qxCloseRequest(%d) = %d\n", fd, status);
    bool ok = status == 0;
    if (!ok) ReportFailure("qxCloseRequest", status, error, t.routed);
    return ok;
}

// Parses "CMD [HEX] [--out N]" from args[i...]; stops before the next step.
bool ParseIoctl(const std::vector<std::string> &args, std::size_t &i, Step &s, std::string &problem) {
    auto isStep = [](const std::string &a) { return a == "ioctl" || a == "wait" || a == "close"; };
    if (i >= args.size() || isStep(args[i])) {
        problem = "ioctl wants a request code";
        return false;
    }
    std::optional<std::uint64_t> cmd = ParseUnsigned(args[i], UINT32_MAX, 0);
    if (!cmd) {
        problem = "not a request code: '" + args[i] + "'";
        return false;
    }
    s.cmd = static_cast<std::uint32_t>(*cmd);
    i++;
    bool haveInput = false;
    while (i < args.size() && !isStep(args[i])) {
        if (args[i] == "--out") {
            std::optional<std::uint64_t> n;
            if (i + 1 >= args.size() || !(n = ParseUnsigned(args[i + 1], kBufferSize))) {
                problem = "--out wants a byte count from 0 to " + std::to_string(kBufferSize);
                return false;
            }
            s.out = static_cast<std::size_t>(*n);
            i += 2;
        } else if (!haveInput) {
            std::optional<std::vector<unsigned char>> bytes = ParseHex(args[i]);
            if (!bytes) {
                problem = "not hex input bytes: '" + args[i] + "'";
                return false;
            }
            if (bytes->size() > kBufferSize) {
                problem = "at most " + std::to_string(kBufferSize) + " input bytes";
                return false;
            }
            s.input = std::move(*bytes);
            haveInput = true;
            i++;
        } else {
            problem = "unexpected argument '" + args[i] + "'";
            return false;
        }
    }
    return true;
}

// "POLLIN|POLLOUT" for a set of poll events.
std::string PollNames(int events) {
    std::string names;
    for (auto [bit, name] : {std::pair{POLLIN, "POLLIN"}, {POLLOUT, "POLLOUT"}, {POLLERR, "POLLERR"},
                             {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}, {POLLPRI, "POLLPRI"}}) {
        if ((events & bit) == 0) continue;
        if (!names.empty()) names += "|";
        names += name;
    }
    return names.empty() ? "0" : names;
}

// read PATH [N], write PATH HEX, poll PATH [MS]: open, the one call, close.
int Streams(const std::string &command, const std::vector<std::string> &args) {
    if (args.empty() || args.size() > 2) return UsageError(command + " wants a PATH and " +
                                                           (command == "write" ? "HEX" : "at most one number"));
    Target t;
    t.path = args[0];
    std::optional<std::uint64_t> count = QX_MAX_PAYLOAD;
    std::optional<std::vector<unsigned char>> bytes;
    int timeoutMs = 0;
    if (command == "read") {
        t.flags = O_RDONLY;
        if (args.size() == 2 && !(count = ParseUnsigned(args[1], QX_MAX_PAYLOAD)))
            return UsageError("read wants a byte count from 0 to " + std::to_string(QX_MAX_PAYLOAD));
    } else if (command == "write") {
        t.flags = O_WRONLY;
        if (args.size() != 2 || !(bytes = ParseHex(args[1])) || bytes->size() > QX_MAX_PAYLOAD)
            return UsageError("write wants a PATH and at most " + std::to_string(QX_MAX_PAYLOAD) + " hex bytes");
    } else if (args.size() == 2) {
        if (args[1] == "-1") timeoutMs = -1;
        else if (std::optional<std::uint64_t> ms = ParseUnsigned(args[1], INT_MAX)) timeoutMs = static_cast<int>(*ms);
        else return UsageError("poll wants milliseconds (0 or more, or -1), not '" + args[1] + "'");
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int fd = Open(t);
    if (fd < 0) return kExitFailed;
    std::vector<unsigned char> buffer(QX_MAX_PAYLOAD);
    long result;
    errno = 0;
    {
        CallTimer timer;
        if (command == "read") result = qxReadRequest(fd, buffer.data(), static_cast<std::uint32_t>(*count));
        else if (command == "write") result = qxWriteRequest(fd, bytes->data(), static_cast<std::uint32_t>(bytes->size()));
        else result = qxPollRequest(fd, POLLIN | POLLOUT, timeoutMs);
    }
    const int error = errno;
    if (command == "read") std::printf("qxReadRequest(%d, %" PRIu64 " bytes) = %ld\n", fd, *count, result);
    else if (command == "write") std::printf("qxWriteRequest(%d, %zu bytes) = %ld\n", fd, bytes->size(), result);
    else std::printf("qxPollRequest(%d, POLLIN|POLLOUT, %d) = %ld (%s)\n", fd, timeoutMs, result,
                     result >= 0 ? PollNames(static_cast<int>(result)).c_str() : "failed");
    if (result < 0) std::fprintf(stderr, "qxhealthctl: %s failed: %s\n", command.c_str(), std::strerror(error));
    if (command == "read" && result > 0) HexDump(buffer.data(), static_cast<std::size_t>(result));
    const bool closed = Close(t, fd);
    return result >= 0 && closed ? kExitOk : kExitFailed;
}

int Requests(const std::string &command, std::vector<std::string> args) {
    Target t;
    // --access may stand anywhere.
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] != "--access") {
            i++;
            continue;
        }
        if (i + 1 >= args.size()) return UsageError("--access wants r, w or rw");
        const std::string &a = args[i + 1];
        if (a == "r") t.flags = O_RDONLY;
        else if (a == "w") t.flags = O_WRONLY;
        else if (a == "rw") t.flags = O_RDWR;
        else return UsageError("--access wants r, w or rw, not '" + a + "'");
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    if (args.empty()) return UsageError(command + " wants a PATH");
    t.path = args[0];

    std::vector<Step> steps;
    std::string problem;
    std::size_t i = 1;
    if (command == "ioctl") {
        Step s{Step::kIoctl};
        if (!ParseIoctl(args, i, s, problem)) return UsageError(problem);
        if (i != args.size()) return UsageError("unexpected argument '" + args[i] + "' (steps follow open PATH)");
        steps.push_back(s);
    } else if (command == "close") {
        if (args.size() > 1) return UsageError("close wants only a PATH");
        steps.push_back(Step{Step::kClose});
    } else {
        while (i < args.size()) {
            const std::string &a = args[i++];
            if (!steps.empty() && steps.back().kind == Step::kClose)
                return UsageError("no step can follow close");
            if (a == "ioctl") {
                Step s{Step::kIoctl};
                if (!ParseIoctl(args, i, s, problem)) return UsageError(problem);
                steps.push_back(s);
            } else if (a == "wait") {
                steps.push_back(Step{Step::kWait});
            } else if (a == "close") {
                steps.push_back(Step{Step::kClose});
            } else {
                return UsageError("unknown step '" + a + "' (ioctl, wait or close)");
            }
        }
    }
    if (steps.empty() || steps.back().kind != Step::kClose) steps.push_back(Step{Step::kClose});

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int fd = Open(t);
    if (fd < 0) return kExitFailed;
    bool ok = true;
    for (const Step &s : steps) {
        switch (s.kind) {
        case Step::kIoctl:
            ok = Ioctl(t, fd, s) && ok;
            break;
        case Step::kWait: {
            std::printf("waiting for a line on standard input\n");
            std::string line;
            std::getline(std::cin, line);
            break;
        }
        case Step::kClose:
            ok = Close(t, fd) && ok;
            break;
        }
    }
    return ok ? kExitOk : kExitFailed;
}

} // namespace

int main(int argc, char **argv) {
    // exec hands everything after it to the program it runs, options included.
    if (argc > 1 && std::strcmp(argv[1], "exec") == 0) return QxhealthctlExec(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "record") == 0) return QxhealthctlRecord(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "replay") == 0) return QxhealthctlReplay(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "monitor") == 0) return QxhealthctlMonitor(argc - 1, argv + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    // --timeout may stand anywhere; it bounds the device calls.
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] != "--timeout") {
            i++;
            continue;
        }
        if (i + 1 >= args.size() || !SetTimeout(args[i + 1])) {
            return UsageError("--timeout wants seconds above 0 (at most 86400)" +
                              (i + 1 < args.size() ? ", not '" + args[i + 1] + "'" : std::string()));
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    if (args.empty()) return UsageError("a command is needed");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--version" || command == "-V") {
        std::printf("qxhealthctl %d.%d.%d\n", QX_VERSION_MAJOR, QX_VERSION_MINOR, QX_VERSION_PATCH);
        return kExitOk;
    }
    if (command == "--help" || command == "-h" || command == "help" ||
        std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "list") {
        if (!args.empty()) return UsageError("list takes no arguments");
        return List();
    }
    if (command == "ping") {
        if (args.size() != 1) return UsageError("ping wants one interface id");
        return Ping(args[0]);
    }
    if (command == "open" || command == "ioctl" || command == "close") return Requests(command, args);
    if (command == "read" || command == "write" || command == "poll") return Streams(command, args);
    return UsageError("unknown command '" + command + "'");
}

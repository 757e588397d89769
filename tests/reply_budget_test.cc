// SPDX-License-Identifier: MIT
//
// The server's send buffer, shared among the peers it answers: peers of
// another user that ask for full-size replies and never read them must not
// take the room that a prompt reader's reply needs, and peers that read late
// but do read must all get their replies.  The hogs run as user nobody in a
// peer process; the innocent clients are this process (a raw socket) and a
// library client in a peer process.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

constexpr int kLo = 100000; // server ids well clear of the device-node range
constexpr int kHi = 999999;
constexpr std::size_t kBare = kHeaderSize + 1;
constexpr std::uint32_t kStageFull = 0x20; // the operation stages 4096 bytes
constexpr int kStatus = 77;
constexpr uid_t kNobody = 65534;
// What the kernel charges the server for one full reply, a little above.
constexpr long kFullReplyCharge = 8448;

std::atomic<int> served{0};

unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(i * 13 + 5); }

int StagingIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    static unsigned char buf[4096]; // only the one receive thread uses it
    if (cmd == kStageFull) {
        for (std::size_t i = 0; i < sizeof(buf); i++) buf[i] = Pattern(i);
        qxCopyToClient(id, reinterpret_cast<void *>(arg), buf, sizeof(buf));
    }
    served++;
    return kStatus;
}

InterfaceOps stagingOps{nullptr, nullptr, nullptr, StagingIoctl};

std::string RandomTag() {
    static std::mt19937_64 rng(std::random_device{}());
    return std::to_string(getpid()) + "-" + std::to_string(rng());
}

// The send buffer a socket may be given without privilege: the kernel
// doubles net.core.wmem_max.
long RaisableSendBuffer() {
    long wmemMax = 212992;
    std::ifstream("/proc/sys/net/core/wmem_max") >> wmemMax;
    return 2 * wmemMax;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// Sockets that ask the server of args[0] for full-size replies and never
// read them: args[2] sockets, args[3] requests each; connected to the server
// when args[1] is 1; with args[4] 1, each first holds an empty datagram, so
// that the kernel's diagnostics show its queue as empty.  Runs as user
// nobody when started as root.  Reports "sent N", then holds its sockets
// until its input ends.
QX_PEER(budget_hog) {
    int id = std::stoi(args.at(0));
    bool connected = args.at(1) == "1";
    int sockets = std::stoi(args.at(2));
    int requests = std::stoi(args.at(3));
    bool emptyFirst = args.at(4) == "1";
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                           setresuid(kNobody, kNobody, kNobody) != 0)) {
        Report("no setuid");
        return 1;
    }
    std::vector<std::unique_ptr<RawSocket>> hogs;
    RawSocket filler;
    sockaddr_un server = AbstractAddress(ServerName(id));
    for (int i = 0; i < sockets; i++) {
        auto s = std::make_unique<RawSocket>("qxtest-rb-hog-" + RandomTag());
        if (!s->ok()) {
            Report("no socket");
            return 1;
        }
        if (emptyFirst && filler.SendTo(s->name(), "", 0) != 0) {
            Report("no empty datagram");
            return 1;
        }
        timeval guard{5, 0};
        setsockopt(s->fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
        if (connected && connect(s->fd(), reinterpret_cast<sockaddr *>(&server), kAddressSize) != 0) {
            Report("no connect");
            return 1;
        }
        hogs.push_back(std::move(s));
    }
    Wire request;
    request.type(kIoctl).id(id).cmd(kStageFull).arg(0x10000);
    long sent = 0;
    for (int r = 0; r < requests; r++) {
        for (auto &s : hogs) {
            ssize_t n = connected ? send(s->fd(), request.bytes, kBare, 0)
                                  : sendto(s->fd(), request.bytes, kBare, 0, reinterpret_cast<sockaddr *>(&server),
                                           kAddressSize);
            if (n == static_cast<ssize_t>(kBare)) sent++;
        }
    }
    Report("sent " + std::to_string(sent));
    while (!ReadCommand().empty()) {
    }
    return 0;
}

// A library client of args[0] that makes args[1] ioctls, each staging 4096
// bytes, and reports "done <right> <p50 ms> <p99 ms>".  A reply that never
// comes leaves it waiting, and the test's hang guard ends it.
QX_PEER(budget_client) {
    int id = std::stoi(args.at(0));
    int calls = std::stoi(args.at(1));
    if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) {
        Report("no registration");
        return 1;
    }
    static unsigned char buf[4096];
    int right = 0;
    std::vector<double> ms;
    for (int i = 0; i < calls; i++) {
        std::memset(buf, 0, sizeof(buf));
        auto t0 = std::chrono::steady_clock::now();
        int status = qxIoctlRequest(id, kStageFull, buf, 0);
        ms.push_back(MsSince(t0));
        bool same = true;
        for (std::size_t j = 0; j < sizeof(buf); j++) same = same && buf[j] == Pattern(j);
        if (status == kStatus && same) right++;
    }
    qxUnRegisterInterface(id);
    char line[128];
    std::snprintf(line, sizeof(line), "done %d %.3f %.3f", right, Percentile(ms, 0.5), Percentile(ms, 0.99));
    Report(line);
    return 0;
}

namespace {

class ReplyBudget : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        served = 0;
        id_ = RegisterFreeServer(&stagingOps, kLo, kHi);
        ASSERT_GE(id_, 0);
        NoteId(id_);
    }
    void TearDown() override {
        if (id_ >= 0) qxUnRegisterInterface(id_);
        LeakCheckedTest::TearDown();
    }
    int id_ = -1;
};

// ---- hogs of another user, and a prompt reader -----------------------------

struct HogCase {
    const char *name;
    bool connected;
    long sockets;  // 0: enough to hold twice the raisable send buffer
    long requests; // per socket; 0: enough to fill it twice
    bool emptyFirst;
};

TEST_F(ReplyBudget, PromptReaderIsAnsweredWhateverOtherUsersLeaveUnread) {
    QX_SKIP_UNLESS_ROOT("the hogs must be another user than the reader (user nobody): needs root");
    // An unconnected socket holds at most 11 datagrams (net.unix.max_dgram_qlen
    // 10); a connected one as many as the server's send buffer takes.
    const long fill = 2 * RaisableSendBuffer() / kFullReplyCharge + 60;
    const HogCase cases[] = {
        {"a connected socket, 60 requests", true, 1, 60, false},
        {"a connected socket, enough to fill the raised buffer", true, 1, 0, false},
        {"a connected socket that shows an empty queue", true, 1, 0, true},
        {"three unconnected sockets", false, 3, 20, false},
        {"unconnected sockets enough to fill the raised buffer", false, 0, 12, false},
    };
    constexpr int kCalls = 50;
    for (const HogCase &c : cases) {
        SCOPED_TRACE(c.name);
        long sockets = c.sockets != 0 ? c.sockets : fill / 11 + 1;
        long requests = c.requests != 0 ? c.requests : fill;
        int before = served.load();
        Peer hog("budget_hog", {std::to_string(id_), c.connected ? "1" : "0", std::to_string(sockets),
                                std::to_string(requests), c.emptyFirst ? "1" : "0"});
        std::string line = hog.ReadLine(60s);
        ASSERT_EQ(line.rfind("sent ", 0), 0u) << line;
        long sent = std::stol(line.substr(5));
        ASSERT_TRUE(Eventually([&] { return served.load() - before >= sent; }, 30s)) << "hog's requests not served";

        // A raw socket of this user.
        RawSocket reader("qxtest-rb-reader-" + RandomTag());
        ASSERT_TRUE(reader.ok());
        Wire request;
        request.type(kIoctl).id(id_).cmd(kStageFull).arg(0x7000);
        int answered = 0;
        std::vector<double> ms;
        for (int i = 0; i < kCalls; i++) {
            auto t0 = std::chrono::steady_clock::now();
            ASSERT_EQ(reader.SendTo(ServerName(id_), request, kBare), static_cast<ssize_t>(kBare));
            Wire got;
            ssize_t n = reader.Receive(got, 2s);
            if (n < 0) continue; // withheld or dropped: the next request is still made
            ms.push_back(MsSince(t0));
            if (n == static_cast<ssize_t>(kMessageSize) && got.status() == kStatus && got.len() == 4096) answered++;
        }
        std::printf("[ figures  ] %s: hog sent %ld; raw reader answered %d of %d, p50 %.3f ms, p99 %.3f ms\n",
                    c.name, sent, answered, kCalls, Percentile(ms, 0.5), Percentile(ms, 0.99));
        EXPECT_EQ(answered, kCalls) << "a prompt reader lost replies to another user's unread ones";

        // A library client of this user, in its own process.
        Peer client("budget_client", {std::to_string(id_), std::to_string(kCalls)});
        line = client.ReadLine(20s);
        std::printf("[ figures  ] %s: library client: %s\n", c.name, line.empty() ? "hung" : line.c_str());
        if (line.rfind("done ", 0) != 0) {
            ADD_FAILURE() << "the library client hung or failed: '" << line << "'";
            client.Kill();
        } else {
            EXPECT_EQ(std::stoi(line.substr(5)), kCalls) << line;
        }
        client.Wait();
        hog.Kill();
        hog.Wait();
    }
}

// ---- readers that are late, but read ---------------------------------------

TEST_F(ReplyBudget, FortyLateReadersAllGetTheirReplies) {
    constexpr int kReaders = 40;
    std::vector<std::unique_ptr<RawSocket>> readers;
    for (int i = 0; i < kReaders; i++) {
        readers.push_back(std::make_unique<RawSocket>("qxtest-rb-late-" + RandomTag()));
        ASSERT_TRUE(readers.back()->ok());
    }
    Wire request;
    request.type(kIoctl).id(id_).cmd(kStageFull).arg(0x9000);
    for (auto &r : readers) ASSERT_EQ(r->SendTo(ServerName(id_), request, kBare), static_cast<ssize_t>(kBare));
    ASSERT_TRUE(Eventually([] { return served.load() >= kReaders; }, 10s));
    std::this_thread::sleep_for(500ms);
    int received = 0;
    for (auto &r : readers) {
        Wire got;
        if (r->Receive(got, 1s) == static_cast<ssize_t>(kMessageSize) && got.status() == kStatus) received++;
    }
    std::printf("[ figures  ] late readers: %d of %d replies received\n", received, kReaders);
    // One user may hold three quarters of the send buffer; this process
    // raises a socket's as far as the server's would be.
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int want = 4 * 1024 * 1024;
    int buffer = 0;
    socklen_t size = sizeof(buffer);
    setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
    setsockopt(probe, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof(want));
    getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &buffer, &size);
    close(probe);
    if (static_cast<std::int64_t>(buffer) / 4 * 3 < kReaders * kFullReplyCharge)
        GTEST_SKIP() << "a send buffer of " << buffer << " bytes (net.core.wmem_max, no CAP_NET_ADMIN) leaves one "
                     << "user less than " << kReaders << " full replies; " << received << " arrived";
    EXPECT_EQ(received, kReaders);
}

} // namespace

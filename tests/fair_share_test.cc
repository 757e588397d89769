// SPDX-License-Identifier: MIT
// A server shares itself among the users that send to it: with a thousand
// requests of one user queued ahead of it, another user's request is served
// among the first few; a user that floods loses its own requests, never
// another's; and one client alone is served in order, as before.
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <grp.h>
#include <mutex>
#include <string>
#include <vector>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kGate = 0x100;
constexpr std::uint32_t kInnocent = 0x42;
constexpr std::uint32_t kFlood = 0x1000;

std::mutex logLock;
std::vector<std::uint32_t> served;
std::atomic<bool> gateOpen{true};
std::atomic<bool> gateEntered{false};

int Zero(int) { return 0; }
int Ioctl(int, std::uint32_t cmd, std::uint64_t) {
    {
        std::lock_guard<std::mutex> g(logLock);
        served.push_back(cmd);
    }
    if (cmd == kGate) {
        gateEntered = true;
        while (!gateOpen) usleep(1000);
    }
    // A request of a burst is answered with its number in the burst.
    return cmd >= kFlood ? static_cast<int>(cmd - kFlood) : 0;
}
InterfaceOps ops{Zero, Zero, nullptr, Ioctl};

// 16 sockets of uid 65534, each connected to the server, send args[1]
// requests in all; reports "sent N"; ends at "".
QX_PEER(flooder) {
    const int id = std::stoi(args.at(0));
    const int total = std::stoi(args.at(1));
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return Report("no setuid"), 1;
    std::vector<int> socks;
    sockaddr_un to = AbstractAddress(ServerName(id));
    for (int k = 0; k < 16; k++) {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un me = AbstractAddress("qxtest-flood-" + std::to_string(getpid()) + "-" + std::to_string(k));
        if (bind(s, reinterpret_cast<sockaddr *>(&me), kAddressSize) != 0 ||
            connect(s, reinterpret_cast<sockaddr *>(&to), kAddressSize) != 0)
            return Report("no socket"), 1;
        socks.push_back(s);
    }
    int sent = 0;
    for (int i = 0; i < total; i++) {
        Wire w;
        w.type(kIoctl).id(id).cmd(kFlood + static_cast<std::uint32_t>(i));
        if (send(socks[static_cast<std::size_t>(i) % socks.size()], w.bytes, kHeaderSize + 1, 0) > 0) sent++;
    }
    Report("sent " + std::to_string(sent));
    ReadCommand();
    for (int s : socks) close(s);
    return 0;
}

// The kernel queues at most net.unix.max_dgram_qlen (10) datagrams, and one
// more, at a server endpoint; a thousand need the limit raised, which is
// done only in a network namespace of the test's own (the setting is the
// namespace's) and read by a socket when it is made.
bool InOwnNetworkNamespace() {
    // A namespace made for the test has the loopback interface alone.
    struct if_nameindex *names = if_nameindex();
    if (names == nullptr) return false;
    bool loopbackOnly = true;
    for (struct if_nameindex *n = names; n->if_index != 0; n++) loopbackOnly = loopbackOnly && std::string(n->if_name) == "lo";
    if_freenameindex(names);
    return loopbackOnly;
}

bool SetQueueLimit(const std::string &value) {
    FILE *f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "w");
    if (f == nullptr) return false;
    const bool done = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && done;
}

class FairShare : public LeakCheckedTest {
  protected:
    void SetUp() override {
        QX_SKIP_UNLESS_ROOT("a flooding user other than the test's");
        if (!InOwnNetworkNamespace()) GTEST_SKIP() << "the queue limit is raised only in a network namespace of the test's own";
        if (!SetQueueLimit("2000")) GTEST_SKIP() << "net.unix.max_dgram_qlen cannot be raised here";
        raised_ = true;
        LeakCheckedTest::SetUp();
        {
            std::lock_guard<std::mutex> g(logLock);
            served.clear();
        }
        gateOpen = true;
        id_ = RegisterFreeServer(&ops, 1, 255);
        ASSERT_GE(id_, 0);
        NoteId(id_);
    }
    void TearDown() override {
        if (!raised_) return;
        gateOpen = true;
        qxUnRegisterInterface(id_);
        SetQueueLimit("10");
        LeakCheckedTest::TearDown();
    }
    // Holds the server in an operation, so that what is sent meanwhile queues.
    void Hold(RawSocket &raw) {
        gateOpen = false;
        gateEntered = false;
        ASSERT_GT(raw.SendTo(ServerName(id_), Wire().type(kIoctl).id(id_).cmd(kGate), kHeaderSize + 1), 0);
        ASSERT_TRUE(Eventually([] { return gateEntered.load(); }));
    }
    std::vector<std::uint32_t> Served() {
        std::lock_guard<std::mutex> g(logLock);
        return served;
    }
    int id_ = -1;
    bool raised_ = false;
};

TEST_F(FairShare, AnotherUsersRequestQueuedBehindAThousandIsServedAmongTheFirstFew) {
    RawSocket gate("qxtest-gate-" + std::to_string(getpid()));
    RawSocket innocent("qxtest-innocent-" + std::to_string(getpid()));
    ASSERT_TRUE(gate.ok() && innocent.ok());
    sockaddr_un to = AbstractAddress(ServerName(id_));
    ASSERT_EQ(connect(innocent.fd(), reinterpret_cast<sockaddr *>(&to), kAddressSize), 0);
    Hold(gate);
    Peer flood("flooder", {std::to_string(id_), "1000"});
    ASSERT_EQ(flood.ReadLine(30s), "sent 1000");
    ASSERT_EQ(send(innocent.fd(), Wire().type(kIoctl).id(id_).cmd(kInnocent).bytes, kHeaderSize + 1, 0),
              static_cast<ssize_t>(kHeaderSize + 1));
    gateOpen = true;
    Wire reply;
    ASSERT_GE(innocent.Receive(reply, 10s), 0) << "the innocent request was not answered";
    EXPECT_EQ(reply.status(), 0);
    const std::vector<std::uint32_t> order = Served();
    const auto at = std::find(order.begin(), order.end(), kInnocent);
    ASSERT_NE(at, order.end());
    const long position = at - order.begin(); // after the gate, at 0
    std::printf("[ figures  ] the innocent request was served %ld-th after the gate, behind 1000 queued\n", position);
    EXPECT_LE(position, 8) << "served behind " << position - 1 << " requests of the flooding user";
    flood.WriteLine("");
    EXPECT_EQ(flood.Wait(), 0);
}

// One sender alone, many requests queued: all served, in the order sent.
TEST_F(FairShare, OneUsersRequestsQueuedTogetherAreAllServedInOrder) {
    RawSocket gate("qxtest-gate-" + std::to_string(getpid()));
    RawSocket sender("qxtest-sender-" + std::to_string(getpid()));
    ASSERT_TRUE(gate.ok() && sender.ok());
    sockaddr_un to = AbstractAddress(ServerName(id_));
    ASSERT_EQ(connect(sender.fd(), reinterpret_cast<sockaddr *>(&to), kAddressSize), 0);
    Hold(gate);
    constexpr int kCount = 200; // within what one socket may have in flight
    for (int i = 0; i < kCount; i++)
        ASSERT_GT(send(sender.fd(), Wire().type(kIoctl).id(id_).cmd(kFlood + static_cast<std::uint32_t>(i)).bytes,
                       kHeaderSize + 1, 0),
                  0);
    gateOpen = true;
    Wire reply;
    for (int i = 0; i < kCount; i++) ASSERT_GE(sender.Receive(reply, 5s), 0) << "reply " << i << " missing";
    std::vector<std::uint32_t> want{kGate};
    for (int i = 0; i < kCount; i++) want.push_back(kFlood + static_cast<std::uint32_t>(i));
    EXPECT_EQ(Served(), want);
}

// While requests wait, a busy server's replies are sent by a second thread
// of the interface's (where four CPUs or more let it run beside the
// clients), and once nothing waits by the receive thread again: each
// sender's replies still come in the order of its requests, every one of
// them, and the second thread ends with the interface.
int Threads() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

bool ReplierPays() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
}

TEST_F(FairShare, ABurstsRepliesComeInOrderAndTheThreadThatSentThemEndsWithTheInterface) {
    const int before = Threads(); // the interface's receive thread among them
    RawSocket gate("qxtest-gate-" + std::to_string(getpid()));
    ASSERT_TRUE(gate.ok());
    sockaddr_un to = AbstractAddress(ServerName(id_));
    // Two senders: the backlog holds both, and the replies to each are
    // handed over and sent directly in turns.
    RawSocket a("qxtest-burst-a-" + std::to_string(getpid()));
    RawSocket b("qxtest-burst-b-" + std::to_string(getpid()));
    RawSocket *senders[] = {&a, &b};
    for (RawSocket *sender : senders) {
        ASSERT_TRUE(sender->ok());
        ASSERT_EQ(connect(sender->fd(), reinterpret_cast<sockaddr *>(&to), kAddressSize), 0);
    }
    constexpr int kCount = 200;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("burst " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(Hold(gate));
        for (int i = 0; i < kCount; i++) {
            for (RawSocket *sender : senders) {
                ASSERT_GT(send(sender->fd(), Wire().type(kIoctl).id(id_).cmd(kFlood + static_cast<std::uint32_t>(i)).bytes,
                               kHeaderSize + 1, 0),
                          0);
            }
        }
        gateOpen = true;
        Wire reply;
        ASSERT_GE(gate.Receive(reply, 5s), 0);
        for (RawSocket *sender : senders) {
            for (int i = 0; i < kCount; i++) {
                ASSERT_GE(sender->Receive(reply, 5s), 0) << "reply " << i << " missing";
                ASSERT_EQ(reply.status(), i) << "a reply out of order";
            }
        }
    }
    const int during = Threads();
    // A replier runs only where it pays: four CPUs or more, and a receive
    // thread that does not wait for one (a loaded machine may keep it off).
    if (ReplierPays()) {
        EXPECT_LE(during, before + 1) << "more than one replier";
        std::printf("[ figures  ] a replier %s beside the receive thread\n", during == before + 1 ? "ran" : "did not run");
    } else {
        EXPECT_EQ(during, before) << "a replier on fewer than four CPUs";
    }
    qxUnRegisterInterface(id_);
    EXPECT_TRUE(Eventually([&] { return Threads() == before - 1; })) << Threads() - (before - 1) << " threads left behind";
    id_ = RegisterFreeServer(&ops, 1, 255); // for TearDown
    ASSERT_GE(id_, 0);
}

} // namespace

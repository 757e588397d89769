// SPDX-License-Identifier: MIT
// The shared-memory fast path, from outside: a client that opens a node of
// a library server is served through a region; requests that come by the
// region and by datagrams are served one at a time in arrival order; a
// server that answers the offer with anything but a proven 0 leaves the
// client on the datagrams; offers and descriptors from senders who may not
// use the interface are refused and closed; a dead client's region goes,
// a dead server ends the wait; a forked child never shares a region.
#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t kOffer = 8;
constexpr std::size_t kRegionSize = 12288;

enum : std::uint32_t {
    kGate = 0x100,   // blocks until the test opens the gate
    kEcho = 0x200,   // stages the 4096 request bytes back, reversed
    kWho = 0x300,    // returns the requester's pid
    kSlow = 0x400,   // sleeps 300 ms
};

// A client offers its region only after a few exchanges on a connection
// (never at the open): the open and these calls (cmd 0, answered 0) make
// them.
constexpr int kWarmUpCalls = 3;
void WarmUp(int id) {
    for (int i = 0; i < kWarmUpCalls; i++) qxIoctlRequest(id, 0, nullptr, 0);
}

// ---- a server in this process -----------------------------------------

std::mutex logLock;
std::vector<std::uint32_t> served;
std::atomic<bool> gateOpen{true};
std::atomic<bool> gateEntered{false};

int Open(int) { return 0; }
int Close(int) { return 0; }
int Ioctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    {
        std::lock_guard<std::mutex> g(logLock);
        served.push_back(cmd);
    }
    switch (cmd) {
    case kGate:
        gateEntered = true;
        while (!gateOpen) usleep(1000);
        return 0;
    case kEcho: {
        unsigned char in[QX_MAX_PAYLOAD], out[QX_MAX_PAYLOAD];
        if (qxCopyFromClient(id, in, reinterpret_cast<void *>(arg), sizeof(in)) != 0) return -1;
        for (std::size_t i = 0; i < sizeof(in); i++) out[i] = in[sizeof(in) - 1 - i];
        return qxCopyToClient(id, reinterpret_cast<void *>(arg), out, sizeof(out)) == 0 ? 0 : -1;
    }
    case kWho: {
        pid_t pid = 0;
        return qxGetRequester(id, nullptr, nullptr, &pid) == 0 ? pid : -1;
    }
    case kSlow:
        usleep(300000);
        return 0;
    default:
        return static_cast<int>(cmd);
    }
}
InterfaceOps ops{Open, Close, nullptr, Ioctl};

// The commands of a client peer that holds `id` open: for each line "call
// CMD" makes the ioctl (a 4096-byte buffer of CMD's low byte) and reports
// "done STATUS ERRNO"; "maps" reports the regions it has mapped; "fork"
// makes an ioctl in a forked child and reports "child STATUS REGIONS"; an
// empty line closes `id` and ends it.
int ClientCommands(int id) {
    for (;;) {
        std::istringstream in(ReadCommand());
        std::string word;
        if (!(in >> word)) break;
        if (word == "call") {
            std::uint32_t cmd = 0;
            in >> std::hex >> cmd;
            static unsigned char buffer[QX_MAX_PAYLOAD];
            std::memset(buffer, static_cast<int>(cmd & 0xff), sizeof(buffer));
            errno = 0;
            int r = qxIoctlRequest(id, cmd, buffer, sizeof(buffer));
            Report("done " + std::to_string(r) + " " + std::to_string(errno));
        } else if (word == "busy") {
            // 64-byte ioctls back to back until the next line comes;
            // reports "made N wrong M".
            static unsigned char small[64];
            long made = 0;
            long wrong = 0;
            for (;;) {
                for (int k = 0; k < 64; k++, made++) wrong += qxIoctlRequest(id, 1, small, sizeof(small)) != 1;
                pollfd next{STDIN_FILENO, POLLIN, 0};
                if (poll(&next, 1, 0) != 0) break;
            }
            ReadCommand();
            Report("made " + std::string(made > 0 ? "some" : "none") + " wrong " + std::to_string(wrong));
        } else if (word == "maps") {
            Report(std::to_string(RegionsMapped()));
        } else if (word == "fork") {
            int pipeFds[2];
            if (pipe(pipeFds) != 0) return 1;
            pid_t child = fork();
            if (child == 0) {
                int maps = RegionsMapped();
                int r = qxIoctlRequest(id, 0x77, nullptr, 0);
                int out[2] = {r, maps};
                ssize_t ignored = write(pipeFds[1], out, sizeof(out));
                (void)ignored;
                _exit(0);
            }
            int out[2] = {-2, -2};
            ssize_t got = read(pipeFds[0], out, sizeof(out));
            (void)got;
            waitpid(child, nullptr, 0);
            close(pipeFds[0]);
            close(pipeFds[1]);
            Report("child " + std::to_string(out[0]) + " " + std::to_string(out[1]));
        }
    }
    qxCloseRequest(id);
    return 0;
}

// A client peer: opens args[0], reports "opened <id>", then takes commands.
QX_PEER(fast_client) {
    // "three-cpus": the client may run on three CPUs only, so that it, its
    // server and two other busy clients outnumber them, and it naps while
    // it waits.
    if (args.size() > 1 && args.at(1) == "three-cpus") {
        cpu_set_t three;
        CPU_ZERO(&three);
        for (int cpu = 0; cpu < 3; cpu++) CPU_SET(cpu, &three);
        if (sched_setaffinity(0, sizeof(three), &three) != 0) return 1;
    }
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    WarmUp(id);
    Report("opened " + std::to_string(id));
    if (id < 0) return 1;
    return ClientCommands(id);
}

// Sends an offer of `fd` (or none) to the server of `id` from a socket of
// its own, as uid args: "<id> <uid> <kind>" where kind is "good", "small",
// "unsealed", "pipe" or "two"; reports "status N".
int MakeMemfd(std::size_t size, unsigned seals) {
    int fd = memfd_create("qxtvointrfc-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
    if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
}

QX_PEER(offerer) {
    int id = std::stoi(args.at(0));
    uid_t uid = static_cast<uid_t>(std::stoul(args.at(1)));
    const std::string kind = args.at(2);
    // "split": the nudge waits for the test's word after the offer.
    const bool split = args.size() > 3 && args.at(3) == "split";
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
        Report("no setuid");
        return 1;
    }
    RawSocket me("qxtest-offerer-" + std::to_string(getpid()));
    const unsigned sealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;
    int fds[2] = {-1, -1};
    int count = 1;
    if (kind == "good" || kind == "ioctl") fds[0] = MakeMemfd(kRegionSize, sealed);
    else if (kind == "small") fds[0] = MakeMemfd(4096, sealed);
    else if (kind == "unsealed") fds[0] = MakeMemfd(kRegionSize, 0);
    else if (kind == "pipe") {
        int p[2];
        if (pipe(p) != 0) return 1;
        fds[0] = p[0];
    } else if (kind == "two") {
        fds[0] = MakeMemfd(kRegionSize, sealed);
        fds[1] = MakeMemfd(kRegionSize, sealed);
        count = 2;
    }
    // An offer's descriptors go to the offer endpoint and its nudge, bare, to
    // the server endpoint; the ioctl brings its descriptors to the server
    // endpoint itself, which refuses them where the kernel lets it.
    Wire w;
    w.type(kind == "ioctl" ? 1 : kOffer).id(id).cmd(kind == "ioctl" ? 0x55u : 0u);
    sockaddr_un to = AbstractAddress(kind == "ioctl" ? ServerName(id) : OfferName(id));
    iovec iov{w.bytes, kHeaderSize + 1};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = kAddressSize;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    Descriptors attached;
    attached.Attach(&msg, fds, count);
    if (sendmsg(me.fd(), &msg, 0) < 0) {
        Report(kind == "ioctl" && errno == EPERM ? "refused" : "send failed");
        ReadCommand();
        return 1;
    }
    if (split) {
        Report("offered");
        ReadCommand();
    }
    if (kind != "ioctl" && me.SendTo(ServerName(id), w, kHeaderSize + 1) < 0) {
        Report("send failed");
        return 1;
    }
    Wire reply;
    if (me.Receive(reply, 5s) < 0) {
        Report("no reply");
        return 1;
    }
    Report("status " + std::to_string(reply.status()));
    ReadCommand(); // stays alive, holding its descriptors, until told
    return 0;
}

class FastPath : public LeakCheckedTest {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "the client opens a device node, which only root can make";
        LeakCheckedTest::SetUp();
        {
            std::lock_guard<std::mutex> g(logLock);
            served.clear();
        }
        gateOpen = true;
        id_ = RegisterFreeServer(&ops, 1, 255);
        ASSERT_GE(id_, 0);
        NoteId(id_);
        node_ = dir_ / "zelhealth";
        // Made by the library, so that the server judges senders by it.
        ASSERT_EQ(qxMakeDeviceNode(node_.c_str(), static_cast<std::uint32_t>(id_), 0666), 0);
        ASSERT_EQ(chmod(node_.c_str(), 0666), 0);
    }
    void TearDown() override {
        if (!IsRoot()) return;
        gateOpen = true;
        qxUnRegisterInterface(id_);
        qxRemoveDeviceNode(node_.c_str());
        LeakCheckedTest::TearDown();
    }

    // A fast-path client peer, opened and attached.
    Peer FastClient() {
        Peer p("fast_client", {node_});
        EXPECT_EQ(p.ReadLine(), "opened " + std::to_string(id_));
        p.WriteLine("maps");
        EXPECT_EQ(p.ReadLine(), "1") << "the client has no region";
        return p;
    }
    std::vector<std::uint32_t> Served() {
        std::lock_guard<std::mutex> g(logLock);
        return served;
    }
    // Holds the server in an operation (a raw peer's gate ioctl, entered)
    // with the log of served commands cleared; gateOpen lets it go.
    void HoldInGate(RawSocket &raw) {
        {
            std::lock_guard<std::mutex> g(logLock);
            served.clear();
        }
        gateOpen = false;
        gateEntered = false;
        Wire gate;
        gate.type(kIoctl).id(id_).cmd(kGate);
        ASSERT_EQ(raw.SendTo(ServerName(id_), gate, kHeaderSize + 1), static_cast<ssize_t>(kHeaderSize + 1));
        ASSERT_TRUE(Eventually([] { return gateEntered.load(); }));
    }

    TempDir dir_;
    std::string node_;
    int id_ = -1;
};

// ---- both roads, side by side ----------------------------------------------

TEST_F(FastPath, DatagramAndRegionRequestsAreServedOneAtATimeInArrivalOrder) {
    // D: a raw datagram peer's ioctl, a-d: that of one of four other raw
    // peers, R/S: the ioctl of one of two fast-path clients.  The server is
    // held in an operation while they arrive, 20 ms apart, and must then
    // serve them in that order.  Datagrams of several senders that the
    // server has taken in while region requests wait are served by their
    // time too, one per sender before the region requests that came later.
    const char *cases[] = {"DR", "RD", "DRD", "RDS", "RSD", "DDRS", "SRDD", "DRDS", "abcdRS", "RabcdS"};
    Peer r = FastClient();
    Peer s = FastClient();
    EXPECT_EQ(RegionsMapped(), 2) << "the server has not attached both clients";
    RawSocket raw("qxtest-raw-" + std::to_string(getpid()));
    ASSERT_TRUE(raw.ok());
    std::vector<std::unique_ptr<RawSocket>> others;
    for (char c = 'a'; c <= 'd'; c++) {
        others.push_back(std::make_unique<RawSocket>("qxtest-raw-" + std::string(1, c) + std::to_string(getpid())));
        ASSERT_TRUE(others.back()->ok());
    }
    for (const char *sequence : cases) {
        SCOPED_TRACE(sequence);
        ASSERT_NO_FATAL_FAILURE(HoldInGate(raw));
        std::vector<std::uint32_t> want{kGate};
        std::uint32_t next = 1;
        for (const char *c = sequence; *c != 0; c++, next++) {
            if (*c == 'D' || (*c >= 'a' && *c <= 'd')) {
                Wire w;
                w.type(kIoctl).id(id_).cmd(next);
                RawSocket &from = *c == 'D' ? raw : *others[static_cast<std::size_t>(*c - 'a')];
                ASSERT_GT(from.SendTo(ServerName(id_), w, kHeaderSize + 1), 0);
            } else {
                std::ostringstream line;
                line << "call " << std::hex << next;
                (*c == 'R' ? r : s).WriteLine(line.str());
            }
            want.push_back(next);
            usleep(20000);
        }
        gateOpen = true;
        int datagrams = 0;
        for (const char *c = sequence; *c != 0; c++) datagrams += *c == 'D';
        Wire reply;
        for (int i = 0; i < datagrams + 1; i++) ASSERT_GE(raw.Receive(reply, 5s), 0) << "a datagram unanswered";
        for (const char *c = sequence; *c != 0; c++) {
            if (*c >= 'a' && *c <= 'd') {
                ASSERT_GE(others[static_cast<std::size_t>(*c - 'a')]->Receive(reply, 5s), 0) << "a datagram unanswered";
            }
        }
        next = 1;
        for (const char *c = sequence; *c != 0; c++, next++) {
            if (*c != 'R' && *c != 'S') continue;
            EXPECT_EQ((*c == 'R' ? r : s).ReadLine(), "done " + std::to_string(next) + " 0");
        }
        EXPECT_EQ(Served(), want);
    }
    r.WriteLine("maps");
    EXPECT_EQ(r.ReadLine(), "1");
}

// The offer endpoint's queue is short (a few datagrams, the kernel's
// limit), and anyone can fill it: a client whose offer finds it full sends
// its nudge all the same, which has the server read the queue out, and
// offers again a few exchanges later, rather than stay on the datagrams for
// good.  (So do clients that offer at once, more than the queue holds.)
TEST_F(FastPath, AClientWhoseOfferFindsTheOfferEndpointFullOffersAgainLater) {
    RawSocket junk("qxtest-junk-" + std::to_string(getpid()));
    ASSERT_TRUE(junk.ok());
    Wire w;
    w.type(kIoctl).id(id_).cmd(0x66);
    const sockaddr_un to = AbstractAddress(OfferName(id_));
    int queued = 0;
    while (queued < 100000 && sendto(junk.fd(), w.bytes, kHeaderSize + 1, MSG_DONTWAIT,
                                     reinterpret_cast<const sockaddr *>(&to), kAddressSize) >= 0)
        queued++;
    ASSERT_EQ(errno, EAGAIN) << "the offer endpoint's queue never filled";
    ASSERT_GT(queued, 0);

    Peer p("fast_client", {node_}); // its offer, after the warm-up, finds no room
    ASSERT_EQ(p.ReadLine(), "opened " + std::to_string(id_));
    for (int i = 0; i < 40; i++) {
        p.WriteLine("call 0");
        ASSERT_EQ(p.ReadLine(), "done 0 0");
    }
    p.WriteLine("maps");
    EXPECT_EQ(p.ReadLine(), "1") << "the client stayed on the datagrams";
    EXPECT_EQ(RegionsMapped(), 1);
}

// A client that, with its server and the other clients it waits beside,
// outnumbers the CPUs it may run on naps on its own clock while it waits
// instead of polling: its calls are served through its region all the
// same, each with its own reply, also one that waits behind a slow
// operation of another client's.
TEST_F(FastPath, AClientThatNapsWhileItWaitsIsServedThroughItsRegion) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    if (!CPU_ISSET(0, &mine) || !CPU_ISSET(1, &mine) || !CPU_ISSET(2, &mine))
        GTEST_SKIP() << "needs CPUs 0-2 (a client naps only where it may use three CPUs or more)";
    Peer busy1 = FastClient();
    Peer busy2 = FastClient();
    busy1.WriteLine("busy");
    busy2.WriteLine("busy");
    Peer p("fast_client", {node_, "three-cpus"});
    ASSERT_EQ(p.ReadLine(), "opened " + std::to_string(id_));
    p.WriteLine("maps");
    ASSERT_EQ(p.ReadLine(), "1") << "the client has no region";
    for (std::uint32_t cmd = 1; cmd <= 60; cmd++) {
        std::ostringstream line;
        line << "call " << std::hex << cmd;
        p.WriteLine(line.str());
        ASSERT_EQ(p.ReadLine(), "done " + std::to_string(cmd) + " 0");
    }
    RawSocket raw("qxtest-raw-" + std::to_string(getpid()));
    ASSERT_TRUE(raw.ok());
    ASSERT_NO_FATAL_FAILURE(HoldInGate(raw));
    p.WriteLine("call 61");
    usleep(100000); // long past any first nap
    gateOpen = true;
    EXPECT_EQ(p.ReadLine(), "done 97 0");
    Wire reply;
    EXPECT_GE(raw.Receive(reply, 5s), 0);
    p.WriteLine("maps");
    EXPECT_EQ(p.ReadLine(), "1");
    busy1.WriteLine("stop");
    busy2.WriteLine("stop");
    EXPECT_EQ(busy1.ReadLine(), "made some wrong 0");
    EXPECT_EQ(busy2.ReadLine(), "made some wrong 0");
}

// Each call is made while the server is held in another operation, so
// that it waits in the region behind that operation and is served from
// there once the operation ends.
TEST_F(FastPath, TheCopyCallsAndTheRequesterActOnTheRegionRequest) {
    Peer p = FastClient();
    RawSocket raw("qxtest-raw-" + std::to_string(getpid()));
    ASSERT_TRUE(raw.ok());
    struct Case {
        const char *call;
        std::string reply;
    } cases[] = {
        // The echo operation reverses the client's 4096 bytes through
        // qxCopyFromClient and qxCopyToClient (the buffer is all one byte:
        // the status says both calls succeeded).
        {"call 200", "done 0 0"},
        // qxGetRequester: the requester is the client's process.
        {"call 300", "done " + std::to_string(p.pid()) + " 0"},
        // An unknown command's status comes back unchanged.
        {"call 7fff", "done 32767 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_NO_FATAL_FAILURE(HoldInGate(raw));
        p.WriteLine(c.call);
        usleep(20000);
        gateOpen = true;
        EXPECT_EQ(p.ReadLine(), c.reply);
        Wire reply;
        ASSERT_GE(raw.Receive(reply, 5s), 0);
    }
}

TEST_F(FastPath, ADeadClientsRegionIsFreed) {
    for (int round = 0; round < 3; round++) {
        Peer p = FastClient();
        EXPECT_EQ(RegionsMapped(), 1);
        p.Kill(SIGKILL);
        p.Wait();
        EXPECT_TRUE(Eventually([] { return RegionsMapped() == 0; })) << "round " << round;
    }
}

// This process's descriptor of the socket bound to `name`, or -1.
int SocketBoundTo(const std::string &name) {
    const sockaddr_un want = AbstractAddress(name);
    DIR *dir = opendir("/proc/self/fd");
    int found = -1;
    for (dirent *e = dir != nullptr ? readdir(dir) : nullptr; e != nullptr && found < 0; e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_un at{};
        socklen_t len = sizeof(at);
        if (e->d_name[0] != '.' && getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) == 0 &&
            len == kAddressSize && std::memcmp(&at, &want, kAddressSize) == 0)
            found = fd;
    }
    if (dir != nullptr) closedir(dir);
    return found;
}

// Whether a thread of this process is blocked in a receive on `fd`.
bool SomeThreadReceivesOn(int fd) {
    DIR *dir = opendir("/proc/self/task");
    bool found = false;
    for (dirent *e = dir != nullptr ? readdir(dir) : nullptr; e != nullptr && !found; e = readdir(dir)) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
        long number = -1;
        std::string arg;
        // The receive thread takes a request with recvmmsg (up to two at once), or recvmsg.
        if (in >> number >> arg)
            found = (number == SYS_recvmsg || number == SYS_recvmmsg) && std::stol(arg, nullptr, 16) == fd;
    }
    if (dir != nullptr) closedir(dir);
    return found;
}

TEST_F(FastPath, AServerWhoseLastClientEndedWhileItServedSleepsWithoutATimeout) {
    // The client ends while the server is in an operation; the server finds
    // that right after it, with nothing else to do, and sleeps: with no
    // region left, nothing is to wake it but a datagram.
    Peer p = FastClient();
    const int sock = SocketBoundTo(ServerName(id_));
    ASSERT_GE(sock, 0);
    auto timeout = [sock] {
        timeval limit{-1, -1};
        socklen_t size = sizeof(limit);
        return getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) == 0 ? limit.tv_sec * 1'000'000 + limit.tv_usec : -1;
    };
    ASSERT_TRUE(Eventually([&] { return SomeThreadReceivesOn(sock) && timeout() > 0; }))
        << "a server asleep with a region attached has no receive timeout";
    RawSocket raw("qxtest-raw-" + std::to_string(getpid()));
    gateOpen = false;
    gateEntered = false;
    ASSERT_GT(raw.SendTo(ServerName(id_), Wire().type(kIoctl).id(id_).cmd(kGate), kHeaderSize + 1), 0);
    ASSERT_TRUE(Eventually([] { return gateEntered.load(); }));
    p.Kill(SIGKILL);
    p.Wait();
    usleep(20000); // the server's next look for ended clients is due
    gateOpen = true;
    Wire reply;
    ASSERT_GE(raw.Receive(reply, 5s), 0);
    ASSERT_TRUE(Eventually([&] { return RegionsMapped() == 0 && SomeThreadReceivesOn(sock); }));
    EXPECT_EQ(timeout(), 0) << "the receive timeout outlived the last region";
}

TEST_F(FastPath, AForkedChildSharesNoRegionAndIsServedByDatagrams) {
    Peer p = FastClient();
    p.WriteLine("fork");
    EXPECT_EQ(p.ReadLine(), "child 119 0"); // 0x77: the status; no region in the child
    p.WriteLine("call 5");
    EXPECT_EQ(p.ReadLine(), "done 5 0");
}

// ---- offers that are refused -------------------------------------------------

TEST_F(FastPath, OffersAndDescriptorsOfHostileSendersAreRefusedAndClosed) {
    struct Case {
        const char *what;
        mode_t mode;   // of the node
        uid_t uid;     // of the sender
        const char *kind;
        int status;
    } cases[] = {
        {"a sender the node refuses", 0600, 65534, "good", 13},
        {"a memfd too small", 0666, 65534, "small", 22},
        {"an unsealed memfd", 0666, 65534, "unsealed", 22},
        {"a pipe", 0666, 65534, "pipe", 22},
        {"two memfds", 0666, 65534, "two", 22},
        {"descriptors with an ioctl", 0666, 65534, "ioctl", 0x55},
        {"a good offer", 0666, 65534, "good", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(node_.c_str(), c.mode), 0);
        const int before = OpenDescriptorCount() + 2; // and the peer's two pipes
        Peer offerer("offerer", {std::to_string(id_), std::to_string(c.uid), c.kind});
        const std::string answer = offerer.ReadLine();
        // A kernel with SO_PASSRIGHTS refuses the ioctl's descriptors at
        // the send; an older one delivers them, and the server serves the
        // ioctl and disposes of them.
        if (answer != "refused" || std::string(c.kind) != "ioctl") {
            EXPECT_EQ(answer, "status " + std::to_string(c.status));
        }
        // The server holds a pidfd of an attached client, and nothing else
        // (the descriptors that came are closed once the reply has left).
        const int kept = c.status == 0 ? 1 : 0;
        EXPECT_TRUE(Eventually([&] { return OpenDescriptorCount() == before + kept; }))
            << OpenDescriptorCount() - before << " descriptors kept";
        EXPECT_EQ(RegionsMapped(), kept);
        offerer.WriteLine("");
        offerer.Wait();
        EXPECT_TRUE(Eventually([&] { return RegionsMapped() == 0 && OpenDescriptorCount() == before; }));
    }
}

// Two clients that offer at once: the server, serving the second one's
// nudge, reads the first one's offer on the way; that offer is kept for its
// own nudge, and both clients get their region.
TEST_F(FastPath, OffersWhoseNudgesComeInTheOtherOrderAreBothTaken) {
    const int before = OpenDescriptorCount() + 4; // and the peers' pipes
    Peer first("offerer", {std::to_string(id_), "65534", "good", "split"});
    ASSERT_EQ(first.ReadLine(), "offered");
    Peer second("offerer", {std::to_string(id_), "65534", "good", "split"});
    ASSERT_EQ(second.ReadLine(), "offered");
    second.WriteLine("");
    EXPECT_EQ(second.ReadLine(), "status 0");
    first.WriteLine("");
    EXPECT_EQ(first.ReadLine(), "status 0");
    EXPECT_EQ(RegionsMapped(), 2);
    first.WriteLine("");
    second.WriteLine("");
    first.Wait();
    second.Wait();
    EXPECT_TRUE(Eventually([&] { return RegionsMapped() == 0 && OpenDescriptorCount() == before; }));
}

// ---- a server that goes away ---------------------------------------------------

QX_PEER(fast_server) {
    int id = RegisterFreeServer(&ops, 1, 255);
    if (id < 0 || !MakeNode(args.at(0), id)) return 1;
    Report(std::to_string(id));
    ReadCommand();
    return 0;
}

TEST_F(FastPath, AWaitOnADeadServerEndsWithETIMEDOUT) {
    // The call is posted in the region while the server is busy with a raw
    // peer's slow request, or posted and rung at a server asleep; the server
    // is killed while the call waits.
    for (bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "posted to a busy server" : "rung at a sleeping server");
        TempDir other;
        std::string node = other / "zelhealth";
        Peer server("fast_server", {node});
        int id = std::stoi(server.ReadLine());
        ASSERT_GE(id, 0);
        ASSERT_EQ(qxOpenRequest(node.c_str(), O_RDWR), id);
        WarmUp(id);
        EXPECT_EQ(RegionsMapped(), 1);
        RawSocket raw("qxtest-raw-" + std::to_string(getpid()));
        if (busy) {
            Wire slow;
            slow.type(kIoctl).id(id).cmd(kSlow);
            ASSERT_GT(raw.SendTo(ServerName(id), slow, kHeaderSize + 1), 0);
            usleep(20000);
        }
        std::future<Result> call = Async([id] { return qxIoctlRequest(id, kSlow, nullptr, 0); });
        usleep(50000);
        server.Kill(SIGKILL);
        server.Wait();
        ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the wait did not end";
        Result r = call.get();
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, ETIMEDOUT);
        EXPECT_EQ(RegionsMapped(), 0) << "the region outlived its server";
        qxCloseRequest(id);
        qxUnRegisterInterface(id);
    }
}

// ---- the region belongs to one connection, and to no other process ----------

// Becomes user nobody as a process started as nobody would be: dumpable,
// so that other processes of that user may look at its descriptors.
bool BecomeNobody() {
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
           setresuid(65534, 65534, 65534) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A client of user nobody: opens args[0], reports "opened <id>", waits for
// an empty line.
QX_PEER(nobody_client) {
    if (!BecomeNobody()) return 1;
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    WarmUp(id);
    Report("opened " + std::to_string(id));
    ReadCommand();
    return 0;
}

// A process of user nobody that is no peer of the library: looks among the
// descriptors of process args[0] for a region and tries to open it again
// for writing; reports "reopened" or "none".
QX_PEER(region_reopener) {
    if (!BecomeNobody()) return 1;
    const std::string fds = "/proc/" + args.at(0) + "/fd";
    DIR *dir = opendir(fds.c_str());
    bool reopened = false;
    for (dirent *e = dir != nullptr ? readdir(dir) : nullptr; e != nullptr; e = readdir(dir)) {
        char target[256] = {};
        const std::string link = fds + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
        if (std::strstr(target, "qxtvointrfc-region") == nullptr) continue;
        int fd = open(link.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            reopened = true;
            close(fd);
        }
    }
    if (dir != nullptr) closedir(dir);
    Report(reopened ? "reopened" : "none");
    return 0;
}

TEST_F(FastPath, AnotherProcessOfTheClientsUserCannotOpenTheRegionAgain) {
    // The server takes the offer and holds its answer while a process of
    // the client's own user, which the client never talks to, looks for the
    // region among the client's descriptors.
    qxUnRegisterInterface(id_); // raw sockets take the names
    RawSocket server(ServerName(id_));
    RawSocket offers(OfferName(id_)); // where the region's descriptor waits, unread
    ASSERT_TRUE(server.ok() && offers.ok());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0); // nobody reaches the node
    Peer client("nobody_client", {node_});
    Wire w;
    std::string from;
    ASSERT_GE(server.Receive(w, 5s, &from), 0);
    ASSERT_EQ(w.type(), kOpen);
    server.SendTo(from, Wire().type(kReply).id(id_), kHeaderSize + 1);
    for (int i = 0; i < kWarmUpCalls; i++) {
        ASSERT_GE(server.Receive(w, 5s, &from), 0);
        ASSERT_EQ(w.type(), kIoctl);
        server.SendTo(from, Wire().type(kReply).id(id_), kHeaderSize + 1);
    }
    ASSERT_EQ(server.Receive(w, 5s, &from), static_cast<ssize_t>(kHeaderSize + 1));
    ASSERT_EQ(w.type(), kOffer);
    Peer reopener("region_reopener", {std::to_string(client.pid())});
    EXPECT_EQ(reopener.ReadLine(), "none") << "the region could be opened again by another process";
    server.SendTo(from, Wire().type(kReply).id(id_).status(22), kHeaderSize + 1);
    EXPECT_EQ(client.ReadLine(), "opened " + std::to_string(id_));
    client.WriteLine("");
    EXPECT_EQ(client.Wait(), 0);
    id_ = RegisterFreeServer(&ops, 1, 255); // for TearDown
}

// A client that has a region: once the server sleeps (its flag in the
// region, the word at offset 64, is up), a call rings it and is cancelled
// while the server is in the operation; reports "cancelled", then takes the
// commands of fast_client.
QX_PEER(cancelling_client) {
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    WarmUp(id);
    Report("opened " + std::to_string(id));
    std::ifstream maps("/proc/self/maps");
    const volatile std::uint32_t *serverSleeping = nullptr;
    for (std::string line; std::getline(maps, line);)
        if (line.find("qxtvointrfc-region") != std::string::npos)
            serverSleeping = reinterpret_cast<const volatile std::uint32_t *>(
                std::strtoull(line.c_str(), nullptr, 16) + 64);
    if (serverSleeping == nullptr) return 1;
    for (int i = 0; i < 5000 && *serverSleeping == 0; i++) usleep(1000);
    pthread_t caller;
    pthread_create(
        &caller, nullptr,
        [](void *arg) -> void * {
            qxIoctlRequest(*static_cast<int *>(arg), kGate, nullptr, 0);
            return nullptr;
        },
        &id);
    ReadCommand(); // the server is in the operation
    pthread_cancel(caller);
    pthread_join(caller, nullptr);
    Report("cancelled");
    return ClientCommands(id);
}

TEST_F(FastPath, ACallCancelledInItsWaitLeavesTheRegionToTheNextCall) {
    // The cancelled call's reply comes after it has gone, carrying its older
    // number: the next call must get its own reply, through the same region,
    // with the client's lock and its sleeping flag given back.
    SKIP_CANCELLATION_UNDER_ASAN();
    gateOpen = false;
    gateEntered = false;
    Peer client("cancelling_client", {node_});
    ASSERT_EQ(client.ReadLine(), "opened " + std::to_string(id_));
    for (int i = 0; i < 5000 && !gateEntered; i++) usleep(1000);
    ASSERT_TRUE(gateEntered) << "the call did not reach the operation";
    client.WriteLine("");
    ASSERT_EQ(client.ReadLine(), "cancelled");
    gateOpen = true;
    for (int cmd : {5, 6}) {
        client.WriteLine("call " + std::to_string(cmd));
        EXPECT_EQ(client.ReadLine(), "done " + std::to_string(cmd) + " 0");
    }
    client.WriteLine("maps");
    EXPECT_EQ(client.ReadLine(), "1") << "the region was given up";
    client.WriteLine("");
    EXPECT_EQ(client.Wait(), 0);
}

// ---- a server that does not take the offer ------------------------------------

TEST_F(FastPath, AServerThatDoesNotTakeTheOfferKeepsTheClientOnDatagrams) {
    struct Case {
        const char *what;
        int answer; // to the offer; -1: never answers
    } cases[] = {
        {"answers 22, as an older server", 22},
        {"answers 13", 13},
        {"answers 0 without mapping the region", 0},
        {"never answers", -1},
    };
    qxUnRegisterInterface(id_); // the raw socket takes the name
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket server(ServerName(id_));
        RawSocket offers(OfferName(id_)); // takes offers, as a library server's would
        ASSERT_TRUE(server.ok() && offers.ok());
        std::thread peer([&] {
            Wire w;
            std::string from;
            ASSERT_GE(server.Receive(w, 5s, &from), 0);
            EXPECT_EQ(w.type(), kOpen);
            Wire reply;
            reply.type(kReply).id(id_);
            server.SendTo(from, reply, kHeaderSize + 1);
            for (int i = 0; i < kWarmUpCalls; i++) {
                ASSERT_GE(server.Receive(w, 5s, &from), 0);
                EXPECT_EQ(w.type(), kIoctl);
                server.SendTo(from, reply, kHeaderSize + 1);
            }
            ASSERT_EQ(server.Receive(w, 5s, &from), static_cast<ssize_t>(kHeaderSize + 1));
            EXPECT_EQ(w.type(), kOffer);
            if (c.answer >= 0) server.SendTo(from, Wire().type(kReply).id(id_).status(c.answer), kHeaderSize + 1);
            // The ioctl then comes as the same datagram as ever.
            ssize_t got = server.Receive(w, 5s, &from);
            EXPECT_EQ(got, static_cast<ssize_t>(kHeaderSize + 1 + 8));
            EXPECT_EQ(w.type(), kIoctl);
            EXPECT_EQ(w.cmd(), 0x42u);
            server.SendTo(from, Wire().type(kReply).id(id_).status(42), kHeaderSize + 1);
        });
        ASSERT_EQ(qxOpenRequest(node_.c_str(), O_RDWR), id_);
        WarmUp(id_);
        EXPECT_EQ(RegionsMapped(), 0) << "a region kept for a server that did not take it";
        unsigned char buffer[8] = {};
        EXPECT_EQ(qxIoctlRequest(id_, 0x42, buffer, sizeof(buffer)), 42);
        peer.join();
        qxUnRegisterInterface(id_);
    }
    id_ = RegisterFreeServer(&ops, 1, 255); // for TearDown
}

} // namespace

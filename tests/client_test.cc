// SPDX-License-Identifier: MIT
// Device requests end to end: a server in another process, clients in this
// one and in further processes, device nodes in a private folder.  Also the
// calls that go straight through to the operating system.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// ---- the test server: ioctl codes it understands ------------------------

// The kind is in the top four bits.  kTransform: reads 4096 bytes of input,
// stages (input ^ 0xa5) of the length in bits 0-12 at arg + the offset in
// bits 13-27, returns a hash of the 4096 input bytes.
constexpr std::uint32_t kTransform = 0u << 28;
constexpr std::uint32_t kStatus = 1u << 28; // returns kStatuses[low byte]
constexpr std::uint32_t kHang = 2u << 28;   // reports "in-op", never returns
constexpr std::uint32_t kSlow = 3u << 28;   // reports "in-op", sleeps low 16 bits ms
constexpr std::uint32_t kKindMask = 0xfu << 28;

constexpr int kStatuses[] = {0, -1, 1, 22, 12345, INT_MAX, INT_MIN, -22};
constexpr std::uint32_t k12345 = kStatus | 4;
constexpr int kSlowStatus = 77;

std::uint32_t Transform(std::uint32_t outLen, std::uint32_t offset) {
    return kTransform | outLen | offset << 13;
}

int Hash(const unsigned char *p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return static_cast<int>(h & 0x7fffffff);
}

std::atomic<int> opens{0}, closes{0}, ioctls{0};

int ServerOpen(int) { return ++opens, 0; }
int ServerClose(int) { return ++closes, 0; }

int ServerIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    ++ioctls;
    switch (cmd & kKindMask) {
    case kTransform: {
        unsigned char in[QX_MAX_PAYLOAD];
        unsigned char out[QX_MAX_PAYLOAD];
        std::uint32_t outLen = cmd & 0x1fff;
        std::uint64_t offset = (cmd >> 13) & 0x7fff;
        if (qxCopyFromClient(id, in, reinterpret_cast<void *>(arg), sizeof(in)) != 0) return -1000;
        for (std::size_t i = 0; i < sizeof(in); i++) out[i] = in[i] ^ 0xa5;
        if (qxCopyToClient(id, reinterpret_cast<void *>(arg + offset), out, outLen) != 0) return -1001;
        return Hash(in, sizeof(in));
    }
    case kStatus:
        return kStatuses[cmd & 0xff];
    case kHang:
        Report("in-op");
        for (;;) pause();
    case kSlow:
        Report("in-op");
        usleep((cmd & 0xffff) * 1000);
        return kSlowStatus;
    }
    return -2000;
}

InterfaceOps fullOps{ServerOpen, ServerClose, nullptr, ServerIoctl};
InterfaceOps onlyOpenOps{ServerOpen, nullptr, nullptr, nullptr};
InterfaceOps noOpenOps{nullptr, ServerClose, nullptr, ServerIoctl};

// Commands: "reg <id> full|onlyopen|noopen" -> ok/fail; "stats" -> counts.
QX_PEER(server) {
    for (;;) {
        std::istringstream in(ReadCommand());
        std::string word;
        if (!(in >> word)) return 0;
        if (word == "reg") {
            int id = -1;
            std::string mode;
            in >> id >> mode;
            InterfaceOps *ops = mode == "onlyopen" ? &onlyOpenOps : mode == "noopen" ? &noOpenOps : &fullOps;
            Report(qxRegisterInterface(id, ops, REGISTER_SERVER) == 0 ? "ok" : "fail");
        } else if (word == "stats") {
            Report(std::to_string(opens) + " " + std::to_string(closes) + " " + std::to_string(ioctls));
        }
    }
}

// A client as user nobody: opens args[0] with flags args[1] and closes what
// it got; reports "<open result> <errno> <close result>".
QX_PEER(open_as_nobody) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
        Report("no setuid");
        return 1;
    }
    errno = 0;
    int r = qxOpenRequest(args.at(0).c_str(), std::stoi(args.at(1)));
    int err = errno;
    int c = r >= 0 ? qxCloseRequest(r) : 0;
    Report(std::to_string(r) + " " + std::to_string(err) + " " + std::to_string(c));
    return 0;
}

struct Stats {
    int opens = -1, closes = -1, ioctls = -1;
};

// A server process with one registered id.
struct Server {
    Peer peer;
    int id = -1;

    Stats stats() {
        peer.WriteLine("stats");
        std::istringstream in(peer.ReadLine());
        Stats s;
        in >> s.opens >> s.closes >> s.ioctls;
        return s;
    }
};

// Has the server process of `s` (started if it is not yet) register `id`.
bool Register(Server &s, int id, const std::string &mode = "full") {
    if (s.peer.pid() <= 0) s.peer = Peer("server");
    s.peer.WriteLine("reg " + std::to_string(id) + " " + mode);
    if (s.peer.ReadLine() != "ok") return false;
    s.id = id;
    return true;
}

// Starts a server process and has it register a free id in [lo, hi] for
// which `usable` holds.
bool StartServer(Server &s, const std::string &mode = "full", int lo = 0, int hi = 255,
                 const std::function<bool(int)> &usable = {}) {
    for (int attempt = 0; attempt < 100; attempt++) {
        int id = FreeId(lo, hi);
        if (id < 0) return false;
        if (usable && !usable(id)) continue;
        if (Register(s, id, mode)) return true;
    }
    return false;
}

bool DescriptorClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

class Client : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        QX_SKIP_UNLESS_ROOT("device nodes can only be made as root");
    }

    // Opens a node of `s`'s id in `dir`; the result is the id.
    int OpenNode(const Server &s, const TempDir &dir, const std::string &name = "zelhealth") {
        std::string node = dir / name;
        if (!MakeNode(node, s.id)) return -2;
        return qxOpenRequest(node.c_str(), O_RDWR);
    }

    // Starts a server process on a free id (see StartServer) and notes the
    // id for the leak check at the end.
    void Serve(Server &s, const std::string &mode = "full", int lo = 0, int hi = 255,
               const std::function<bool(int)> &usable = {}) {
        ASSERT_TRUE(StartServer(s, mode, lo, hi, usable));
        NoteId(s.id);
    }

    // The preamble of most tests: a server, a node of its id in dir, and an
    // open of it, which must return the id.  Call through
    // ASSERT_NO_FATAL_FAILURE.
    void ServeAndOpen(Server &s, int *fd) {
        ASSERT_NO_FATAL_FAILURE(Serve(s));
        *fd = OpenNode(s, dir);
        ASSERT_EQ(*fd, s.id);
    }

    TempDir dir; // the tests' nodes

    // Has the server's ioctl operation hang and kills the server meanwhile;
    // the waiting client must come back with ETIMEDOUT well within seconds.
    void KillDuringIoctl(Server &s, int fd, std::string *printed) {
        StderrCapture capture;
        std::future<Result> call = Async([fd] { return qxIoctlRequest(fd, kHang, nullptr, 0); });
        EXPECT_EQ(s.peer.ReadLine(), "in-op");
        auto killed = std::chrono::steady_clock::now();
        s.peer.Kill(SIGKILL);
        EXPECT_NE(s.peer.Wait(), -1);
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the client kept waiting";
        EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
        Result r = call.get();
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, ETIMEDOUT);
        *printed = capture.Finish();
    }

    // A server whose ioctl operation hangs is killed (KillDuringIoctl) and
    // another process, `back`, serves the id again; `*fd` stays open from
    // before the kill.
    void ServeKillAndServeAgain(Server &s, int *fd, Server &back, std::string *printed) {
        ASSERT_NO_FATAL_FAILURE(ServeAndOpen(s, fd));
        ASSERT_NO_FATAL_FAILURE(KillDuringIoctl(s, *fd, printed));
        ASSERT_TRUE(Register(back, s.id));
    }
};

// ---- payload and statuses -------------------------------------------------

TEST_F(Client, PayloadOfEverySizeBothWaysLandsWhereTheServerSays) {
    Server s;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(ServeAndOpen(s, &fd));

    // Input is the first `in` bytes of the buffer; the server's output goes
    // to buffer + offset.  Every other byte must stay as it was.
    struct Row {
        std::uint32_t in, out, offset;
    } rows[] = {{0, 0, 0},    {0, 1, 0},       {0, 4096, 0},    {1, 0, 0},
                {1, 1, 0},    {1, 4096, 0},    {4096, 0, 0},    {4096, 1, 0},
                {4096, 4096, 0}, {4096, 4096, 5000}, {1, 4096, 3}, {4096, 1, 8191}};
    for (const Row &row : rows) {
        SCOPED_TRACE("in " + std::to_string(row.in) + " out " + std::to_string(row.out) + " at +" +
                     std::to_string(row.offset));
        std::vector<unsigned char> buffer(16384);
        for (std::size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<unsigned char>(i % 251 + 1);
        const std::vector<unsigned char> before = buffer;

        std::vector<unsigned char> sent(QX_MAX_PAYLOAD, 0); // what the server must see
        std::copy(before.begin(), before.begin() + row.in, sent.begin());
        std::vector<unsigned char> expected = before;
        for (std::uint32_t i = 0; i < row.out; i++) expected[row.offset + i] = sent[i] ^ 0xa5;

        EXPECT_EQ(qxIoctlRequest(fd, Transform(row.out, row.offset), buffer.data(), row.in),
                  Hash(sent.data(), sent.size()));
        auto diff = std::mismatch(buffer.begin(), buffer.end(), expected.begin());
        EXPECT_TRUE(diff.first == buffer.end()) << "first wrong byte at " << (diff.first - buffer.begin());
    }
    EXPECT_EQ(qxCloseRequest(fd), 0);
    Stats st = s.stats();
    EXPECT_EQ(st.opens, 1);
    EXPECT_EQ(st.closes, 1);
    EXPECT_EQ(st.ioctls, static_cast<int>(std::size(rows)));
}

TEST_F(Client, StatusesPassThroughUnchangedAndMissingOperationsAnswer22) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(Serve(s));
    Server bare; // open only: close and ioctl are not provided
    ASSERT_NO_FATAL_FAILURE(Serve(bare, "onlyopen"));
    int fd = OpenNode(s, dir, "zelhealth-a");
    ASSERT_EQ(fd, s.id);
    for (std::uint32_t i = 0; i < std::size(kStatuses); i++)
        EXPECT_EQ(qxIoctlRequest(fd, kStatus | i, nullptr, 0), kStatuses[i]);
    EXPECT_EQ(qxCloseRequest(fd), 0);

    int fd2 = OpenNode(bare, dir, "zelhealth-b");
    ASSERT_EQ(fd2, bare.id);
    EXPECT_EQ(qxIoctlRequest(fd2, k12345, nullptr, 0), 22);
    EXPECT_EQ(qxCloseRequest(fd2), 22); // refused, and counted all the same: unregistered
}

TEST_F(Client, OpenAnswered22LeavesNothingRegistered) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(Serve(s, "noopen", 64, 255, DescriptorClosed));
    EXPECT_EQ(OpenNode(s, dir), 22);
    // The number is an operating-system descriptor again, and not open.
    errno = 0;
    EXPECT_EQ(qxIoctlRequest(s.id, k12345, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(s.stats().ioctls, 0);
}

// ---- open counts ------------------------------------------------------------

TEST_F(Client, OpensAreCountedAndTheLastCloseHandsTheNumberBackToTheSystem) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(Serve(s, "full", 64, 255, DescriptorClosed));

    // A system descriptor with the same number, shadowed while the id is
    // registered.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_TRUE(DescriptorClosed(s.id));
    ASSERT_EQ(dup2(pipeFds[0], s.id), s.id);
    close(pipeFds[0]);
    ASSERT_EQ(write(pipeFds[1], "abc", 3), 3);

    ASSERT_EQ(OpenNode(s, dir), s.id);
    ASSERT_EQ(qxOpenRequest((dir / "zelhealth").c_str(), O_RDONLY), s.id);
    EXPECT_EQ(qxIoctlRequest(s.id, k12345, nullptr, 0), 12345);
    EXPECT_EQ(qxCloseRequest(s.id), 0);
    EXPECT_EQ(qxIoctlRequest(s.id, k12345, nullptr, 0), 12345) << "the first close unregistered";
    EXPECT_EQ(qxCloseRequest(s.id), 0);
    Stats st = s.stats();
    EXPECT_EQ(st.opens, 2);
    EXPECT_EQ(st.closes, 2);
    EXPECT_EQ(st.ioctls, 2);

    // Now the system's ioctl and close get the number.
    int pending = -1;
    EXPECT_EQ(qxIoctlRequest(s.id, FIONREAD, &pending, 0), 0);
    EXPECT_EQ(pending, 3);
    EXPECT_FALSE(DescriptorClosed(s.id));
    EXPECT_EQ(qxCloseRequest(s.id), 0);
    EXPECT_TRUE(DescriptorClosed(s.id));
    errno = 0;
    EXPECT_EQ(qxCloseRequest(s.id), -1);
    EXPECT_EQ(errno, EBADF);
    close(pipeFds[1]);
    st = s.stats();
    EXPECT_EQ(st.closes, 2);
    EXPECT_EQ(st.ioctls, 2);
}

// Threads that open one node at the same moment, none of them registered
// yet: every open succeeds, all share one record, and it goes away with the
// last close.
TEST_F(Client, FirstOpensOfOneNodeAtOnceAllSucceedAndShareTheRecord) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(Serve(s));
    std::string node = dir / "zelhealth";
    ASSERT_TRUE(MakeNode(node, s.id));
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    int failures = 0;
    for (int round = 0; round < kRounds; round++) {
        std::barrier start(kThreads);
        std::vector<int> got(kThreads, -2);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                got[static_cast<std::size_t>(t)] = qxOpenRequest(node.c_str(), O_RDWR);
            });
        }
        for (auto &t : threads) t.join();
        failures += static_cast<int>(std::count_if(got.begin(), got.end(), [&](int fd) { return fd != s.id; }));
        int opened = static_cast<int>(std::count(got.begin(), got.end(), s.id));
        for (int i = 0; i < opened; i++) EXPECT_EQ(qxCloseRequest(s.id), 0);
        EXPECT_EQ(qxRegisterInterface(s.id, nullptr, REGISTER_CLIENT), 0) << "a record outlived the last close";
        qxUnRegisterInterface(s.id);
    }
    EXPECT_EQ(failures, 0) << "opens that did not return the id";
    Stats st = s.stats();
    EXPECT_EQ(st.opens, kThreads * kRounds - failures);
    EXPECT_EQ(st.closes, st.opens);
}

// ---- which paths are routed ---------------------------------------------

TEST_F(Client, OnlyZelhealthPathsNamingCharacterDevicesAreRouted) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(Serve(s));
    ASSERT_TRUE(MakeNode(dir / "zelhealth-node", s.id));
    ASSERT_TRUE(MakeNode(dir / "plain-node", s.id));
    ASSERT_TRUE(MakeNode(dir / "zelhealth-minor", s.id + 256)); // minor 256 + id: id
    ASSERT_EQ(mknod((dir / "zelhealth-major1").c_str(), S_IFCHR | 0666, makedev(1, s.id)), 0);
    ASSERT_EQ(symlink((dir / "plain-node").c_str(), (dir / "zelhealth-link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "zelhealth-node").c_str(), (dir / "link-out").c_str()), 0);
    std::FILE *f = std::fopen((dir / "zelhealth-file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(mkdir((dir / "zelhealth-dir").c_str(), 0755), 0);

    // errno EDOM stands for "left as it was".
    struct Row {
        const char *name;
        bool routed;
        int err;
    } rows[] = {
        {"zelhealth-node", true, 0},   {"zelhealth-minor", true, 0},  {"zelhealth-major1", true, 0},
        {"zelhealth-link", true, 0},   {"zelhealth-file", false, EDOM}, {"zelhealth-dir", false, EDOM},
        {"zelhealth-none", false, ENOENT},
        // No "zelhealth" in the path: the system opens the node, which has
        // no driver behind it.
        {"plain-node", false, ENXIO},  {"link-out", false, ENXIO},
    };
    int routed = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        errno = EDOM;
        int r = qxOpenRequest((dir / row.name).c_str(), O_RDWR);
        if (row.routed) {
            routed++;
            EXPECT_EQ(r, s.id);
            EXPECT_EQ(qxCloseRequest(s.id), 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, row.err);
            if (r >= 0) qxCloseRequest(r);
        }
    }
    Stats st = s.stats();
    EXPECT_EQ(st.opens, routed) << "a path that is not routed reached the server";
    EXPECT_EQ(st.closes, routed);
}

TEST_F(Client, NodeModeDeniesAccessWithoutSending) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(Serve(s));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Row {
        const char *name;
        mode_t mode;
        int flags;
        bool allowed;
    } rows[] = {
        {"zelhealth-ro", 0444, O_RDONLY, true},  {"zelhealth-ro", 0444, O_WRONLY, false},
        {"zelhealth-ro", 0444, O_RDWR, false},   {"zelhealth-root", 0600, O_RDONLY, false},
        {"zelhealth-all", 0666, O_RDWR, true},
    };
    int allowed = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " flags " + std::to_string(row.flags));
        std::string node = dir / row.name;
        ASSERT_TRUE(MakeNode(node, s.id));
        ASSERT_EQ(chmod(node.c_str(), row.mode), 0);
        Peer client("open_as_nobody", {node, std::to_string(row.flags)});
        std::string line = client.ReadLine();
        if (row.allowed) {
            allowed++;
            EXPECT_EQ(line, std::to_string(s.id) + " 0 0");
        } else {
            EXPECT_EQ(line, "-1 " + std::to_string(EACCES) + " 0");
        }
        EXPECT_EQ(client.Wait(), 0);
    }
    Stats st = s.stats();
    EXPECT_EQ(st.opens, allowed) << "a denied open reached the server";
    EXPECT_EQ(st.closes, allowed);
}

// ---- a server that goes away, a caller that is cancelled ------------------

TEST_F(Client, ServerKilledDuringAnIoctlEndsTheWaitAndAServerThatIsBackServes) {
    Server s, back;
    int fd = -1;
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(ServeKillAndServeAgain(s, &fd, back, &printed));
    EXPECT_NE(printed.find("WaitForResponse() error:  : Connection timed out\n"), std::string::npos)
        << printed;

    EXPECT_EQ(qxOpenRequest((dir / "zelhealth").c_str(), O_RDWR), fd);
    EXPECT_EQ(qxIoctlRequest(fd, k12345, nullptr, 0), 12345);
    EXPECT_EQ(qxCloseRequest(fd), 0);
    EXPECT_EQ(qxCloseRequest(fd), 0); // the open from before the kill
    Stats st = back.stats();
    EXPECT_EQ(st.opens, 1);
    EXPECT_EQ(st.closes, 2);
}

// The process that answered earlier has ended, but the one now serving the
// name is alive: its slow operation is waited for.
TEST_F(Client, ServerThatIsBackIsWaitedForWhileItsOperationRuns) {
    Server s, back;
    int fd = -1;
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(ServeKillAndServeAgain(s, &fd, back, &printed));

    errno = 0;
    EXPECT_EQ(qxIoctlRequest(fd, kSlow | 300, nullptr, 0), kSlowStatus) << "errno " << errno;
    EXPECT_EQ(back.peer.ReadLine(), "in-op");
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

void *IoctlUntilCancelled(void *arg) {
    qxIoctlRequest(*static_cast<int *>(arg), kSlow | 300, nullptr, 0);
    return nullptr;
}

TEST_F(Client, CallerCancelledInAnExchangeGivesBackTheIdAndItsLateReplyIsDropped) {
    SKIP_CANCELLATION_UNDER_ASAN();
    Server s;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(ServeAndOpen(s, &fd));

    pthread_t caller;
    ASSERT_EQ(pthread_create(&caller, nullptr, IoctlUntilCancelled, &fd), 0);
    EXPECT_EQ(s.peer.ReadLine(), "in-op");
    pthread_cancel(caller);
    void *exit = nullptr;
    pthread_join(caller, &exit);
    EXPECT_EQ(exit, PTHREAD_CANCELED);

    // Another thread takes the id: it gets its own reply, not the late 77.
    std::future<Result> next = Async([fd] { return qxIoctlRequest(fd, k12345, nullptr, 0); });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the lock was not given back";
    EXPECT_EQ(next.get().value, 12345);
    std::future<Result> closed = Async([fd] { return qxCloseRequest(fd); });
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "the hold was not given back";
    EXPECT_EQ(closed.get().value, 0);
    Stats st = s.stats();
    EXPECT_EQ(st.ioctls, 2);
    EXPECT_EQ(st.closes, 1);
}

// ---- calls that go through to the system ----------------------------------

class PassThrough : public LeakCheckedTest {};

TEST_F(PassThrough, OpenIoctlAndCloseBehaveAsTheSystemCalls) {
    TempDir dir;
    mode_t old = umask(027);
    int file = qxOpenRequest((dir / "plain.txt").c_str(), O_CREAT | O_WRONLY);
    umask(old);
    ASSERT_GE(file, 0);
    struct stat st;
    ASSERT_EQ(fstat(file, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    errno = 0;
    EXPECT_EQ(qxOpenRequest((dir / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(qxOpenRequest(nullptr, O_RDONLY), -1);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(write(pipeFds[1], "abcde", 5), 5);
    int closedFd = dup(file);
    close(closedFd);

    struct Row {
        const char *name;
        int fd;
        unsigned long cmd;
    } rows[] = {{"terminal request on a file", file, TCGETS},
                {"bytes waiting in a pipe", pipeFds[0], FIONREAD},
                {"closed descriptor", closedFd, FIONREAD}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int viaLibrary[64] = {}, direct[64] = {};
        errno = 0;
        int r1 = qxIoctlRequest(row.fd, static_cast<std::uint32_t>(row.cmd), viaLibrary, 0);
        int e1 = errno;
        errno = 0;
        int r2 = ioctl(row.fd, row.cmd, direct);
        int e2 = errno;
        EXPECT_EQ(r1, r2);
        EXPECT_EQ(e1, e2);
        EXPECT_EQ(std::memcmp(viaLibrary, direct, sizeof(direct)), 0);
    }
    int waiting = 0;
    EXPECT_EQ(qxIoctlRequest(pipeFds[0], FIONREAD, &waiting, 0), 0);
    EXPECT_EQ(waiting, 5);

    errno = 0;
    EXPECT_EQ(qxCloseRequest(closedFd), -1);
    EXPECT_EQ(errno, EBADF);
    for (int fd : {file, pipeFds[0], pipeFds[1]}) {
        EXPECT_EQ(qxCloseRequest(fd), 0);
        EXPECT_TRUE(DescriptorClosed(fd));
    }
}

} // namespace

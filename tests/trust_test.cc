// SPDX-License-Identifier: MIT
// Who a client believes and who a server serves, with hostile local users:
// a holder of the server's name of another user, nodes that any user may
// own, a driver that drops its privileges, senders of every user and group,
// fork, the descriptor limit, a cancelled open, and a receive thread that
// cannot start.  Attackers run as other users, which needs root.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;


bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {}) {
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// ---- peers -------------------------------------------------------------

// As user nobody: binds the server name of args[0] and answers every
// request with status 0 and 16 bytes 0x77 for client address args[1],
// reporting "got" for each.
QX_PEER(hostile_holder) {
    if (!BecomeUser(kNobody, kNobody)) return Report("no setuid"), 1;
    RawSocket server(ServerName(std::stoi(args.at(0))));
    if (!server.ok()) return Report("taken"), 1;
    Report("bound");
    for (;;) {
        Wire request;
        std::string from;
        if (server.Receive(request, 20s, &from) < 0) return 0;
        Report("got");
        Wire reply;
        reply.type(kReply).id(request.id()).arg(std::stoull(args.at(1))).len(16);
        std::memset(reply.data(), 0x77, 16);
        server.SendTo(from, reply, kHeaderSize + 1 + 16);
    }
}

std::atomic<int> served{0};

// Stages 4 bytes "ok!!" at arg and returns the requester's uid.
int RecipeIoctl(int id, std::uint32_t, std::uint64_t arg) {
    served++;
    uid_t uid = 0;
    if (qxGetRequester(id, &uid, nullptr, nullptr) != 0) return -1;
    qxCopyToClient(id, reinterpret_cast<void *>(arg), "ok!!", 4);
    return static_cast<int>(uid);
}
int Zero(int) { return 0; }
InterfaceOps recipeOps{Zero, Zero, nullptr, RecipeIoctl};

// The documented way for a driver to give up root: make the node, chown it
// to the driver's user, drop to that user, then register.  args: node id.
QX_PEER(dropping_driver) {
    const std::string &node = args.at(0);
    int id = std::stoi(args.at(1));
    if (qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(id), 0600) != 0) return Report("mknod"), 1;
    if (chown(node.c_str(), kNobody, kNobody) != 0) return Report("chown"), 1;
    if (!BecomeUser(kNobody, kNobody)) return Report("no setuid"), 1;
    if (qxRegisterInterface(id, &recipeOps, REGISTER_SERVER) != 0) return Report("taken"), 1;
    Report("ready");
    ReadCommand();
    qxUnRegisterInterface(id);
    return 0;
}

// As args[0]:args[1] with supplementary groups args[2] ("-" for none):
// opens args[3], makes one ioctl with an 8-byte buffer and closes; reports
// "<open> <errno> <ioctl> <buffer's first 4 bytes>".
QX_PEER(client_as) {
    std::vector<gid_t> groups;
    if (args.at(2) != "-") {
        std::istringstream in(args.at(2));
        for (std::string g; std::getline(in, g, ',');) groups.push_back(static_cast<gid_t>(std::stoul(g)));
    }
    if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(0))), static_cast<gid_t>(std::stoul(args.at(1))), groups))
        return Report("no setuid"), 1;
    errno = 0;
    int fd = qxOpenRequest(args.at(3).c_str(), O_RDWR);
    int err = errno;
    char buffer[8] = "-------";
    int r = fd >= 0 ? qxIoctlRequest(fd, 1, buffer, 0) : -99;
    if (fd >= 0) qxCloseRequest(fd);
    Report(std::to_string(fd) + " " + std::to_string(err) + " " + std::to_string(r) + " " + std::string(buffer, 4));
    return 0;
}

// As args[0]:args[1] with supplementary groups args[2] ("-" for none): a raw
// socket sends one ioctl request to the server of args[3]; reports the
// reply's status, or "none".
QX_PEER(raw_sender_as) {
    std::vector<gid_t> groups;
    if (args.at(2) != "-") groups.push_back(static_cast<gid_t>(std::stoul(args.at(2))));
    if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(0))), static_cast<gid_t>(std::stoul(args.at(1))), groups))
        return Report("no setuid"), 1;
    RawSocket sender("qxtest-sender-" + std::to_string(getpid()));
    if (!sender.ok()) return Report("unbound"), 1;
    Wire request;
    request.type(kIoctl).id(std::stoi(args.at(3))).cmd(1);
    sender.SendTo(ServerName(std::stoi(args.at(3))), request, kHeaderSize + 1);
    Wire reply;
    if (sender.Receive(reply, 5s) < 0) return Report("none"), 0;
    Report(std::to_string(reply.status()));
    return 0;
}

// A server whose ioctl stages its 8 input bytes back at arg, whose open
// sleeps for args[1] ms and whose ioctl with cmd 2 never returns; reports
// "in-open"/"in-op".  Registers args[0]; reports "ready".
int EchoOpenDelayMs = 0;
int EchoOpen(int) {
    Report("in-open");
    usleep(static_cast<useconds_t>(EchoOpenDelayMs) * 1000);
    return 0;
}
int EchoIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    if (cmd == 2) {
        Report("in-op");
        for (;;) pause();
    }
    unsigned char in[8];
    qxCopyFromClient(id, in, reinterpret_cast<void *>(arg), sizeof(in));
    qxCopyToClient(id, reinterpret_cast<void *>(arg), in, sizeof(in));
    return 0;
}
InterfaceOps echoOps{EchoOpen, Zero, nullptr, EchoIoctl};
QX_PEER(echo_server) {
    EchoOpenDelayMs = std::stoi(args.at(1));
    if (qxRegisterInterface(std::stoi(args.at(0)), &echoOps, REGISTER_SERVER) != 0) return Report("taken"), 1;
    Report("ready");
    ReadCommand();
    return 0;
}

// Starts `name` with a free id as its first argument; the id, or -1.
int StartOnFreeId(Peer &peer, const std::string &name, std::vector<std::string> rest, const std::string &ok) {
    for (int attempt = 0; attempt < 50; attempt++) {
        int id = FreeId(1, 255);
        std::vector<std::string> args{std::to_string(id)};
        args.insert(args.end(), rest.begin(), rest.end());
        peer = Peer(name, args);
        std::string line = peer.ReadLine();
        if (line == ok) return id;
    }
    return -1;
}

// Starts a hostile holder of a free id that answers with 16 bytes for
// `guard`; the id, or -1.
int StartHolder(Peer &holder, const void *guard) {
    return StartOnFreeId(holder, "hostile_holder", {std::to_string(reinterpret_cast<std::uintptr_t>(guard))},
                         "bound");
}

// Waits for the child `pid`: its exit status, 128 + the signal that ended
// it, or -1 when it cannot be waited for.
int ExitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Trust : public LeakCheckedTest {};

// ---- whom a client believes ---------------------------------------------

// The name is held by user nobody.  A root client believes it only through
// a node of the major that qxMakeDeviceNode makes that nobody owns; a
// device that an ordinary user may own proves nothing, and nothing at all is
// sent then: no byte, no address, no open run.
TEST_F(Trust, AClientBelievesAHolderOfAnotherUserOnlyThroughANodeMadeWithPrivilege) {
    QX_SKIP_UNLESS_ROOT("an attacker of another user");
    struct Case {
        const char *what;
        unsigned major;
        bool whiteout; // 0:0, id 0
        uid_t owner;
        bool believed;
    } cases[] = {
        {"a node of the driver's major that nobody owns", 255, false, kNobody, true},
        {"a node of the driver's major that root owns", 255, false, 0, false},
        {"a pty that nobody owns", 136, false, kNobody, false},
        {"a whiteout that nobody made", 0, true, kNobody, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char guard[32];
        std::memset(guard, 0xcc, sizeof(guard));
        Peer holder;
        int id = -1;
        if (c.whiteout) {
            id = 0;
            holder = Peer("hostile_holder", {"0", std::to_string(reinterpret_cast<std::uintptr_t>(guard))});
            if (holder.ReadLine() != "bound") GTEST_SKIP() << "the server name of id 0 is taken here";
        } else {
            id = StartHolder(holder, guard);
        }
        ASSERT_GE(id, 0);
        NoteId(id);

        // The node, and a link to it planted in a folder anyone may write.
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        std::string node = dir / "device";
        dev_t number = c.whiteout ? makedev(0, 0) : makedev(c.major, static_cast<unsigned>(id));
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, number), 0);
        ASSERT_EQ(chown(node.c_str(), c.owner, c.owner), 0);
        std::string link = dir / ("zelhealth" + std::to_string(id));
        ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);

        std::future<Result> open = Async([link] { return qxOpenRequest(link.c_str(), O_RDWR); });
        Result r = Get(open);
        if (c.believed) {
            EXPECT_EQ(r.value, id);
            EXPECT_EQ(holder.ReadLine(), "got");
            EXPECT_EQ(std::count(guard, guard + 16, 0x77), 16);
            EXPECT_EQ(qxCloseRequest(id), 0);
        } else {
            EXPECT_EQ(r.value, -1);
            EXPECT_EQ(r.err, EPERM);
            EXPECT_EQ(holder.ReadLine(300ms), "") << "the request reached the holder";
            EXPECT_EQ(std::count(guard, guard + sizeof(guard), 0xcc), 32) << "the holder wrote into the client";
            EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0) << "the refused open stayed registered";
            qxUnRegisterInterface(id);
        }
    }
}

// A file system that an ordinary user mounts (FUSE through fusermount, or
// any mount in a user namespace) is always nodev, and may show any device
// number and owner: a node there proves nothing, whatever its major.
TEST_F(Trust, ANodeOnAFileSystemWithoutDevicesProvesNothing) {
    QX_SKIP_UNLESS_ROOT("a mount");
    unsigned char guard[16];
    std::memset(guard, 0xcc, sizeof(guard));
    Peer holder;
    int id = StartHolder(holder, guard);
    ASSERT_GE(id, 0);
    NoteId(id);
    TempDir dir;
    pid_t child = fork();
    if (child == 0) {
        // A mount of this child's own, gone with it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qxtest", dir.path().c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0)
            _exit(77);
        std::string node = dir / ("zelhealth" + std::to_string(id));
        if (mknod(node.c_str(), S_IFCHR | 0666, makedev(255, static_cast<unsigned>(id))) != 0 ||
            chown(node.c_str(), kNobody, kNobody) != 0)
            _exit(78);
        errno = 0;
        int r = qxOpenRequest(node.c_str(), O_RDWR);
        _exit(r == -1 && errno == EPERM ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int code = ExitStatus(child);
    ASSERT_TRUE(code >= 0 && code < 128) << "ended by signal " << code - 128;
    if (code == 77) GTEST_SKIP() << "no private mount could be made here";
    EXPECT_EQ(code, 0) << "the holder was believed through a node on a nodev mount";
    EXPECT_EQ(holder.ReadLine(300ms), "") << "the request reached the holder";
    EXPECT_EQ(std::count(guard, guard + sizeof(guard), 0xcc), 16);
}

// A client in a user namespace of its own, sharing the machine's network
// namespace, sees its own uid as 65534 where the kernel's diagnostics see
// root; a holder that really is uid 65534 is not its own user.
TEST_F(Trust, AClientInAnotherUserNamespaceComparesOwnersInOneView) {
    QX_SKIP_UNLESS_ROOT("a user namespace mapped onto root");
    unsigned char guard[16];
    std::memset(guard, 0xcc, sizeof(guard));
    Peer holder;
    int id = StartHolder(holder, guard);
    ASSERT_GE(id, 0);
    NoteId(id);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWUSER) != 0) _exit(77);
        int map = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
        if (map < 0 || write(map, "65534 0 1\n", 10) != 10) _exit(77);
        close(map);
        if (geteuid() != 65534) _exit(77);
        if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) _exit(2);
        errno = 0;
        int r = qxIoctlRequest(id, 1, guard, 0);
        _exit(r == -1 && errno == EPERM ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int code = ExitStatus(child);
    ASSERT_TRUE(code >= 0 && code < 128) << "ended by signal " << code - 128;
    if (code == 77) GTEST_SKIP() << "no user namespace could be made here";
    EXPECT_EQ(code, 0) << "the holder was believed as the client's own user";
    EXPECT_EQ(holder.ReadLine(300ms), "") << "the request reached the holder";
}

// Without any node (the id registered as a client directly), only root and
// the client's own user are believed.
TEST_F(Trust, WithoutANodeOnlyRootAndTheClientsOwnUserAreBelieved) {
    QX_SKIP_UNLESS_ROOT("a holder of another user");
    unsigned char guard[16];
    std::memset(guard, 0xcc, sizeof(guard));
    Peer holder;
    int id = StartHolder(holder, guard);
    ASSERT_GE(id, 0);
    NoteId(id);
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
    unsigned char input[64];
    std::memset(input, 0x5a, sizeof(input));
    std::future<Result> call = Async([id, &input] { return qxIoctlRequest(id, 1, input, sizeof(input)); });
    Result r = Get(call);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, EPERM);
    EXPECT_EQ(holder.ReadLine(300ms), "") << "the input and its address reached the holder";
    EXPECT_EQ(std::count(guard, guard + sizeof(guard), 0xcc), 16);
    qxUnRegisterInterface(id);
}

// A driver that makes its node as root, hands it to its own user and drops
// to that user is served to a root client and to a client of that user; the
// operation learns who asked.
TEST_F(Trust, ADriverThatDropsPrivilegeIsServedToRootAndToItsOwnUser) {
    QX_SKIP_UNLESS_ROOT("a driver that drops privilege");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    Peer driver;
    std::string node = dir / "zelhealth";
    int id = -1;
    for (int attempt = 0; attempt < 50 && id < 0; attempt++) {
        int candidate = FreeId(1, 255);
        driver = Peer("dropping_driver", {node, std::to_string(candidate)});
        if (driver.ReadLine() == "ready") id = candidate;
    }
    ASSERT_GE(id, 0);
    NoteId(id);

    // Root, in this process.
    int fd = qxOpenRequest(node.c_str(), O_RDWR);
    ASSERT_EQ(fd, id) << std::strerror(errno);
    char buffer[8] = {};
    EXPECT_EQ(qxIoctlRequest(fd, 1, buffer, 0), 0) << "the requester's uid";
    EXPECT_EQ(std::string(buffer, 4), "ok!!");
    EXPECT_EQ(qxCloseRequest(fd), 0);

    // The driver's own user.
    Peer own("client_as", {"65534", "65534", "-", node});
    EXPECT_EQ(own.ReadLine(), std::to_string(id) + " 0 65534 ok!!");

    // Another user may not open the node, and is refused before sending.
    Peer other("client_as", {"65533", "65533", "-", node});
    EXPECT_EQ(other.ReadLine(), "-1 " + std::to_string(EACCES) + " -99 ----");
    driver.WriteLine("stop");
    EXPECT_EQ(driver.Wait(), 0);
}

// ---- whom a server serves -------------------------------------------------

std::atomic<int> authIoctls{0};
int CountingIoctl(int, std::uint32_t, std::uint64_t) { return ++authIoctls, 0; }
InterfaceOps countingOps{Zero, Zero, nullptr, CountingIoctl};

// A server that made the node of its id serves a raw sender only when the
// kernel would let that sender open the node, as owner, group and mode say
// when the request comes; everyone else is answered 13 and runs nothing.
TEST_F(Trust, AServerServesOnlyWhoMayOpenTheNodeItMade) {
    QX_SKIP_UNLESS_ROOT("senders of other users");
    int id = RegisterFreeServer(&countingOps, 1, 255);
    ASSERT_GE(id, 0);
    NoteId(id);
    TempDir dir;
    std::string node = dir / "zelhealth";

    // Before any node: everyone is served, as a socket would.
    Peer early("raw_sender_as", {"1001", "1001", "-", std::to_string(id)});
    EXPECT_EQ(early.ReadLine(), "0");

    ASSERT_EQ(qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(id), 0600), 0);
    struct Case {
        const char *what;
        mode_t mode;
        const char *uid, *gid, *group; // the sender
        bool servedExpected;
    } cases[] = {
        {"root, whatever the mode", 0000, "0", "0", "-", true},
        {"the owner, by the owner bits", 0600, "1000", "1000", "-", true},
        {"the owner denied by the owner bits", 0066, "1000", "1000", "-", false},
        {"another user", 0660, "1001", "1001", "-", false},
        {"a member by its group id", 0660, "1001", "2000", "-", true},
        {"a member by a supplementary group", 0660, "1001", "1001", "2000", true},
        {"a member denied by the group bits, though others may", 0606, "1001", "1001", "2000", false},
        {"anyone, by the other bits", 0666, "1001", "1001", "-", true},
    };
    ASSERT_EQ(chown(node.c_str(), 1000, 2000), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Changed after the node was made: the server reads it as it is now.
        ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
        int before = authIoctls.load();
        Peer sender("raw_sender_as", {c.uid, c.gid, c.group, std::to_string(id)});
        EXPECT_EQ(sender.ReadLine(), c.servedExpected ? "0" : std::to_string(EACCES));
        EXPECT_EQ(authIoctls.load() - before, c.servedExpected ? 1 : 0);
    }

    // Removed, the node still judges as it was when it went.
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    EXPECT_EQ(qxRemoveDeviceNode(node.c_str()), 0);
    Peer late("raw_sender_as", {"1001", "1001", "-", std::to_string(id)});
    EXPECT_EQ(late.ReadLine(), std::to_string(EACCES));
    qxUnRegisterInterface(id);
}

// qxGetRequester answers only inside an operation.
TEST_F(Trust, RequesterIsKnownOnlyInsideAnOperation) {
    uid_t uid = 1;
    EXPECT_EQ(qxGetRequester(0, &uid, nullptr, nullptr), -1);
    EXPECT_EQ(uid, 1u);
}

// ---- fork -----------------------------------------------------------------

// Parent and child make ioctls on an id the parent opened before the fork,
// at the same time: each gets its own replies, byte for byte, and nothing
// lands outside its buffer.
TEST_F(Trust, AfterForkParentAndChildEachGetTheirOwnReplies) {
    Peer server;
    int id = StartOnFreeId(server, "echo_server", {"0"}, "ready");
    ASSERT_GE(id, 0);
    NoteId(id);
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
    unsigned char warm[8] = {};
    ASSERT_EQ(qxIoctlRequest(id, 1, warm, sizeof(warm)), 0) << "the endpoint is connected before the fork";

    constexpr int kCalls = 2000;
    auto run = [id](unsigned char who) {
        int wrong = 0;
        for (int i = 0; i < kCalls; i++) {
            unsigned char area[24];
            std::memset(area, 0xcc, sizeof(area));
            for (int k = 0; k < 8; k++) area[8 + k] = static_cast<unsigned char>(who ^ (i + k));
            unsigned char expected[24];
            std::memcpy(expected, area, sizeof(area));
            if (qxIoctlRequest(id, 1, area + 8, 8) != 0 || std::memcmp(area, expected, sizeof(area)) != 0) wrong++;
        }
        return wrong;
    };
    pid_t child = fork();
    if (child == 0) {
        int wrong = run(0xc0);
        std::printf("child: %d of %d calls wrong or stray\n", wrong, kCalls);
        std::fflush(stdout);
        _exit(std::min(wrong, 100));
    }
    ASSERT_GT(child, 0);
    int parentWrong = run(0x30);
    std::printf("parent: %d of %d calls wrong or stray\n", parentWrong, kCalls);
    int code = ExitStatus(child);
    EXPECT_EQ(parentWrong, 0) << "wrong or stray replies in the parent";
    ASSERT_TRUE(code >= 0 && code < 128) << "ended by signal " << code - 128;
    EXPECT_EQ(code, 0) << "wrong or stray replies in the child";
    qxUnRegisterInterface(id);
}

// An operation that forks, and whose child returns from it: the child's
// receive thread goes no further, so the client gets the parent's reply
// and stays in step.
int ForkingIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    if (cmd != 3) return EchoIoctl(id, cmd, arg);
    pid_t child = fork();
    if (child == 0) {
        qxCopyToClient(id, reinterpret_cast<void *>(arg), "child!!", 8);
        return 111;
    }
    waitpid(child, nullptr, 0);
    qxCopyToClient(id, reinterpret_cast<void *>(arg), "parent", 7);
    return 201;
}
InterfaceOps forkingOps{Zero, Zero, nullptr, ForkingIoctl};
QX_PEER(forking_server) {
    if (qxRegisterInterface(std::stoi(args.at(0)), &forkingOps, REGISTER_SERVER) != 0) return Report("taken"), 1;
    Report("ready");
    ReadCommand();
    return 0;
}

TEST_F(Trust, AForkedOperationsChildSendsNoReply) {
    Peer server;
    int id = StartOnFreeId(server, "forking_server", {}, "ready");
    ASSERT_GE(id, 0);
    NoteId(id);
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
    char buffer[8] = {};
    EXPECT_EQ(qxIoctlRequest(id, 3, buffer, 0), 201);
    EXPECT_STREQ(buffer, "parent");
    char echo[8] = "1234567";
    EXPECT_EQ(qxIoctlRequest(id, 1, echo, sizeof(echo)), 0) << "a reply behind";
    EXPECT_STREQ(echo, "1234567");
    qxUnRegisterInterface(id);
}

// A thread cancelled inside the node calls unwinds; nothing on its way is
// noexcept over a cancellation point.
TEST_F(Trust, NodeCallsCanBeCancelled) {
    QX_SKIP_UNLESS_ROOT("making device nodes");
    SKIP_CANCELLATION_UNDER_ASAN();
    TempDir dir;
    std::string node = dir / "zelhealth";
    pid_t child = fork();
    if (child == 0) {
        for (int trial = 0; trial < 200; trial++) {
            pthread_t maker;
            pthread_create(
                &maker, nullptr,
                [](void *path) -> void * {
                    for (;;) {
                        qxMakeDeviceNode(static_cast<std::string *>(path)->c_str(), 7, 0600);
                        qxRemoveDeviceNode(static_cast<std::string *>(path)->c_str());
                    }
                },
                &node);
            usleep(static_cast<useconds_t>(trial % 50));
            pthread_cancel(maker);
            pthread_join(maker, nullptr);
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int code = ExitStatus(child);
    ASSERT_GE(code, 0);
    EXPECT_LT(code, 128) << "ended by signal " << code - 128;
    qxRemoveDeviceNode(node.c_str());
}

// ---- the descriptor limit ---------------------------------------------------

// A client that has no descriptor left still notices that its server has
// gone while it waits.
TEST_F(Trust, ADeadServerIsNoticedAtTheDescriptorLimit) {
    Peer server;
    int id = StartOnFreeId(server, "echo_server", {"0"}, "ready");
    ASSERT_GE(id, 0);
    NoteId(id);
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) _exit(2);
        // Every descriptor is taken before the first exchange, so that not
        // even a handle on the server's process can be had from then on.
        rlimit limit{256, 256};
        setrlimit(RLIMIT_NOFILE, &limit);
        while (dup(0) >= 0) {
        }
        unsigned char warm[8] = {};
        if (qxIoctlRequest(id, 1, warm, sizeof(warm)) != 0) _exit(3);
        int r = qxIoctlRequest(id, 2, nullptr, 0);
        _exit(r == -1 && errno == ETIMEDOUT ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(server.ReadLine(), "in-op");
    server.Kill(SIGKILL);
    server.Wait();
    int code = ExitStatus(child);
    ASSERT_TRUE(code >= 0 && code < 128) << "the wait never ended";
    EXPECT_EQ(code, 0);
}

// ---- a cancelled open -------------------------------------------------------

TEST_F(Trust, ACancelledOpenLeavesNothingRegistered) {
    QX_SKIP_UNLESS_ROOT("a device node");
    SKIP_CANCELLATION_UNDER_ASAN();
    Peer server;
    int id = StartOnFreeId(server, "echo_server", {"400"}, "ready");
    ASSERT_GE(id, 0);
    NoteId(id);
    TempDir dir;
    std::string node = dir / "zelhealth";
    ASSERT_TRUE(MakeNode(node, id));
    pthread_t opener;
    ASSERT_EQ(pthread_create(
                  &opener, nullptr,
                  [](void *path) -> void * {
                      qxOpenRequest(static_cast<std::string *>(path)->c_str(), O_RDWR);
                      return nullptr;
                  },
                  &node),
              0);
    EXPECT_EQ(server.ReadLine(), "in-open");
    pthread_cancel(opener);
    void *result = nullptr;
    pthread_join(opener, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0) << "the cancelled open left the id registered";
    qxUnRegisterInterface(id);
}

// ---- a receive thread that cannot start ---------------------------------------

// Under an address-space limit that leaves no room for a thread's stack,
// registration fails and leaves the name unbound.
QX_PEER(register_without_room) {
    int id = std::stoi(args.at(0));
    FILE *status = std::fopen("/proc/self/status", "r");
    long vmKb = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr)
        if (std::sscanf(line, "VmSize: %ld kB", &vmKb) == 1) break;
    if (status != nullptr) std::fclose(status);
    rlimit limit{static_cast<rlim_t>(vmKb + 2048) * 1024, static_cast<rlim_t>(vmKb + 2048) * 1024};
    if (vmKb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return Report("no limit"), 1;
    int r = qxRegisterInterface(id, &countingOps, REGISTER_SERVER);
    Report(std::to_string(r) + (ServerNameBound(id) ? " bound" : " unbound"));
    return 0;
}

TEST_F(Trust, RegistrationFailsWhenItsReceiveThreadCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    int id = FreeId(1, 255);
    ASSERT_GE(id, 0);
    NoteId(id);
    Peer peer("register_without_room", {std::to_string(id)});
    EXPECT_EQ(peer.ReadLine(), "-1 unbound");
}

} // namespace

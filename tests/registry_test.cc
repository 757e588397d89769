// SPDX-License-Identifier: MIT
// Registration and unregistration as a process sees them from outside:
// endpoints bound under the right names, ids refused, the wake signal's
// handler held while anything is registered.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

constexpr int kLo = 100000; // ids well clear of the device-node range
constexpr int kHi = 999999;

class Registry : public LeakCheckedTest {};

TEST_F(Registry, ServerRegistrationBindsItsNameUntilUnregistered) {
    int id = RegisterFreeServer(nullptr);
    ASSERT_GE(id, 0);
    NoteId(id);
    EXPECT_TRUE(ServerNameBound(id));
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), 17);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
    EXPECT_FALSE(ServerNameBound(id));
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

// ---- roles -----------------------------------------------------------------

TEST_F(Registry, OnlyFlagBitTwoSelectsTheServerRole) {
    struct Case {
        int flags;
        bool server;
    } cases[] = {{0, false}, {REGISTER_CLIENT, false}, {REGISTER_SERVER, true}, {3, true},
                 {4, false}, {6, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        int id = FreeId(kLo, kHi);
        ASSERT_GE(id, 0);
        NoteId(id);
        ASSERT_EQ(qxRegisterInterface(id, nullptr, c.flags), 0);
        EXPECT_EQ(ServerNameBound(id), c.server);
        if (c.server) {
            // Served, and not only bound: a request is answered.
            RawSocket asker("qxtest-role-" + std::to_string(getpid()) + "-" + std::to_string(id));
            ASSERT_TRUE(asker.ok());
            Wire request, reply;
            request.type(kClose).id(id);
            ASSERT_EQ(asker.SendTo(ServerName(id), request, kHeaderSize + 1), static_cast<ssize_t>(kHeaderSize + 1));
            EXPECT_GT(asker.Receive(reply, 10s), 0) << "no answer";
            EXPECT_EQ(reply.type(), kReply);
            EXPECT_EQ(reply.id(), id);
        }
        EXPECT_EQ(qxRegisterInterface(id, nullptr, c.flags), 17);
        EXPECT_EQ(qxUnRegisterInterface(id), 0);
        EXPECT_FALSE(ServerNameBound(id));
    }
}

TEST_F(Registry, AnIdCanBeRegisteredAgainInEitherRole) {
    const int roles[] = {REGISTER_SERVER, REGISTER_CLIENT};
    for (int first : roles) {
        for (int second : roles) {
            SCOPED_TRACE("flags " + std::to_string(first) + " then " + std::to_string(second));
            int id = FreeId(kLo, kHi);
            ASSERT_GE(id, 0);
            NoteId(id);
            ASSERT_EQ(qxRegisterInterface(id, nullptr, first), 0);
            ASSERT_EQ(qxUnRegisterInterface(id), 0);
            ASSERT_EQ(qxRegisterInterface(id, nullptr, second), 0);
            EXPECT_EQ(ServerNameBound(id), second == REGISTER_SERVER);
            EXPECT_EQ(qxUnRegisterInterface(id), 0);
        }
    }
}

// Descriptors open now, by number.
std::set<int> OpenDescriptors() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

TEST_F(Registry, EndpointsAreClosedOnExec) {
    std::set<int> before = OpenDescriptors();
    int server = RegisterFreeServer(nullptr, kLo, kHi);
    ASSERT_GE(server, 0);
    NoteId(server);
    int client = FreeId(kLo, kHi);
    NoteId(client);
    ASSERT_EQ(qxRegisterInterface(client, nullptr, REGISTER_CLIENT), 0);

    int added = 0;
    for (int fd : OpenDescriptors()) {
        if (before.count(fd) != 0) continue;
        added++;
        int flags = fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << fd << " is inherited by exec";
    }
    // The server's endpoint and its offer endpoint; the client's endpoint
    // and the socket it asks the kernel about its server through.
    EXPECT_EQ(added, 4);
    qxUnRegisterInterface(server);
    qxUnRegisterInterface(client);
}

// ---- the wake signal's handler ------------------------------------------

int WakeSignal() { return SIGRTMIN + 10; }

std::atomic<int> ownHandlerRuns{0};
void OwnHandler(int) { ownHandlerRuns++; }
void OwnInfoHandler(int, siginfo_t *, void *) { ownHandlerRuns++; }

struct sigaction CurrentWakeAction() {
    struct sigaction now;
    std::memset(&now, 0, sizeof(now));
    sigaction(WakeSignal(), nullptr, &now);
    return now;
}

// Installs `action` as the wake signal's handler and returns it as the
// kernel reports it back.
struct sigaction InstallWakeAction(const struct sigaction &action) {
    sigaction(WakeSignal(), &action, nullptr);
    return CurrentWakeAction();
}

void ExpectSameAction(const struct sigaction &got, const struct sigaction &want) {
    EXPECT_EQ(reinterpret_cast<void *>(got.sa_handler), reinterpret_cast<void *>(want.sa_handler));
    EXPECT_EQ(got.sa_flags, want.sa_flags);
    for (int s = 1; s < NSIG; s++)
        EXPECT_EQ(sigismember(&got.sa_mask, s), sigismember(&want.sa_mask, s)) << "signal " << s << " in sa_mask";
}

// The library's handler: neither the default action, nor ignoring, nor the
// test's own; and the signal, raised, neither ends the process nor reaches
// the test's handler.
void ExpectLibraryHandler(const struct sigaction &previous) {
    struct sigaction now = CurrentWakeAction();
    EXPECT_NE(reinterpret_cast<void *>(now.sa_handler), reinterpret_cast<void *>(SIG_DFL));
    EXPECT_NE(reinterpret_cast<void *>(now.sa_handler), reinterpret_cast<void *>(SIG_IGN));
    EXPECT_NE(reinterpret_cast<void *>(now.sa_handler), reinterpret_cast<void *>(previous.sa_handler));
    int runs = ownHandlerRuns;
    raise(WakeSignal());
    EXPECT_EQ(ownHandlerRuns.load(), runs);
}

struct sigaction DefaultAction() {
    struct sigaction a;
    std::memset(&a, 0, sizeof(a));
    a.sa_handler = SIG_DFL;
    sigemptyset(&a.sa_mask);
    return a;
}

class WakeHandler : public Registry {
  protected:
    void TearDown() override {
        InstallWakeAction(DefaultAction());
        Registry::TearDown();
    }
};

struct sigaction Action(const char *kind) {
    struct sigaction a = DefaultAction();
    std::string k = kind;
    if (k == "ignore") {
        a.sa_handler = SIG_IGN;
    } else if (k == "handler") {
        a.sa_handler = OwnHandler;
        a.sa_flags = SA_RESTART;
    } else if (k == "siginfo") {
        a.sa_sigaction = OwnInfoHandler;
        a.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaddset(&a.sa_mask, SIGUSR1);
        sigaddset(&a.sa_mask, SIGRTMIN + 3);
    }
    return a;
}

TEST_F(WakeHandler, PreviousHandlerComesBackAfterTheLastUnregistration) {
    for (const char *kind : {"default", "ignore", "handler", "siginfo"}) {
        SCOPED_TRACE(kind);
        struct sigaction previous = InstallWakeAction(Action(kind));

        int server = RegisterFreeServer(nullptr, kLo, kHi);
        ASSERT_GE(server, 0);
        NoteId(server);
        ExpectLibraryHandler(previous);
        int client = FreeId(kLo, kHi);
        NoteId(client);
        ASSERT_EQ(qxRegisterInterface(client, nullptr, REGISTER_CLIENT), 0);

        EXPECT_EQ(qxUnRegisterInterface(server), 0);
        ExpectLibraryHandler(previous); // the client is still registered
        EXPECT_EQ(qxUnRegisterInterface(client), 0);
        ExpectSameAction(CurrentWakeAction(), previous);
        // A second unregistration of nothing changes nothing.
        EXPECT_EQ(qxUnRegisterInterface(client), 0);
        ExpectSameAction(CurrentWakeAction(), previous);
    }
}

// Serves the id given as argument until told to stop.
QX_PEER(hold_server_name) {
    int id = std::stoi(args.at(0));
    if (qxRegisterInterface(id, nullptr, REGISTER_SERVER) != 0) {
        Report("taken");
        return 1;
    }
    Report("serving");
    ReadCommand();
    qxUnRegisterInterface(id);
    return 0;
}

TEST_F(WakeHandler, AnIdServedElsewhereIsRefusedAndTheHandlerStaysAsItWas) {
    struct sigaction previous = InstallWakeAction(Action("siginfo"));

    int id = -1;
    Peer holder;
    for (int attempt = 0; attempt < 10 && id < 0; attempt++) {
        int candidate = FreeId(kLo, kHi);
        holder = Peer("hold_server_name", {std::to_string(candidate)});
        if (holder.ReadLine() == "serving") id = candidate;
    }
    ASSERT_GE(id, 0) << "no peer could serve an id";
    NoteId(id);

    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), -1);
    ExpectSameAction(CurrentWakeAction(), previous);
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER | REGISTER_CLIENT), -1);
    ExpectSameAction(CurrentWakeAction(), previous);

    // With something else registered the handler stays the library's.
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0) << "a client name is the process's own";
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
    int other = RegisterFreeServer(nullptr, kLo, kHi);
    ASSERT_GE(other, 0);
    NoteId(other);
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), -1);
    ExpectLibraryHandler(previous);
    EXPECT_EQ(qxUnRegisterInterface(other), 0);
    ExpectSameAction(CurrentWakeAction(), previous);

    // Once the other process lets the name go, the id can be served here.
    holder.WriteLine("stop");
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), 0);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

TEST_F(Registry, AServerNameBoundByARawSocketIsRefused) {
    int id = -1;
    std::unique_ptr<RawSocket> squatter;
    for (int attempt = 0; attempt < 10 && id < 0; attempt++) {
        int candidate = FreeId(kLo, kHi);
        squatter = std::make_unique<RawSocket>(ServerName(candidate));
        if (squatter->ok()) id = candidate;
    }
    ASSERT_GE(id, 0);
    NoteId(id);
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), -1);
    squatter.reset();
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), 0);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

// ---- races -------------------------------------------------------------------

// Runs `body(i)` on `n` threads released together, and joins them; gives up
// on the process if they have not all returned within 10 seconds.
void RunTogether(int n, const std::function<void(int)> &body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            ready++;
            while (!go) std::this_thread::yield();
            body(i);
            done++;
        });
    }
    while (ready < n) std::this_thread::yield();
    go = true;
    if (!Eventually([&] { return done == n; }, 10s)) {
        ADD_FAILURE() << n - done << " of " << n << " threads never returned";
        std::fprintf(stderr, "threads hang; giving up\n");
        std::abort();
    }
    for (auto &t : threads) t.join();
}

class Races : public WakeHandler {};

TEST_F(Races, OneIdRegisteredAtOnceByManyThreadsLeavesOneRecord) {
    constexpr int kThreads = 16;
    for (int flags : {REGISTER_SERVER, REGISTER_CLIENT}) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", round " + std::to_string(round));
            int id = FreeId(kLo, kHi);
            ASSERT_GE(id, 0);
            NoteId(id);
            std::vector<int> results(kThreads);
            RunTogether(kThreads, [&](int i) { results[i] = qxRegisterInterface(id, nullptr, flags); });
            int zeros = 0;
            int exists = 0;
            for (int r : results) {
                zeros += r == 0;
                exists += r == 17;
            }
            EXPECT_EQ(zeros, 1);
            EXPECT_EQ(exists, kThreads - 1);
            // One unregistration leaves no second record behind.
            EXPECT_EQ(qxUnRegisterInterface(id), 0);
            EXPECT_EQ(qxRegisterInterface(id, nullptr, flags), 0);
            EXPECT_EQ(qxUnRegisterInterface(id), 0);
        }
    }
}

TEST_F(Races, FirstRegistrationsAtOnceKeepTheHandlerFromBefore) {
    constexpr int kThreads = 12;
    struct sigaction previous = InstallWakeAction(Action("handler"));
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int> ids(kThreads);
        std::set<int> distinct;
        for (int &id : ids) {
            do id = FreeId(kLo, kHi);
            while (!distinct.insert(id).second);
            NoteId(id);
        }
        std::vector<int> results(kThreads);
        RunTogether(kThreads, [&](int i) {
            results[i] = qxRegisterInterface(ids[i], nullptr, i % 2 ? REGISTER_SERVER : REGISTER_CLIENT);
        });
        for (int r : results) EXPECT_EQ(r, 0);
        ExpectLibraryHandler(previous);
        RunTogether(kThreads, [&](int i) { qxUnRegisterInterface(ids[i]); });
        ExpectSameAction(CurrentWakeAction(), previous);
    }
}

InterfaceOps busyOps{[](int) { return 0; }, [](int) { return 0; }, nullptr,
                     [](int, std::uint32_t, std::uint64_t) { return 0; }};

TEST_F(Races, ManyUnregistrationsOfOneIdAllReturn) {
    constexpr int kThreads = 16;
    for (int flags : {REGISTER_SERVER, REGISTER_CLIENT}) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", round " + std::to_string(round));
            int id = FreeId(kLo, kHi);
            ASSERT_GE(id, 0);
            NoteId(id);
            ASSERT_EQ(qxRegisterInterface(id, &busyOps, flags), 0);
            std::vector<int> results(kThreads, -2);
            RunTogether(kThreads, [&](int i) { results[i] = qxUnRegisterInterface(id); });
            for (int r : results) EXPECT_EQ(r, 0);
            EXPECT_FALSE(ServerNameBound(id));
        }
    }
}

TEST_F(Races, RegistrationsAndUnregistrationsOfOneIdInterleave) {
    // Registering and unregistering one id from many threads at once gets 0
    // or 17, and leaves nothing behind.  A server registration may also get
    // -1: an unregistration takes its record out of the list before it
    // closes the endpoint, and meanwhile the name is still bound.
    constexpr int kThreads = 8;
    int id = FreeId(kLo, kHi);
    ASSERT_GE(id, 0);
    NoteId(id);
    std::atomic<int> odd{0};
    RunTogether(kThreads, [&](int i) {
        for (int k = 0; k < 50; k++) {
            bool server = i % 2 != 0;
            int r = qxRegisterInterface(id, &busyOps, server ? REGISTER_SERVER : REGISTER_CLIENT);
            if (r != 0 && r != 17 && !(server && r == -1)) odd++;
            if (qxUnRegisterInterface(id) != 0) odd++;
        }
    });
    EXPECT_EQ(odd.load(), 0);
    EXPECT_FALSE(ServerNameBound(id));
}

// ---- an unregistration cancelled, an id served here ---------------------

std::atomic<bool> opEntered{false};
std::atomic<bool> opRelease{false};
// Holds its request with no cancellation point, so that the receive thread
// cannot stop, and an unregistration waits in pthread_join, until released.
InterfaceOps holdingOps{nullptr, nullptr, nullptr, [](int, std::uint32_t, std::uint64_t) {
                            opEntered = true;
                            while (!opRelease) std::atomic_signal_fence(std::memory_order_seq_cst);
                            return 0;
                        }};

void *UnregisterOnThread(void *id) {
    qxUnRegisterInterface(*static_cast<int *>(id));
    return nullptr;
}

std::string OwnName(const char *tag) {
    return std::string("qxtest-registry-") + tag + "-" + std::to_string(getpid());
}

// ThreadSanitizer's pthread_join takes the target thread as joined even when
// the join is cancelled, and then fails its own check at the join that
// POSIX allows after it.
#if defined(__SANITIZE_THREAD__)
#define QX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_UNDER_TSAN 1
#endif
#endif

TEST_F(Registry, UnregistrationCancelledWhileStoppingItsThreadStillFinishes) {
    SKIP_CANCELLATION_UNDER_ASAN();
#ifdef QX_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer cannot follow a pthread_join made again after a cancelled one";
#endif
    opEntered = false;
    opRelease = false;
    int id = RegisterFreeServer(&holdingOps, kLo, kHi);
    ASSERT_GE(id, 0);
    NoteId(id);
    RawSocket client(OwnName("held"));
    ASSERT_TRUE(client.ok());
    Wire request;
    request.type(kIoctl).id(id);
    ASSERT_GT(client.SendTo(ServerName(id), request, kHeaderSize + 1), 0);
    while (!opEntered) std::this_thread::sleep_for(1ms);

    pthread_t unregistering;
    ASSERT_EQ(pthread_create(&unregistering, nullptr, UnregisterOnThread, &id), 0);
    std::this_thread::sleep_for(50ms); // into pthread_join, behind the held operation
    pthread_cancel(unregistering);
    opRelease = true;
    void *exit = nullptr;
    pthread_join(unregistering, &exit);
    EXPECT_EQ(exit, PTHREAD_CANCELED);

    // Cancelled or not, the unregistration has finished: the name is free
    // and the id can be served again.  (The fixture checks descriptors.)
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
    EXPECT_FALSE(ServerNameBound(id)) << "the cancelled unregistration left its endpoint bound";
    ASSERT_EQ(qxRegisterInterface(id, &busyOps, REGISTER_SERVER), 0);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

// A process cannot be the client of an id it serves: its device calls on the
// id are refused with EBUSY and change nothing, and other clients are still
// served.
TEST_F(Registry, DeviceCallsOnAnIdServedHereAreRefusedAndChangeNothing) {
    int id = RegisterFreeServer(&busyOps, kLo, kHi);
    ASSERT_GE(id, 0);
    NoteId(id);
    errno = 0;
    EXPECT_EQ(qxIoctlRequest(id, 1, nullptr, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(qxCloseRequest(id), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), EEXIST) << "the close unregistered the id";

    RawSocket client(OwnName("outside"));
    ASSERT_TRUE(client.ok());
    Wire request;
    request.type(kOpen).id(id);
    ASSERT_GT(client.SendTo(ServerName(id), request, kHeaderSize + 1), 0);
    Wire reply;
    EXPECT_EQ(client.Receive(reply, 3s), static_cast<ssize_t>(kHeaderSize + 1));
    EXPECT_EQ(reply.type(), kReply);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

} // namespace

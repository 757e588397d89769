// SPDX-License-Identifier: MIT
//
// A process that forks while the library is busy on other threads: every
// lock those threads may hold at that moment (the registry's, the client
// names', the nodes') must be free in the child, whose one thread goes on
// with the library.  The parent serves a client, makes and removes a node,
// registers and unregisters ids on threads of their own, and forks at
// random moments; every child makes and removes a node and registers and
// unregisters ids, under an alarm that turns a hang into a failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qxtvointrfc.h"
#include "support.h"

using namespace qxtest;

namespace {

int Open(int) { return 0; }
int Close(int) { return 0; }
int Ioctl(int, std::uint32_t cmd, std::uint64_t) { return static_cast<int>(cmd & 0xff); }
InterfaceOps ops{Open, Close, nullptr, Ioctl};

// Opens args[0] and makes ioctls until its parent ends it.
QX_PEER(busy_client) {
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    if (id < 0 || id > 255) return 1;
    Report("opened");
    for (std::uint32_t i = 0;; i++)
        if (qxIoctlRequest(id, i, nullptr, 0) != static_cast<int>(i & 0xff)) return 2;
}

// What a child does with the library: each step must complete.  Its exit
// status names the first step that failed; SIGALRM means one hung.
int ChildSteps(const std::string &node, int nodeId, int clientId) {
    alarm(5);
    if (qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(nodeId), 0600) != 0) return 10;
    if (qxRemoveDeviceNode(node.c_str()) != 0) return 11;
    if (qxRegisterInterface(clientId, nullptr, REGISTER_CLIENT) != 0) return 12;
    if (qxUnRegisterInterface(clientId) != 0) return 13;
    return 0;
}

TEST(Fork, AChildForkedAtAnyMomentFindsEveryLockFree) {
    QX_SKIP_UNLESS_ROOT("the server makes device nodes");
    TempDir dir;
    const int served = RegisterFreeServer(&ops, 1, 99);
    ASSERT_GE(served, 0);
    const std::string servedNode = dir / "zelhealth-served";
    ASSERT_EQ(qxMakeDeviceNode(servedNode.c_str(), static_cast<std::uint32_t>(served), 0666), 0);
    Peer client("busy_client", {servedNode});
    ASSERT_EQ(client.ReadLine(), "opened");

    // The ids of the churn: a node made and removed, a server and a client
    // registered and unregistered; and one id per child for its own steps.
    const int churnNode = 200, churnServer = FreeId(100, 149), churnClient = 150;
    ASSERT_GE(churnServer, 0);
    std::atomic<bool> stop{false};
    // Three threads of node churn, so that the node lock is held often.
    std::vector<std::thread> nodes;
    for (int t = 0; t < 3; t++) {
        nodes.emplace_back([&, t] {
            const std::string path = dir / ("zelhealth-churn" + std::to_string(t));
            while (!stop) {
                qxMakeDeviceNode(path.c_str(), static_cast<std::uint32_t>(churnNode + t), 0600);
                qxRemoveDeviceNode(path.c_str());
            }
        });
    }
    std::thread registrations([&] {
        while (!stop) {
            if (qxRegisterInterface(churnServer, &ops, REGISTER_SERVER) == 0) qxUnRegisterInterface(churnServer);
            if (qxRegisterInterface(churnClient, nullptr, REGISTER_CLIENT) == 0) qxUnRegisterInterface(churnClient);
        }
    });

    constexpr int kChildren = 150;
    std::mt19937 random(std::random_device{}());
    int hung = 0, failed = 0;
    std::string failures;
    for (int i = 0; i < kChildren; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        const std::string node = dir / ("zelhealth-child" + std::to_string(i));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(ChildSteps(node, 210 + i % 40, 160 + i % 80));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            hung++;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed++;
            failures += ' '; // not " " + ...: g++ 12 at -O3 warns falsely (-Wrestrict)
            failures += std::to_string(status);
        }
    }
    stop = true;
    for (std::thread &t : nodes) t.join();
    registrations.join();
    client.Kill();
    client.Wait();
    EXPECT_EQ(hung, 0) << hung << " of " << kChildren << " children hung in a call";
    EXPECT_EQ(failed, 0) << "wait statuses:" << failures;
    qxUnRegisterInterface(served);
    qxRemoveDeviceNode(servedNode.c_str());
}

} // namespace

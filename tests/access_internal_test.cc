// SPDX-License-Identifier: MIT
//
// How a server judges a sender by the node it made: the kernel's rule for
// owner, group and other, with supplementary groups read from the sender's
// process only where they decide, and never to the sender's advantage when
// they cannot be read.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "devnode/nodes.h"
#include "server/access.h"
#include "support.h"

using namespace qxtest;

namespace {

constexpr gid_t kGroup = 4242;

struct stat Node(mode_t mode, uid_t owner = 1000, gid_t group = kGroup) {
    struct stat st{};
    st.st_mode = S_IFCHR | mode;
    st.st_uid = owner;
    st.st_gid = group;
    return st;
}

// A process of uid 1001, gid 1001, with supplementary group `group` (none
// for 0), that waits to be killed; -1 without root.
pid_t Sender(gid_t group) {
    if (!IsRoot()) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        gid_t groups[] = {group};
        if (setgroups(group != 0 ? 1 : 0, groups) != 0 || setresgid(1001, 1001, 1001) != 0 ||
            setresuid(1001, 1001, 1001) != 0)
            _exit(1);
        for (;;) pause();
    }
    // Ready once it has become that user.
    Eventually([pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0) return line.find("1001") != std::string::npos;
        return false;
    });
    return pid;
}

// A pid that no process has: a child that has ended and been reaped.
pid_t Gone() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(Access, TheKernelsRuleWithGroupsLookedUpOnlyWhereTheyDecide) {
    pid_t member = Sender(kGroup);
    if (member < 0) GTEST_SKIP() << "a sender of another user and its groups need root";
    pid_t outsider = Sender(0);
    pid_t gone = Gone();
    struct Case {
        const char *what;
        mode_t mode;
        ucred sender;
        bool allowed;
    } cases[] = {
        {"root, whatever the mode", 0000, {gone, 0, 0}, true},
        {"the owner by the owner bits", 0600, {gone, 1000, 1000}, true},
        {"the owner, whom only others' bits would let in", 0006, {gone, 1000, 1000}, false},
        {"the group by its gid", 0060, {gone, 1001, kGroup}, true},
        {"a member by a supplementary group", 0060, {member, 1001, 1001}, true},
        {"a member that the group bits shut out", 0604, {member, 1001, 1001}, false},
        {"a non-member by the other bits", 0604, {outsider, 1001, 1001}, true},
        {"a non-member that the other bits shut out", 0640, {outsider, 1001, 1001}, false},
        {"a sender whose groups cannot be read, group shut out", 0604, {gone, 1001, 1001}, false},
        {"a sender whose groups cannot be read, group let in", 0640, {gone, 1001, 1001}, false},
        {"anyone where group and others agree", 0666, {gone, 1001, 1001}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qx::MayOpenNode(Node(c.mode), c.sender), c.allowed);
    }
    for (pid_t pid : {member, outsider}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// A name that another file has taken between the node's making and its
// remembering is not believed: the id then serves root alone.
TEST(Access, ANodeThatIsNotTheOneMadeServesRootAlone) {
    constexpr unsigned kId = 251;
    qx::RememberNode(kId, open("/dev/null", O_PATH | O_CLOEXEC), makedev(255, kId));
    struct stat st{};
    ASSERT_TRUE(qx::NodeMadeHere(kId, &st));
    EXPECT_FALSE(qx::MayOpenNode(st, ucred{getpid(), 1000, 1000}));
    EXPECT_TRUE(qx::MayOpenNode(st, ucred{getpid(), 0, 0}));
}

} // namespace

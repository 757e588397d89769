// SPDX-License-Identifier: MIT
// The reply budget's tables belong to the receive thread that made them:
// they are given back when the thread ends, whether it returns or is
// cancelled, and a second budget on the same thread gives the first one's
// back.  Counted as the process's mappings: the tables are pages of their
// own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/endpoint.h"
#include "server/reply_budget.h"

namespace {

// The process's mapped size (VmSize, KiB), read without the allocator:
// mappings that the kernel merges with their neighbours count all the same.
long MappedKb() {
    char text[4096] = {};
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0) return -1;
    const char *at = std::strstr(text, "VmSize:");
    return at != nullptr ? std::strtol(at + 7, nullptr, 10) : -1;
}

struct ThreadRun {
    int sock = -1;
    int budgets = 1; // made one after the other on the thread
    bool hold = false; // waits to be cancelled after its replies
};

// Makes `budgets` budgets in turn, each sending one reply (which maps its
// tables), then returns or waits to be cancelled.
void *Replies(void *arg) {
    const ThreadRun &run = *static_cast<const ThreadRun *>(arg);
    sockaddr_un to{};
    socklen_t size = sizeof(to);
    if (getsockname(run.sock, reinterpret_cast<sockaddr *>(&to), &size) != 0) return nullptr;
    char reply[29] = {};
    for (int i = 0; i < run.budgets; i++) {
        qx::ReplyBudget budget(run.sock);
        (void)budget.Send(reply, sizeof(reply), to, 0);
    }
    while (run.hold) pause();
    return nullptr;
}

TEST(ReplyBudgetTables, AreGivenBackWhenTheirThreadEnds) {
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    std::snprintf(self.sun_path + 1, sizeof(self.sun_path) - 1, "qxtest-budget-%d", getpid());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&self), qx::ADDRESS_SIZE), 0);

    struct Case {
        const char *name;
        ThreadRun run;
    } cases[] = {
        {"a thread that returns", {sock, 1, false}},
        {"a cancelled thread", {sock, 1, true}},
        {"three budgets one after the other", {sock, 3, false}},
    };
    // One run first, so that the thread stack the C library keeps for the
    // next thread is there in every count.
    pthread_t warm;
    ThreadRun once{sock, 1, false};
    ASSERT_EQ(pthread_create(&warm, nullptr, Replies, &once), 0);
    ASSERT_EQ(pthread_join(warm, nullptr), 0);
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        char drain[64];
        while (recv(sock, drain, sizeof(drain), MSG_DONTWAIT) >= 0) {
        }
        const long before = MappedKb();
        ASSERT_GT(before, 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, Replies, &c.run), 0);
        if (c.run.hold) {
            for (int i = 0; i < 2000; i++) {
                char one[29];
                if (recv(sock, one, sizeof(one), MSG_PEEK | MSG_DONTWAIT) > 0) break;
                usleep(1000);
            }
            ASSERT_EQ(pthread_cancel(thread), 0);
        }
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        EXPECT_EQ(MappedKb(), before) << "the tables stayed mapped";
    }
    close(sock);
}

} // namespace

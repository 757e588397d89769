// SPDX-License-Identifier: MIT
// The order in which the backlog hands out what many senders queued at once:
// the senders of one user in turn, each sender's requests in its own order,
// a sender that joins level with the others (neither ahead of them nor behind
// all they hold), users in turn whatever number of senders each has, and a
// full backlog dropping from the sender that holds the most.  Driven through
// a real endpoint: requests are queued by sockets of their own, then taken
// one receive at a time.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "core/message.h"
#include "server/fair_share.h"

namespace {

constexpr int kBase = 100000; // a request's tag: sender * kBase + its number

sockaddr_un Name(const std::string &text) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, text.data(), std::min(text.size(), sizeof(a.sun_path) - 1));
    return a;
}

int Bound(const std::string &text) {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Name(text);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), qx::ADDRESS_SIZE) != 0) return -1;
    return s;
}

// A namespace made for the test has the loopback interface alone.
bool OwnNamespace() {
    struct if_nameindex *names = if_nameindex();
    if (names == nullptr) return false;
    bool loopbackOnly = true;
    for (struct if_nameindex *n = names; n->if_index != 0; n++) loopbackOnly = loopbackOnly && std::strcmp(n->if_name, "lo") == 0;
    if_freenameindex(names);
    return loopbackOnly;
}

bool QueueLimit(const char *value) {
    FILE *f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "w");
    if (f == nullptr) return false;
    const bool done = std::fputs(value, f) >= 0;
    return std::fclose(f) == 0 && done;
}

struct Share : ::testing::Test {
    void SetUp() override {
        // The kernel queues at most net.unix.max_dgram_qlen datagrams at an
        // endpoint for senders it is not connected to; the cases queue
        // thousands, so the limit is raised, in a network namespace of the
        // test's own only (the setting is the namespace's, and read by a
        // socket when it is made).
        if (geteuid() != 0) GTEST_SKIP() << "raising the queue limit needs root";
        if (!OwnNamespace()) GTEST_SKIP() << "the queue limit is raised only in a network namespace of the test's own";
        if (!QueueLimit("20000")) GTEST_SKIP() << "net.unix.max_dgram_qlen cannot be raised here";
        raised_ = true;
        name_ = "qxtest-share-" + std::to_string(getpid());
        server_ = Bound(name_);
        ASSERT_GE(server_, 0);
        int on = 1;
        ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
        int queue = 4 << 20;
        setsockopt(server_, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof(queue));
    }
    void TearDown() override {
        for (int s : senders_) close(s);
        if (server_ >= 0) close(server_);
        if (raised_) QueueLimit("10");
    }
    // A sender of its own name; its index.
    int Sender() {
        int s = Bound(name_ + "-from-" + std::to_string(senders_.size()));
        EXPECT_GE(s, 0);
        senders_.push_back(s);
        return static_cast<int>(senders_.size()) - 1;
    }
    // Queues the tag (sender * kBase + k) from `sender`.  The kernel holds at
    // most max_dgram_qlen datagrams of one sender not connected back: the
    // test queues at most that many per sender between receives.
    void Queue(int sender, int k) {
        const int tag = sender * kBase + k;
        sockaddr_un to = Name(name_);
        ASSERT_EQ(sendto(senders_[static_cast<std::size_t>(sender)], &tag, sizeof(tag), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&to), qx::ADDRESS_SIZE),
                  static_cast<ssize_t>(sizeof(tag)));
    }
    // The next request's tag, as the receive thread would take it.
    int Take() {
        unsigned char bytes[qx::MESSAGE_SIZE];
        sockaddr_un from{};
        alignas(cmsghdr) unsigned char control[qx::RECEIVE_CONTROL_SPACE];
        iovec iov{bytes, sizeof(bytes)};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        const ssize_t n = share_.Receive(server_, &m, MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(sizeof(int))) return -1;
        int tag = 0;
        std::memcpy(&tag, bytes, sizeof(tag));
        // The sender's name comes with it, as a receive gives it.
        const std::string expected = name_ + "-from-" + std::to_string(tag / kBase);
        EXPECT_EQ(std::memcmp(from.sun_path + 1, expected.data(), expected.size()), 0) << tag;
        return tag;
    }
    std::vector<int> TakeAll() {
        std::vector<int> got;
        for (int t = Take(); t >= 0; t = Take()) got.push_back(t);
        return got;
    }
    std::string name_;
    int server_ = -1;
    std::vector<int> senders_;
    bool raised_ = false;
    qx::FairShare share_;
};

TEST_F(Share, ManySendersOfOneUserAreServedInTurnEachInItsOwnOrder) {
    // 64 senders, the first with 8 requests, the others with 1 to 4, queued
    // sender after sender: the first receive takes two, and the backlog then
    // hands out one request of every sender in a round before any second.
    constexpr int kSenders = 64;
    std::vector<int> queued(kSenders);
    for (int s = 0; s < kSenders; s++) {
        Sender();
        queued[static_cast<std::size_t>(s)] = s == 0 ? 8 : 1 + s % 4;
        for (int k = 0; k < queued[static_cast<std::size_t>(s)]; k++) Queue(s, k);
    }
    const std::vector<int> got = TakeAll();
    int total = 0;
    for (int q : queued) total += q;
    ASSERT_EQ(static_cast<int>(got.size()), total);
    // The first request goes as the kernel queued it, the second came
    // with it into the backlog; then the rounds, in each the oldest head
    // first: sender 0's (its first went ahead of the backlog).
    std::vector<int> expected{0};
    for (int round = 0; static_cast<int>(expected.size()) < total; round++) {
        if (round + 1 < queued[0]) expected.push_back(round + 1);
        for (int s = 1; s < kSenders; s++)
            if (round < queued[static_cast<std::size_t>(s)]) expected.push_back(s * kBase + round);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(share_.Senders(), 0);
    EXPECT_FALSE(share_.Holding());
}

TEST_F(Share, ASenderThatJoinsGoesLevelWithTheOthersNotAheadNorBehindAllTheyHold) {
    // Three senders with ten each are served three rounds; then a fourth
    // sends one: it is served within the next round, not before the round's
    // first nor after the others' remaining seven.
    for (int s = 0; s < 3; s++) {
        Sender();
        for (int k = 0; k < 10; k++) Queue(s, k);
    }
    std::vector<int> got;
    for (int i = 0; i < 9; i++) got.push_back(Take());
    Sender();
    Queue(3, 0);
    // The backlog takes the kernel's queue before each turn: the newcomer's
    // request is in it from the next take on.
    for (int t = Take(); t >= 0; t = Take()) got.push_back(t);
    ASSERT_EQ(got.size(), 31u);
    std::size_t at = 0;
    while (at < got.size() && got[at] != 3 * kBase) at++;
    ASSERT_LT(at, got.size());
    // Level with the least served of the others (three rounds, or four for
    // the sender whose first went ahead): it comes within the fourth round.
    EXPECT_GE(at, 9u);
    EXPECT_LE(at, 12u);
    // Every sender's requests still in order.
    for (int s = 0; s < 3; s++) {
        int k = 0;
        for (int t : got) {
            if (t / kBase == s) {
                EXPECT_EQ(t % kBase, k++);
            }
        }
        EXPECT_EQ(k, 10);
    }
}

TEST_F(Share, AUserWithOneSenderIsServedAsOftenAsOneWithMany) {
    // Another user (a child that sends as uid 65534 and ends) queues ten
    // from one socket behind 40 senders of this user with four each: the
    // users alternate, so its ten all go within the first 21 turns.
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    for (int s = 0; s < 40; s++) {
        Sender();
        for (int k = 0; k < 4; k++) Queue(s, k);
    }
    const int other = Sender(); // named here, sent from by the child
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        for (int k = 0; k < 10; k++) {
            const int tag = other * kBase + k;
            sockaddr_un to = Name(name_);
            if (sendto(senders_[static_cast<std::size_t>(other)], &tag, sizeof(tag), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&to), qx::ADDRESS_SIZE) != sizeof(tag))
                _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<int> got = TakeAll();
    ASSERT_EQ(got.size(), 170u);
    int last = -1;
    int k = 0;
    for (std::size_t i = 0; i < got.size(); i++) {
        if (got[i] / kBase != other) continue;
        EXPECT_EQ(got[i] % kBase, k++);
        last = static_cast<int>(i);
    }
    EXPECT_EQ(k, 10);
    EXPECT_LE(last, 21);
}

TEST_F(Share, AFullBacklogDropsTheNewestOfTheSenderThatHoldsTheMostNeverAnothersOne) {
    // One sender queues more than the backlog holds, then another queues a
    // few: as the backlog fills, the flood loses its newest requests, the
    // other none, and what is kept of the flood keeps its order.
    const int flood = Sender();
    const int innocent = Sender();
    int room = 64 << 20;
    ASSERT_EQ(setsockopt(senders_[static_cast<std::size_t>(flood)], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)), 0);
    constexpr int kFlood = qx::BACKLOG_MOST + 600;
    for (int k = 0; k < kFlood; k++) Queue(flood, k);
    for (int k = 0; k < 5; k++) Queue(innocent, k);
    const std::vector<int> got = TakeAll();
    EXPECT_EQ(static_cast<unsigned long>(got.size()) + share_.Dropped(), static_cast<unsigned long>(kFlood + 5));
    EXPECT_GT(share_.Dropped(), 0u);
    std::vector<int> innocents;
    int previous = -1;
    for (int t : got) {
        if (t / kBase == innocent) {
            innocents.push_back(t % kBase);
        } else {
            EXPECT_GT(t, previous);
            previous = t;
        }
    }
    EXPECT_EQ(innocents, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(share_.Senders(), 0);
    EXPECT_FALSE(share_.Holding());
}

} // namespace

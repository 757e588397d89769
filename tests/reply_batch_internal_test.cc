// SPDX-License-Identifier: MIT
// Replies sent as a batch (the replier's, while requests wait) arrive as the
// same replies sent one by one would: each at its own address, in their
// order, booked as sent; a destination that is gone loses its own reply and
// no other; and a batch that would reach past the budget's easy half is
// judged reply by reply, so that a user that does not read is still held to
// its share.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "server/reply_budget.h"

namespace {

sockaddr_un Name(const std::string &text) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, text.data(), std::min(text.size(), sizeof(a.sun_path) - 1));
    return a;
}

int Bound(const sockaddr_un &a) {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&a), qx::ADDRESS_SIZE) != 0) return -1;
    return s;
}

struct Batch : ::testing::Test {
    void SetUp() override {
        base_ = "qxtest-batch-" + std::to_string(getpid());
        server_ = Bound(Name(base_));
        ASSERT_GE(server_, 0);
    }
    void TearDown() override {
        for (int s : peers_) close(s);
        close(server_);
    }
    // A peer socket (bound unless `gone`), connected to the server as a
    // client is (so that the kernel's limit of datagrams queued for senders
    // not connected back does not apply); its address.
    sockaddr_un Peer(bool gone = false) {
        sockaddr_un a = Name(base_ + "-peer-" + std::to_string(names_++));
        if (!gone) {
            int s = Bound(a);
            EXPECT_GE(s, 0);
            const sockaddr_un server = Name(base_);
            EXPECT_EQ(connect(s, reinterpret_cast<const sockaddr *>(&server), qx::ADDRESS_SIZE), 0);
            peers_.push_back(s);
        }
        return a;
    }
    std::string base_;
    int server_ = -1;
    int names_ = 0;
    std::vector<int> peers_;
};

TEST_F(Batch, RepliesArriveEachAtItsAddressInOrderAndAGoneOneLosesOnlyItsOwn) {
    qx::ReplyBudget budget(server_);
    struct Case {
        const char *name;
        std::vector<bool> gone; // per reply: its destination is not bound
    } cases[] = {
        {"all there", {false, false, false, false, false, false, false, false}},
        {"the first gone", {true, false, false, false}},
        {"one in the middle gone", {false, false, true, false, false}},
        {"the last two gone", {false, false, false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t first = peers_.size();
        std::vector<sockaddr_un> to;
        std::vector<int> tags;
        for (std::size_t k = 0; k < c.gone.size(); k++) {
            to.push_back(Peer(c.gone[k]));
            tags.push_back(static_cast<int>(k) + 100);
        }
        // Two replies to the first peer that is there: their order holds.
        std::size_t twice = 0;
        while (c.gone[twice]) twice++;
        to.push_back(to[twice]);
        tags.push_back(999);
        std::vector<qx::ReplyBudget::Outgoing> out;
        for (std::size_t k = 0; k < to.size(); k++)
            out.push_back({&tags[k], sizeof(int), &to[k], static_cast<uid_t>(1000 + k % 2)});
        const qx::BudgetFigures before = budget.Figures();
        budget.SendAll(out.data(), static_cast<int>(out.size()));
        const qx::BudgetFigures after = budget.Figures();
        std::size_t lost = 0;
        for (bool g : c.gone) lost += g ? 1 : 0;
        EXPECT_EQ(after.sent - before.sent, out.size() - lost);
        EXPECT_EQ(after.refused - before.refused, lost);
        // Each peer that is there got its own reply (and the first, its second after).
        std::size_t peer = first;
        for (std::size_t k = 0; k < c.gone.size(); k++) {
            if (c.gone[k]) continue;
            int got = -1;
            EXPECT_EQ(recv(peers_[peer], &got, sizeof(got), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(got)));
            EXPECT_EQ(got, tags[k]);
            if (k == twice) {
                EXPECT_EQ(recv(peers_[peer], &got, sizeof(got), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(got)));
                EXPECT_EQ(got, 999);
            }
            EXPECT_LT(recv(peers_[peer], &got, sizeof(got), MSG_DONTWAIT), 0) << "a reply too many";
            peer++;
        }
    }
}

TEST_F(Batch, ABatchPastTheEasyHalfIsJudgedReplyByReply) {
    // A user whose socket never reads is sent full replies, a batch at a
    // time, until the budget withholds them: it must, within its share, as
    // with replies sent one by one; a prompt reader of another user is
    // still answered after.
    qx::ReplyBudget budget(server_);
    const sockaddr_un sink = Peer();
    const sockaddr_un prompt = Peer();
    std::vector<unsigned char> full(4125, 0x5a);
    const std::int64_t buffer = budget.Figures().sendBuffer;
    ASSERT_GT(buffer, 0);
    const std::int64_t rounds = buffer / qx::ReplyCost(full.size()) / 8 + 4;
    for (std::int64_t r = 0; r < rounds; r++) {
        std::vector<qx::ReplyBudget::Outgoing> out(8, {full.data(), full.size(), &sink, 4242});
        budget.SendAll(out.data(), static_cast<int>(out.size()));
    }
    EXPECT_GT(budget.Figures().withheld, 0u) << "a reader that never reads took the whole buffer";
    int tag = 7;
    qx::ReplyBudget::Outgoing one[2] = {{&tag, sizeof(tag), &prompt, 1000}, {&tag, sizeof(tag), &prompt, 1000}};
    const std::uint64_t sentBefore = budget.Figures().sent;
    budget.SendAll(one, 2);
    EXPECT_EQ(budget.Figures().sent - sentBefore, 2u);
    int got = 0;
    EXPECT_EQ(recv(peers_[1], &got, sizeof(got), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(got)));
    EXPECT_EQ(got, 7);
}

} // namespace

// SPDX-License-Identifier: MIT
// An offer comes by datagram only: a client whose region is attached and
// that asks for an offer through that region (type 8 as a region request),
// with a second region waiting at the offer endpoint, is answered 22, keeps
// its region, and gets the answer in it.  Taken, the offer would replace
// the very slot whose request was being served, and the answer would be
// stored in whatever region had taken that slot's place.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/message.h"
#include "core/registry.h"
#include "server/region_source.h"
#include "shm/region.h"
#include "support.h"

using namespace qxtest;

namespace {

using namespace qx;

class RegionOffer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!FastPathAllowed()) GTEST_SKIP() << "the fast path is turned off here";
        record_ = new InterfaceRecord(1, nullptr, REGISTER_SERVER, nullptr); // never registered: no role hooks
        record_->server = new ServerState();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_), 0);
        int on = 1;
        ASSERT_EQ(setsockopt(pair_[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
        offerer_.sun_family = AF_UNIX;
        std::snprintf(offerer_.sun_path + 1, sizeof(offerer_.sun_path) - 1, "qxtest-offerer-%d", getpid());
        ASSERT_EQ(bind(pair_[0], reinterpret_cast<sockaddr *>(&offerer_), sizeof(offerer_)), 0);
        record_->server->offerSock = pair_[1];
        record_->server->sender = &offerer_;
        record_->server->requester = ucred{getpid(), getuid(), getgid()};
    }
    void TearDown() override {
        if (record_ == nullptr) return;
        ShmServerClose(record_->server, false);
        close(pair_[0]);
        close(pair_[1]);
        delete record_->server;
        delete record_;
        for (int fd : memfds_)
            if (fd >= 0) close(fd);
    }

    // A region of this process's, offered at the offer endpoint; null
    // without one.
    Region *Offer() {
        int memfd = -1;
        Region *view = MakeRegion(&memfd);
        if (view == nullptr) return nullptr;
        memfds_.push_back(memfd);
        unsigned char offer[HEADER_SIZE + 1] = {};
        std::memcpy(offer, &MSG_SHM_OFFER, sizeof(MSG_SHM_OFFER));
        iovec iov{offer, sizeof(offer)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        Descriptors attached;
        attached.Attach(&msg, &memfd, 1);
        return sendmsg(pair_[0], &msg, 0) > 0 ? view : nullptr;
    }

    InterfaceRecord *record_ = nullptr;
    int pair_[2] = {-1, -1};
    sockaddr_un offerer_{};
    std::vector<int> memfds_;
};

TEST_F(RegionOffer, AnOfferAskedForThroughARegionIsRefusedAndAnsweredInThatRegion) {
    Region *mine = Offer();
    ASSERT_NE(mine, nullptr);
    record_->request.type = MSG_SHM_OFFER; // the nudge, by datagram
    ASSERT_EQ(ShmServerAccept(record_), 0) << "the first region was not attached";

    // A second region waits at the offer endpoint, from the same sender.
    ASSERT_NE(Offer(), nullptr);
    // The client asks for an offer through its attached region.
    InterfaceMessage ask{};
    ask.type = MSG_SHM_OFFER;
    ask.id = 1;
    std::memcpy(mine->request, &ask, DatagramSize(0));
    const std::uint32_t seq = mine->requestSeq.load() + 1;
    mine->requestSeq.store(seq, std::memory_order_release);

    ssize_t got = -1;
    ASSERT_EQ(ShmServerTry(record_, true, false, &got), ShmNext::Region);
    RequestSource *road = ShmServerTaken(record_);
    ASSERT_NE(road, nullptr);
    ASSERT_EQ(record_->request.type, MSG_SHM_OFFER);
    const int status = ShmServerAccept(record_); // what the dispatch runs for type 8
    EXPECT_EQ(status, EINVAL);
    std::memset(&record_->reply, 0, MESSAGE_SIZE);
    record_->reply.type = MSG_REPLY;
    record_->reply.status = status;
    road->Reply(record_);

    // The answer is in the region that asked, and that region is still
    // the one attached.
    EXPECT_EQ(mine->replySeq.load(), seq) << "the answer went to another region";
    InterfaceMessage answer{};
    std::memcpy(&answer, mine->reply, DatagramSize(0));
    EXPECT_EQ(answer.status, EINVAL);
    const std::uint32_t again = seq + 1;
    mine->requestSeq.store(again, std::memory_order_release);
    ASSERT_EQ(ShmServerTry(record_, true, false, &got), ShmNext::Region) << "the region that asked was detached";
}

// Whether thread `tid` of this process is asleep (state S).
bool Asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A client asleep on its reply is woken.  The receive thread looks at
// whether a client sleeps for a whole batch's replies at once, after one
// fence: a reply stored without that look must still wake its sleeper when
// the thread has nothing more to serve, and a client found asleep once is
// looked at with its very next reply.  A client already asleep when its
// reply is stored is woken with the reply itself, before the thread serves
// anything else: the next request of the batch may be an operation that
// takes its time (here: no try after the reply at all).

// One request of `mine` served while its client sleeps on the reply, and
// whether the client is woken; `tryAfterReply`: the thread looks for more
// work after the reply.
void ServeToSleeper(InterfaceRecord *record, Region *mine, bool tryAfterReply) {
    InterfaceMessage ask{};
    ask.type = MSG_IOCTL;
    ask.id = 1;
    std::memcpy(mine->request, &ask, DatagramSize(0));
    const std::uint32_t seq = mine->requestSeq.load() + 1;
    mine->requestSeq.store(seq, std::memory_order_release);
    ssize_t got = -1;
    ASSERT_EQ(ShmServerTry(record, true, false, &got), ShmNext::Region);
    RequestSource *road = ShmServerTaken(record);
    ASSERT_NE(road, nullptr);

    // The client, as its wait does: its flag up, then a look, then asleep.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> woken{false};
    std::thread client([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        mine->clientSleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t now = mine->replySeq.load(std::memory_order_seq_cst);
        if (now != seq) FutexWait(&mine->replySeq, now, 20'000);
        mine->clientSleeping.store(0, std::memory_order_relaxed);
        woken = mine->replySeq.load() == seq;
    });
    const bool slept = Eventually([&] { return tid != 0 && Asleep(tid); });
    EXPECT_TRUE(slept) << "the client never slept";

    std::memset(&record->reply, 0, MESSAGE_SIZE);
    record->reply.type = MSG_REPLY;
    road->Reply(record);
    if (tryAfterReply) {
        EXPECT_EQ(ShmServerTry(record, true, false, &got), ShmNext::Block);
    }
    const bool done = Eventually([&] { return woken.load(); });
    EXPECT_TRUE(done) << "the client slept on with its reply there";
    if (!done) FutexWake(&mine->replySeq); // let it go, failed
    client.join();
}

TEST_F(RegionOffer, AClientAsleepOnItsReplyIsWoken) {
    Region *mine = Offer();
    ASSERT_NE(mine, nullptr);
    record_->request.type = MSG_SHM_OFFER;
    ASSERT_EQ(ShmServerAccept(record_), 0);
    struct Case {
        const char *what;
        bool tryAfterReply;
    };
    // The first: the client was not asleep before.  The second: found
    // asleep then, it is looked at with the reply itself.
    const Case cases[] = {{"reply stored before the client was known to sleep", true},
                          {"reply to a client found asleep last time", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServeToSleeper(record_, mine, c.tryAfterReply);
    }
}

TEST_F(RegionOffer, AClientAlreadyAsleepIsWokenBeforeTheThreadServesAnythingElse) {
    Region *mine = Offer();
    ASSERT_NE(mine, nullptr);
    record_->request.type = MSG_SHM_OFFER;
    ASSERT_EQ(ShmServerAccept(record_), 0);
    // Never found asleep before: its reply's look would be the batch's.
    ServeToSleeper(record_, mine, false);
}

} // namespace

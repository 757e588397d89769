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
#include <sys/wait.h>
#include <signal.h>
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
        return SendRegionOffer(pair_[0], memfd) ? view : nullptr;
    }

    InterfaceRecord *record_ = nullptr;
    int pair_[2] = {-1, -1};
    sockaddr_un offerer_{};
    std::vector<int> memfds_;
};

// A bare request of `type` written into `region` as its client writes one;
// the number it was given.
std::uint32_t PutRequest(Region *region, std::int32_t type) {
    InterfaceMessage ask{};
    ask.type = type;
    ask.id = 1;
    std::memcpy(region->request, &ask, DatagramSize(0));
    const std::uint32_t seq = region->requestSeq.load() + 1;
    region->requestSeq.store(seq, std::memory_order_release);
    return seq;
}

TEST_F(RegionOffer, AnOfferAskedForThroughARegionIsRefusedAndAnsweredInThatRegion) {
    Region *mine = Offer();
    ASSERT_NE(mine, nullptr);
    record_->request.type = MSG_SHM_OFFER; // the nudge, by datagram
    ASSERT_EQ(ShmServerAccept(record_), 0) << "the first region was not attached";

    // A second region waits at the offer endpoint, from the same sender.
    ASSERT_NE(Offer(), nullptr);
    // The client asks for an offer through its attached region.
    const std::uint32_t seq = PutRequest(mine, MSG_SHM_OFFER);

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
    const std::uint32_t seq = PutRequest(mine, MSG_IOCTL);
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

// A region request whose copy is given up (its client rewrote the region
// meanwhile, as a caller that gave up waiting does with its next request)
// leaves nothing of its bytes in the request buffer: past what the receives
// returned the buffer reads as zeros, and whatever request comes next, a
// short one from another peer too, has nothing of the given-up one past
// its own length.
TEST_F(RegionOffer, ARegionRequestGivenUpLeavesNothingOfItsBytesInTheRequestBuffer) {
    Region *first = Offer();
    ASSERT_NE(first, nullptr);
    record_->request.type = MSG_SHM_OFFER;
    ASSERT_EQ(ShmServerAccept(record_), 0);
    // The second client is another process (a process has one region per
    // interface): a child that offers a region made here, and stays.
    int memfd = -1;
    Region *second = MakeRegion(&memfd);
    ASSERT_NE(second, nullptr);
    memfds_.push_back(memfd);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char sent = SendRegionOffer(pair_[0], memfd) ? 'y' : 'n';
        (void)!write(ready[1], &sent, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char sent = 0;
    (void)!read(ready[0], &sent, 1);
    close(ready[0]);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    ASSERT_EQ(sent, 'y');
    record_->server->requester = ucred{child, getuid(), getgid()};
    record_->request.type = MSG_SHM_OFFER;
    ASSERT_EQ(ShmServerAccept(record_), 0);
    std::memset(&record_->request, 0, MESSAGE_SIZE);

    // Both post a short request, the first before the second.
    InterfaceMessage ask{};
    ask.type = MSG_IOCTL;
    ask.id = 1;
    std::uint64_t stamp = RealtimeNs();
    for (Region *r : {first, second}) {
        std::memcpy(r->request, &ask, DatagramSize(0));
        r->stampLow.store(static_cast<std::uint32_t>(stamp));
        r->stampHigh.store(static_cast<std::uint32_t>(stamp >> 32));
        r->requestSeq.store(r->requestSeq.load() + 1, std::memory_order_release);
        stamp += 1000;
    }
    ssize_t got = -1;
    ASSERT_EQ(ShmServerTry(record_, true, false, &got), ShmNext::Region);
    ASSERT_EQ(got, static_cast<ssize_t>(DatagramSize(0)));
    RequestSource *road = ShmServerTaken(record_);
    ASSERT_NE(road, nullptr);
    std::memset(&record_->reply, 0, MESSAGE_SIZE);
    record_->reply.type = MSG_REPLY;
    road->Reply(record_);

    // The second client rewrites its region with a full request before the
    // thread gets to it: its number is 0 while it does.
    InterfaceMessage full{};
    full.type = MSG_IOCTL;
    full.id = 1;
    full.len = MAX_PAYLOAD;
    std::memset(full.data, 0xAA, MAX_PAYLOAD);
    ClearForRewrite(second->requestSeq);
    std::memcpy(second->request, &full, DatagramSize(MAX_PAYLOAD));
    EXPECT_EQ(first->replySeq.load(), first->requestSeq.load()) << "the first was not served first";
    EXPECT_EQ(ShmServerTry(record_, true, false, &got), ShmNext::Block) << "a request half rewritten was taken";

    const auto *bytes = reinterpret_cast<const unsigned char *>(&record_->request);
    std::size_t left = 0;
    for (std::size_t i = DatagramSize(0); i < MESSAGE_SIZE; i++) left += bytes[i] != 0;
    EXPECT_EQ(left, 0u) << "bytes of the given-up request stay past the last one taken";
}

} // namespace

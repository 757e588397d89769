// SPDX-License-Identifier: MIT
//
// The poll's decisions: the quota read from fake cgroup files, and what
// hits, late hits and misses do, and a thread that waits for its CPU, with
// a clock that the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/spin.h"

namespace {

using qx::ReceiveSpin;

class FakeTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qxspin-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void Write(const std::string &relative, const std::string &text) {
        std::string path = root_ + "/" + relative;
        std::string dir = path.substr(0, path.rfind('/'));
        std::string command = "mkdir -p '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string Path(const std::string &relative) const { return root_ + "/" + relative; }

    std::string root_;
};

TEST_F(FakeTree, V2TakesTheSmallestQuotaOnThePathAndTheOwnThrottling) {
    Write("proc", "0::/a/b\n");
    Write("v2/cpu.stat", "nr_throttled 99\n");
    Write("v2/a/cpu.max", "150000 100000\n");
    Write("v2/a/b/cpu.max", "max 100000\n");
    Write("v2/a/b/cpu.stat", "usage_usec 5\nnr_periods 3\nnr_throttled 7\n");
    std::uint64_t throttled = 0;
    EXPECT_DOUBLE_EQ(qx::CgroupCpus(Path("proc").c_str(), Path("v2").c_str(), nullptr, &throttled), 1.5);
    EXPECT_EQ(throttled, 7u);
    Write("v2/a/b/cpu.max", "100000 100000\n");
    EXPECT_DOUBLE_EQ(qx::CgroupCpus(Path("proc").c_str(), Path("v2").c_str(), nullptr, nullptr), 1.0);
    Write("v2/a/cpu.max", "max 100000\n");
    Write("v2/a/b/cpu.max", "max 100000\n");
    EXPECT_LT(qx::CgroupCpus(Path("proc").c_str(), Path("v2").c_str(), nullptr, nullptr), 0);
}

TEST_F(FakeTree, V1ReadsTheCpuHierarchyOnly) {
    Write("proc", "4:memory:/m\n3:cpu,cpuacct:/x\n0::/\n");
    Write("v1/cpu.cfs_quota_us", "-1\n");
    Write("v1/cpu.cfs_period_us", "100000\n");
    Write("v1/x/cpu.cfs_quota_us", "-1\n");
    Write("v1/x/cpu.cfs_period_us", "100000\n");
    Write("v1/m/cpu.cfs_quota_us", "10000\n");
    Write("v1/m/cpu.cfs_period_us", "100000\n");
    EXPECT_LT(qx::CgroupCpus(Path("proc").c_str(), nullptr, Path("v1").c_str(), nullptr), 0);
    Write("v1/x/cpu.cfs_quota_us", "50000\n");
    Write("v1/x/cpu.stat", "nr_periods 4\nnr_throttled 2\nthrottled_time 9\n");
    std::uint64_t throttled = 0;
    EXPECT_DOUBLE_EQ(qx::CgroupCpus(Path("proc").c_str(), nullptr, Path("v1").c_str(), &throttled), 0.5);
    EXPECT_EQ(throttled, 2u);
}

// A socket whose datagram arrives at a given time of a clock that moves
// 500 ns with every reading.
struct Scene {
    std::int64_t now = 1'000'000'000;
    std::int64_t arrival = 0;
    unsigned tries = 0;
    unsigned blocking = 0;
    std::int64_t stall = 0; // how long the second try of each receive takes
    unsigned triesNow = 0;
    ssize_t size = 1; // of every datagram

    std::int64_t Clock() { return now += 500; }
    ssize_t Receive(int flags) {
        if ((flags & MSG_DONTWAIT) == 0) {
            blocking++;
            if (now < arrival) now = arrival;
            return size;
        }
        tries++;
        if (++triesNow == 2) now += stall;
        if (now >= arrival) return size;
        errno = EAGAIN;
        return -1;
    }
    // One receive through `spin` of a datagram that comes `after` ns later.
    ssize_t Once(ReceiveSpin &spin, std::int64_t after) {
        arrival = now + after;
        triesNow = 0;
        return spin([this](int flags) { return Receive(flags); }, [this] { return Clock(); });
    }
};

bool Always(std::int64_t) { return true; }
bool Never(std::int64_t) { return false; }
// The thread's times unknown: the poll goes by the rest alone.
bool NoTimes(qx::ThreadTimes *) { return false; }

TEST(ReceiveSpin, QuickHitsKeepPollingAndTheBudgetFollowsThem) {
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(NoTimes);
    Scene s;
    ASSERT_EQ(s.Once(spin, 1'500), 1); // the first receive of all blocks
    EXPECT_EQ(s.blocking, 1u);
    EXPECT_EQ(spin.Budget(), qx::SPIN_WAKE_NS);
    for (int i = 0; i < 200; i++) ASSERT_EQ(s.Once(spin, 1'500), 1);
    EXPECT_EQ(s.blocking, 1u);
    const std::int64_t slower = spin.Budget();
    for (int i = 0; i < 200; i++) ASSERT_EQ(s.Once(spin, 0), 1);
    EXPECT_EQ(s.blocking, 1u);
    EXPECT_LT(spin.Budget(), slower);
    EXPECT_LT(spin.Budget(), qx::SPIN_WAKE_NS);
    EXPECT_GE(spin.Budget(), qx::SPIN_MIN_BUDGET_NS);
    // A slower answer raises it at once.
    s.Once(spin, 3'000);
    EXPECT_GE(spin.Budget(), 4 * 3'000);
}

TEST(ReceiveSpin, ASideAwayLongerThanAPeerPollsBlocksAtOnce) {
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(NoTimes);
    Scene s;
    s.Once(spin, 0);
    s.Once(spin, 1'000);
    unsigned tries = s.tries;
    s.now += qx::SPIN_PROBE_NS + 1;
    s.Once(spin, 1'000);
    EXPECT_EQ(s.tries, tries);
    EXPECT_EQ(s.blocking, 2u);
    EXPECT_FALSE(spin.Resting(s.now)); // not a miss
}

TEST(ReceiveSpin, ARequestRungForAfterALongWaitIsNoQuickHit) {
    // A doorbell ends a long wait and the request it rang for is taken at
    // once: the pair is one late arrival, and the receive after it blocks
    // at once, as after any long wait.  Without the word, the request looks
    // like a quick hit and the side polls for nothing.
    for (bool rung : {true, false}) {
        SCOPED_TRACE(rung ? "continued" : "not continued");
        ReceiveSpin spin;
        spin.DecideBandwidthBy(Always);
        spin.MeasureThreadBy(NoTimes);
        Scene s;
        s.Once(spin, 0);
        s.Once(spin, 2 * qx::SPIN_PROBE_NS); // the doorbell, after a long wait
        if (rung) spin.ContinueWait();
        s.Once(spin, 0); // the request it rang for
        const unsigned tries = s.tries;
        const unsigned blocking = s.blocking;
        s.Once(spin, 1'000);
        EXPECT_EQ(s.tries == tries, rung);
        EXPECT_EQ(s.blocking == blocking + 1, rung);
    }
}

TEST(ReceiveSpin, LateHitsCountAsMissesAndTheSideRestsUntilAnEpoch) {
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(NoTimes);
    Scene s;
    s.Once(spin, 0);
    // Taken by a try that took longer than a wakeup: a miss, though found.
    s.stall = 2 * qx::SPIN_WAKE_NS;
    for (unsigned i = 0; i + 1 < qx::SPIN_MISSES; i++) ASSERT_EQ(s.Once(spin, 1'200), 1);
    EXPECT_EQ(s.blocking, 1u);
    EXPECT_FALSE(spin.Resting(s.now));
    EXPECT_EQ(spin.Budget(), qx::SPIN_RESYNC_NS); // doubled by every miss
    s.stall = 0;
    // Not there within the budget: a miss, then a blocking receive.
    ASSERT_EQ(s.Once(spin, 2 * qx::SPIN_RESYNC_NS), 1);
    EXPECT_EQ(s.blocking, 2u);
    EXPECT_TRUE(spin.Resting(s.now));
    unsigned tries = s.tries;
    for (int i = 0; i < 10; i++) s.Once(spin, 1'000);
    EXPECT_EQ(s.tries, tries); // resting: no polls at all
    // The rest ends at a multiple of the epoch, the same instant for every
    // process; the side polls again from its next receive on.
    s.now = (s.now / qx::SPIN_EPOCH_NS + 1) * qx::SPIN_EPOCH_NS;
    EXPECT_FALSE(spin.Resting(s.now));
    s.Once(spin, 1'000); // away since the last: blocks
    s.Once(spin, 1'000);
    EXPECT_GT(s.tries, tries);
}

TEST(ReceiveSpin, HowLateAHitMayComeFollowsTheSizeFound) {
    // Answers a little later than a wakeup: late for a small datagram, in
    // time for one whose 4 KiB the peer copied before it could answer.
    struct Case {
        ssize_t size;
        std::int64_t after;
        bool rests;
    } cases[] = {
        {1, qx::SPIN_WAKE_NS + 4'000, true},
        {64, qx::SPIN_WAKE_NS + 4'000, true},
        {4125, qx::SPIN_WAKE_NS + 4'000, false},
        {4125, qx::ReceiveSpin::LateAfter(4125) + 4'000, true},
        {4125, qx::SPIN_WAKE_NS / 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " B after " + std::to_string(c.after) + " ns");
        ReceiveSpin spin;
        spin.DecideBandwidthBy(Always);
        spin.MeasureThreadBy(NoTimes);
        Scene s;
        s.size = c.size;
        s.Once(spin, 0);
        s.Once(spin, 0);
        bool rested = false;
        unsigned blocking = 0; // of the second half
        for (unsigned i = 0; i < 4 * qx::SPIN_MISSES; i++) {
            if (i == 2 * qx::SPIN_MISSES) blocking = s.blocking;
            ASSERT_EQ(s.Once(spin, c.after), c.size);
            rested = rested || spin.Resting(s.now);
        }
        EXPECT_EQ(rested, c.rests);
        // Once the budget has grown to the answer's time, every one is a
        // hit of the poll.
        if (!c.rests) {
            EXPECT_EQ(s.blocking, blocking);
        }
    }
}

TEST(ReceiveSpin, HowLateAHitMayComeFollowsTheSidesOwnTurn) {
    // Back to back, the peer takes in what came, answers and sends before
    // its datagram can come, as this side did in its own turn between two
    // receives: that time is a part of every round trip, and a datagram
    // that comes that much after a wakeup's time is still a hit.  The turn
    // counts up to SPIN_TURN_NS: a slow side is not taken for a quick peer.
    struct Case {
        std::int64_t turn;  // between one receive's return and the next
        std::int64_t after; // of the receive's start
        bool rests;
    } cases[] = {
        {0, qx::SPIN_WAKE_NS + 1'500, true},
        {3'000, qx::SPIN_WAKE_NS + 1'500, false},
        {3'000, qx::SPIN_WAKE_NS + 3'000 + 1'500, true},
        {qx::SPIN_TURN_NS, qx::SPIN_WAKE_NS + qx::SPIN_TURN_NS - 1'500, false},
        {20'000, qx::SPIN_WAKE_NS + qx::SPIN_TURN_NS + 1'500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("turn " + std::to_string(c.turn) + " ns, after " + std::to_string(c.after) + " ns");
        ReceiveSpin spin;
        spin.DecideBandwidthBy(Always);
        spin.MeasureThreadBy(NoTimes);
        Scene s;
        s.Once(spin, 0);
        s.Once(spin, 0);
        bool rested = false;
        for (unsigned i = 0; i < 4 * qx::SPIN_MISSES; i++) {
            // The clock is read once on the way out of a receive and once
            // on the way into the next: the turn is what lies between.
            s.now += std::max<std::int64_t>(c.turn - 1'000, 0);
            ASSERT_EQ(s.Once(spin, c.after), 1);
            rested = rested || spin.Resting(s.now);
        }
        EXPECT_EQ(rested, c.rests);
    }
}

TEST(ReceiveSpin, RestsThatEndWithoutAHitGrowLonger) {
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(NoTimes);
    Scene s;
    for (unsigned rest = 0; rest < 3; rest++) {
        s.Once(spin, 0);
        // Past the longest poll, but not so long that the next receive is
        // taken for one of a side that was away.
        for (unsigned i = 0; i < qx::SPIN_MISSES; i++) s.Once(spin, (qx::SPIN_RESYNC_NS + qx::SPIN_PROBE_NS) / 2);
        EXPECT_EQ(spin.Level(), rest);
        std::int64_t period = qx::SPIN_EPOCH_NS << rest;
        EXPECT_TRUE(spin.Resting(s.now));
        s.now = (s.now / period + 1) * period;
        EXPECT_FALSE(spin.Resting(s.now));
    }
    s.Once(spin, 0);
    s.Once(spin, 0);
    EXPECT_EQ(spin.Level(), 0u);
}

unsigned timesRead = 0;
bool CountedNoTimes(qx::ThreadTimes *) {
    timesRead++;
    return false;
}

TEST(ReceiveSpin, NoBandwidthNoPollAndNoLookAtTheThread) {
    timesRead = 0;
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Never);
    spin.MeasureThreadBy(CountedNoTimes);
    Scene s;
    // Close enough to each other for a poll, over twice the time between
    // two looks at how long the thread waits for its CPU.
    const int receives = static_cast<int>(2 * qx::SPIN_SHARE_CHECK_NS / 100'000);
    for (int i = 0; i < receives; i++) s.Once(spin, 100'000);
    EXPECT_EQ(s.tries, 0u);
    EXPECT_EQ(s.blocking, static_cast<unsigned>(receives));
    EXPECT_EQ(timesRead, 0u);
}

TEST(ReceiveSpin, AHitLeavesErrnoAsTheCallerHadIt) {
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(NoTimes);
    Scene s;
    s.Once(spin, 0);
    errno = 1234;
    s.Once(spin, 2'000);
    EXPECT_GT(s.tries, 1u);
    EXPECT_EQ(errno, 1234);
}

// The thread's own times, as a test sets them.
qx::ThreadTimes fakeTimes;
bool FakeTimes(qx::ThreadTimes *times) {
    *times = fakeTimes;
    return true;
}

// `ranMs` on a CPU and `waitedMs` runnable without one since the last look,
// then receives back to back until the times are looked at again.
void Spend(Scene &s, ReceiveSpin &spin, std::int64_t ranMs, std::int64_t waitedMs) {
    fakeTimes.ran += ranMs * 1'000'000;
    fakeTimes.waited += waitedMs * 1'000'000;
    s.now += qx::SPIN_SHARE_CHECK_NS;
    s.Once(spin, 0);
    s.Once(spin, 0);
}

TEST(ReceiveSpin, AThreadThatWaitsForItsCpuStopsPollingAndTriesAgainLater) {
    fakeTimes = {7, 0, 0};
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(FakeTimes);
    Scene s;
    s.Once(spin, 0);
    Spend(s, spin, 10, 0);
    EXPECT_FALSE(spin.Shared());
    // Waited for more than a quarter of the time it wanted a CPU.
    Spend(s, spin, 6, 4);
    EXPECT_TRUE(spin.Shared());
    unsigned tries = s.tries;
    for (int i = 0; i < 10; i++) s.Once(spin, 1'000);
    EXPECT_EQ(s.tries, tries); // blocks at once
    // Still waiting while it blocks: no poll.
    Spend(s, spin, 6, 4);
    EXPECT_TRUE(spin.Shared());
    // Less waiting: it polls again once the hold is over...
    Spend(s, spin, 9, 1);
    EXPECT_FALSE(spin.Shared());
    tries = s.tries;
    s.Once(spin, 1'000);
    EXPECT_GT(s.tries, tries);
    // ... and a poll that makes it wait again holds it off for twice as long.
    Spend(s, spin, 6, 4);
    EXPECT_TRUE(spin.Shared());
    Spend(s, spin, 9, 1);
    EXPECT_TRUE(spin.Shared());
    Spend(s, spin, 9, 1);
    EXPECT_FALSE(spin.Shared());
    // A measure without waiting brings the hold back to its least.
    Spend(s, spin, 10, 0);
    Spend(s, spin, 6, 4);
    EXPECT_TRUE(spin.Shared());
    Spend(s, spin, 9, 1);
    EXPECT_FALSE(spin.Shared());
}

TEST(ReceiveSpin, LittleWaitingOrTooLittleTimeOrAnotherThreadKeepsThePoll) {
    fakeTimes = {7, 0, 0};
    ReceiveSpin spin;
    spin.DecideBandwidthBy(Always);
    spin.MeasureThreadBy(FakeTimes);
    Scene s;
    s.Once(spin, 0);
    Spend(s, spin, 10, 0);
    Spend(s, spin, 8, 2); // a fifth: still polls
    EXPECT_FALSE(spin.Shared());
    Spend(s, spin, 0, 1); // too little to judge by; the measure goes on...
    EXPECT_FALSE(spin.Shared());
    Spend(s, spin, 10, 0); // ... and with it, a tenth
    EXPECT_FALSE(spin.Shared());
    fakeTimes.tid = 8; // the side is used by another thread: a new measure
    Spend(s, spin, 1, 9);
    EXPECT_FALSE(spin.Shared());
    Spend(s, spin, 1, 9);
    EXPECT_TRUE(spin.Shared());
}

TEST(ReceiveSpin, TheOwnThreadTimesAreThere) {
    qx::ThreadTimes times;
    ASSERT_TRUE(qx::ReadThreadTimes(&times));
    EXPECT_GT(times.tid, 0);
    EXPECT_GE(times.ran, 0);
    EXPECT_GE(times.waited, 0);
}

} // namespace

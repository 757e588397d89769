// SPDX-License-Identifier: MIT
// A short poll of a socket before its blocking receive.
//
// A blocking receive that finds its queue empty puts the thread to sleep,
// and the datagram that arrives a few microseconds later pays for a wakeup
// and a trip through the scheduler on the receiving side: on a round trip
// that happens twice.  When requests come back to back the answer is
// usually there within a few microseconds, so each side first tries the
// receive without waiting for a short while and goes to sleep only if
// nothing came.
//
// The poll must pay for itself, or not run:
//
// - It runs only where the process has the CPU bandwidth for two busy
//   threads: at least two CPUs in the calling thread's affinity mask, and a
//   CPU quota of at least two CPUs on its cgroup and on every cgroup above
//   it (cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us), with
//   no throttling of its cgroup since the last look.  A poller under a
//   smaller quota only burns the time its peer needs and gets the whole
//   cgroup throttled.  Both are read again at most every SPIN_RECHECK_NS,
//   and only after a blocking receive: never per message, and never while
//   the poll finds what it waits for.  A quota or a mask that shrinks under
//   a side that polls makes its polls miss, and it looks again.
// - A wait longer than SPIN_WAKE_NS costs more CPU than going to sleep and
//   being woken would have: a datagram that the poll finds later than that
//   counts as a miss, as one it never finds does.  Later by the time its
//   bytes take to be copied: a peer that answers back to back with 4 KiB
//   copies them in and out of the kernel and through its own buffers
//   before the answer can come, SPIN_LATE_NS_PER_KIB for every KiB of the
//   datagram found, and that time is no sign that it went away.  (At
//   SPIN_WAKE_NS alone, most 4 KiB answers here came late, the side rested
//   after five and a run fell back to blocking receives, slower than never
//   polling.)  A caller with a gap of its own between calls sends the
//   small datagrams it always sends, and its gap is judged as before.
//   And later by this side's own turn, up to SPIN_TURN_NS: the time from
//   its last receive's return to this receive, in which it took in what
//   came, answered or asked, and sent.  Back to back, the peer does as
//   much before its datagram can come, and that time is a part of every
//   round trip, polled or not: on a machine whose system calls take a
//   microsecond or two, both sides of a pair that poll find their
//   datagrams 8-10 us after they began to wait, about half of them past
//   SPIN_WAKE_NS, and five in a row came often enough that such a pair
//   rested every few hundred round trips and spent most of its time in
//   blocking receives, each round trip 2.5 times as long.  The turn is
//   bounded: a side that serves or calls slowly has its peer's answer
//   judged as that of one that waits for its peer's gap.
// - The budget of one poll follows the latency of recent hits (four times
//   the recent latency and 2 µs, rising at once, decaying by a sixteenth of
//   the way), between SPIN_MIN_BUDGET_NS and SPIN_RESYNC_NS: a datagram that
//   comes a little late is still taken, as a miss, and keeps both sides in
//   step, where a receive that went to sleep would make the peer miss in
//   turn.  A miss doubles it (from SPIN_WAKE_NS at least), up to
//   SPIN_RESYNC_NS, and the first poll after a rest lasts SPIN_PROBE_NS: a
//   side whose peer has gone to sleep must poll for longer than the peer
//   takes to wake and answer, or the two miss each other for ever, each
//   giving up just before the other comes.  On a virtual machine whose idle
//   CPUs the host halts, that wake takes 30-90 us, so SPIN_RESYNC_NS is
//   longer than that: at 32 us a pair hit by one hiccup of the host missed
//   each other five times and rested for an epoch, hundreds of times a
//   second.  It stays below SPIN_PROBE_NS, so that a resync that finds
//   nothing leaves the next receive polling.  What such a long poll finds
//   still counts as a miss; the hits that follow it, once both sides poll
//   again, count.
// - A side that has been away from its socket for longer than
//   SPIN_PROBE_NS since its last receive (a caller that calls seldom, an
//   operation that takes long) does not poll: its peer has stopped polling
//   by then, and the answer can come only after the peer has been woken.
//   Nor does one whose last receive waited longer than that: its peer does
//   not answer or ask back to back.
// - After SPIN_MISSES misses in a row, or the second poll of
//   SPIN_RESYNC_NS within SPIN_CROWDED_NS that found nothing at all (the
//   poller shares its CPU with threads that want it), the side rests: every receive blocks
//   at once until the clock reaches a multiple of SPIN_EPOCH_NS << level,
//   the level rising by one (up to SPIN_MAX_LEVEL) for every rest that
//   ends without a hit and falling to zero on a hit.  Polling pays only
//   when both sides poll, and a side that probes alone finds its peer
//   asleep: since CLOCK_MONOTONIC is the same in every process, the two
//   sides of a pair end their rests at the same instants and probe
//   together, without a word between them.
// - A side whose thread waits for a CPU does not poll: when more threads
//   want the CPUs than there are, a blocking receive hands its CPU over at
//   once, and a poll only takes it from a thread with work to do.  At most
//   every SPIN_SHARE_CHECK_NS, after a receive that came close after the
//   last one (a side that calls seldom never polls and never looks, nor
//   does one whose bandwidth allows no poll), the
//   side reads its thread's time on a CPU and its time runnable without
//   one (/proc/thread-self/schedstat).  When, over
//   at least SPIN_SHARE_MIN_NS of such time, the thread waited for more
//   than 1/SPIN_SHARE_WAIT_DIV of the time it wanted a CPU, every receive
//   blocks at once, until a measure finds less waiting and a hold is over.
//   The hold is SPIN_SHARE_CHECK_NS; it doubles (up to
//   SPIN_SHARE_MAX_HOLD_NS) each time the side polls again and makes its
//   thread wait again, and falls back after a measure without waiting.
//   The thread's own waiting is the measure because the machine's run
//   queue (procs_running, the load average) counts every CPU, not those
//   this thread may use, and a count of involuntary switches says nothing
//   of how long they lasted.
//
// An idle interface costs nothing: its receive blocks and nothing wakes it.
// Nothing here allocates, and nothing makes a system call per message.
// None of this changes what goes on the wire; a datagram taken by the poll
// is the one the blocking receive would have taken.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qx {

constexpr std::int64_t SPIN_WAKE_NS = 8'000;
constexpr std::int64_t SPIN_LATE_NS_PER_KIB = 5'000;
constexpr std::int64_t SPIN_TURN_NS = SPIN_WAKE_NS / 2;
// Tries of a poll between two readings of the clock: a try that finds
// nothing costs far more than a reading, but a poll makes many.
constexpr unsigned SPIN_TRIES_PER_CLOCK = 4;
constexpr std::int64_t SPIN_MIN_BUDGET_NS = 2'000;
constexpr std::int64_t SPIN_RESYNC_NS = 96'000;
constexpr std::int64_t SPIN_PROBE_NS = 128'000;
static_assert(SPIN_RESYNC_NS < SPIN_PROBE_NS);
constexpr unsigned SPIN_MISSES = 5;
constexpr std::int64_t SPIN_EPOCH_NS = 1'000'000;
constexpr unsigned SPIN_MAX_LEVEL = 9;
constexpr std::int64_t SPIN_RECHECK_NS = 1'000'000'000;
constexpr std::int64_t SPIN_CROWDED_NS = 20'000'000;
constexpr std::int64_t SPIN_SHARE_CHECK_NS = 10'000'000;
constexpr std::int64_t SPIN_SHARE_MIN_NS = 2'000'000;
constexpr std::int64_t SPIN_SHARE_MAX_HOLD_NS = 640'000'000;
constexpr unsigned SPIN_SHARE_WAIT_DIV = 4;

inline std::int64_t MonotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct MonotonicClock {
    std::int64_t operator()() const noexcept { return MonotonicNs(); }
};

// CPUs of bandwidth: the quota over the period, the smallest along the
// cgroup's path in `procCgroup` (a file in the format of /proc/self/cgroup)
// under the cgroup v2 hierarchy mounted at `v2Mount` and the v1 cpu
// hierarchy at `v1CpuMount` (either may be null).  A negative value when
// there is no quota.  `throttled`, when not null, gets the number of times
// the own cgroup has been throttled (0 when unknown).  Reads files only.
double CgroupCpus(const char *procCgroup, const char *v2Mount, const char *v1CpuMount,
                  std::uint64_t *throttled);

// Whether this process has the bandwidth for a poll, as far as its cgroup
// is concerned: the quota of this process's cgroups, read at most every
// SPIN_RECHECK_NS (the caller's `now`) and shared by all threads, allows
// two CPUs, and the cgroup has not been throttled since the last reading.
bool QuotaAllowsPoll(std::int64_t now);
// The same as 1 (allows), 2 (does not) or 0 (not known yet: another thread
// is reading it for the first time).
int QuotaVerdict(std::int64_t now);
// The same by the quota's amount alone (at least two CPUs), whatever the
// throttling: a verdict that holds for a connection's life, where a
// throttle seen once is a passing state of a busy machine.
int QuotaAmountVerdict(std::int64_t now);

// Whether the calling thread's affinity mask holds more than one CPU.
bool AffinityAllowsPoll();

// Which thread (its pthread_t, taken without a system call), its time on a
// CPU and its time spent runnable and waiting for one since it started, ns.
struct ThreadTimes {
    long tid = 0;
    std::int64_t ran = 0;
    std::int64_t waited = 0;
};

// Reads them (/proc/thread-self/schedstat), or returns false.  Reads a file.
bool ReadThreadTimes(ThreadTimes *times);

// The state of one receiving side: a client record's exchanges, or a
// server's receive thread.  Used by one thread at a time.  All-zero is its
// initial state.
class ReceiveSpin {
  public:
    // Calls `receive(flags)`, which makes one receive with the flags given
    // and returns its result.  Tried with MSG_DONTWAIT while the poll lasts,
    // then once with no extra flag, which blocks as the socket does.  Not
    // noexcept: the receive is a cancellation point, and a cancelled
    // caller unwinds through here.
    template <typename Receive, typename Clock = MonotonicClock>
    ssize_t operator()(Receive &&receive, Clock clock = {}) {
        const std::int64_t start = clock();
        // This side's own turn since its last receive returned.
        const std::int64_t turn = std::clamp<std::int64_t>(start - lastReturn_, 0, SPIN_TURN_NS);
        const bool away = start - lastReturn_ > SPIN_PROBE_NS || lastWait_ > SPIN_PROBE_NS;
        if (away || start < restUntil_ || !pays_ || shared_) {
            ssize_t got = receive(0);
            Returned(start, clock(), got, !away);
            return got;
        }
        // The tries that found nothing leave EAGAIN behind; a call that
        // succeeds leaves errno as its caller had it.
        const int callerErrno = errno;
        const std::int64_t budget = probe_ ? SPIN_PROBE_NS : Budget();
        probe_ = false;
        for (unsigned tries = 1;; tries++) {
            ssize_t got = receive(MSG_DONTWAIT);
            if (got >= 0) {
                Returned(start, clock(), -1, true);
                Found(lastWait_, turn, start, static_cast<std::size_t>(got));
                errno = callerErrno;
                return got;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) return got;
            if (tries % SPIN_TRIES_PER_CLOCK == 0 && clock() - start >= budget) break;
        }
        Missed(start, budget >= SPIN_RESYNC_NS);
        errno = callerErrno;
        ssize_t got = receive(0);
        Returned(start, clock(), got, true);
        return got;
    }

    // For tests: whether the bandwidth allows a poll is decided by `pays`
    // from now on, instead of by the affinity mask and the quota.
    void DecideBandwidthBy(bool (*pays)(std::int64_t now)) { paysBy_ = pays; }
    // For tests: the calling thread's times come from `times`.
    void MeasureThreadBy(bool (*times)(ThreadTimes *)) { timesBy_ = times; }

    // The receive that returned last took nothing to serve, only word of a
    // request that comes by another way (a doorbell): the next receive goes
    // on with its wait, as far as the poll's decisions are concerned, so
    // that the request it rang for is not taken for one that came at once.
    void ContinueWait() { continueWait_ = true; }

    // Whether the poll is off because the thread waits for its CPU.
    bool Shared() const { return shared_; }

    std::int64_t Budget() const {
        return budget_ == 0 ? SPIN_WAKE_NS : budget_;
    }
    bool Resting(std::int64_t now) const { return now < restUntil_; }
    // How late a poll may find a datagram of `bytes` and still count it as
    // a hit.
    static constexpr std::int64_t LateAfter(std::size_t bytes) {
        return SPIN_WAKE_NS + static_cast<std::int64_t>(bytes) * SPIN_LATE_NS_PER_KIB / 1024;
    }
    unsigned Level() const { return level_; }

  private:
    // `got`: what a blocking receive returned; the bandwidth is looked at
    // again after one that took a datagram, before the datagram is served.
    // Only after a blocking receive: a side that polls and finds, finds
    // without it.  And only with a datagram in hand: its sender is waiting
    // for the answer, and sees nothing of the files opened and closed.
    // `near`: the receive came soon enough after the last one for a poll;
    // only such a side looks at how long its thread waits for a CPU, and
    // only while its bandwidth allows a poll: with one CPU or a small quota
    // the poll is off whatever the measure says, and the file it reads
    // would be the side's only cost.
    void Returned(std::int64_t start, std::int64_t now, ssize_t got, bool near) {
        lastReturn_ = now;
        lastWait_ = continueWait_ ? lastWait_ + (now - start) : now - start;
        continueWait_ = false;
        if (got >= 0 && now >= checkAt_) ReadBandwidth(now);
        if (near && pays_ && now >= shareAt_) ReadShare(now);
    }
    void ReadBandwidth(std::int64_t now);
    void ReadShare(std::int64_t now);
    void Share(std::int64_t now, const ThreadTimes &times);
    // `turn`: this side's own since its last receive, up to SPIN_TURN_NS.
    void Found(std::int64_t waited, std::int64_t turn, std::int64_t now, std::size_t bytes);
    void Missed(std::int64_t now, bool longest = false);

    bool (*paysBy_)(std::int64_t) = nullptr;
    bool (*timesBy_)(ThreadTimes *) = nullptr;
    ThreadTimes times_;          // at the start of the current measure
    std::int64_t shareAt_ = 0;   // when the thread's times are next read
    std::int64_t resumeAt_ = 0;  // a shared side polls again from then on
    std::int64_t hold_ = 0;      // how long it waits before; 0: SPIN_SHARE_CHECK_NS
    std::int64_t checkAt_ = 0;   // when the bandwidth is next looked at
    std::int64_t restUntil_ = 0; // receives before this block at once
    std::int64_t lastReturn_ = 0; // when the last receive returned
    std::int64_t lastWait_ = 0;   // how long it took
    std::int64_t lastLongMiss_ = 0; // the last poll of SPIN_RESYNC_NS that found nothing
    std::int64_t budget_ = 0;    // of one poll, ns; 0: SPIN_WAKE_NS
    unsigned misses_ = 0;        // polls in a row that found nothing in time
    unsigned level_ = 0;         // rests in a row that ended without a hit
    bool pays_ = false;
    bool probing_ = false;       // a rest has ended and no hit came since
    bool probe_ = false;         // the next poll is the first after a rest
    bool shared_ = false;        // the thread waits for its CPU: no poll
    bool resumed_ = false;       // polls again after it did, not yet measured
    bool continueWait_ = false;  // the next receive goes on with the last one's wait
};

} // namespace qx

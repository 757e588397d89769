// SPDX-License-Identifier: MIT
//
// The decisions of the poll that are not made per try: the CPU bandwidth
// of the process, and what a hit or a miss does to the next polls.
#include "spin.h"

#include "descriptor.h"
#include "fork.h"
#include "keep_errno.h"
#include "proc_lines.h"
#include "scope_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx {
namespace {

constexpr std::size_t PATH_ROOM = 512;

// The first line of `dir`/`name`, or false.
bool ReadFirstLine(const char *dir, const char *name, char *out, std::size_t room) {
    char path[PATH_ROOM];
    int n = std::snprintf(path, sizeof(path), "%s/%s", dir, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(path)) return false;
    ProcLines lines(path);
    const char *line = lines.Next();
    if (line == nullptr) return false;
    std::size_t len = std::min(std::strlen(line), room - 1);
    std::memcpy(out, line, len);
    out[len] = '\0';
    return true;
}

bool ParseNumber(const char *text, long long *value) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno != 0) return false;
    *value = v;
    return true;
}

// "nr_throttled N" from `dir`/cpu.stat, or 0.
std::uint64_t Throttled(const char *dir) {
    char path[PATH_ROOM];
    int n = std::snprintf(path, sizeof(path), "%s/cpu.stat", dir);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(path)) return 0;
    ProcLines lines(path);
    constexpr char KEY[] = "nr_throttled ";
    for (const char *line = lines.Next(); line != nullptr; line = lines.Next()) {
        long long v = 0;
        if (std::strncmp(line, KEY, sizeof(KEY) - 1) == 0 && ParseNumber(line + sizeof(KEY) - 1, &v) && v > 0)
            return static_cast<std::uint64_t>(v);
    }
    return 0;
}

// CPUs of the quota set on one cgroup directory, or negative for none.
double V2Level(const char *dir) {
    char text[128];
    if (!ReadFirstLine(dir, "cpu.max", text, sizeof(text))) return -1;
    if (std::strncmp(text, "max", 3) == 0) return -1;
    char *end = nullptr;
    long long quota = std::strtoll(text, &end, 10);
    if (end == text || quota <= 0) return -1;
    long long period = 0;
    if (!ParseNumber(end, &period) || period <= 0) return -1;
    return static_cast<double>(quota) / static_cast<double>(period);
}

double V1Level(const char *dir) {
    char text[64];
    long long quota = 0;
    long long period = 0;
    if (!ReadFirstLine(dir, "cpu.cfs_quota_us", text, sizeof(text)) || !ParseNumber(text, &quota) || quota <= 0)
        return -1;
    if (!ReadFirstLine(dir, "cpu.cfs_period_us", text, sizeof(text)) || !ParseNumber(text, &period) ||
        period <= 0)
        return -1;
    return static_cast<double>(quota) / static_cast<double>(period);
}

// The smallest quota on the path from the cgroup `path` (under `mount`) up
// to the root of the hierarchy; the own cgroup's throttling count added to
// *throttled.
double Hierarchy(const char *mount, const char *path, double (*level)(const char *), std::uint64_t *throttled) {
    char dir[PATH_ROOM];
    int n = std::snprintf(dir, sizeof(dir), "%s%s", mount, std::strcmp(path, "/") == 0 ? "" : path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(dir)) return -1;
    std::size_t mountLen = std::strlen(mount);
    if (throttled != nullptr) *throttled += Throttled(dir);
    double least = -1;
    for (;;) {
        double cpus = level(dir);
        if (cpus > 0 && (least < 0 || cpus < least)) least = cpus;
        char *slash = std::strrchr(dir, '/');
        if (slash == nullptr || static_cast<std::size_t>(slash - dir) < mountLen) break;
        *slash = '\0';
    }
    return least;
}

bool HasToken(const char *list, std::size_t len, const char *token) {
    std::size_t t = std::strlen(token);
    const char *p = list;
    const char *end = list + len;
    while (p < end) {
        const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        const char *stop = comma != nullptr ? comma : end;
        if (static_cast<std::size_t>(stop - p) == t && std::memcmp(p, token, t) == 0) return true;
        p = stop + 1;
    }
    return false;
}

// ---- the process's own cgroups, read at most every SPIN_RECHECK_NS ----

std::atomic<std::int64_t> quotaReadAt{0}; // when it is next read
std::atomic<int> quotaVerdict{0};         // 0: not known yet, 1: allows, 2: does not
std::atomic<int> quotaAmount{0};          // the same, by the quota's amount alone
std::atomic_flag quotaReading = ATOMIC_FLAG_INIT;
std::uint64_t lastThrottled = 0;          // while quotaReading is held
bool mountsFound = false;                 // while quotaReading is held
char v2Mount[PATH_ROOM];
char v1CpuMount[PATH_ROOM];

// The mount points of the cgroup v2 hierarchy and of the v1 hierarchy with
// the cpu controller, from /proc/self/mountinfo.
void FindMounts() {
    v2Mount[0] = v1CpuMount[0] = '\0';
    ProcLines lines("/proc/self/mountinfo");
    for (const char *line = lines.Next(); line != nullptr; line = lines.Next()) {
        // id parent major:minor root mountpoint options [tags] - fstype source superoptions
        const char *fields[5] = {};
        const char *p = line;
        for (int i = 0; i < 5 && p != nullptr; i++) {
            fields[i] = p;
            p = std::strchr(p, ' ');
            if (p != nullptr) p++;
        }
        const char *dash = std::strstr(line, " - ");
        if (fields[4] == nullptr || dash == nullptr) continue;
        const char *mountEnd = std::strchr(fields[4], ' ');
        if (mountEnd == nullptr) continue;
        const char *type = dash + 3;
        const char *typeEnd = std::strchr(type, ' ');
        if (typeEnd == nullptr) continue;
        const char *source = typeEnd + 1;
        const char *super = std::strchr(source, ' ');
        int mountLen = static_cast<int>(mountEnd - fields[4]);
        std::size_t typeLen = static_cast<std::size_t>(typeEnd - type);
        if (typeLen == 7 && std::memcmp(type, "cgroup2", 7) == 0 && v2Mount[0] == '\0') {
            (void)std::snprintf(v2Mount, sizeof(v2Mount), "%.*s", mountLen, fields[4]);
        } else if (typeLen == 6 && std::memcmp(type, "cgroup", 6) == 0 && super != nullptr &&
                   v1CpuMount[0] == '\0' && HasToken(super + 1, std::strlen(super + 1), "cpu")) {
            (void)std::snprintf(v1CpuMount, sizeof(v1CpuMount), "%.*s", mountLen, fields[4]);
        }
    }
}

// A child forked while another thread read the quota would find the right
// to read it taken for good: it is given back there, and read afresh.
void QuotaAfterFork() noexcept {
    quotaReading.clear(std::memory_order_relaxed);
    quotaReadAt.store(0, std::memory_order_relaxed);
}
constinit ForkHook quotaFork{QuotaAfterFork};

void ReadQuota() {
    quotaFork.List();
    if (quotaReading.test_and_set(std::memory_order_acquire)) return;
    // The right to read is given back on every way out; a reader cancelled
    // on the way leaves the quota to be read again by the next thread.
    bool done = false;
    ScopeGuard reading([&] {
        if (!done) quotaReadAt.store(0, std::memory_order_relaxed);
        quotaReading.clear(std::memory_order_release);
    });
    if (!mountsFound) {
        FindMounts();
        mountsFound = true;
    }
    std::uint64_t throttled = 0;
    double cpus = CgroupCpus("/proc/self/cgroup", v2Mount[0] != '\0' ? v2Mount : nullptr,
                             v1CpuMount[0] != '\0' ? v1CpuMount : nullptr, &throttled);
    bool throttledSince = throttled > lastThrottled && quotaVerdict.load(std::memory_order_relaxed) != 0;
    lastThrottled = throttled;
    const bool enough = cpus < 0 || cpus >= 2.0;
    quotaAmount.store(enough ? 1 : 2, std::memory_order_release);
    quotaVerdict.store(enough && !throttledSince ? 1 : 2, std::memory_order_release);
    done = true;
}

} // namespace

double CgroupCpus(const char *procCgroup, const char *v2, const char *v1Cpu, std::uint64_t *throttled) {
    if (throttled != nullptr) *throttled = 0;
    double least = -1;
    auto take = [&](double cpus) {
        if (cpus > 0 && (least < 0 || cpus < least)) least = cpus;
    };
    ProcLines lines(procCgroup);
    for (const char *line = lines.Next(); line != nullptr; line = lines.Next()) {
        // hierarchy-id:controller-list:path
        const char *first = std::strchr(line, ':');
        if (first == nullptr) continue;
        const char *second = std::strchr(first + 1, ':');
        if (second == nullptr || second[1] != '/') continue;
        const char *path = second + 1;
        std::size_t controllersLen = static_cast<std::size_t>(second - first - 1);
        bool unified = first - line == 1 && line[0] == '0' && controllersLen == 0;
        if (unified && v2 != nullptr) {
            take(Hierarchy(v2, path, V2Level, throttled));
        } else if (!unified && v1Cpu != nullptr && HasToken(first + 1, controllersLen, "cpu")) {
            take(Hierarchy(v1Cpu, path, V1Level, throttled));
        }
    }
    return least;
}

int QuotaVerdict(std::int64_t now) {
    std::int64_t at = quotaReadAt.load(std::memory_order_relaxed);
    if (now >= at && quotaReadAt.compare_exchange_strong(at, now + SPIN_RECHECK_NS, std::memory_order_relaxed))
        ReadQuota();
    return quotaVerdict.load(std::memory_order_acquire);
}

bool QuotaAllowsPoll(std::int64_t now) { return QuotaVerdict(now) == 1; }

int QuotaAmountVerdict(std::int64_t now) {
    (void)QuotaVerdict(now);
    return quotaAmount.load(std::memory_order_acquire);
}

bool AffinityAllowsPoll() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A mask too large for cpu_set_t has more than one CPU in it.
    return sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) > 1;
}

void ReceiveSpin::ReadBandwidth(std::int64_t now) {
    KeepErrno keep;
    checkAt_ = now + SPIN_RECHECK_NS;
    if (paysBy_ != nullptr) {
        pays_ = paysBy_(now);
        return;
    }
    if (!AffinityAllowsPoll()) {
        pays_ = false;
        return;
    }
    // The quota is read by one thread of the process at a time; a thread
    // that comes while the first one of all is reading it does not take
    // "not known yet" for "no" (it would not poll for a whole recheck),
    // and looks again at its next receive.
    int verdict = QuotaVerdict(now);
    if (verdict == 0) {
        checkAt_ = now;
        return;
    }
    pays_ = verdict == 1;
}

bool ReadThreadTimes(ThreadTimes *times) {
    bool ok = false;
    {
        // "ran waited slices", one short line, read with the bare system
        // calls: the receiving thread reads it every 10 ms, and open and read
        // would make each look a point where unregistration's cancellation
        // unwinds a frame with a page of buffer on the stack (which GCC's
        // AddressSanitizer then takes for an overflow of the next frame).
        char buf[128] = {};
        NoCancelDescriptor fd(static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)));
        long got = fd.get() >= 0 ? syscall(SYS_read, fd.get(), buf, sizeof(buf) - 1) : -1;
        const char *line = got > 0 ? buf : nullptr;
        char *end = nullptr;
        if (line != nullptr) {
            long long ran = std::strtoll(line, &end, 10);
            if (end != line) {
                const char *rest = end;
                long long waited = std::strtoll(rest, &end, 10);
                if (end != rest && ran >= 0 && waited >= 0) {
                    times->tid = static_cast<long>(pthread_self());
                    times->ran = ran;
                    times->waited = waited;
                    ok = true;
                }
            }
        }
    }
    return ok;
}

void ReceiveSpin::ReadShare(std::int64_t now) {
    KeepErrno keep;
    shareAt_ = now + SPIN_SHARE_CHECK_NS;
    ThreadTimes times;
    if (timesBy_ != nullptr ? timesBy_(&times) : ReadThreadTimes(&times)) Share(now, times);
}

void ReceiveSpin::Share(std::int64_t now, const ThreadTimes &times) {
    if (times.tid != times_.tid || times.ran < times_.ran || times.waited < times_.waited) {
        times_ = times; // another thread, or the first look: a new measure
        return;
    }
    const std::int64_t ran = times.ran - times_.ran;
    const std::int64_t waited = times.waited - times_.waited;
    // Too little of the thread's time to judge by: the measure goes on.
    if (ran + waited < SPIN_SHARE_MIN_NS) return;
    times_ = times;
    if (hold_ == 0) hold_ = SPIN_SHARE_CHECK_NS;
    if (static_cast<std::int64_t>(SPIN_SHARE_WAIT_DIV) * waited > ran + waited) {
        // Other threads want its CPUs.  A side that polled again after
        // that and waits again rests twice as long before the next try.
        if (!shared_ && resumed_) hold_ = std::min(2 * hold_, SPIN_SHARE_MAX_HOLD_NS);
        shared_ = true;
        resumed_ = false;
        resumeAt_ = now + hold_;
    } else if (shared_) {
        if (now >= resumeAt_) {
            shared_ = false;
            resumed_ = true;
        }
    } else {
        resumed_ = false;
        hold_ = SPIN_SHARE_CHECK_NS;
    }
}

void ReceiveSpin::Found(std::int64_t waited, std::int64_t turn, std::int64_t now, std::size_t bytes) {
    if (waited > LateAfter(bytes) + turn) {
        Missed(now);
        return;
    }
    misses_ = 0;
    level_ = 0;
    probing_ = false;
    // Four times the latency of this hit, and two microseconds: a peer that
    // answers a little late now and then is still waited for, and the two
    // stay in step.  The budget rises to it at once and falls towards it by
    // a sixteenth of the way.
    std::int64_t want = std::clamp<std::int64_t>(4 * waited + 2'000, SPIN_MIN_BUDGET_NS, SPIN_RESYNC_NS);
    std::int64_t budget = Budget();
    budget_ = want >= budget ? want : budget - (budget - want) / 16;
}

void ReceiveSpin::Missed(std::int64_t now, bool longest) {
    budget_ = std::min<std::int64_t>(2 * std::max(Budget(), SPIN_WAKE_NS), SPIN_RESYNC_NS);
    // A poll as long as a resync that found nothing: the peer was away for
    // all of it.  Once in a while that is a peer taken off its CPU for a
    // moment; twice within SPIN_CROWDED_NS, a CPU that the poll shares
    // with others who want it.
    bool crowded = false;
    if (longest) {
        crowded = lastLongMiss_ != 0 && now - lastLongMiss_ < SPIN_CROWDED_NS;
        lastLongMiss_ = now;
    }
    if (++misses_ < SPIN_MISSES && !crowded) return;
    misses_ = 0;
    if (probing_ && level_ < SPIN_MAX_LEVEL) level_++;
    probing_ = true;
    probe_ = true;
    std::int64_t period = SPIN_EPOCH_NS << level_;
    restUntil_ = (now / period + 1) * period;
}

} // namespace qx

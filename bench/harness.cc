// SPDX-License-Identifier: MIT
#include "harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxb {

// Runs the benchmark's servers and clients as forked processes and turns their clocks, CPU use,
// call counts and memory figures into Result records. The orchestrator sets pinning and cgroup,
// spawns a child, takes one ready reply from it, then trades a Command for a Result over two pipes
// until 'Q'. The server body reads its CPU time and counts between 'S' and 'E', while the client
// body runs and times the round trips itself. The settings reach a child only through fork, so
// they must be set before the spawn.
u64 NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<u64>(t.tv_sec) * 1000000000ull + static_cast<u64>(t.tv_nsec);
}

u64 CpuNs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ns = [](const timeval &v) {
        return static_cast<u64>(v.tv_sec) * 1000000000ull + static_cast<u64>(v.tv_usec) * 1000ull;
    };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

namespace {
// The figure of the line `format` matches in `path`, or -1.
long KbIn(const char *path, const char *format) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    // The blank in the format matches any run of padding, and the colon keeps "Pss:" from matching
    // a longer key such as "Pss_Anon:".
    while (std::fgets(line, sizeof(line), f) != nullptr)
        if (std::sscanf(line, format, &kb) == 1) break;
    std::fclose(f);
    return kb;
}
} // namespace

long VmRssKb() { return KbIn("/proc/self/status", "VmRSS: %ld kB"); }

long PssKb() { return KbIn("/proc/self/smaps_rollup", "Pss: %ld kB"); }

bool Counts(QxbCounts *out) {
    using Reader = void (*)(QxbCounts *);
    // Looked up once per process; a null result is kept too, so a process without the counter does
    // not search again.
    static Reader reader = reinterpret_cast<Reader>(dlsym(RTLD_DEFAULT, "qxbench_counts"));
    if (reader == nullptr) return false;
    reader(out);
    return true;
}

namespace {

// Counts since `before`, into r.
void CountsSince(const QxbCounts &before, bool counted, Result *r) {
    QxbCounts now{};
    r->counted = counted && Counts(&now);
    if (!r->counted) return;
    // The loop below walks the counts as an array, so QXB_COUNTERS longs must lie side by side
    // from allocs on.
    const long *a = &before.allocs;
    const long *b = &now.allocs;
    long *d = &r->counts.allocs;
    for (int i = 0; i < QXB_COUNTERS; i++) d[i] = b[i] - a[i];
}

} // namespace

bool Root() { return geteuid() == 0; }

void Die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "qxbench: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::exit(2);
}

void WriteFull(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the other side has gone; its reader notices
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// False on an error or at end of file, even when part of the data has arrived, so the buffer is
// then not to be used.
bool ReadFull(int fd, void *data, std::size_t size) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A reason longer than the field is cut to fit, with its ending zero kept.
void SetWhy(Result *r, const std::string &why) {
    std::snprintf(r->why, sizeof(r->why), "%s", why.c_str());
}

Child::Child(const std::function<void(int, int)> &body) {
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) Die("pipe: %s", std::strerror(errno));
    // The child inherits unwritten stdio buffers, and a child that ends in Die flushes them
    // through exit, so the parent's text would appear twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) Die("fork: %s", std::strerror(errno));
    if (pid == 0) {
        // Goes away with the orchestrator, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, in which case the death signal would
        // never come.
        if (getppid() != parent) _exit(1);
        // Each side closes the ends it does not use: a process holding the write end of the pipe
        // it reads from would never see end of file.
        close(down[1]);
        close(up[0]);
        body(down[0], up[1]);
        // Leaves without running the exit handlers and static destructors copied from the
        // orchestrator.
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    pid_ = pid;
    to_ = down[1];
    from_ = up[0];
}

Child::Child(Child &&other) noexcept { *this = std::move(other); }

// Swaps, so a child already held here passes to `other` and is finished when that is destroyed. A
// move construction starts from -1 and leaves `other` with nothing to finish.
Child &Child::operator=(Child &&other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(to_, other.to_);
    std::swap(from_, other.from_);
    return *this;
}

Child::~Child() { Finish(); }

// Commands and results cross as raw bytes, so neither struct may gain a member that owns memory,
// such as a std::string.
void Child::Send(const Command &c) const { WriteFull(to_, &c, sizeof(c)); }

Result Child::Receive() const {
    Result r;
    if (!ReadFull(from_, &r, sizeof(r))) {
        // A reply cut short may have filled part of r, so it is cleared, which also sets ok to
        // false.
        r = Result{};
        SetWhy(&r, "the child process ended");
    }
    return r;
}

void Child::Finish() {
    if (pid_ < 0) return;
    Command quit;
    quit.op = 'Q';
    Send(quit);
    pollfd p{from_, POLLIN, 0};
    // An exited child counts as readable through the hang-up, so only one silent for 5 s, or a
    // failed poll, leads to the kill.
    if (poll(&p, 1, 5000) <= 0) kill(pid_, SIGKILL);
    Result ignored;
    (void)ReadFull(from_, &ignored, sizeof(ignored));
    close(to_);
    close(from_);
    int status = 0;
    for (int tries = 0; waitpid(pid_, &status, WNOHANG) == 0; tries++) {
        // The reply comes before the process is gone, so the exit gets its own limit: 500 waits of
        // 10 ms, about 5 s, then a kill.
        if (tries == 500) kill(pid_, SIGKILL);
        usleep(10000);
    }
    pid_ = to_ = from_ = -1;
}

namespace {

int pinServer = -1;
int pinClient = -1;
std::string cgroupDir;

// Called before the transport's object is made, so that the memory and threads it creates belong
// to the cgroup from the start.
void JoinCgroup() {
    if (cgroupDir.empty()) return;
    std::string procs = cgroupDir + "/cgroup.procs";
    int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    char pid[32];
    int n = std::snprintf(pid, sizeof(pid), "%d\n", getpid());
    if (fd < 0 || write(fd, pid, static_cast<std::size_t>(n)) != n) Die("cannot join %s", procs.c_str());
    close(fd);
}

// Round-trip times, log-linear: exact below 16 ns, then 16 steps per
// power of two.
class Histogram {
  public:
    void Add(u64 ns) {
        sum_ += ns;
        n_++;
        if (ns > max_) max_ = ns;
        counts_[Index(ns)]++;
    }
    Latencies Get() const {
        Latencies l;
        l.sum = sum_;
        l.max = max_;
        l.p50 = At(0.5);
        l.p99 = At(0.99);
        l.p999 = At(0.999);
        l.p9999 = At(0.9999);
        return l;
    }

  private:
    static constexpr int BUCKETS = 16 + 60 * 16;
    // For v = 100, e is 6 and (100 >> 2) & 15 is 9, giving bucket 16 + 2 * 16 + 9 = 57, which
    // holds 100 to 103. The largest u64 lands in 975, the last bucket.
    static int Index(u64 v) {
        if (v < 16) return static_cast<int>(v);
        int e = 63 - __builtin_clzll(v);
        return 16 + (e - 4) * 16 + static_cast<int>((v >> (e - 4)) & 15);
    }
    // The inverse of Index, to the middle of the bucket: 57 gives e = 6 and m = 9, so low is 25 <<
    // 2 = 100 and the result 102.
    static u64 Middle(int i) {
        if (i < 16) return static_cast<u64>(i);
        int e = (i - 16) / 16 + 4;
        u64 m = static_cast<u64>((i - 16) % 16);
        u64 low = (16 + m) << (e - 4);
        return low + (1ull << (e - 4)) / 2;
    }
    u64 At(double q) const {
        if (n_ == 0) return 0;
        u64 want = static_cast<u64>(q * static_cast<double>(n_));
        // `want` is a rank from 0, so it must stay below n_ for the walk to pass it; of 4 times,
        // the median is rank 2, the third smallest.
        if (want >= n_) want = n_ - 1;
        u64 seen = 0;
        for (int i = 0; i < BUCKETS; i++) {
            seen += counts_[i];
            // A bucket's middle can lie above every time recorded, so no percentile is reported
            // larger than the maximum.
            if (seen > want) return std::min(Middle(i), max_);
        }
        return max_;
    }
    u64 counts_[BUCKETS] = {};
    u64 sum_ = 0;
    u64 n_ = 0;
    u64 max_ = 0;
};

void Pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) Die("cannot pin to CPU %d", cpu);
}

void ServeBody(const Transport &transport, int count, int in, int out) {
    JoinCgroup();
    // Threads started later inherit this mask, so pinning must come before the server starts its
    // own.
    Pin(pinServer);
    std::unique_ptr<Server> server = transport.server();
    Result ready;
    std::string why;
    ready.ok = server->Start(count, &ready.info, &why);
    SetWhy(&ready, why);
    WriteFull(out, &ready, sizeof(ready));
    if (!ready.ok) return;

    u64 cpu0 = 0;
    QxbCounts counts0{};
    bool counted = false;
    Command c;
    while (ReadFull(in, &c, sizeof(c))) {
        Result r;
        r.ok = true;
        if (c.op == 'S') {
            cpu0 = CpuNs();
            counted = Counts(&counts0);
        } else if (c.op == 'E') {
            // CPU time and counts are taken before Rest, which keeps its cost out of the window.
            r.cpuNs = CpuNs() - cpu0;
            CountsSince(counts0, counted, &r);
            server->Rest();
        } else if (c.op == 'M') {
            r.rssKb = VmRssKb();
            r.pssKb = PssKb();
        } else if (c.op == 'Q') {
            // Stops before replying, so the first wait in Finish covers the shutdown.
            server->Stop();
            WriteFull(out, &r, sizeof(r));
            return;
        }
        WriteFull(out, &r, sizeof(r));
    }
    // Reached when the command pipe ends without a 'Q'.
    server->Stop();
}

int RegionsMapped() {
    FILE *f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return -1;
    char line[512];
    int n = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) n += std::strstr(line, "qxtvointrfc-region") != nullptr;
    std::fclose(f);
    return n;
}

void ClientBody(const Transport &transport, const ServerInfo &info, int index, int in, int out) {
    JoinCgroup();
    Pin(pinClient);
    std::unique_ptr<Client> client = transport.client();
    Result ready;
    std::string why;
    ready.ok = client->Connect(info, index, &why);
    SetWhy(&ready, why);
    WriteFull(out, &ready, sizeof(ready));
    if (!ready.ok) return;

    Command c;
    while (ReadFull(in, &c, sizeof(c))) {
        Result r;
        r.ok = true;
        if (c.op == 'W') {
            u64 end = NowNs() + c.warmNs;
            while (r.ok && NowNs() < end)
                for (int i = 0; i < 16 && r.ok; i++) r.ok = client->RoundTrip(c.payload, &why);
        } else if (c.op == 'G') {
            // Fixed count when `until` is 0 (the allocation and system-call
            // checks), otherwise until the deadline, read every 16 trips.
            QxbCounts counts0{};
            bool counted = Counts(&counts0);
            // Every round trip is timed: two clock readings (tens of ns)
            // for every transport alike.
            static Histogram times;
            // The histogram is static and outlives the command, so each window must empty it.
            times = Histogram{};
            u64 cpu0 = CpuNs();
            u64 t0 = NowNs();
            u64 n = 0;
            u64 before = t0;
            auto trip = [&] {
                r.ok = client->RoundTrip(c.payload, &why);
                u64 after = NowNs();
                // Without a gap, `after` also starts the next trip, so the bookkeeping between
                // trips counts in the next time. With a gap it is read again after the pause,
                // which keeps the pause out.
                times.Add(after - before);
                n++;
                if (c.gapNs != 0 && c.gapSleeps) {
                    // A caller every gapNs: asleep until its next turn.
                    u64 next = t0 + (n + 0) * c.gapNs;
                    // Turns are fixed from t0, so they do not drift: with a gap of 1 ms, trip 3
                    // ending at 2.3 ms sleeps until 3 ms. If it ends at 3.4 ms the next call goes
                    // at once, and so on until the schedule is caught up.
                    if (next > after) {
                        timespec at{static_cast<time_t>(next / 1000000000ull),
                                    static_cast<long>(next % 1000000000ull)};
                        // The time is absolute, so a sleep resumed after a signal still ends at
                        // the same moment.
                        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                        }
                    }
                    after = NowNs();
                } else if (c.gapNs != 0) {
                    // A little work of the caller's own between calls.
                    u64 until = after + c.gapNs;
                    while ((after = NowNs()) < until) {
                    }
                }
                before = after;
            };
            // Paced trips check the deadline every time, since 16 of them at a 1 ms gap could
            // overrun it by about 15 ms.
            if (c.until == 0) {
                while (n < c.trips && r.ok) trip();
            } else if (c.gapNs != 0) {
                while (r.ok && NowNs() < c.until) trip();
            } else {
                while (r.ok && NowNs() < c.until)
                    for (int i = 0; i < 16 && r.ok; i++) trip();
            }
            // Read before the percentiles are computed, so that work is not in wallNs.
            r.wallNs = NowNs() - t0;
            r.rt = times.Get();
            r.cpuNs = CpuNs() - cpu0;
            CountsSince(counts0, counted, &r);
            r.count = n;
            // Comes after CountsSince because reading the maps file makes calls of its own, which
            // would show in the counts.
            r.regions = RegionsMapped();
        } else if (c.op == 'Q') {
            WriteFull(out, &r, sizeof(r));
            return;
        }
        if (!r.ok) SetWhy(&r, why);
        WriteFull(out, &r, sizeof(r));
    }
}

} // namespace

void SetPinning(int serverCpu, int clientCpu) {
    pinServer = serverCpu;
    pinClient = clientCpu;
}

void SetCgroup(const std::string &dir) { cgroupDir = dir; }

Child SpawnServer(const Transport &transport, int count) {
    // Capturing the reference is enough: the body runs in the forked copy while the Child
    // constructor is still on its stack.
    return Child([&transport, count](int in, int out) { ServeBody(transport, count, in, out); });
}

Child SpawnClient(const Transport &transport, const ServerInfo &info, int index) {
    return Child([&transport, info, index](int in, int out) { ClientBody(transport, info, index, in, out); });
}

} // namespace qxb

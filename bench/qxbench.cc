// SPDX-License-Identifier: MIT
// qxbench: the library's round trip beside the physical limit and beside
// what a user would pick instead, measured in one run on one machine.
//
//   qxbench all [--reps R] [--ms D] [--label L]   every benchmark, JSON lines on stdout
//   qxbench latency|scale|clients|openclose|midrate|sparse|quota|memory [...]  one family
//   qxbench count --impl NAME --payload P --n N   N round trips, no warm-up: for
//                                                 counted traces and the LD_PRELOAD counter
//                 [--gap-us G [--gap-sleeps]]     with the caller's gap between calls
//   options: --impls a,b,c  --payloads 0,64,4096
//            --pairs 1,2,4 --clients 1,64 (or none): the Ks and Ms of scale
//            --pin S,C        server processes on CPU S, clients on CPU C
//
// Progress and skip reasons go to stderr; bench/report.py turns the JSON
// lines into docs/BENCHMARKS.md and the plot.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "qxtvointrfc.h"

using namespace qxb;

namespace {

struct Options {
    std::string command;
    int reps = 7;
    int ms = 250;          // measured window per figure and repetition
    int warmMs = 30;
    std::string label = "all";
    std::vector<std::string> impls;
    std::vector<std::uint32_t> payloads = {0, 64, 4096};
    std::string impl = "qx";
    std::uint32_t payload = 64;
    u64 n = 1000;
    int pinServer = -1;
    int pinClient = -1;
    int quotaMs = 400;     // measured window of the quota case
    int sparseMs = 300;    // ... and of the sparse caller
    // The Ms of the M-clients table: 65 is one more than the fast path has
    // regions for an interface.
    std::vector<int> clientCounts = {1, 2, 4, 8, 16, 32, 64, 65};
    // The Ks of the K-pairs table (K interfaces, a client each).
    std::vector<int> pairCounts = {1, 2, 4, 8, 16};
    u64 gapUs = 0;         // count: the caller's gap between calls
    bool gapSleeps = false;
};

const std::vector<const Transport *> &Latency() {
    static const std::vector<const Transport *> all = {&RawTransport(), &RawCredTransport(), &RawSpinTransport(),
                                                       &RawPollTransport(), &RawPollCredTransport(), &RawPollGuardTransport(), &RawPollUringTransport(), &QxTransport(), &QxShmTransport(), &ShmTransport(),
                                                       &FuseTransport(), &ZmqTransport(), &NativeTransport()};
    return all;
}

const Transport *ByName(const std::string &name) {
    for (const Transport *t : Latency())
        if (name == t->name) return t;
    if (name == QxOpenCloseTransport().name) return &QxOpenCloseTransport();
    return nullptr;
}

bool Wanted(const Options &o, const Transport &t) {
    return o.impls.empty() || std::find(o.impls.begin(), o.impls.end(), t.name) != o.impls.end();
}

int AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    return CPU_COUNT(&set);
}

// Scaling runs a new server and K clients for every figure: fewer rounds.
int ScaleReps(const Options &o) { return std::max(3, o.reps / 3); }

void Meta(const Options &o) {
    utsname u{};
    uname(&u);
    std::printf("{\"bench\":\"meta\",\"label\":\"%s\",\"cpus\":%d,\"online\":%ld,\"kernel\":\"%s\",\"root\":%d,"
                "\"reps\":%d,\"scale_reps\":%d,\"ms\":%d,\"pin_server\":%d,\"pin_client\":%d}\n",
                o.label.c_str(), AllowedCpus(), sysconf(_SC_NPROCESSORS_ONLN), u.release, Root() ? 1 : 0, o.reps,
                ScaleReps(o), o.ms, o.pinServer, o.pinClient);
    std::fflush(stdout);
}

void Skip(const Options &o, const char *bench, const Transport &t, const std::string &why) {
    std::fprintf(stderr, "qxbench: %s %s skipped: %s\n", bench, t.name, why.c_str());
    std::printf("{\"bench\":\"skip\",\"label\":\"%s\",\"of\":\"%s\",\"impl\":\"%s\",\"why\":\"%s\"}\n",
                o.label.c_str(), bench, t.name, why.c_str());
    std::fflush(stdout);
}

// A server with one client connected to its endpoint 0, or a reason.
struct Pair {
    const Transport *transport = nullptr;
    Child server;
    Child client;
};

bool StartPair(const Transport &t, Pair *pair, std::string *why) {
    *why = t.unavailable();
    if (!why->empty()) return false;
    pair->transport = &t;
    pair->server = SpawnServer(t, 1);
    Result ready = pair->server.Receive();
    if (!ready.ok) {
        *why = ready.why;
        return false;
    }
    pair->client = SpawnClient(t, ready.info, 0);
    Result connected = pair->client.Receive();
    if (!connected.ok) {
        *why = connected.why;
        return false;
    }
    return true;
}

// One measured window: warm-up, the server's CPU window opened, the client
// runs until the deadline, the window closed.
bool Measure(const Options &o, Pair &pair, std::uint32_t payload, Result *client, Result *server, u64 gapNs = 0,
             bool gapSleeps = false, int ms = 0) {
    Command warm;
    warm.op = 'W';
    warm.payload = payload;
    warm.warmNs = static_cast<u64>(o.warmMs) * 1000000ull;
    Result w = pair.client.Ask(warm);
    if (!w.ok) {
        *client = w;
        return false;
    }
    Command start;
    start.op = 'S';
    pair.server.Ask(start);
    Command go;
    go.op = 'G';
    go.payload = payload;
    go.until = NowNs() + static_cast<u64>(ms > 0 ? ms : o.ms) * 1000000ull;
    go.gapNs = gapNs;
    go.gapSleeps = gapSleeps;
    *client = pair.client.Ask(go);
    Command end;
    end.op = 'E';
    *server = pair.server.Ask(end);
    return client->ok;
}

std::vector<std::uint32_t> PayloadsOf(const Options &o, const Transport &t) {
    if (std::strcmp(t.name, "native") == 0 || std::strcmp(t.name, "qx_openclose") == 0 ||
        std::strcmp(t.name, "shm") == 0)
        return {0};
    return o.payloads;
}

std::string LatencyFields(const Latencies &l) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "\"rt_sum_ns\":%llu,\"p50_ns\":%llu,\"p99_ns\":%llu,\"p999_ns\":%llu,\"p9999_ns\":%llu,"
                  "\"max_ns\":%llu",
                  static_cast<unsigned long long>(l.sum), static_cast<unsigned long long>(l.p50),
                  static_cast<unsigned long long>(l.p99), static_cast<unsigned long long>(l.p999),
                  static_cast<unsigned long long>(l.p9999), static_cast<unsigned long long>(l.max));
    return text;
}

// Every repetition starts new server and client processes for every
// transport, so that where the scheduler happens to place a pair (the same
// CPU or two, near or far) is drawn again each time instead of favouring one
// transport for the whole run; and it measures payload by payload, every
// transport in a new order each time, so that the windows whose ratios are
// taken lie close together.
void RunLatency(const Options &o) {
    std::vector<const Transport *> running;
    for (const Transport *t : Latency())
        if (Wanted(o, *t)) running.push_back(t);
    std::mt19937 shuffle(12345);
    std::vector<std::size_t> order(running.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    for (int rep = 0; rep < o.reps; rep++) {
        std::fprintf(stderr, "qxbench: [%s] round trips, repetition %d of %d\n", o.label.c_str(), rep + 1, o.reps);
        std::vector<Pair> pairs(running.size());
        for (std::size_t i = 0; i < running.size(); i++) {
            if (running[i] == nullptr) continue;
            std::string why;
            if (!StartPair(*running[i], &pairs[i], &why)) {
                Skip(o, "rtt", *running[i], why);
                running[i] = nullptr;
            }
        }
        for (std::uint32_t payload : o.payloads) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (std::size_t i : order) {
                if (running[i] == nullptr) continue;
                const std::vector<std::uint32_t> sizes = PayloadsOf(o, *running[i]);
                if (std::find(sizes.begin(), sizes.end(), payload) == sizes.end()) continue;
                Pair &p = pairs[i];
                Result c;
                Result s;
                if (!Measure(o, p, payload, &c, &s)) {
                    Skip(o, "rtt", *p.transport, std::string("failed: ") + c.why);
                    running[i] = nullptr;
                    continue;
                }
                std::printf("{\"bench\":\"rtt\",\"label\":\"%s\",\"impl\":\"%s\",\"payload\":%u,\"rep\":%d,"
                            "\"n\":%llu,\"wall_ns\":%llu,\"cpu_client_ns\":%llu,\"cpu_server_ns\":%llu,%s}\n",
                            o.label.c_str(), p.transport->name, payload, rep,
                            static_cast<unsigned long long>(c.count), static_cast<unsigned long long>(c.wallNs),
                            static_cast<unsigned long long>(c.cpuNs), static_cast<unsigned long long>(s.cpuNs),
                            LatencyFields(c.rt).c_str());
                std::fflush(stdout);
            }
        }
    }
}

void RunOpenClose(const Options &o) {
    const Transport &t = QxOpenCloseTransport();
    Pair p;
    std::string why;
    if (!StartPair(t, &p, &why)) {
        Skip(o, "openclose", t, why);
        return;
    }
    for (int rep = 0; rep < o.reps; rep++) {
        Result c;
        Result s;
        if (!Measure(o, p, 0, &c, &s)) {
            Skip(o, "openclose", t, std::string("failed: ") + c.why);
            return;
        }
        std::printf("{\"bench\":\"openclose\",\"label\":\"%s\",\"rep\":%d,\"n\":%llu,\"wall_ns\":%llu,"
                    "\"cpu_client_ns\":%llu,\"cpu_server_ns\":%llu}\n",
                    o.label.c_str(), rep, static_cast<unsigned long long>(c.count),
                    static_cast<unsigned long long>(c.wallNs), static_cast<unsigned long long>(c.cpuNs),
                    static_cast<unsigned long long>(s.cpuNs));
        std::fflush(stdout);
    }
}

// `clients` client processes at once, on `endpoints` endpoints of one
// server process (client i on endpoint i % endpoints), all until one
// deadline.
bool RunGroup(const Options &o, const Transport &t, int endpoints, int clients, const char *bench, int rep) {
    Child server = SpawnServer(t, endpoints);
    Result ready = server.Receive();
    if (!ready.ok) {
        Skip(o, bench, t, ready.why);
        return false;
    }
    std::vector<Child> group;
    for (int i = 0; i < clients; i++) group.push_back(SpawnClient(t, ready.info, i % endpoints));
    for (Child &c : group) {
        Result r = c.Receive();
        if (!r.ok) {
            Skip(o, bench, t, r.why);
            return false;
        }
    }
    Command warm;
    warm.op = 'W';
    warm.warmNs = static_cast<u64>(o.warmMs) * 1000000ull;
    for (Child &c : group) c.Send(warm);
    for (Child &c : group) c.Receive();
    Command start;
    start.op = 'S';
    server.Ask(start);
    Command go;
    go.op = 'G';
    go.until = NowNs() + static_cast<u64>(o.ms) * 1000000ull;
    for (Child &c : group) c.Send(go);
    u64 count = 0;
    u64 wall = 0;
    u64 cpu = 0;
    double rate = 0;
    double slowest = -1; // the round trips per second of the slowest client
    int onRegion = 0;    // clients with a region (the fast path's); the others went by datagrams
    double slowestRegion = -1;
    double offRegion = 0; // the rates of those others, summed
    for (Child &c : group) {
        Result r = c.Receive();
        if (!r.ok) {
            Skip(o, bench, t, std::string("failed: ") + r.why);
            return false;
        }
        count += r.count;
        wall = std::max(wall, r.wallNs);
        cpu += r.cpuNs;
        const double own = r.wallNs > 0 ? static_cast<double>(r.count) * 1e9 / static_cast<double>(r.wallNs) : 0;
        rate += own;
        if (slowest < 0 || own < slowest) slowest = own;
        if (r.regions > 0) {
            onRegion++;
            if (slowestRegion < 0 || own < slowestRegion) slowestRegion = own;
        } else {
            offRegion += own;
        }
        if (std::getenv("QXB_PER_CLIENT") != nullptr) std::fprintf(stderr, " %.0f", own);
    }
    if (std::getenv("QXB_PER_CLIENT") != nullptr) std::fprintf(stderr, "\n");
    Command end;
    end.op = 'E';
    Result s = server.Ask(end);
    std::printf("{\"bench\":\"%s\",\"label\":\"%s\",\"impl\":\"%s\",\"k\":%d,\"rep\":%d,\"n\":%llu,"
                "\"wall_ns\":%llu,\"rate\":%.1f,\"slowest_rate\":%.1f,\"on_region\":%d,\"slowest_region_rate\":%.1f,"
                "\"off_region_rate\":%.1f,\"cpu_client_ns\":%llu,\"cpu_server_ns\":%llu}\n",
                bench, o.label.c_str(), t.name, endpoints > 1 ? endpoints : clients, rep,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(wall), rate, slowest, onRegion,
                slowestRegion, offRegion, static_cast<unsigned long long>(cpu), static_cast<unsigned long long>(s.cpuNs));
    std::fflush(stdout);
    return true;
}

void RunClientsOnce(const Options &o, const std::vector<const Transport *> &impls, int rep);

void RunScale(const Options &o) {
    const std::vector<const Transport *> impls = {&QxTransport(), &QxShmTransport(), &RawTransport()};
    for (int rep = 0; rep < o.reps; rep++) {
        std::fprintf(stderr, "qxbench: [%s] scaling, repetition %d of %d\n", o.label.c_str(), rep + 1, o.reps);
        for (int k : o.pairCounts)
            for (const Transport *t : impls)
                if (Wanted(o, *t)) RunGroup(o, *t, k, k, "scale_ifaces", rep);
        RunClientsOnce(o, impls, rep);
    }
}

// M clients of one interface, for every M of --clients, once.
void RunClientsOnce(const Options &o, const std::vector<const Transport *> &impls, int rep) {
    for (int m : o.clientCounts)
        for (const Transport *t : impls)
            if (Wanted(o, *t)) RunGroup(o, *t, 1, m, "scale_clients", rep);
}

// One pair of every transport of `impls` at a time, new processes for
// every repetition, with the caller's gaps: `gaps` µs of busy work of its
// own between calls, or, when `sleeps`, one call every gap asleep between.
void RunGapped(const Options &o, const char *bench, const std::vector<u64> &gapsUs, bool sleeps, int ms) {
    const std::vector<const Transport *> impls = {&QxTransport(), &QxShmTransport(), &RawTransport()};
    std::mt19937 shuffle(777);
    std::vector<std::size_t> order = {0, 1, 2};
    for (int rep = 0; rep < o.reps; rep++) {
        std::fprintf(stderr, "qxbench: [%s] %s, repetition %d of %d\n", o.label.c_str(), bench, rep + 1, o.reps);
        std::vector<Pair> pairs(impls.size());
        std::vector<bool> up(impls.size(), false);
        for (std::size_t i = 0; i < impls.size(); i++) {
            std::string why;
            up[i] = StartPair(*impls[i], &pairs[i], &why);
            if (!up[i]) Skip(o, bench, *impls[i], why);
        }
        for (u64 gap : gapsUs) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (std::size_t i : order) {
                if (!up[i]) continue;
                Result c;
                Result s;
                if (!Measure(o, pairs[i], 0, &c, &s, gap * 1000, sleeps, ms)) {
                    Skip(o, bench, *impls[i], std::string("failed: ") + c.why);
                    up[i] = false;
                    continue;
                }
                std::printf("{\"bench\":\"%s\",\"label\":\"%s\",\"impl\":\"%s\",\"gap_us\":%llu,\"rep\":%d,"
                            "\"n\":%llu,\"wall_ns\":%llu,\"cpu_client_ns\":%llu,\"cpu_server_ns\":%llu,%s}\n",
                            bench, o.label.c_str(), impls[i]->name, static_cast<unsigned long long>(gap), rep,
                            static_cast<unsigned long long>(c.count), static_cast<unsigned long long>(c.wallNs),
                            static_cast<unsigned long long>(c.cpuNs), static_cast<unsigned long long>(s.cpuNs),
                            LatencyFields(c.rt).c_str());
                std::fflush(stdout);
            }
        }
    }
}

// ---- a CPU quota of one CPU, on a cgroup made for the purpose ----

bool WriteFile(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool ReadFile(const std::string &path, std::string *text) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char buf[512];
    text->clear();
    while (std::fgets(buf, sizeof(buf), f) != nullptr) *text += buf;
    std::fclose(f);
    return true;
}

// A new cgroup with a quota of one CPU (100 ms in every 100 ms), cgroup v2
// where its cpu controller can be had, v1 otherwise; its directory and the
// version, or empty and why not.
std::string MakeQuotaCgroup(std::string *version, std::string *why) {
    if (!Root()) {
        *why = "needs root to make a cgroup";
        return "";
    }
    std::string name = "qxbench-quota-" + std::to_string(getpid());
    std::string controllers;
    if (ReadFile("/sys/fs/cgroup/cgroup.controllers", &controllers) &&
        (" " + controllers).find(" cpu") != std::string::npos) {
        WriteFile("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
        std::string dir = "/sys/fs/cgroup/" + name;
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (WriteFile(dir + "/cpu.max", "100000 100000")) {
                *version = "v2 cpu.max 100000 100000";
                return dir;
            }
            rmdir(dir.c_str());
        }
    }
    for (const char *v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        std::string dir = std::string(v1) + "/" + name;
        if (access((std::string(v1) + "/cpu.cfs_quota_us").c_str(), F_OK) != 0) continue;
        if (mkdir(dir.c_str(), 0755) != 0) continue;
        if (WriteFile(dir + "/cpu.cfs_period_us", "100000") && WriteFile(dir + "/cpu.cfs_quota_us", "100000")) {
            *version = "v1 cpu.cfs_quota_us 100000 / cpu.cfs_period_us 100000";
            return dir;
        }
        rmdir(dir.c_str());
    }
    *why = "no cgroup with a cpu controller could be made (neither v2 cpu.max nor v1 cpu.cfs_quota_us)";
    return "";
}

// How many periods the cgroup at `dir` has been throttled in (cpu.stat's
// nr_throttled, v1 and v2 alike), or -1.
long Throttled(const std::string &dir) {
    std::string text;
    if (!ReadFile(dir + "/cpu.stat", &text)) return -1;
    std::size_t at = text.find("nr_throttled ");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + 13, nullptr, 10);
}

void RunQuota(const Options &o) {
    const std::vector<const Transport *> impls = {&QxTransport(), &QxShmTransport(), &RawTransport()};
    std::string version;
    std::string why;
    std::string dir = MakeQuotaCgroup(&version, &why);
    if (dir.empty()) {
        for (const Transport *t : impls) Skip(o, "quota", *t, why);
        return;
    }
    std::fprintf(stderr, "qxbench: [%s] quota of one CPU in %s (%s)\n", o.label.c_str(), dir.c_str(),
                 version.c_str());
    SetCgroup(dir);
    std::mt19937 shuffle(4242);
    std::vector<std::size_t> order = {0, 1, 2};
    for (int rep = 0; rep < o.reps; rep++) {
        std::fprintf(stderr, "qxbench: [%s] quota, repetition %d of %d\n", o.label.c_str(), rep + 1, o.reps);
        std::shuffle(order.begin(), order.end(), shuffle);
        for (std::size_t i : order) {
            Pair p;
            if (!StartPair(*impls[i], &p, &why)) {
                if (rep == 0) Skip(o, "quota", *impls[i], why);
                continue;
            }
            Result c;
            Result s;
            const long throttledBefore = Throttled(dir);
            if (!Measure(o, p, 64, &c, &s, 0, false, o.quotaMs)) {
                Skip(o, "quota", *impls[i], std::string("failed: ") + c.why);
                continue;
            }
            const long throttledAfter = Throttled(dir);
            const long throttled = throttledBefore >= 0 && throttledAfter >= 0 ? throttledAfter - throttledBefore : -1;
            std::printf("{\"bench\":\"quota\",\"label\":\"%s\",\"impl\":\"%s\",\"cgroup\":\"%s\",\"rep\":%d,"
                        "\"throttled\":%ld,"
                        "\"n\":%llu,\"wall_ns\":%llu,\"cpu_client_ns\":%llu,\"cpu_server_ns\":%llu,%s}\n",
                        o.label.c_str(), impls[i]->name, version.c_str(), rep, throttled,
                        static_cast<unsigned long long>(c.count), static_cast<unsigned long long>(c.wallNs),
                        static_cast<unsigned long long>(c.cpuNs), static_cast<unsigned long long>(s.cpuNs),
                        LatencyFields(c.rt).c_str());
            std::fflush(stdout);
        }
    }
    SetCgroup("");
    for (int tries = 0; rmdir(dir.c_str()) != 0 && errno == EBUSY && tries < 100; tries++) usleep(10000);
}

// Resident memory per registered interface, on each side.  VmRSS of a
// process with MANY interfaces minus that of the same process with FEW,
// divided by MANY - FEW: what every process has anyway cancels out.  Read
// idle (registered, no message yet: the record's message buffers are still
// untouched zero pages) and used (after one 4096-byte round trip on every
// interface, which touches both buffers of the record on each side).
constexpr int FEW = 8;
constexpr int MANY = 72;

// Reads VmRSS and PSS in a server process, after its receive threads have
// started.
Result ServerMemory(const Child &server) {
    usleep(100000);
    Command m;
    m.op = 'M';
    return server.Ask(m);
}

// A client process that registers the `count` interfaces of the server that
// sent `info` and reports VmRSS and PSS then (idleRssKb, idlePssKb) and after
// one 4096-byte round trip on each (rssKb, pssKb).
Child ClientFootprint(const ServerInfo &info, int count) {
    return Child([info, count](int in, int out) {
        alignas(16) static unsigned char buffer[MAX_PAYLOAD];
        Result r;
        r.ok = true;
        for (int i = 0; i < count && r.ok; i++)
            r.ok = qxRegisterInterface(info.base + i, nullptr, REGISTER_CLIENT) == 0;
        r.idleRssKb = VmRssKb();
        r.idlePssKb = PssKb();
        for (int i = 0; i < count && r.ok; i++)
            r.ok = qxIoctlRequest(info.base + i, MAX_PAYLOAD, buffer, MAX_PAYLOAD) == 0;
        r.rssKb = VmRssKb();
        r.pssKb = PssKb();
        if (!r.ok) SetWhy(&r, "registration or round trip failed");
        WriteFull(out, &r, sizeof(r));
        Command c;
        while (ReadFull(in, &c, sizeof(c)) && c.op != 'Q') WriteFull(out, &r, sizeof(r));
        for (int i = 0; i < count; i++) qxUnRegisterInterface(info.base + i);
        WriteFull(out, &r, sizeof(r));
    });
}

void RunMemory(const Options &o) {
    struct Side {
        long idle = -1;
        long used = -1;
        long idlePss = -1;
        long usedPss = -1;
    };
    Side server[2];
    Side client[2];
    const int counts[2] = {FEW, MANY};
    for (int k = 0; k < 2; k++) {
        Child s = SpawnServer(QxTransport(), counts[k]);
        Result ready = s.Receive();
        if (!ready.ok) {
            std::fprintf(stderr, "qxbench: memory skipped: %s\n", ready.why);
            return;
        }
        Result idle = ServerMemory(s);
        server[k].idle = idle.rssKb;
        server[k].idlePss = idle.pssKb;
        Child c = ClientFootprint(ready.info, counts[k]);
        Result r = c.Receive();
        if (!r.ok) {
            std::fprintf(stderr, "qxbench: memory skipped: %s\n", r.why);
            return;
        }
        client[k] = Side{r.idleRssKb, r.rssKb, r.idlePssKb, r.pssKb};
        Result used = ServerMemory(s);
        server[k].used = used.rssKb;
        server[k].usedPss = used.pssKb;
    }
    auto print = [&](const char *side, const Side (&v)[2]) {
        std::printf("{\"bench\":\"memory\",\"label\":\"%s\",\"side\":\"%s\",\"few\":%d,\"many\":%d,"
                    "\"idle_kb\":[%ld,%ld],\"used_kb\":[%ld,%ld],\"idle_pss_kb\":[%ld,%ld],\"used_pss_kb\":[%ld,%ld]}\n",
                    o.label.c_str(), side, FEW, MANY, v[0].idle, v[1].idle, v[0].used, v[1].used, v[0].idlePss,
                    v[1].idlePss, v[0].usedPss, v[1].usedPss);
    };
    print("server", server);
    print("client", client);
    std::fflush(stdout);
}

// N round trips with no warm-up, no deadline and nothing else in the
// client's window, for counted traces (strace) and the allocation counter.
int RunCount(const Options &o) {
    const Transport *t = ByName(o.impl);
    if (t == nullptr) Die("no transport %s", o.impl.c_str());
    Pair p;
    std::string why;
    if (!StartPair(*t, &p, &why)) Die("%s: %s", t->name, why.c_str());
    Command start;
    start.op = 'S';
    p.server.Ask(start);
    Command go;
    go.op = 'G';
    go.payload = o.payload;
    go.until = 0;
    go.trips = o.n;
    go.gapNs = o.gapUs * 1000;
    go.gapSleeps = o.gapSleeps;
    Result c = p.client.Ask(go);
    Command end;
    end.op = 'E';
    Result s = p.server.Ask(end);
    if (!c.ok) Die("%s: %s", t->name, c.why);
    auto counts = [](const Result &r) {
        if (!r.counted) return std::string("null");
        const QxbCounts &k = r.counts;
        char text[256];
        std::snprintf(text, sizeof(text),
                      "{\"allocs\":%ld,\"sends\":%ld,\"recvs\":%ld,\"recvs_nowait\":%ld,\"recvs_again\":%ld,"
                      "\"polls\":%ld,\"yields\":%ld}",
                      k.allocs, k.sends, k.recvs, k.recvsNoWait, k.recvsAgain, k.polls, k.yields);
        return std::string(text);
    };
    std::printf("{\"bench\":\"count\",\"impl\":\"%s\",\"payload\":%u,\"n\":%llu,\"cpus\":%d,"
                "\"client\":%s,\"server\":%s,\"client_pid\":%d,\"server_pid\":%d,%s}\n",
                t->name, o.payload, static_cast<unsigned long long>(c.count), AllowedCpus(), counts(c).c_str(),
                counts(s).c_str(), p.client.pid(), p.server.pid(), LatencyFields(c.rt).c_str());
    std::fflush(stdout);
    return 0;
}

std::vector<std::string> Split(const std::string &s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        if (comma > at) out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

Options Parse(int argc, char **argv) {
    Options o;
    if (argc < 2) Die("usage: qxbench all|latency|scale|clients|openclose|memory|count [options]");
    o.command = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--reps") o.reps = std::atoi(value().c_str());
        else if (a == "--ms") o.ms = std::atoi(value().c_str());
        else if (a == "--warm-ms") o.warmMs = std::atoi(value().c_str());
        else if (a == "--label") o.label = value();
        else if (a == "--quota-ms") o.quotaMs = std::atoi(value().c_str());
        else if (a == "--gap-us") o.gapUs = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--gap-sleeps") o.gapSleeps = true;
        else if (a == "--sparse-ms") o.sparseMs = std::atoi(value().c_str());
        else if (a == "--impls") o.impls = Split(value());
        else if (a == "--impl") o.impl = value();
        else if (a == "--clients" || a == "--pairs") {
            // "none": the table is left out.
            std::vector<int> &counts = a == "--clients" ? o.clientCounts : o.pairCounts;
            counts.clear();
            const std::string list = value();
            if (list != "none")
                for (const std::string &m : Split(list)) counts.push_back(std::atoi(m.c_str()));
        }
        else if (a == "--payload") o.payload = static_cast<std::uint32_t>(std::atoi(value().c_str()));
        else if (a == "--pin") {
            std::vector<std::string> cpus = Split(value());
            if (cpus.size() != 2) Die("--pin SERVER_CPU,CLIENT_CPU");
            o.pinServer = std::atoi(cpus[0].c_str());
            o.pinClient = std::atoi(cpus[1].c_str());
        } else if (a == "--n") o.n = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--payloads") {
            o.payloads.clear();
            for (const std::string &p : Split(value())) o.payloads.push_back(static_cast<std::uint32_t>(std::atoi(p.c_str())));
        } else Die("unknown option %s", a.c_str());
    }
    return o;
}

} // namespace

int main(int argc, char **argv) {
    // A child that has gone makes writes to its pipe fail, not kill us.
    signal(SIGPIPE, SIG_IGN);
    Options o = Parse(argc, argv);
    SetPinning(o.pinServer, o.pinClient);
    if (o.command == "count") return RunCount(o);
    Meta(o);
    bool all = o.command == "all";
    bool known = false;
    if (all || o.command == "latency") {
        RunLatency(o);
        known = true;
    }
    if (all || o.command == "openclose") {
        RunOpenClose(o);
        known = true;
    }
    if (all || o.command == "scale") {
        Options s = o;
        s.reps = ScaleReps(o);
        RunScale(s);
        known = true;
    }
    if (o.command == "clients") { // the M-clients table alone
        const std::vector<const Transport *> impls = {&QxTransport(), &QxShmTransport(), &RawTransport()};
        for (int rep = 0; rep < o.reps; rep++) RunClientsOnce(o, impls, rep);
        known = true;
    }
    if (all || o.command == "midrate") {
        Options s = o;
        s.reps = ScaleReps(o);
        RunGapped(s, "midrate", {10, 20, 40, 100}, false, o.ms);
        known = true;
    }
    if (all || o.command == "sparse") {
        Options s = o;
        s.reps = ScaleReps(o);
        RunGapped(s, "sparse", {1000}, true, o.sparseMs);
        known = true;
    }
    if (all || o.command == "quota") {
        Options s = o;
        s.reps = ScaleReps(o);
        RunQuota(s);
        known = true;
    }
    if (all || o.command == "memory") {
        RunMemory(o);
        known = true;
    }
    if (!known) Die("unknown command %s", o.command.c_str());
    return 0;
}

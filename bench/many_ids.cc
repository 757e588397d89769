// SPDX-License-Identifier: MIT
// Many interfaces in one server process: what registering them costs, and
// what they cost while idle.
//
//   qxbench_ids [count] [idle-seconds]
//
// Registers `count` (default 256) server ids in this process, one after
// the other, and times each registration; then, with no client, measures
// the process's memory (VmRSS and PSS, /proc/self/smaps_rollup) against
// what it was before, and the wake-ups of all its threads (context
// switches, /proc/self/task/*/status) over an idle window.  It then has one
// client process register every id in the client role and make enough
// calls on each for its region to be offered and taken, and measures the
// same again while that client sits idle with all its regions attached.  Prints one "name value" line per figure
// (bench/ids_report.py puts them in docs/BENCHMARKS.md).
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qxtvointrfc.h"

namespace {

std::uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

int Echo(int id, std::uint32_t cmd, std::uint64_t arg) {
    unsigned char buffer[64];
    const std::uint32_t len = std::min<std::uint32_t>(cmd, sizeof(buffer));
    void *client = reinterpret_cast<void *>(arg);
    if (len > 0 && qxCopyFromClient(id, buffer, client, len) != 0) return -1;
    if (len > 0 && qxCopyToClient(id, client, buffer, len) != 0) return -1;
    return 0;
}
int Accept(int) { return 0; }
InterfaceOps ops{Accept, Accept, nullptr, Echo};

// A field "Key: N kB" (or a bare count) of a /proc file, or -1.
long Field(const char *path, const char *key) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const std::size_t len = std::strlen(key);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, key, len) == 0) {
            value = std::strtol(line + len, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Context switches of every thread of this process but the calling one.
long Wakeups() {
    const long self = static_cast<long>(gettid());
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    long sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::strtol(e->d_name, nullptr, 10) == self) continue;
        const std::string status = std::string("/proc/self/task/") + e->d_name + "/status";
        const long v = Field(status.c_str(), "voluntary_ctxt_switches:");
        const long n = Field(status.c_str(), "nonvoluntary_ctxt_switches:");
        if (v > 0) sum += v;
        if (n > 0) sum += n;
    }
    closedir(d);
    return sum;
}

void Sleep(double seconds) {
    timespec t{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (nanosleep(&t, &t) != 0) {
    }
}

struct Memory {
    long rss = -1;
    long pss = -1;
};
Memory Now() { return Memory{Field("/proc/self/status", "VmRSS:"), Field("/proc/self/smaps_rollup", "Pss:")}; }

// Wake-ups per second of the process's other threads over `seconds`.
double WakeupsPerSecond(double seconds) {
    const long before = Wakeups();
    const std::uint64_t t0 = NowNs();
    Sleep(seconds);
    const long after = Wakeups();
    return static_cast<double>(after - before) * 1e9 / static_cast<double>(NowNs() - t0);
}

// Regions of the fast path mapped in this process.
int RegionsMapped() {
    FILE *f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return -1;
    char line[512];
    int n = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) n += std::strstr(line, "qxtvointrfc-region") != nullptr;
    std::fclose(f);
    return n;
}

// The client: registers every id (given as text) in the client role, makes
// `calls` ioctls on each, reports the regions it has mapped on `out`, and
// waits idle until `in` closes.
int Client(const std::vector<std::string> &nodes, int calls, int in, int out) {
    std::vector<int> ids;
    unsigned char buffer[64] = {};
    for (const std::string &node : nodes) {
        const int id = std::atoi(node.c_str());
        if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) {
            std::fprintf(stderr, "qxbench_ids: client of %d: %s\n", id, std::strerror(errno));
            return 1;
        }
        ids.push_back(id);
        for (int k = 0; k < calls; k++) {
            if (qxIoctlRequest(id, sizeof(buffer), buffer, sizeof(buffer)) != 0) {
                std::fprintf(stderr, "qxbench_ids: ioctl on %s: %s\n", node.c_str(), std::strerror(errno));
                return 1;
            }
        }
    }
    const int mapped = RegionsMapped();
    if (write(out, &mapped, sizeof(mapped)) != sizeof(mapped)) return 1;
    char byte;
    while (read(in, &byte, 1) > 0) {
    }
    for (int id : ids) qxUnRegisterInterface(id);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // The client, started again by the server side (a fresh process: a
    // forked one would be a child of the server's registrations).
    if (argc == 6 && std::strcmp(argv[1], "--client") == 0) {
        std::vector<std::string> ids;
        const int first = std::atoi(argv[2]);
        const int n = std::atoi(argv[3]);
        for (int k = 0; k < n; k++) ids.push_back(std::to_string(first + k));
        return Client(ids, 8, std::atoi(argv[4]), std::atoi(argv[5]));
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 256;
    const double idle = argc > 2 ? std::atof(argv[2]) : 2.0;
    if (count <= 0 || idle <= 0) {
        std::fprintf(stderr, "usage: qxbench_ids [count] [idle-seconds]\n");
        return 2;
    }

    // Server names are machine-wide: the ids start at a random place far
    // above those that tests and drivers use.
    std::mt19937 pick(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(NowNs()));
    int base = -1;
    std::vector<double> times;
    Memory before{};
    for (int attempt = 0; attempt < 50 && base < 0; attempt++) {
        const int at = (1 << 20) + static_cast<int>(pick() % (1u << 29));
        before = Now();
        times.clear();
        int done = 0;
        for (; done < count; done++) {
            const std::uint64_t t0 = NowNs();
            if (qxRegisterInterface(at + done, &ops, REGISTER_SERVER) != 0) break;
            times.push_back(static_cast<double>(NowNs() - t0) / 1e3);
        }
        if (done == count) {
            base = at;
        } else {
            for (int k = 0; k < done; k++) qxUnRegisterInterface(at + k);
        }
    }
    if (base < 0) {
        std::fprintf(stderr, "qxbench_ids: no %d free ids\n", count);
        return 1;
    }
    double total = 0;
    for (double t : times) total += t;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("ids %d\n", count);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::printf("cpus %d\n", sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : -1);
    double load = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    std::printf("load %.2f\n", load);
    std::printf("register_total_ms %.2f\n", total / 1e3);
    std::printf("register_us_median %.1f\n", sorted[sorted.size() / 2]);
    std::printf("register_us_p99 %.1f\n", sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]);
    std::printf("register_us_first_last %.1f %.1f\n", times.front(), times.back());

    Sleep(0.2); // every receive thread started and asleep
    const Memory idleMem = Now();
    std::printf("idle_rss_kib_per_id %.1f\n", static_cast<double>(idleMem.rss - before.rss) / count);
    std::printf("idle_pss_kib_per_id %.1f\n", static_cast<double>(idleMem.pss - before.pss) / count);
    std::printf("idle_wakeups_per_s %.2f\n", WakeupsPerSecond(idle));

    {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            close(down[1]);
            close(up[0]);
            const std::string first = std::to_string(base), n = std::to_string(count), in = std::to_string(down[0]),
                              out = std::to_string(up[1]);
            execl("/proc/self/exe", "qxbench_ids", "--client", first.c_str(), n.c_str(), in.c_str(), out.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(down[0]);
        close(up[1]);
        int mapped = -1;
        if (read(up[0], &mapped, sizeof(mapped)) != sizeof(mapped)) mapped = -1;
        Sleep(0.2);
        const Memory attached = Now();
        std::printf("attached_regions %d\n", mapped);
        std::printf("attached_rss_kib_per_id %.1f\n", static_cast<double>(attached.rss - before.rss) / count);
        std::printf("attached_pss_kib_per_id %.1f\n", static_cast<double>(attached.pss - before.pss) / count);
        std::printf("attached_wakeups_per_s %.2f\n", WakeupsPerSecond(idle));
        close(down[1]);
        int status = 0;
        waitpid(child, &status, 0);
        close(up[0]);
    }
    const std::uint64_t t0 = NowNs();
    for (int k = 0; k < count; k++) qxUnRegisterInterface(base + k);
    std::printf("unregister_total_ms %.2f\n", static_cast<double>(NowNs() - t0) / 1e6);
    return 0;
}

// SPDX-License-Identifier: MIT
// The benchmark harness: child processes driven over pipes, clocks, CPU and
// memory readings, and the transports that the benchmarks compare.
//
// Every measurement runs in child processes forked from an orchestrator that
// never touches a transport itself: a server process (its serving loop on a
// thread of its own, its main thread answering control commands) and one or
// more client processes.  A round trip is always timed in the client; CPU
// time is read with getrusage in both processes over the same window.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "preload_count.h"

namespace qxb {

using u64 = std::uint64_t;

// The library's datagram for a payload of `len` bytes: 28-byte header, the
// payload and one zero byte.
constexpr std::uint32_t HEADER_BYTES = 29;
constexpr std::uint32_t MAX_DATAGRAM = 4125;
constexpr std::uint32_t MAX_PAYLOAD = 4096;

u64 NowNs();           // CLOCK_MONOTONIC, shared by all processes
u64 CpuNs();           // getrusage(RUSAGE_SELF): user + system, all threads
long VmRssKb();        // VmRSS of this process
long PssKb();          // its proportional set size (smaps_rollup), -1 without
int RegionsMapped();   // the library's fast-path regions mapped in this process, -1 unknown
// The LD_PRELOAD counter's counts so far; false when it is not loaded.
bool Counts(QxbCounts *out);
bool Root();
[[noreturn]] void Die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// What a server tells the clients that connect to it.
struct ServerInfo {
    int base = 0;          // first interface id / index base
    char where[200] = {};  // a path or name, when the transport has one
};

// The serving half of a transport, run in a server process.  Start begins
// serving `count` endpoints (threads of its own); Stop ends it.  Rest is
// called as each measured window ends: a server that polls stops polling
// until its next request, so that it does not spin beside the window of
// the transport measured next.
class Server {
  public:
    virtual ~Server() = default;
    virtual bool Start(int count, ServerInfo *info, std::string *why) = 0;
    virtual void Stop() = 0;
    virtual void Rest() {}
};

// The calling half, run in a client process: Connect to endpoint `index`
// of the server, then back-to-back round trips.
class Client {
  public:
    virtual ~Client() = default;
    virtual bool Connect(const ServerInfo &info, int index, std::string *why) = 0;
    // One request with `payload` bytes in and the same out; false on failure
    // (why says what failed).
    virtual bool RoundTrip(std::uint32_t payload, std::string *why) = 0;
};

struct Transport {
    const char *name;
    const char *label;  // for tables
    std::function<std::unique_ptr<Server>()> server;
    std::function<std::unique_ptr<Client>()> client;
    // Empty when the transport can run here; otherwise why not.
    std::function<std::string()> unavailable;
};

const Transport &RawTransport();      // AF_UNIX SOCK_DGRAM, plain blocking
const Transport &RawCredTransport();  // the same, client with SO_PASSCRED + recvmsg
const Transport &RawSpinTransport();  // the same, client never sleeps (MSG_DONTWAIT loop)
const Transport &RawPollTransport();  // the same, neither side sleeps while busy
const Transport &RawPollCredTransport(); // ... and the server takes credentials (SO_PASSCRED)
const Transport &RawPollGuardTransport(); // ... and the client asks its socket's cookie before each send
const Transport &RawPollUringTransport(); // ... the client instead through io_uring, its socket a registered file
const Transport &ShmTransport();      // one cache line between two processes, both spinning
const Transport &NativeTransport();   // FIONREAD on a pipe, no server
const Transport &QxTransport();       // the library's ioctl round trip (datagrams: no open, no region)
const Transport &QxShmTransport();    // the same through a node's open: the fast path
const Transport &QxOpenCloseTransport(); // qxOpenRequest + qxCloseRequest on a node
const Transport &FuseTransport();     // ioctl on a file of a FUSE mount
const Transport &ZmqTransport();      // ZeroMQ REQ/REP over ipc://

// ---- processes ----

// Control commands and replies between the orchestrator and its children.
struct Command {
    char op = 0;            // 'W' warm up, 'G' go, 'S' start CPU window, 'E' end it,
                            // 'M' report memory, 'Q' quit
    std::uint32_t payload = 0;
    u64 until = 0;          // 'G': run until this CLOCK_MONOTONIC time, or when 0 ...
    u64 trips = 0;          // ... this many round trips
    u64 warmNs = 0;         // 'W': warm-up length
    u64 gapNs = 0;          // 'G': after every round trip, busy this long (the
    bool gapSleeps = false; // caller's own work), or, when gapSleeps, asleep
                            // until the next multiple of gapNs from the start
};

// Round-trip times of one window, in ns: percentiles from a log-linear
// histogram (within 1/16 of the value) and the largest.
struct Latencies {
    u64 sum = 0;
    u64 p50 = 0;
    u64 p99 = 0;
    u64 p999 = 0;
    u64 p9999 = 0;
    u64 max = 0;
};

struct Result {
    bool ok = false;
    u64 count = 0;        // round trips
    u64 wallNs = 0;
    u64 cpuNs = 0;        // this process, over the window
    bool counted = false; // counts is set: the LD_PRELOAD counter is loaded
    QxbCounts counts{};   // calls over the window (this process)
    long rssKb = -1;      // 'M': VmRSS now
    long pssKb = -1;      // 'M': PSS now
    long idleRssKb = -1;  // the memory client: before its round trips
    long idlePssKb = -1;
    Latencies rt;         // 'G': every round trip, timed in the client
    int regions = -1;     // 'G': fast-path regions mapped in the client after the window
    ServerInfo info;      // server 'ready' reply
    char why[160] = {};
};

class Child {
  public:
    Child() = default;
    // Forks; the child runs body(commandsIn, resultsOut) and exits.
    explicit Child(const std::function<void(int, int)> &body);
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    ~Child();

    void Send(const Command &c) const;
    Result Receive() const;      // dies when the child has gone
    Result Ask(const Command &c) const {
        Send(c);
        return Receive();
    }
    // Asks the child to quit and reaps it; kills it when it does not go.
    void Finish();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// A server process for `transport` with `count` endpoints.  Its first
// Receive() is the ready reply (ok, info or why).
Child SpawnServer(const Transport &transport, int count);
// A client process for endpoint `index` of the server that sent `info`.
// Its first Receive() is the connected reply.
Child SpawnClient(const Transport &transport, const ServerInfo &info, int index);

// CPUs that later server and client processes are pinned to (-1: not
// pinned); applied by each child as it starts.
void SetPinning(int serverCpu, int clientCpu);
// The cgroup directory that later server and client processes move into as
// they start (its cgroup.procs), or empty for none.
void SetCgroup(const std::string &dir);

void WriteFull(int fd, const void *data, std::size_t size);
bool ReadFull(int fd, void *data, std::size_t size);
void SetWhy(Result *r, const std::string &why);

} // namespace qxb

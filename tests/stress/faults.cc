// SPDX-License-Identifier: MIT
// Faults: each scenario breaks something on purpose and prints how the
// library came through it.
//
//   qx_faults [--only=name,...] [--waiters=N] [--rounds=N] [--flood-exchanges=N]
//             [--storm-threads=N] [--storm-ops=N] [--wake-cycles=N] [--guard-ms=N]
//
// Without --only, every scenario runs.
//
// kill_server      SIGKILL the server while clients wait in an ioctl: each
//                  waiter returns -1 ETIMEDOUT; the next open after a new
//                  server is up succeeds.
// restart_server   the server is killed and another binds the same name at
//                  once, while a client waits: the client returns and its
//                  next ioctl is served by the new server.
// restart_first    as restart_server, but the wait is the record's first
//                  exchange (the open); needs root for the node, skipped
//                  otherwise.
// rebind_server    the server process unregisters the id and registers it
//                  again while a client waits: the request is gone with the
//                  old endpoint, and the client must still return.
// cancel_thread    a client thread is cancelled mid-exchange: the id stays
//                  usable (the late reply is not taken), close and
//                  unregistration complete, no descriptor leaks.
// kill_client      a client is killed mid-exchange: the server goes on
//                  serving another client on the same id.
// flood            a peer floods the interface with requests and never
//                  reads: another client is still served, every reply right.
// storm            registrations, unregistrations, opens, ioctls and closes
//                  from many threads at once.
// wake_handler     two threads register and unregister two ids, so that the
//                  registry keeps falling empty while the other registers.
// fast_path_kills  clients on the shared-memory fast path and their server,
//                  one side SIGKILLed at a random moment of a stream of
//                  checked exchanges, round after round (root: nodes).
//
// A waiter that has not returned within the hang guard (--guard-ms, 20 s by
// default, where the library answers in about 100 ms) fails its scenario;
// nothing else is judged by time.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <barrier>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common_peers.h"

using namespace stress;

namespace {

Rng seedRng(static_cast<std::uint64_t>(NowNs()) ^ static_cast<std::uint64_t>(getpid()));
std::chrono::milliseconds guard{20000};
int skipped = 0; // scenarios that cannot run in this build

bool StartsWith(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> w;
    std::stringstream in(line);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

} // namespace

// A client that opens the id, makes one checked exchange, then on "block"
// makes a blocking ioctl and reports how it ended; on "again" makes one more
// checked exchange on the same record; on "reopen" closes and opens again.
//   args: id node
QX_PEER(fault_waiter) {
    int id = std::stoi(args.at(0));
    const std::string &node = args.at(1);
    Rng rng(static_cast<std::uint64_t>(getpid()));
    Exchange ex;
    int opened = OpenId(id, node);
    if (opened != id) {
        qxtest::Report("error open " + std::to_string(opened));
        return 1;
    }
    if (ex.Run(id, rng, static_cast<std::uint32_t>(getpid()), 0, 0) != Exchange::kOk) {
        qxtest::Report("error first exchange");
        return 1;
    }
    qxtest::Report("opened");
    for (;;) {
        std::string cmd = qxtest::ReadCommand();
        if (cmd == "block") {
            qxtest::Report("calling");
            int r = qxIoctlRequest(id, kBlock, nullptr, 0);
            int e = errno;
            qxtest::Report("returned " + std::to_string(r) + " " + std::to_string(e) + " " +
                           std::to_string(NowNs()));
        } else if (cmd == "slow") {
            qxtest::Report("calling");
            int r = qxIoctlRequest(id, kSlow, nullptr, 0);
            qxtest::Report("returned " + std::to_string(r) + " 0 " + std::to_string(NowNs()));
        } else if (cmd == "again") {
            int status = 0;
            auto o = ex.Run(id, rng, static_cast<std::uint32_t>(getpid()), 0, 1, &status);
            qxtest::Report(std::string(o == Exchange::kOk ? "served" : "wrong") + " " + std::to_string(status));
        } else if (cmd == "reopen") {
            qxCloseRequest(id);
            std::int64_t t0 = NowNs();
            int r = OpenId(id, node);
            std::int64_t t1 = NowNs();
            auto o = r == id ? ex.Run(id, rng, static_cast<std::uint32_t>(getpid()), 0, 2) : Exchange::kFailed;
            qxtest::Report("reopened " + std::to_string(r) + " " + std::to_string(t1 - t0) + " " +
                           (o == Exchange::kOk ? "served" : "wrong"));
        } else {
            qxCloseRequest(id);
            return 0;
        }
    }
}

// A client whose open is the record's first exchange, reported when it ends.
//   args: id node
QX_PEER(fault_opener) {
    int id = std::stoi(args.at(0));
    qxtest::Report("calling");
    int r = OpenId(id, args.at(1));
    int e = errno;
    qxtest::Report("returned " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(NowNs()));
    if (r == id) qxCloseRequest(id);
    return 0;
}

// A client that makes checked exchanges until killed or told "stop".
//   args: id node
QX_PEER(fault_streamer) {
    int id = std::stoi(args.at(0));
    Rng rng(static_cast<std::uint64_t>(getpid()));
    Exchange ex;
    if (OpenId(id, args.at(1)) != id) return 1;
    qxtest::Report("streaming");
    for (std::uint32_t i = 0;; i++) ex.Run(id, rng, static_cast<std::uint32_t>(getpid()), 0, i);
}

// A peer that floods the server of `id` with 4125-byte ioctl requests from a
// named socket and never reads its replies.  args: id seconds
QX_PEER(fault_flooder) {
    int id = std::stoi(args.at(0));
    double seconds = std::stod(args.at(1));
    qxtest::RawSocket sock("qxstress-flood-" + std::to_string(getpid()));
    if (!sock.ok()) return 1;
    qxtest::Wire w;
    w.type(qxtest::kIoctl).id(id).cmd(MakeCmd(qxtest::kPayloadSize, 0, 0)).arg(0x10000).len(qxtest::kPayloadSize);
    std::memset(w.data(), 0xee, qxtest::kPayloadSize);
    std::uint64_t sent = 0;
    qxtest::Report("flooding");
    std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    while (NowNs() < end)
        if (sock.SendTo(qxtest::ServerName(id), w, qxtest::kMessageSize) > 0) sent++;
    qxtest::Report("sent " + std::to_string(sent));
    return 0;
}

namespace {

// ---- checks that the scenarios share -------------------------------------------

// Starts `server` (see Server::Start); a server that does not start fails
// `what`.
bool Started(Server &server, const std::string &what, const std::string &dir, const std::string &idArg = "any",
             const std::string &mode = "now") {
    bool ok = server.Start(idArg, dir, mode);
    STRESS_CHECK(ok, what + " start");
    return ok;
}

// A fault_waiter for `id` that has opened it and made its first exchange.
qxtest::Peer OpenedWaiter(int id, const std::string &node, const std::string &scenario) {
    qxtest::Peer waiter("fault_waiter", {std::to_string(id), node});
    STRESS_CHECK(waiter.ReadLine() == "opened", scenario + ": waiter opened");
    return waiter;
}

// Has a fault_waiter make its blocking ioctl.
void CallBlocking(qxtest::Peer &waiter, const std::string &scenario) {
    waiter.WriteLine("block");
    STRESS_CHECK(waiter.ReadLine() == "calling", scenario + ": waiter calls");
}

// The server's operation has begun to serve a blocking request.
void ReachedOperation(Server &server, const std::string &scenario) {
    STRESS_CHECK(server.peer.ReadLine() == "entered", scenario + ": a request reached the operation");
}

// Kills `current` and has `next`, started waiting, bind the id at once;
// returns when the kill was sent.
std::int64_t KillAndReplace(Server &current, Server &next, int id, const std::string &dir,
                            const std::string &scenario) {
    next.Start(id, dir, "wait");
    std::int64_t killed = NowNs();
    current.peer.Kill(SIGKILL);
    current.peer.Wait();
    STRESS_CHECK(next.Bind(), scenario + ": new server bound the name");
    return killed;
}

// The "returned <r> <errno> <ns>" line of a waiter whose server went away:
// it must come within the hang guard, and be -1 ETIMEDOUT.  The time from
// `since` to the return, or nothing when it did not come.
std::optional<double> TimedOut(qxtest::Peer &waiter, std::int64_t since, const std::string &scenario,
                               const std::string &who) {
    auto w = Words(waiter.ReadLine(guard));
    bool returned = w.size() == 4 && w[0] == "returned";
    STRESS_CHECK(returned, scenario + ": " + who + " returned within the guard");
    if (!returned) return std::nullopt;
    STRESS_CHECK(w[1] == "-1" && std::stoi(w[2]) == ETIMEDOUT, scenario + ": -1 ETIMEDOUT");
    return Ms(std::stoll(w[3]) - since);
}

// A fault_waiter's next checked exchange on the record it has.
void ServedAgain(qxtest::Peer &waiter, const std::string &what) {
    waiter.WriteLine("again");
    STRESS_CHECK(StartsWith(waiter.ReadLine(), "served"), what);
}

void EndWaiter(qxtest::Peer &waiter, const std::string &scenario) {
    waiter.WriteLine("end");
    STRESS_CHECK(waiter.Wait() == 0, scenario + ": waiter ended");
}

// ---- kill_server -------------------------------------------------------------

void KillServer(const Options &opt) {
    int waiters = static_cast<int>(opt.Int("waiters", 4));
    qxtest::TempDir dir;
    Server server;
    if (!Started(server, "kill_server: server", NodeDir(dir))) return;
    int id = server.id;
    std::string node = server.node;

    std::vector<qxtest::Peer> clients;
    for (int i = 0; i < waiters; i++) clients.push_back(OpenedWaiter(id, node, "kill_server"));
    for (auto &c : clients) CallBlocking(c, "kill_server");
    ReachedOperation(server, "kill_server");
    usleep(200 * 1000); // the others are queued at the server, or waiting

    std::int64_t killed = NowNs();
    server.peer.Kill(SIGKILL);
    server.peer.Wait();
    double worst = 0, sum = 0;
    for (auto &c : clients) {
        auto ms = TimedOut(c, killed, "kill_server", "a waiter");
        if (!ms) continue;
        worst = std::max(worst, *ms);
        sum += *ms;
    }
    Figure("kill_server.waiters", waiters, "count");
    Figure("kill_server.return_after_kill_mean", sum / waiters, "ms");
    Figure("kill_server.return_after_kill_max", worst, "ms");

    Server again;
    if (!Started(again, "kill_server: second server", NodeDir(dir), std::to_string(id))) return;
    double reopenWorst = 0;
    for (auto &c : clients) {
        c.WriteLine("reopen");
        auto w = Words(c.ReadLine());
        bool ok = w.size() == 4 && w[0] == "reopened" && w[1] == std::to_string(id) && w[3] == "served";
        STRESS_CHECK(ok, "kill_server: the next open after the server is back succeeds and is served");
        if (ok) reopenWorst = std::max(reopenWorst, Ms(std::stoll(w[2])));
    }
    Figure("kill_server.next_open_after_restart_max", reopenWorst, "ms");
    for (auto &c : clients) EndWaiter(c, "kill_server");
    STRESS_CHECK(again.Quit(), "server ended cleanly");
}

// ---- restart_server ------------------------------------------------------------

void RestartServer(const Options &opt) {
    int rounds = static_cast<int>(opt.Int("rounds", 3));
    qxtest::TempDir dir;
    double worst = 0;
    Server current;
    if (!Started(current, "restart_server: server", NodeDir(dir))) return;
    int id = current.id;
    qxtest::Peer client = OpenedWaiter(id, current.node, "restart_server");
    for (int round = 0; round < rounds; round++) {
        CallBlocking(client, "restart_server");
        ReachedOperation(current, "restart_server");
        Server next;
        std::int64_t killed = KillAndReplace(current, next, id, NodeDir(dir), "restart_server");
        auto ms = TimedOut(client, killed, "restart_server", "the waiting client");
        if (!ms) return;
        worst = std::max(worst, *ms);
        ServedAgain(client, "restart_server: next ioctl served by the new server");
        current = std::move(next);
    }
    Figure("restart_server.rounds", rounds, "count");
    Figure("restart_server.return_after_restart_max", worst, "ms");
    EndWaiter(client, "restart_server");
    STRESS_CHECK(current.Quit(), "server ended cleanly");
}

void RestartFirst(const Options &) {
    // The open that waits here is the record's first exchange only through a
    // node; without one the client registers the id and sends no open.
    if (!qxtest::IsRoot()) {
        Note("restart_first: skipped, the waiting open needs a device node, and making one needs root");
        skipped++;
        return;
    }
    qxtest::TempDir dir;
    Server first;
    if (!Started(first, "restart_first: server", NodeDir(dir), "any", "block-open")) return;
    int id = first.id;
    qxtest::Peer client("fault_opener", {std::to_string(id), first.node});
    STRESS_CHECK(client.ReadLine() == "calling", "restart_first: client calls");
    ReachedOperation(first, "restart_first");
    Server next;
    std::int64_t killed = KillAndReplace(first, next, id, NodeDir(dir), "restart_first");
    auto ms = TimedOut(client, killed, "restart_first", "a client waiting in its first exchange");
    Figure("restart_first.return_after_restart", ms.value_or(-1), ms ? "ms" : "ms(never)");
    client.Kill();
    client.Wait();
    STRESS_CHECK(next.Quit(), "server ended cleanly");
}

// The server process keeps running and binds the id again: its pid is the
// one that answered before, and the name is bound all the time but for a
// moment.
void RebindServer(const Options &) {
    qxtest::TempDir dir;
    Server server;
    if (!Started(server, "rebind_server: server", NodeDir(dir))) return;
    qxtest::Peer client = OpenedWaiter(server.id, server.node, "rebind_server");
    CallBlocking(client, "rebind_server");
    ReachedOperation(server, "rebind_server");
    std::int64_t rebound = NowNs();
    server.peer.WriteLine("rebind");
    STRESS_CHECK(StartsWith(server.peer.ReadLine(), "ready"), "rebind_server: the id is served again");
    auto ms = TimedOut(client, rebound, "rebind_server", "the waiting client");
    Figure("rebind_server.return_after_rebind", ms.value_or(-1), ms ? "ms" : "ms(never)");
    if (ms) {
        ServedAgain(client, "rebind_server: next ioctl served");
        EndWaiter(client, "rebind_server");
    } else {
        client.Kill();
        client.Wait();
    }
    STRESS_CHECK(server.Quit(), "server ended cleanly");
}
// ---- cancel_thread ---------------------------------------------------------------

struct CancelArgs {
    int id;
    std::atomic<bool> started{false};
};

void *SlowCall(void *p) {
    auto *a = static_cast<CancelArgs *>(p);
    a->started = true;
    qxIoctlRequest(a->id, kSlow, nullptr, 0);
    return nullptr;
}

void CancelThread(const Options &opt) {
    if (!kCancellationTestable) {
        Note("cancel_thread: skipped, GCC's AddressSanitizer cannot follow a cancelled thread's unwinding");
        skipped++;
        return;
    }
    int rounds = static_cast<int>(opt.Int("rounds", 3)) * 3;
    qxtest::TempDir dir;
    Server server;
    if (!Started(server, "cancel_thread: server", NodeDir(dir))) return;
    int id = server.id;
    std::string node = server.node;
    Rng rng(seedRng.Next());
    Exchange ex;
    double worstJoin = 0, worstClose = 0;
    int before = qxtest::OpenDescriptorCount();
    for (int round = 0; round < rounds; round++) {
        STRESS_CHECK(OpenId(id, node) == id, "cancel_thread: open");
        CancelArgs a;
        a.id = id;
        pthread_t t;
        pthread_create(&t, nullptr, SlowCall, &a);
        while (!a.started) usleep(100);
        usleep(rng.Below(60) * 1000); // before the send, or in the wait
        std::int64_t t0 = NowNs();
        pthread_cancel(t);
        void *result = nullptr;
        pthread_join(t, &result);
        worstJoin = std::max(worstJoin, Ms(NowNs() - t0));
        STRESS_CHECK(result == PTHREAD_CANCELED || result == nullptr, "cancel_thread: joined");
        // The id stays usable, and the cancelled exchange's late reply (77)
        // is not taken by this one.
        int status = 0;
        STRESS_CHECK(ex.Run(id, rng, 1, 0, static_cast<std::uint32_t>(round), &status) == Exchange::kOk,
                     "cancel_thread: next exchange on the id is answered right (got " + std::to_string(status) + ")");
        std::int64_t c0 = NowNs();
        STRESS_CHECK(qxCloseRequest(id) == 0, "cancel_thread: close");
        STRESS_CHECK(qxUnRegisterInterface(id) == 0, "cancel_thread: unregistration");
        worstClose = std::max(worstClose, Ms(NowNs() - c0));
        STRESS_CHECK(qxRegisterInterface(id, nullptr, REGISTER_CLIENT) == 0, "cancel_thread: no record left");
        qxUnRegisterInterface(id);
    }
    STRESS_CHECK(qxtest::OpenDescriptorCount() == before, "cancel_thread: no descriptor leaked");
    Figure("cancel_thread.rounds", rounds, "count");
    Figure("cancel_thread.cancel_to_join_max", worstJoin, "ms");
    Figure("cancel_thread.close_and_unregister_max", worstClose, "ms");
    STRESS_CHECK(server.Quit(), "server ended cleanly");
}

// ---- kill_client -------------------------------------------------------------------

void KillClient(const Options &opt) {
    int rounds = static_cast<int>(opt.Int("rounds", 3));
    qxtest::TempDir dir;
    Server server;
    if (!Started(server, "kill_client: server", NodeDir(dir))) return;
    int id = server.id;
    std::string node = server.node;
    Rng rng(seedRng.Next());
    STRESS_CHECK(OpenId(id, node) == id, "kill_client: open");
    Exchange ex;
    std::uint64_t afterKill = 0, bad = 0;
    double worst = 0;
    for (int round = 0; round < rounds; round++) {
        // Killed in the middle of a stream of exchanges, at a random moment,
        // and killed while its slow request is being served.
        qxtest::Peer streamer("fault_streamer", {std::to_string(id), node});
        qxtest::Peer waiter("fault_waiter", {std::to_string(id), node});
        STRESS_CHECK(streamer.ReadLine() == "streaming", "kill_client: streamer runs");
        STRESS_CHECK(waiter.ReadLine() == "opened", "kill_client: waiter opened");
        waiter.WriteLine("slow");
        STRESS_CHECK(waiter.ReadLine() == "calling", "kill_client: waiter calls");
        usleep((20 + rng.Below(50)) * 1000);
        streamer.Kill(SIGKILL);
        waiter.Kill(SIGKILL);
        streamer.Wait();
        waiter.Wait();
        std::int64_t end = NowNs() + 500 * 1000000LL;
        while (NowNs() < end) {
            std::int64_t t0 = NowNs();
            auto o = ex.Run(id, rng, 2, 0, static_cast<std::uint32_t>(afterKill));
            worst = std::max(worst, Ms(NowNs() - t0));
            if (o == Exchange::kOk) afterKill++; else bad++;
        }
    }
    qxCloseRequest(id);
    Figure("kill_client.rounds", rounds, "count");
    Figure("kill_client.others_served_after_kill", static_cast<double>(afterKill), "exchanges");
    Figure("kill_client.others_failed", static_cast<double>(bad), "count");
    Figure("kill_client.others_latency_max", worst, "ms");
    STRESS_CHECK(bad == 0 && afterKill > 0, "kill_client: the other client was served right throughout");
    STRESS_CHECK(server.Quit(), "server ended cleanly");
}

// ---- flood -----------------------------------------------------------------------

struct Latencies {
    double p50, p99, max;
    std::uint64_t bad;
};

Latencies Measure(int id, Rng &rng, Exchange &ex, long count) {
    std::vector<double> ms;
    std::uint64_t bad = 0;
    for (long i = 0; i < count; i++) {
        std::int64_t t0 = NowNs();
        if (ex.Run(id, rng, 3, 0, static_cast<std::uint32_t>(i)) != Exchange::kOk) bad++;
        ms.push_back(Ms(NowNs() - t0));
    }
    double p50 = Percentile(ms, 50), p99 = Percentile(ms, 99);
    return {p50, p99, ms.empty() ? 0 : ms.back(), bad};
}

void Flood(const Options &opt) {
    long count = opt.Int("flood-exchanges", 2000);
    qxtest::TempDir dir;
    Server server;
    if (!Started(server, "flood: server", NodeDir(dir))) return;
    int id = server.id;
    std::string node = server.node;
    Rng rng(seedRng.Next());
    Exchange ex;
    STRESS_CHECK(OpenId(id, node) == id, "flood: open");
    Latencies quiet = Measure(id, rng, ex, count);
    qxtest::Peer flooder("fault_flooder", {std::to_string(id), "600"});
    STRESS_CHECK(flooder.ReadLine() == "flooding", "flood: flooder runs");
    usleep(100 * 1000);
    Latencies loud = Measure(id, rng, ex, count);
    flooder.Kill(SIGTERM);
    flooder.Wait();
    qxCloseRequest(id);
    Figure("flood.exchanges_each_phase", static_cast<double>(count), "count");
    Figure("flood.quiet_latency_p50", quiet.p50, "ms");
    Figure("flood.quiet_latency_p99", quiet.p99, "ms");
    Figure("flood.flooded_latency_p50", loud.p50, "ms");
    Figure("flood.flooded_latency_p99", loud.p99, "ms");
    Figure("flood.flooded_latency_max", loud.max, "ms");
    Figure("flood.failed_or_wrong", static_cast<double>(quiet.bad + loud.bad), "count");
    STRESS_CHECK(quiet.bad == 0 && loud.bad == 0, "flood: every exchange answered right");
    STRESS_CHECK(server.Quit(), "server ended cleanly");
}

// ---- storm -----------------------------------------------------------------------

void Marker(int, siginfo_t *, void *) {}

int ServeStorm(int id, std::uint32_t cmd, std::uint64_t arg) { return ServeTransform(id, cmd, arg); }
InterfaceOps stormOps{nullptr, nullptr, nullptr, ServeStorm};

// A handler of the library's wake signal from before the library's own:
// Marker, with flags (and, when asked, SIGUSR2 in its mask) of its own.
// The handler from before the scenario is put back at the end.
class PreviousWakeHandler {
  public:
    PreviousWakeHandler(int flags, bool maskUsr2) : maskUsr2_(maskUsr2) {
        struct sigaction mine {};
        mine.sa_sigaction = Marker;
        mine.sa_flags = flags;
        sigemptyset(&mine.sa_mask);
        if (maskUsr2) sigaddset(&mine.sa_mask, SIGUSR2);
        sigaction(kWake, &mine, &saved_);
        sigaction(kWake, nullptr, &installed_); // as the system reports it back
    }
    ~PreviousWakeHandler() { sigaction(kWake, &saved_, nullptr); }
    PreviousWakeHandler(const PreviousWakeHandler &) = delete;
    PreviousWakeHandler &operator=(const PreviousWakeHandler &) = delete;

    struct sigaction Now() const {
        struct sigaction now {};
        sigaction(kWake, nullptr, &now);
        return now;
    }
    bool MarkerIsBack() const { return Now().sa_sigaction == Marker; }
    // Marker with the flags and the mask it was installed with.
    bool WhollyBack() const {
        struct sigaction now = Now();
        return now.sa_sigaction == Marker && now.sa_flags == installed_.sa_flags &&
               sigismember(&now.sa_mask, SIGUSR2) == (maskUsr2_ ? 1 : 0);
    }

  private:
    static inline const int kWake = SIGRTMIN + 10;
    bool maskUsr2_;
    struct sigaction saved_ {};
    struct sigaction installed_ {};
};

// The ids of a storm: ids served by other processes (opened by the storm),
// and ids only this process registers, in either role.
struct StormIds {
    std::vector<Server> servers;
    std::vector<int> served;
    std::vector<std::string> nodes; // of the served ids
    std::vector<int> local;

    // Two servers and three local ids.
    bool Start(const std::string &dir) {
        servers.resize(2);
        for (auto &s : servers) {
            if (!Started(s, "storm: server", dir)) return false;
            served.push_back(s.id);
            nodes.push_back(s.node);
        }
        for (int i = 0; i < 3; i++) local.push_back(Fresh());
        return true;
    }
    // An id that no socket serves and that is none of the storm's.
    int Fresh() const {
        int id;
        do id = UnservedId(150, 250, seedRng);
        while (std::count(served.begin(), served.end(), id) || std::count(local.begin(), local.end(), id));
        return id;
    }
};

// Rounds: every thread registers one local id at the same moment, in either
// role; exactly one wins and the rest get 17.  Then all unregister it at
// once, and no record may be left.
void RaceRegistrations(StormIds &ids, int threads, int rounds) {
    std::atomic<int> wins{0}, exists{0}, others{0}, taken{0}, unregisterNonZero{0};
    std::barrier sync(threads);
    std::vector<std::thread> pool;
    int badRounds = 0;
    for (int round = 0; round < rounds; round++) {
        int &slot = ids.local[static_cast<std::size_t>(round) % ids.local.size()];
        int id = slot;
        wins = 0;
        exists = 0;
        others = 0;
        taken = 0;
        pool.clear();
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                sync.arrive_and_wait();
                int r = qxRegisterInterface(id, (t & 1) ? &stormOps : nullptr, (t & 1) ? REGISTER_SERVER : REGISTER_CLIENT);
                // EADDRINUSE: another process (a test running beside this
                // one) has bound the id's server name meanwhile.
                if (r == -1 && errno == EADDRINUSE) taken++;
                (r == 0 ? wins : r == 17 ? exists : others)++;
                sync.arrive_and_wait();
                if (qxUnRegisterInterface(id) != 0) unregisterNonZero++;
            });
        }
        for (auto &p : pool) p.join();
        if (taken != 0) {
            // Not this library's doing: the round is not counted, and the id
            // is swapped for one that is free.
            slot = ids.Fresh();
            qxUnRegisterInterface(id);
            continue;
        }
        if (wins != 1 || exists != threads - 1 || others != 0) {
            badRounds++;
            Note("storm: round " + std::to_string(round) + " on id " + std::to_string(id) + ": " +
                 std::to_string(wins) + " won, " + std::to_string(exists) + " got 17, " +
                 std::to_string(others) + " failed");
        }
        STRESS_CHECK(qxRegisterInterface(id, nullptr, REGISTER_CLIENT) == 0, "storm: no record left after a round");
        qxUnRegisterInterface(id);
    }
    STRESS_CHECK(badRounds == 0, "storm: exactly one registration of an id won each round, the rest got 17");
    STRESS_CHECK(unregisterNonZero == 0, "storm: every unregistration returned 0");
}

struct FreeForAllCounts {
    std::uint64_t done = 0, wrong = 0, unexpected = 0;
    double seconds = 0;
};

// Free for all: every thread makes `opsPerThread` operations picked at
// random (open, ioctl and close of a served id, an ioctl alone,
// registrations and unregistrations in both roles).  Wrong counts corrupted
// or misdelivered replies, unexpected results that no call documents.
FreeForAllCounts FreeForAll(const StormIds &ids, int threads, long opsPerThread) {
    std::atomic<std::uint64_t> done{0}, wrong{0}, unexpected{0};
    std::int64_t t0 = NowNs();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        std::uint64_t seed = seedRng.Next() ^ static_cast<std::uint64_t>(t);
        pool.emplace_back([&, t, seed] {
            Rng rng(seed);
            auto ex = std::make_unique<Exchange>();
            for (long i = 0; i < opsPerThread; i++) {
                std::size_t k = rng.Below(static_cast<std::uint32_t>(ids.served.size()));
                int sid = ids.served[k];
                int lid = ids.local[rng.Below(static_cast<std::uint32_t>(ids.local.size()))];
                int r;
                switch (rng.Below(6)) {
                case 0: // open, ioctl, close on a served id
                    r = OpenId(sid, ids.nodes[k]);
                    if (r == sid) {
                        auto o = ex->Run(sid, rng, 4, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i));
                        if (o == Exchange::kCorrupted || o == Exchange::kMisdelivered) wrong++;
                        qxCloseRequest(sid);
                    } else if (r != -1 && r != 17) {
                        unexpected++;
                    }
                    break;
                case 1: // an ioctl on whatever is registered
                {
                    auto o = ex->Run(sid, rng, 4, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i));
                    if (o == Exchange::kCorrupted || o == Exchange::kMisdelivered) wrong++;
                    break;
                }
                case 2:
                    r = qxRegisterInterface(lid, &stormOps, REGISTER_SERVER);
                    if (r != 0 && r != 17 && r != -1) unexpected++;
                    break;
                case 3:
                    r = qxRegisterInterface(lid, nullptr, REGISTER_CLIENT);
                    if (r != 0 && r != 17) unexpected++;
                    break;
                case 4:
                    if (qxUnRegisterInterface(lid) != 0) unexpected++;
                    break;
                default:
                    if (qxUnRegisterInterface(sid) != 0) unexpected++;
                    break;
                }
                done++;
            }
        });
    }
    for (auto &p : pool) p.join();
    return {done.load(), wrong.load(), unexpected.load(), static_cast<double>(NowNs() - t0) / 1e9};
}

// Unregisters every id of the storm and the anchor, checks that no record
// of a served id is left, and ends the servers (and their pipes).
void EndStorm(StormIds &ids, int anchor) {
    for (int id : ids.served) qxUnRegisterInterface(id);
    for (int id : ids.local) qxUnRegisterInterface(id);
    qxUnRegisterInterface(anchor);
    for (int id : ids.served) {
        STRESS_CHECK(qxRegisterInterface(id, nullptr, REGISTER_CLIENT) == 0, "storm: no record left");
        qxUnRegisterInterface(id);
    }
    for (auto &s : ids.servers) STRESS_CHECK(s.Quit(), "storm: server ended cleanly");
    ids.servers.clear();
}

void Storm(const Options &opt) {
    int threads = static_cast<int>(opt.Int("storm-threads", 16));
    long opsPerThread = opt.Int("storm-ops", 2000);
    int rounds = static_cast<int>(opt.Int("rounds", 3)) * 20;
    qxtest::TempDir dir;
    PreviousWakeHandler previous(SA_SIGINFO | SA_RESTART, true);
    int before = qxtest::OpenDescriptorCount();
    StormIds ids;
    if (!ids.Start(NodeDir(dir))) return;

    RaceRegistrations(ids, threads, rounds);
    bool backAfterRounds = previous.MarkerIsBack();
    Figure("storm.wake_handler_restored_after_rounds", backAfterRounds ? 1 : 0, "bool");
    STRESS_CHECK(backAfterRounds, "storm: the wake signal's previous handler is back after the rounds");

    // An anchor id stays registered throughout the free for all, so that the
    // registry never falls empty there: the registry falling empty while
    // another thread registers is wake_handler's scenario.
    int anchor = ids.Fresh();
    STRESS_CHECK(qxRegisterInterface(anchor, nullptr, REGISTER_CLIENT) == 0, "storm: anchor registered");
    FreeForAllCounts counts = FreeForAll(ids, threads, opsPerThread);
    EndStorm(ids, anchor);

    bool restored = previous.WhollyBack();
    int after = qxtest::OpenDescriptorCount();
    Figure("storm.threads", threads, "count");
    Figure("storm.registration_rounds", rounds, "count");
    Figure("storm.operations", static_cast<double>(counts.done), "count");
    Figure("storm.operations_per_second", static_cast<double>(counts.done) / counts.seconds, "1/s");
    Figure("storm.wrong_replies", static_cast<double>(counts.wrong), "count");
    Figure("storm.unexpected_results", static_cast<double>(counts.unexpected), "count");
    Figure("storm.descriptors_leaked", after - before, "count");
    Figure("storm.wake_handler_restored", restored ? 1 : 0, "bool");
    STRESS_CHECK(counts.wrong == 0, "storm: no corrupted or misdelivered reply");
    STRESS_CHECK(counts.unexpected == 0, "storm: every call returned one of its documented results");
    STRESS_CHECK(restored, "storm: the wake signal's previous handler is back");
    STRESS_CHECK(after == before, "storm: no descriptor leaked");
}

// Two threads register and unregister two ids over and over: the registry
// keeps falling empty in one thread while the other registers.  The wake
// signal's handler from before must be back at the end.
void WakeHandler(const Options &opt) {
    long cycles = opt.Int("wake-cycles", 20000);
    PreviousWakeHandler previous(SA_SIGINFO, false);
    int a = UnservedId(150, 250, seedRng), b;
    do b = UnservedId(150, 250, seedRng); while (b == a);
    std::int64_t t0 = NowNs();
    std::thread one([&] {
        for (long i = 0; i < cycles; i++) {
            qxRegisterInterface(a, nullptr, REGISTER_CLIENT);
            qxUnRegisterInterface(a);
        }
    });
    for (long i = 0; i < cycles; i++) {
        qxRegisterInterface(b, nullptr, REGISTER_CLIENT);
        qxUnRegisterInterface(b);
    }
    one.join();
    struct sigaction now = previous.Now();
    bool restored = now.sa_sigaction == Marker && (now.sa_flags & SA_SIGINFO) != 0;
    if (!restored)
        Note(now.sa_handler == SIG_DFL ? "the wake signal's handler is the default action"
                                       : "the wake signal's handler is the library's own, left installed");
    Figure("wake_handler.cycles_per_thread", static_cast<double>(cycles), "count");
    Figure("wake_handler.seconds", static_cast<double>(NowNs() - t0) / 1e9, "s");
    Figure("wake_handler.restored", restored ? 1 : 0, "bool");
    STRESS_CHECK(restored, "wake_handler: the previous handler is back after registrations raced with the last unregistration");
}

// ---- fast_path_kills ---------------------------------------------------------------

int RegionsIn(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) n += line.find("qxtvointrfc-region") != std::string::npos;
    return n;
}

int DescriptorsOf(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool Within(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(1000);
    }
    return cond();
}

// Clients on the fast path (their ids opened through nodes) and their
// server, one side killed with SIGKILL at a random moment of a stream of
// checked exchanges, round after round: no wrong result, every call ends
// within the hang guard, and no region or descriptor is left behind on the
// side that lives on.
void FastPathKills(const Options &opt) {
    if (!qxtest::IsRoot()) {
        Note("fast_path_kills: skipped: the fast path needs a node, which needs root");
        skipped++;
        return;
    }
    int rounds = static_cast<int>(opt.Int("rounds", 20));
    Rng rng(seedRng.Next());
    std::uint64_t exchanges = 0, wrong = 0, timedOut = 0, overGuard = 0, clientKills = 0, serverKills = 0;
    const int ownBefore = qxtest::OpenDescriptorCount();
    for (int round = 0; round < rounds; round++) {
        qxtest::TempDir dir;
        Server server;
        if (!server.Start("any", NodeDir(dir))) { STRESS_CHECK(false, "fast_path_kills: server start"); return; }
        const int id = server.id;
        const int serverFds = DescriptorsOf(server.pid);
        qxtest::Peer streamer("fault_streamer", {std::to_string(id), server.node});
        STRESS_CHECK(streamer.ReadLine() == "streaming", "fast_path_kills: streamer runs");
        STRESS_CHECK(OpenId(id, server.node) == id, "fast_path_kills: open");
        {
            // A region is offered after a few exchanges, not at the open.
            Exchange ex;
            Rng own(rng.Next());
            for (std::uint32_t i = 0; i < 3; i++) {
                int status = 0;
                STRESS_CHECK(ex.Run(id, own, 1, 0, i, &status) == Exchange::kOk, "fast_path_kills: warm-up");
            }
        }
        STRESS_CHECK(RegionsIn(getpid()) == 1, "fast_path_kills: this client is on the fast path");
        STRESS_CHECK(Within([&] { return RegionsIn(server.pid) == 2; }, guard), "fast_path_kills: two regions at the server");

        const bool killServer = rng.Below(2) == 0;
        std::atomic<bool> stop{false};
        std::atomic<bool> serverGone{false};
        const std::uint64_t callerSeed = rng.Next();
        std::thread caller([&] {
            Exchange ex;
            Rng own(callerSeed);
            for (std::uint32_t i = 0; !stop.load(); i++) {
                int status = 0;
                std::int64_t t0 = NowNs();
                auto o = ex.Run(id, own, 1, 0, i, &status);
                int e = errno;
                if (Ms(NowNs() - t0) > static_cast<double>(guard.count())) overGuard++;
                if (o == Exchange::kOk) { exchanges++; continue; }
                if (o == Exchange::kFailed && status == -1 && e == ETIMEDOUT && serverGone.load()) { timedOut++; return; }
                if (o == Exchange::kFailed && serverGone.load()) return; // refused by the name's absence
                wrong++;
                return;
            }
        });
        usleep(static_cast<useconds_t>(1000 + rng.Below(30000)));
        if (killServer) {
            serverGone = true;
            server.peer.Kill(SIGKILL);
            server.peer.Wait();
            serverKills++;
        } else {
            streamer.Kill(SIGKILL);
            streamer.Wait();
            clientKills++;
            // The server lets the dead client's region and pidfd go, and
            // goes on serving this one.
            STRESS_CHECK(Within([&] { return RegionsIn(server.pid) == 1; }, guard),
                         "fast_path_kills: the dead client's region is freed");
            STRESS_CHECK(Within([&] { return DescriptorsOf(server.pid) == serverFds + 1; }, guard),
                         "fast_path_kills: the dead client's pidfd is closed (" + std::to_string(DescriptorsOf(server.pid)) +
                             " descriptors, " + std::to_string(serverFds + 1) + " expected)");
            usleep(5000);
            stop = true;
        }
        caller.join();
        qxCloseRequest(id);
        qxUnRegisterInterface(id);
        STRESS_CHECK(RegionsIn(getpid()) == 0, "fast_path_kills: no region left in this client");
        if (!killServer) STRESS_CHECK(server.Quit(), "fast_path_kills: server ended cleanly");
        streamer.Kill(SIGKILL);
        streamer.Wait();
    }
    STRESS_CHECK(qxtest::OpenDescriptorCount() == ownBefore, "fast_path_kills: no descriptor leaked in this client");
    Figure("fast_path_kills.rounds", rounds, "count");
    Figure("fast_path_kills.server_kills", static_cast<double>(serverKills), "count");
    Figure("fast_path_kills.client_kills", static_cast<double>(clientKills), "count");
    Figure("fast_path_kills.exchanges", static_cast<double>(exchanges), "count");
    Figure("fast_path_kills.timed_out_waits", static_cast<double>(timedOut), "count");
    Figure("fast_path_kills.wrong_results", static_cast<double>(wrong), "count");
    Figure("fast_path_kills.calls_over_guard", static_cast<double>(overGuard), "count");
    STRESS_CHECK(wrong == 0 && overGuard == 0, "fast_path_kills: every result right, every call within the guard");
}

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    if (RunPeerOrStart("faults", argc, argv, &status)) return status;
    Options opt(argc, argv);
    guard = std::chrono::milliseconds(opt.Int("guard-ms", 20000));
    std::vector<std::pair<std::string, void (*)(const Options &)>> all{
        {"kill_server", KillServer}, {"restart_server", RestartServer}, {"restart_first", RestartFirst},
        {"rebind_server", RebindServer},
        {"cancel_thread", CancelThread}, {"kill_client", KillClient}, {"flood", Flood}, {"storm", Storm},
        {"wake_handler", WakeHandler}, {"fast_path_kills", FastPathKills}};
    std::string all_names;
    for (auto &entry : all) all_names += entry.first + ",";
    // Appended piece by piece: "," + std::string&& trips GCC 12's -Wrestrict
    // false positive at -O3.
    std::string only = ",";
    only += opt.Str("only", all_names);
    only += ',';
    int ran = 0;
    for (auto &[name, run] : all) {
        if (only.find("," + name + ",") == std::string::npos) continue;
        ran++;
        int failuresBefore = Failures();
        int skippedBefore = skipped;
        std::int64_t t0 = NowNs();
        run(opt);
        const char *outcome = Failures() != failuresBefore ? " FAILED"
                              : skipped != skippedBefore  ? " skipped"
                                                          : " passed";
        Note(name + outcome + " in " +
             std::to_string(static_cast<int>(Ms(NowNs() - t0))) + " ms");
    }
    if (Failures() != 0) return 1;
    return ran == skipped && skipped != 0 ? kSkipped : 0;
}

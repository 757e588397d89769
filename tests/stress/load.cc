// SPDX-License-Identifier: MIT
// Load: one server process serves several ids; many client processes, each
// with several threads spread over the ids, make ioctls with random payloads
// of 0 to 4096 bytes both ways.  The server answers each with a checksum in
// the status and the request's bytes reversed, staged at an offset that the
// client chose; every reply is checked whole, guards included.
//
//   qx_load --clients=16 --threads=4 --ids=8 --exchanges=1000000
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <sstream>
#include <thread>

#include "harness.h"
#include "peers.h"

using namespace stress;

namespace {

// Drives three kinds of process that talk in lines of text. The main program starts load_server
// and reads back the ids it registered, hands that list to every load_client, and sends "go" once
// all of them have reported "ready". Each client runs its threads, adds up their outcomes and
// latencies, and answers with one "done" line. Only then is the server told to quit and asked for
// its own count, so that the clients' totals and the server's can be held against each other.
std::vector<int> ParseIds(const std::string &csv) {
    std::vector<int> ids;
    std::stringstream in(csv);
    std::string item;
    while (std::getline(in, item, ',')) ids.push_back(std::stoi(item));
    return ids;
}

// Receive threads add to this concurrently. Relaxed order is enough because only the total matters
// and no other data is published through it.
std::atomic<std::uint64_t> served{0};

// Counts before the transform runs, so a request whose copy is refused is still counted as served.
int ServeLoad(int id, std::uint32_t cmd, std::uint64_t arg) {
    served.fetch_add(1, std::memory_order_relaxed);
    return ServeTransform(id, cmd, arg);
}

InterfaceOps loadOps{nullptr, nullptr, nullptr, ServeLoad};

} // namespace

// args: count seed
QX_PEER(load_server) {
    int count = std::stoi(args.at(0));
    // Mixing in the process id makes servers started with the same seed probe different ids, so
    // the seed alone does not reproduce the id list.
    Rng rng(std::stoull(args.at(1)) ^ static_cast<std::uint64_t>(getpid()));
    std::vector<int> ids;
    std::string csv;
    for (int tries = 0; static_cast<int>(ids.size()) < count && tries < 10000; tries++) {
        int id = UnservedId(100, 250, rng);
        if (id < 0) break;
        // The id was free when probed, but another process can take it before this call; a refusal
        // just leads to another try, within the limit of 10000.
        if (qxRegisterInterface(id, &loadOps, REGISTER_SERVER) != 0) continue;
        ids.push_back(id);
        if (!csv.empty()) csv += ',';
        csv += std::to_string(id);
    }
    if (static_cast<int>(ids.size()) < count) {
        qxtest::Report("error no free ids");
        return 1;
    }
    qxtest::Report("ids " + csv);
    // Keeps the ids registered while receive threads answer requests. An empty command ends the
    // wait as well as "quit".
    for (std::string command; (command = qxtest::ReadCommand()) != "quit" && !command.empty();) {
    }
    for (int id : ids) qxUnRegisterInterface(id);
    qxtest::Report("served " + std::to_string(served.load()));
    return 0;
}

// args: ids threads perThread who seed
QX_PEER(load_client) {
    std::vector<int> ids = ParseIds(args.at(0));
    int threads = std::stoi(args.at(1));
    long perThread = std::stol(args.at(2));
    auto who = static_cast<std::uint32_t>(std::stoul(args.at(3)));
    std::uint64_t seed = std::stoull(args.at(4));
    std::vector<int> mine;
    for (int t = 0; t < threads; t++) {
        // Starts each client at a different id and wraps around: with 4 ids, client 1 gives its
        // threads indexes 1, 2, 3, 0. With 2 ids they are 1, 0, 1, 0, and the repeats are what the
        // 17 below allows for.
        int id = ids[(who + static_cast<std::uint32_t>(t)) % ids.size()];
        mine.push_back(id);
        // One record per id per process: 17 when another thread's id is this one.
        int r = qxRegisterInterface(id, nullptr, REGISTER_CLIENT);
        if (r != 0 && r != 17) {
            qxtest::Report("error register " + std::to_string(id));
            return 1;
        }
    }
    // Registration is finished before this line, so its cost stays out of the timed part.
    qxtest::Report("ready");
    if (qxtest::ReadCommand() != "go") return 1;

    struct Counts {
        // Indexed by Exchange::Outcome; the "done" line and the sums in main depend on the same
        // order.
        std::uint64_t outcome[4] = {};
        std::vector<double> latency;
    };
    // Sized before any thread starts and not resized afterwards, so the references the workers
    // take stay valid. Each worker writes only its own element, which needs no lock.
    std::vector<Counts> counts(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    std::int64_t start = NowNs();
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            // Run uses the object's two 8320-byte buffers as scratch space, so threads cannot
            // share one.
            auto ex = std::make_unique<Exchange>();
            // Gives each client and thread its own stream: client 2, thread 3 mixes 2097155 into
            // the seed. The values stay distinct while thread numbers are below 2^20.
            Rng rng(seed ^ (static_cast<std::uint64_t>(who) << 20) ^ static_cast<std::uint64_t>(t));
            Counts &c = counts[static_cast<std::size_t>(t)];
            c.latency.reserve(static_cast<std::size_t>(perThread));
            for (long i = 0; i < perThread; i++) {
                // The sample spans the whole of Run, including filling and comparing the buffers,
                // not the ioctl alone.
                std::int64_t t0 = NowNs();
                auto o = ex->Run(mine[static_cast<std::size_t>(t)], rng, who, static_cast<std::uint32_t>(t),
                                 static_cast<std::uint32_t>(i));
                c.latency.push_back(Ms(NowNs() - t0));
                c.outcome[o]++;
            }
        });
    }
    for (auto &w : workers) w.join();
    std::int64_t elapsed = NowNs() - start;

    Counts all;
    for (auto &c : counts) {
        for (int k = 0; k < 4; k++) all.outcome[k] += c.outcome[k];
        all.latency.insert(all.latency.end(), c.latency.begin(), c.latency.end());
    }
    double p50 = Percentile(all.latency, 50), p99 = Percentile(all.latency, 99);
    // The last element is the maximum only because Percentile has just sorted the vector in place.
    double max = all.latency.empty() ? 0 : all.latency.back();
    for (int id : mine) qxUnRegisterInterface(id);
    char line[256];
    // Main parses this line with a matching sscanf that expects eight values; change both
    // together.
    std::snprintf(line, sizeof(line), "done %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %lld %.4f %.4f %.4f",
                  all.outcome[0], all.outcome[1], all.outcome[2], all.outcome[3],
                  static_cast<long long>(elapsed), p50, p99, max);
    qxtest::Report(line);
    return 0;
}

int main(int argc, char **argv) {
    int status = 0;
    if (RunPeerOrStart("load", argc, argv, &status)) return status;
    Options opt(argc, argv);
    long clients = opt.Int("clients", 4), threads = opt.Int("threads", 4), nIds = opt.Int("ids", 4);
    long total = opt.Int("exchanges", 20000);
    long seed = opt.Int("seed", static_cast<long>(NowNs() & 0xffffffff));
    // Rounds up so that every thread does the same number: 20 exchanges over 3 clients of 2
    // threads become 4 each. The total is then restated as 24, which the final checks compare
    // against.
    long perThread = (total + clients * threads - 1) / (clients * threads);
    total = perThread * clients * threads;
    auto timeout = std::chrono::seconds(opt.Int("timeout", 600));
    Note("clients=" + std::to_string(clients) + " threads=" + std::to_string(threads) +
         " ids=" + std::to_string(nIds) + " exchanges=" + std::to_string(total) +
         " seed=" + std::to_string(seed));

    qxtest::Peer server("load_server", {std::to_string(nIds), std::to_string(seed)});
    std::string line = server.ReadLine(std::chrono::seconds(20));
    STRESS_CHECK(line.rfind("ids ", 0) == 0, "server started: " + line);
    if (Failures() != 0) return 1;
    std::string ids = line.substr(4);
    Note("ids " + ids);

    std::vector<qxtest::Peer> peers;
    for (long c = 0; c < clients; c++)
        peers.emplace_back("load_client", std::vector<std::string>{ids, std::to_string(threads),
                                                                    std::to_string(perThread),
                                                                    std::to_string(c), std::to_string(seed)});
    for (auto &p : peers) STRESS_CHECK(p.ReadLine(std::chrono::seconds(20)) == "ready", "client ready");
    if (Failures() != 0) return 1;

    std::int64_t start = NowNs();
    for (auto &p : peers) p.WriteLine("go");
    std::uint64_t sum[4] = {};
    std::uint64_t reported = 0;
    double p50max = 0, p99max = 0, maxLatency = 0;
    for (auto &p : peers) {
        // The timeout applies to each client's line in turn, not to the run as a whole.
        std::string done = p.ReadLine(timeout);
        unsigned long long o[4];
        long long ns;
        double p50, p99, mx;
        if (std::sscanf(done.c_str(), "done %llu %llu %llu %llu %lld %lf %lf %lf", &o[0], &o[1], &o[2], &o[3],
                        &ns, &p50, &p99, &mx) != 8) {
            STRESS_CHECK(false, "a client did not finish: '" + done + "'");
            // This client's exchanges are missing from the sums, so they show up in the lost
            // figure.
            continue;
        }
        for (int k = 0; k < 4; k++) sum[k] += o[k];
        reported += o[0] + o[1] + o[2] + o[3];
        // Percentiles of separate clients cannot be merged into an overall one, so the worst
        // client's value is kept.
        p50max = std::max(p50max, p50);
        p99max = std::max(p99max, p99);
        maxLatency = std::max(maxLatency, mx);
        STRESS_CHECK(p.Wait(std::chrono::seconds(20)) == 0, "client exit status");
    }
    // Includes the clients' sorting, reporting and exit, so the rate comes out somewhat below that
    // of the exchanges alone.
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    server.WriteLine("quit");
    std::string servedLine = server.ReadLine(std::chrono::seconds(20));
    unsigned long long servedCount = 0;
    STRESS_CHECK(std::sscanf(servedLine.c_str(), "served %llu", &servedCount) == 1, "server count");
    STRESS_CHECK(server.Wait(std::chrono::seconds(20)) == 0, "server exit status");

    // Everything not answered correctly, so it overlaps the three figures before it: of 20000, 3
    // failed and 5000 never reported give 5003.
    auto lost = static_cast<double>(static_cast<std::uint64_t>(total) - sum[0]);
    Figure("exchanges", static_cast<double>(total), "count");
    Figure("exchanges_per_second", static_cast<double>(reported) / seconds, "1/s");
    Figure("wall_time", seconds, "s");
    Figure("failed", static_cast<double>(sum[1]), "count");
    Figure("corrupted", static_cast<double>(sum[2]), "count");
    Figure("misdelivered", static_cast<double>(sum[3]), "count");
    Figure("lost", lost, "count");
    Figure("served_by_server", static_cast<double>(servedCount), "count");
    Figure("latency_p50_worst_client", p50max, "ms");
    Figure("latency_p99_worst_client", p99max, "ms");
    Figure("latency_max", maxLatency, "ms");
    STRESS_CHECK(sum[0] == static_cast<std::uint64_t>(total), "every exchange answered correctly");
    STRESS_CHECK(sum[1] == 0 && sum[2] == 0 && sum[3] == 0, "no failed, corrupted or misdelivered reply");
    // Catches a request handled twice, which the clients' own checks could miss if the reply still
    // came out right.
    STRESS_CHECK(servedCount == static_cast<unsigned long long>(total), "the server served each request once");
    return Failures() == 0 ? 0 : 1;
}

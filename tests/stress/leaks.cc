// SPDX-License-Identifier: MIT
// Descriptors and memory over many cycles: open/ioctl/close against a server
// in another process, and register/unregister in both roles.  The process's
// descriptor count must be back where it started.
//
//   qx_leaks [--open-cycles=10000] [--register-cycles=1000]
#include <sys/resource.h>

#include "common_peers.h"

using namespace stress;

namespace {

// Takes descriptor counts before, between and after two timed loops, so a leak can be pinned to
// the open cycles or to the register cycles. The server peer is started before the first count and
// ended after the last, which keeps whatever it holds open in this process out of the differences.
// Errors inside the loops are only tallied, and their checks come after the figures, so a failing
// run still reports its numbers. Memory growth is the rise of a peak, so it cannot be negative,
// and it is reported without being checked.
long MaxRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int Idle(int, std::uint32_t, std::uint64_t) { return 0; }
InterfaceOps idleOps{nullptr, nullptr, nullptr, Idle};

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    // When argv names a peer, this process is that peer and must leave with its status before any
    // cycle starts.
    if (RunPeerOrStart("leaks", argc, argv, &status)) return status;
    Options opt(argc, argv);
    long openCycles = opt.Int("open-cycles", 10000), registerCycles = opt.Int("register-cycles", 1000);
    Rng rng(static_cast<std::uint64_t>(NowNs()));
    qxtest::TempDir dir;
    Server server;
    STRESS_CHECK(server.Start("any", NodeDir(dir)), "server started");
    // A failed check only prints and counts, so the stop has to be explicit; id and node below
    // come from a started server.
    if (Failures() != 0) return 1;
    int id = server.id;
    std::string node = server.node;
    if (node == "-") Note("not root: opens register the id in the client role instead of opening a node");

    Exchange ex;
    int fds0 = qxtest::OpenDescriptorCount();
    long rss0 = MaxRssKb();
    long bad = 0;
    std::int64_t t0 = NowNs();
    for (long i = 0; i < openCycles; i++) {
        if (OpenId(id, node) != id) {
            // Nothing usable was opened, so the ioctl and the close are skipped. A cycle that did
            // open can add two to bad, one for each later step.
            bad++;
            continue;
        }
        if (ex.Run(id, rng, 5, 0, static_cast<std::uint32_t>(i)) != Exchange::kOk) bad++;
        if (qxCloseRequest(id) != 0) bad++;
    }
    double openSeconds = static_cast<double>(NowNs() - t0) / 1e9;
    int fds1 = qxtest::OpenDescriptorCount();

    int local = UnservedId(100, 250, rng);
    t0 = NowNs();
    long regBad = 0, moved = 0;
    for (long i = 0; i < registerCycles; i++) {
        // Even cycles take the server role, odd ones the client role, which passes no ops table.
        bool serverRole = (i & 1) == 0;
        int r = qxRegisterInterface(local, serverRole ? &idleOps : nullptr, serverRole ? REGISTER_SERVER : REGISTER_CLIENT);
        // Another process on the machine may have taken the id meanwhile:
        // move to a free one.
        while (r == -1 && serverRole && qxtest::ServerNameBound(local) && moved < 100) {
            // The count runs over the whole loop, not per cycle: after 100 moves a taken id is a
            // failure.
            moved++;
            local = UnservedId(100, 250, rng);
            r = qxRegisterInterface(local, &idleOps, REGISTER_SERVER);
        }
        if (r != 0) regBad++;
        // Runs even when registering failed, so one bad cycle can add two.
        if (qxUnRegisterInterface(local) != 0) regBad++;
    }
    double regSeconds = static_cast<double>(NowNs() - t0) / 1e9;
    int fds2 = qxtest::OpenDescriptorCount();
    long rss1 = MaxRssKb();

    STRESS_CHECK(server.Quit(), "server ended cleanly");

    Figure("open_ioctl_close_cycles", static_cast<double>(openCycles), "count");
    Figure("open_ioctl_close_per_second", static_cast<double>(openCycles) / openSeconds, "1/s");
    Figure("open_cycle_failures", static_cast<double>(bad), "count");
    Figure("descriptors_before", fds0, "count");
    Figure("descriptors_after_open_cycles", fds1, "count");
    Figure("register_unregister_cycles", static_cast<double>(registerCycles), "count");
    Figure("register_unregister_per_second", static_cast<double>(registerCycles) / regSeconds, "1/s");
    Figure("register_cycle_failures", static_cast<double>(regBad), "count");
    Figure("register_ids_taken_by_others", static_cast<double>(moved), "count");
    Figure("descriptors_after_register_cycles", fds2, "count");
    Figure("max_rss_growth", static_cast<double>(rss1 - rss0), "KiB");
    STRESS_CHECK(bad == 0, "every open/ioctl/close cycle succeeded");
    STRESS_CHECK(regBad == 0, "every register/unregister cycle succeeded");
    STRESS_CHECK(fds1 == fds0, "descriptor count back after the open cycles");
    STRESS_CHECK(fds2 == fds0, "descriptor count back after the register cycles");
    return Failures() == 0 ? 0 : 1;
}

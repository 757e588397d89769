// SPDX-License-Identifier: MIT
// A client in a cgroup whose CPU quota is less than two CPUs offers no
// shared region: neither side polls there, and a region would only make
// the pair spend its quota sooner.  With a quota of two CPUs or more the
// offer is made as usual.  Makes cgroups, which needs root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

int Zero(int) { return 0; }
int Answer(int, std::uint32_t, std::uint64_t) { return 0; }
InterfaceOps answerOps{Zero, Zero, nullptr, Answer};

// Serves args[0]; reports "ready"; unregisters at its first command.
QX_PEER(quota_server) {
    const int id = std::stoi(args.at(0));
    if (qxRegisterInterface(id, &answerOps, REGISTER_SERVER) != 0) return Report("taken"), 1;
    Report("ready");
    ReadCommand();
    qxUnRegisterInterface(id);
    return 0;
}

bool WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Moves itself into the cgroup args[1] (its cgroup.procs), then makes 12
// ioctls on id args[0] and reports "REGIONS", the shared regions it has
// mapped by then.
QX_PEER(quota_client) {
    const int id = std::stoi(args.at(0));
    if (!WriteFile(args.at(1) + "/cgroup.procs", std::to_string(getpid()))) return Report("not moved"), 1;
    if (qxRegisterInterface(id, nullptr, REGISTER_CLIENT) != 0) return Report("no client"), 1;
    for (int i = 0; i < 12; i++)
        if (qxIoctlRequest(id, 1, nullptr, 0) != 0) return Report("ioctl failed"), 1;
    Report(std::to_string(RegionsMapped()));
    qxUnRegisterInterface(id);
    return 0;
}

// A cgroup of this test with a CPU quota of `cpus`, v2 or v1 (whichever
// has the cpu controller here), removed at the end; empty path when none
// can be made.
class QuotaCgroup {
  public:
    explicit QuotaCgroup(double cpus) {
        const std::string name = "qxtest-quota-" + std::to_string(getpid()) + "-" + std::to_string(next_++);
        const long quota = static_cast<long>(cpus * 100000);
        std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
        std::string list;
        std::getline(controllers, list);
        if ((" " + list + " ").find(" cpu ") != std::string::npos) {
            WriteFile("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
            std::string dir = "/sys/fs/cgroup/" + name;
            if (mkdir(dir.c_str(), 0755) == 0) {
                if (WriteFile(dir + "/cpu.max", std::to_string(quota) + " 100000")) {
                    path_ = dir;
                    return;
                }
                rmdir(dir.c_str());
            }
        }
        for (const char *v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            if (access((std::string(v1) + "/cpu.cfs_quota_us").c_str(), F_OK) != 0) continue;
            std::string dir = std::string(v1) + "/" + name;
            if (mkdir(dir.c_str(), 0755) != 0) continue;
            if (WriteFile(dir + "/cpu.cfs_period_us", "100000") &&
                WriteFile(dir + "/cpu.cfs_quota_us", std::to_string(quota))) {
                path_ = dir;
                return;
            }
            rmdir(dir.c_str());
        }
    }
    ~QuotaCgroup() {
        // Its process has ended; the cgroup may take a moment to be empty.
        if (!path_.empty()) (void)Eventually([this] { return rmdir(path_.c_str()) == 0 || errno == ENOENT; });
    }
    QuotaCgroup(const QuotaCgroup &) = delete;
    QuotaCgroup &operator=(const QuotaCgroup &) = delete;
    const std::string &path() const { return path_; }

  private:
    static inline int next_ = 0;
    std::string path_;
};

class OfferUnderQuota : public LeakCheckedTest {
  protected:
    void SetUp() override {
        QX_SKIP_UNLESS_ROOT("makes cgroups with a CPU quota");
        LeakCheckedTest::SetUp();
    }
};

TEST_F(OfferUnderQuota, NoRegionIsOfferedUnderAQuotaOfLessThanTwoCpus) {
    if (const char *off = getenv("QX_FAST_PATH"); off != nullptr && std::string(off) == "0")
        GTEST_SKIP() << "the fast path is switched off";
    struct Case {
        double cpus;
        const char *regions;
    } cases[] = {
        {0.5, "0"},
        {1.0, "0"},
        {1.9, "0"},
        {2.0, "1"},
        {4.0, "1"},
    };
    Peer server;
    int id = -1;
    for (int attempt = 0; attempt < 50 && id < 0; attempt++) {
        int candidate = FreeId(1, 255);
        server = Peer("quota_server", {std::to_string(candidate)});
        if (server.ReadLine() == "ready") id = candidate;
    }
    ASSERT_GE(id, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cpus);
        QuotaCgroup group(c.cpus);
        if (group.path().empty()) GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
        Peer client("quota_client", {std::to_string(id), group.path()});
        EXPECT_EQ(client.ReadLine(20s), c.regions);
        EXPECT_EQ(client.Wait(), 0);
    }
    server.WriteLine("stop");
    EXPECT_EQ(server.Wait(), 0);
}

} // namespace

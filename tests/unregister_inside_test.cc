// SPDX-License-Identifier: MIT
//
// An operation may not unregister its own id: the unregistration would
// join the very thread it runs on and free the request, the reply and the
// region it is being served from.  It is refused with -1 and EDEADLK, and
// nothing is freed: the id goes on serving, on the datagram road and on
// the fast path, and unregisters normally from outside.  Another id may be
// unregistered from inside an operation.  (Run under AddressSanitizer in
// the asan preset: without the refusal, a use after free.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "qxtvointrfc.h"
#include "support.h"

using namespace qxtest;

namespace {

constexpr int kCalls = 32; // beyond the exchanges after which a client offers its region

std::atomic<int> ownId{-1};
std::atomic<int> otherId{-1};

enum : std::uint32_t { kOwn = 1, kOther = 2 };
enum : int { kRefused = 100, kNotRefused = 101, kOtherGone = 102, kOtherKept = 103 };

int Ioctl(int id, std::uint32_t cmd, std::uint64_t) {
    errno = 0;
    if (cmd == kOwn) {
        int r = qxUnRegisterInterface(id);
        return r == -1 && errno == EDEADLK && id == ownId.load() ? kRefused : kNotRefused;
    }
    if (cmd == kOther) return qxUnRegisterInterface(otherId.load()) == 0 ? kOtherGone : kOtherKept;
    return -1;
}
int Open(int) { return 0; }
int Close(int) { return 0; }
InterfaceOps ops{Open, Close, nullptr, Ioctl};

int RegionsMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        if (line.find("qxtvointrfc-region") != std::string::npos) n++;
    return n;
}

// Opens args[0] and makes args[2] ioctls of command args[1]; reports the
// statuses that differ from the first (none: "same STATUS"), then the
// regions it has mapped.
QX_PEER(unregistering_client) {
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    if (id < 0 || id > 255) {
        Report("open failed " + std::to_string(errno));
        return 1;
    }
    auto cmd = static_cast<std::uint32_t>(std::stoul(args.at(1)));
    int calls = std::stoi(args.at(2));
    int first = qxIoctlRequest(id, cmd, nullptr, 0);
    std::string odd;
    for (int i = 1; i < calls; i++) {
        int r = qxIoctlRequest(id, cmd, nullptr, 0);
        if (r == first) continue;
        // Piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
        // " " + std::string, which stopped CI's Release build.
        odd += ' ';
        odd += std::to_string(i);
        odd += ':';
        odd += std::to_string(r);
    }
    Report(odd.empty() ? "same " + std::to_string(first) : "differ" + odd);
    Report("regions " + std::to_string(RegionsMapped()));
    qxCloseRequest(id);
    return 0;
}

class UnregisterInside : public LeakCheckedTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "the client opens a device node, which only root can make";
        LeakCheckedTest::SetUp();
        id_ = RegisterFreeServer(&ops, 1, 255);
        ASSERT_GE(id_, 0);
        ownId = id_;
        NoteId(id_);
        node_ = dir_ / "zelhealth";
        ASSERT_EQ(qxMakeDeviceNode(node_.c_str(), static_cast<std::uint32_t>(id_), 0666), 0);
    }
    void TearDown() override {
        if (!IsRoot()) return;
        qxUnRegisterInterface(id_);
        qxRemoveDeviceNode(node_.c_str());
        LeakCheckedTest::TearDown();
    }
    bool FastPath() const { return GetParam(); }
    // A client peer on the road of the parameter: its two report lines.
    std::pair<std::string, std::string> Run(std::uint32_t cmd, int calls) {
        if (!FastPath()) setenv("QX_FAST_PATH", "0", 1);
        Peer client("unregistering_client", {node_, std::to_string(cmd), std::to_string(calls)});
        unsetenv("QX_FAST_PATH");
        std::string statuses = client.ReadLine();
        std::string regions = client.ReadLine();
        EXPECT_EQ(client.Wait(), 0);
        return {statuses, regions};
    }

    TempDir dir_;
    std::string node_;
    int id_ = -1;
};

TEST_P(UnregisterInside, ItsOwnIdIsRefusedWithEdeadlkAndGoesOnServing) {
    auto [statuses, regions] = Run(kOwn, kCalls);
    EXPECT_EQ(statuses, "same " + std::to_string(kRefused));
    EXPECT_EQ(regions, FastPath() ? "regions 1" : "regions 0") << "the road this case is for was not taken";
    // Nothing was freed: the id is still registered here, and serves a
    // client that comes after.
    EXPECT_EQ(qxRegisterInterface(id_, &ops, REGISTER_SERVER), EEXIST);
    auto [again, ignored] = Run(kOwn, 2);
    EXPECT_EQ(again, "same " + std::to_string(kRefused));
    // From outside the operation it unregisters as ever, and the name is free.
    EXPECT_EQ(qxUnRegisterInterface(id_), 0);
    EXPECT_EQ(qxRegisterInterface(id_, &ops, REGISTER_SERVER), 0);
}

TEST_P(UnregisterInside, AnotherIdIsUnregistered) {
    int other = RegisterFreeServer(&ops, 1, 255);
    ASSERT_GE(other, 0);
    NoteId(other);
    otherId = other;
    auto [statuses, regions] = Run(kOther, 1);
    EXPECT_EQ(statuses, "same " + std::to_string(kOtherGone));
    EXPECT_EQ(qxRegisterInterface(other, &ops, REGISTER_SERVER), 0) << "the other id was left registered";
    EXPECT_EQ(qxUnRegisterInterface(other), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, UnregisterInside, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "FastPath" : "Datagrams";
                         });

} // namespace

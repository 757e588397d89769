// SPDX-License-Identifier: MIT
// The fast path is offered only where it is welcome, and lazily: never at
// an open, only after a few exchanges, and only to a server whose offer
// endpoint is bound by the judged server's owner.  A server that speaks
// only the protocol's datagrams sees the bytes it always saw: no offer, no
// nudge, no descriptor; another user's socket on the offer name gets
// nothing either.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol_only.h"
#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// A client: opens args[0], makes args[1] ioctls, reports "regions N", makes
// args[2] more, reports "regions N" again, closes, reports "closed".
QX_PEER(offer_client) {
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    if (id < 0) return Report("open failed"), 1;
    for (int round = 1; round <= 2; round++) {
        int calls = std::stoi(args.at(static_cast<std::size_t>(round)));
        for (int i = 0; i < calls; i++) {
            unsigned char buffer[16] = {};
            if (qxIoctlRequest(id, 0x11, buffer, sizeof(buffer)) != 0) return Report("ioctl failed"), 1;
        }
        Report("regions " + std::to_string(RegionsMapped()));
    }
    qxCloseRequest(id);
    Report("closed");
    return 0;
}

// User nobody bound to the offer name of args[0]: reports "bound", then on
// "count" how many datagrams (and descriptors) reached it.
QX_PEER(offer_squatter) { return SquatAsNobody("qxhealtho" + args.at(0)); }

class Offer : public LeakCheckedTest {
  protected:
    void SetUp() override {
        QX_SKIP_UNLESS_ROOT("the client opens a device node");
        LeakCheckedTest::SetUp();
    }
};

// With and without a squatter of another user on the offer name: the
// protocol's server sees the open, every ioctl and the close, and nothing
// else; the squatter nothing at all.
TEST_F(Offer, AServerThatSpeaksOnlyTheProtocolSeesNoOfferAndNoDescriptor) {
    for (bool squatted : {false, true}) {
        SCOPED_TRACE(squatted ? "user nobody holds the offer name" : "nobody holds the offer name");
        int id = FreeId(1, 255);
        ASSERT_GE(id, 0);
        ProtocolOnlyServer server(id);
        ASSERT_TRUE(server.ok());
        Peer squatter;
        if (squatted) {
            squatter = Peer("offer_squatter", {std::to_string(id)});
            ASSERT_EQ(squatter.ReadLine(), "bound");
        }
        TempDir dir;
        std::string node = dir / "zelhealth";
        ASSERT_TRUE(MakeNode(node, id));
        Peer client("offer_client", {node, "12", "12"});
        EXPECT_EQ(client.ReadLine(), "regions 0");
        EXPECT_EQ(client.ReadLine(), "regions 0");
        EXPECT_EQ(client.ReadLine(), "closed");
        EXPECT_EQ(client.Wait(), 0);
        std::vector<std::int32_t> expected{kOpen};
        expected.insert(expected.end(), 24, kIoctl);
        expected.push_back(kClose);
        EXPECT_EQ(server.Types(), expected);
        EXPECT_EQ(server.Descriptors(), 0);
        if (squatted) {
            squatter.WriteLine("count");
            EXPECT_EQ(squatter.ReadLine(), "0") << "the offer name's squatter received something";
        }
    }
}

// A server of this library: an open and an ioctl are served by datagrams
// alone (no region is made); a few more calls, and the region is offered
// and taken.
int Zero(int) { return 0; }
int Ioctl(int, std::uint32_t, std::uint64_t) { return 0; }
InterfaceOps ops{Zero, Zero, nullptr, Ioctl};

TEST_F(Offer, ARegionIsOfferedOnlyAfterAFewExchanges) {
    int id = RegisterFreeServer(&ops, 1, 255);
    ASSERT_GE(id, 0);
    NoteId(id);
    TempDir dir;
    std::string node = dir / "zelhealth";
    ASSERT_EQ(qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(id), 0666), 0);
    Peer client("offer_client", {node, "1", "8"});
    EXPECT_EQ(client.ReadLine(), "regions 0") << "a region was made for an open and one ioctl";
    EXPECT_EQ(client.ReadLine(), "regions 1") << "no region after a few exchanges";
    EXPECT_EQ(client.ReadLine(), "closed");
    EXPECT_EQ(client.Wait(), 0);
    qxUnRegisterInterface(id);
    qxRemoveDeviceNode(node.c_str());
}

} // namespace

// SPDX-License-Identifier: MIT
// A server judges its clients at the open, as the kernel judges a device:
// the verdict is kept with the client's endpoint until its last close, so a
// chmod after the open revokes nothing and the next open is judged by the
// new mode; an endpoint that never opened is judged at its first request and
// keeps that verdict; a request with other credentials than the verdict's is
// judged afresh.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

std::atomic<int> ioctls{0};
int Zero(int) { return 0; }
int Count(int, std::uint32_t, std::uint64_t) { return ++ioctls, 0; }
InterfaceOps ops{Zero, Zero, nullptr, Count};

bool BecomeNobody() {
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// A library client as uid 65534 on the node args[0], on the road args[1]
// ("datagrams": the fast path off; "region": on); takes the commands
// "open", "ioctl", "close" (of its first descriptor) and reports each call's
// result; ends at "".
QX_PEER(nobody_library_client) {
    if (args.at(1) == "datagrams") setenv("QX_FAST_PATH", "0", 1);
    if (!BecomeNobody()) return Report("no setuid"), 1;
    int fd = -1;
    for (std::string command; !(command = ReadCommand()).empty();) {
        int result = -1;
        if (command == "open") {
            result = qxOpenRequest(args.at(0).c_str(), O_RDWR);
            if (fd < 0 && result >= 0) fd = result;
        } else if (command == "ioctl") {
            result = qxIoctlRequest(fd, 1, nullptr, 0);
        } else if (command == "close") {
            result = qxCloseRequest(fd);
        }
        Report(std::to_string(result));
    }
    return 0;
}

// A raw endpoint, root at first, of the server id args[0]; takes the
// commands "open", "ioctl", "close" (the request sent, its status reported) and
// "drop" (the process becomes uid 65534, with the same endpoint); ends at "".
QX_PEER(raw_endpoint) {
    const int id = std::stoi(args.at(0));
    RawSocket me("qxtest-admitted-" + std::to_string(getpid()));
    if (!me.ok()) return Report("unbound"), 1;
    for (std::string command; !(command = ReadCommand()).empty();) {
        if (command == "drop") {
            Report(BecomeNobody() ? "dropped" : "no setuid");
            continue;
        }
        Wire request;
        request.type(command == "close" ? kClose : command == "open" ? kOpen : kIoctl).id(id).cmd(1);
        Wire reply;
        if (me.SendTo(ServerName(id), request, kHeaderSize + 1) < 0 || me.Receive(reply, 5s) < 0) {
            Report("none");
            continue;
        }
        Report(std::to_string(reply.status()));
    }
    return 0;
}

const std::string kRefused = std::to_string(EACCES);

class Admission : public LeakCheckedTest {
  protected:
    void SetUp() override {
        QX_SKIP_UNLESS_ROOT("nodes made with qxMakeDeviceNode, and clients of another user");
        LeakCheckedTest::SetUp();
        id_ = RegisterFreeServer(&ops, 1, 255);
        ASSERT_GE(id_, 0);
        NoteId(id_);
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        node_ = dir_ / "zelhealth";
        ASSERT_EQ(qxMakeDeviceNode(node_.c_str(), static_cast<std::uint32_t>(id_), 0666), 0);
        ASSERT_EQ(chmod(node_.c_str(), 0666), 0);
    }
    void TearDown() override {
        if (!IsRoot()) return;
        qxUnRegisterInterface(id_);
        qxRemoveDeviceNode(node_.c_str());
        LeakCheckedTest::TearDown();
    }
    static std::string Ask(Peer &peer, const std::string &command) {
        peer.WriteLine(command);
        return peer.ReadLine();
    }

    TempDir dir_;
    std::string node_;
    int id_ = -1;
};

TEST_F(Admission, AChmodAfterTheOpenRevokesNothingAndTheNextOpenIsJudgedByIt) {
    for (const char *road : {"datagrams", "region"}) {
        SCOPED_TRACE(road);
        ASSERT_EQ(chmod(node_.c_str(), 0666), 0);
        Peer client("nobody_library_client", {node_, road});
        ASSERT_EQ(Ask(client, "open"), std::to_string(id_));
        for (int i = 0; i < 8; i++) EXPECT_EQ(Ask(client, "ioctl"), "0"); // the region, if any, is offered

        ASSERT_EQ(chmod(node_.c_str(), 0600), 0);
        const int before = ioctls.load();
        EXPECT_EQ(Ask(client, "ioctl"), "0") << "the open descriptor was revoked by the chmod";
        EXPECT_EQ(ioctls.load() - before, 1);
        // An open now is judged by the new mode, at the server too: a raw
        // endpoint of the same user is refused its open, and its next request.
        Peer raw("raw_endpoint", {std::to_string(id_)});
        ASSERT_EQ(Ask(raw, "drop"), "dropped");
        EXPECT_EQ(Ask(raw, "open"), kRefused);
        EXPECT_EQ(Ask(raw, "ioctl"), kRefused);
        EXPECT_EQ(ioctls.load() - before, 1);

        EXPECT_EQ(Ask(client, "close"), "0");
        client.WriteLine("");
        raw.WriteLine("");
        EXPECT_EQ(client.Wait(), 0);
        EXPECT_EQ(raw.Wait(), 0);
    }
}

TEST_F(Admission, AnEndpointThatNeverOpenedIsJudgedAtItsFirstRequestAndKeepsTheVerdict) {
    Peer raw("raw_endpoint", {std::to_string(id_)});
    ASSERT_EQ(Ask(raw, "drop"), "dropped");
    EXPECT_EQ(Ask(raw, "ioctl"), "0"); // judged now, on a 0666 node
    ASSERT_EQ(chmod(node_.c_str(), 0600), 0);
    EXPECT_EQ(Ask(raw, "ioctl"), "0") << "the verdict of the first request was not kept";
    // Its close ends the verdict; the next request is judged by 0600.
    EXPECT_EQ(Ask(raw, "close"), "0");
    EXPECT_EQ(Ask(raw, "ioctl"), kRefused);
    // Refused is kept as well: a mode that grants again later grants only
    // at the next open (here: after the next close).
    ASSERT_EQ(chmod(node_.c_str(), 0666), 0);
    EXPECT_EQ(Ask(raw, "ioctl"), kRefused);
    EXPECT_EQ(Ask(raw, "close"), kRefused);
    EXPECT_EQ(Ask(raw, "ioctl"), "0");
    raw.WriteLine("");
    EXPECT_EQ(raw.Wait(), 0);
}

TEST_F(Admission, ARequestWithOtherCredentialsThanTheVerdictsIsJudgedAfresh) {
    ASSERT_EQ(chmod(node_.c_str(), 0600), 0);
    Peer raw("raw_endpoint", {std::to_string(id_)});
    EXPECT_EQ(Ask(raw, "ioctl"), "0"); // root: served
    ASSERT_EQ(Ask(raw, "drop"), "dropped");
    const int before = ioctls.load();
    EXPECT_EQ(Ask(raw, "ioctl"), kRefused) << "root's verdict served the same name as uid 65534";
    EXPECT_EQ(ioctls.load(), before);
    raw.WriteLine("");
    EXPECT_EQ(raw.Wait(), 0);
}

// A client whose server went away and came back (the same id registered
// again) is served by the new server at its next call, judged then.
TEST_F(Admission, AClientOfARestartedServerIsJudgedAndServedByTheNewOne) {
    Peer client("nobody_library_client", {node_, "datagrams"});
    ASSERT_EQ(Ask(client, "open"), std::to_string(id_));
    EXPECT_EQ(Ask(client, "ioctl"), "0");
    qxUnRegisterInterface(id_);
    ASSERT_EQ(qxRegisterInterface(id_, &ops, REGISTER_SERVER), 0);
    const int before = ioctls.load();
    // The first call may find the old server gone (ETIMEDOUT); a later one
    // is served by the new server, which never saw the open.
    std::string result = Ask(client, "ioctl");
    if (result != "0") result = Ask(client, "ioctl");
    EXPECT_EQ(result, "0");
    EXPECT_GE(ioctls.load() - before, 1);
    client.WriteLine("");
    EXPECT_EQ(client.Wait(), 0);
}

} // namespace

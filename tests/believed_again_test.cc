// SPDX-License-Identifier: MIT
// A client knows again a server socket that it believed at an earlier open
// (one question to the socket diagnostics instead of two), but only while
// that very socket is there: a server that went away and whoever binds its
// name since are judged afresh, and a user whom the client does not believe
// gets nothing, not even the open.
#include <fcntl.h>
#include <unistd.h>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

int Zero(int) { return 0; }
int Answer(int, std::uint32_t cmd, std::uint64_t) { return static_cast<int>(cmd); }
InterfaceOps answerOps{Zero, Zero, nullptr, Answer};

// Serves args[0] as the user it was started as (root); reports "ready",
// unregisters at the first command or at the end of its input.
QX_PEER(believed_server) {
    const int id = std::stoi(args.at(0));
    if (qxRegisterInterface(id, &answerOps, REGISTER_SERVER) != 0) return Report("taken"), 1;
    Report("ready");
    ReadCommand();
    qxUnRegisterInterface(id);
    return 0;
}

// User nobody holding the server name of args[0]: reports "bound"; "count"
// reports how many datagrams reached it.
QX_PEER(believed_squatter) { return SquatAsNobody(ServerName(std::stoi(args.at(0)))); }

// Opens the node, makes one ioctl (cmd 7) and closes: "open ERRNO ioctl".
std::string OpenCallClose(const std::string &node) {
    errno = 0;
    int fd = qxOpenRequest(node.c_str(), O_RDWR);
    int err = errno;
    int r = fd >= 0 ? qxIoctlRequest(fd, 7, nullptr, 0) : -99;
    if (fd >= 0) qxCloseRequest(fd);
    return std::to_string(fd >= 0 ? 0 : fd) + " " + std::to_string(fd >= 0 ? 0 : err) + " " + std::to_string(r);
}

class BelievedAgain : public LeakCheckedTest {
  protected:
    void SetUp() override {
        QX_SKIP_UNLESS_ROOT("the node, and a squatter of another user");
        LeakCheckedTest::SetUp();
    }
};

// After an open that believed the server, what happens to its socket
// before the next open, and what that open gets.
struct Between {
    const char *name;
    bool serverGoes;   // the server unregisters (its socket is closed)
    bool squatter;     // user nobody binds the name then
    bool serverAgain;  // a new server (root again) binds it then
    const char *next;  // what the next open, ioctl and close give
};

TEST_F(BelievedAgain, OnlyTheVerySocketBelievedBeforeIsKnownAgain) {
    const Between cases[] = {
        {"the same server, still there", false, false, false, "0 0 7"},
        {"gone, a squatter of user nobody in its place", true, true, false, "-1 1 -99"},
        {"gone, then a new server of root", true, false, true, "0 0 7"},
        {"gone, nobody in its place", true, false, false, "-1 111 -99"},
    };
    for (const Between &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Peer server;
        int id = -1;
        for (int attempt = 0; attempt < 50 && id < 0; attempt++) {
            int candidate = FreeId(1, 255);
            server = Peer("believed_server", {std::to_string(candidate)});
            if (server.ReadLine() == "ready") id = candidate;
        }
        ASSERT_GE(id, 0);
        const std::string node = dir / "zelhealth";
        ASSERT_TRUE(MakeNode(node, id, 0666));
        // Twice: the second open knows the socket again.
        EXPECT_EQ(OpenCallClose(node), "0 0 7");
        EXPECT_EQ(OpenCallClose(node), "0 0 7");

        if (c.serverGoes) {
            server.WriteLine("stop");
            ASSERT_EQ(server.Wait(), 0);
            ASSERT_FALSE(ServerNameBound(id));
        }
        Peer squatter;
        if (c.squatter) {
            squatter = Peer("believed_squatter", {std::to_string(id)});
            ASSERT_EQ(squatter.ReadLine(), "bound");
        }
        Peer again;
        if (c.serverAgain) {
            again = Peer("believed_server", {std::to_string(id)});
            ASSERT_EQ(again.ReadLine(), "ready");
        }
        EXPECT_EQ(OpenCallClose(node), c.next);
        if (c.squatter) {
            squatter.WriteLine("count");
            EXPECT_EQ(squatter.ReadLine(), "0") << "the squatter received the open";
        }
        // The refused open does not stay refused once the server is back.
        if (c.squatter) {
            squatter = Peer();
            ASSERT_TRUE(Eventually([id] { return !ServerNameBound(id); }));
            again = Peer("believed_server", {std::to_string(id)});
            ASSERT_EQ(again.ReadLine(), "ready");
            EXPECT_EQ(OpenCallClose(node), "0 0 7");
        }
    }
}

} // namespace

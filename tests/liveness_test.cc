// SPDX-License-Identifier: MIT
// A client's view of its server, on both roads (datagrams and the region):
// a call that waits on a server that goes away ends with ETIMEDOUT soon
// after, whoever binds the server's name meanwhile (the same server again,
// another one, another user's squatter), also with no descriptor left; the
// next call judges the new holder afresh.  And the client's descriptors
// are its own: a number that the program closed, or replaced with a file of
// its own, is never sent to, nor closed by the library.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

enum : std::uint32_t {
    kHold = 0x100, // stays in the operation until it is cancelled
    kPlain = 0x2a, // answered with its own number
};

std::int64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int Zero(int) { return 0; }
int Ioctl(int, std::uint32_t cmd, std::uint64_t) {
    if (cmd == kHold) {
        Report("in-op");
        for (;;) usleep(1000); // a cancellation point: an unregistration ends it
    }
    return static_cast<int>(cmd & 0xffff);
}
InterfaceOps ops{Zero, Zero, nullptr, Ioctl};

// A server of the id args[0] ("free": a free one, whose node it makes at
// args[1]); reports the id.  "rereg" unregisters the id and registers it
// again, reporting "again"; an empty line ends it.
QX_PEER(liveness_server) {
    int id = -1;
    if (args.at(0) == "free") {
        id = RegisterFreeServer(&ops, 1, 255);
        if (id < 0 || !MakeNode(args.at(1), id)) return Report("-1"), 1;
    } else {
        id = std::stoi(args.at(0));
        if (qxRegisterInterface(id, &ops, REGISTER_SERVER) != 0) return Report("-1"), 1;
    }
    Report(std::to_string(id));
    for (;;) {
        std::string command = ReadCommand();
        if (command.empty()) break;
        if (command == "rereg") {
            qxUnRegisterInterface(id);
            Report(qxRegisterInterface(id, &ops, REGISTER_SERVER) == 0 ? "again" : "failed");
        }
    }
    qxUnRegisterInterface(id);
    return 0;
}

// User nobody holding the server name of args[0]: reports "bound"; "count"
// reports how many datagrams reached it.
QX_PEER(liveness_squatter) { return SquatAsNobody(ServerName(std::stoi(args.at(0)))); }

// The library's client endpoint of this process: the socket whose name
// starts with qxhealthc-, or -1.
int ClientEndpointFd() {
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_un addr{};
        socklen_t size = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size) != 0 || addr.sun_family != AF_UNIX) continue;
        if (size > 11 && addr.sun_path[0] == 0 && std::strncmp(addr.sun_path + 1, "qxhealthc-", 10) == 0) return fd;
    }
    return -1;
}

std::string Done(int r, int err) {
    return "done " + std::to_string(r) + " " + std::to_string(err) + " " + std::to_string(MonotonicNs());
}

// Replaces the client endpoint's number with one end of a socketpair of
// the program's (dup2, or closefrom and a new pair on the freed numbers),
// makes an ioctl, and reports "replaced R ERRNO RECEIVED INTACT": the
// call's result, what the program's pair received, whether the program's
// descriptor is still its own afterwards.
std::string ReplaceAndCall(int id, const std::string &how) {
    int endpoint = ClientEndpointFd();
    if (endpoint < 0) return "no endpoint";
    int pair[2];
    if (how == "closefrom") {
        // Everything above the peer's report pipe goes: the library's
        // endpoint and its diagnostics socket with it.
        for (int fd = 4; fd < 1024; fd++) close(fd);
    }
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return "no pair";
    int mine = pair[0];
    if (how == "dup2" || how == "fork") {
        if (dup2(pair[0], endpoint) != endpoint) return "no dup2";
        mine = endpoint;
    }
    errno = 0;
    int r = qxIoctlRequest(id, kPlain, nullptr, 0);
    int err = errno;
    int received = 0;
    char byte[8192];
    while (recv(pair[1], byte, sizeof(byte), MSG_DONTWAIT) >= 0) received++;
    // Still the program's: what it sends on it arrives at its other end.
    bool intact = send(mine, "x", 1, MSG_DONTWAIT) == 1 && recv(pair[1], byte, sizeof(byte), MSG_DONTWAIT) == 1;
    return "replaced " + std::to_string(r) + " " + std::to_string(err) + " " + std::to_string(received) + " " +
           (intact ? "intact" : "lost");
}

// A client: args[0] the node, args[1] the road ("datagrams" or "region").
// Opens the node and makes a few calls, then reports "opened ID REGIONS".
// Commands: "call" (an ioctl of kHold, reported with Done), "plain" (of
// kPlain), "exhaust" (lowers the descriptor limit to what is open and fills
// the gaps), "dup2", "closefrom" and "fork" (ReplaceAndCall, the last in a
// forked child after its parent's calls).
QX_PEER(liveness_client) {
    if (args.at(1) == "datagrams") setenv("QX_FAST_PATH", "0", 1);
    int id = qxOpenRequest(args.at(0).c_str(), O_RDWR);
    for (int i = 0; i < 8 && id >= 0; i++)
        if (qxIoctlRequest(id, kPlain, nullptr, 0) != static_cast<int>(kPlain)) return Report("warm-up failed"), 1;
    Report("opened " + std::to_string(id) + " " + std::to_string(RegionsMapped()));
    if (id < 0) return 1;
    for (;;) {
        std::string command = ReadCommand();
        if (command.empty()) break;
        if (command == "call" || command == "plain") {
            errno = 0;
            int r = qxIoctlRequest(id, command == "call" ? kHold : kPlain, nullptr, 0);
            Report(Done(r, errno));
        } else if (command == "swap-in-call") {
            // A call waits in the operation while the program puts a
            // socket of its own, with a datagram of its own queued, on the
            // endpoint's number: reports "swapped R ERRNO KEPT", KEPT
            // whether the program's datagram is still there afterwards.
            int endpoint = ClientEndpointFd();
            int pair[2];
            if (endpoint < 0 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
            Result r{-99, 0};
            std::thread call([&] {
                errno = 0;
                r.value = qxIoctlRequest(id, kHold, nullptr, 0);
                r.err = errno;
            });
            ReadCommand(); // the test saw the call in the operation
            // The call's poll, a few microseconds of receives by number
            // before it sleeps, is left to end first: a number replaced
            // during one of its tries is found only by the try after it,
            // which may already have read the program's datagram (nothing
            // is ever sent there).  The sleeping receive holds the
            // endpoint itself, and its slice ends in the check.
            usleep(200 * 1000);
            if (dup2(pair[0], endpoint) != endpoint || send(pair[1], "mine", 4, 0) != 4) return 1;
            call.join();
            char byte[8];
            bool kept = recv(endpoint, byte, sizeof(byte), MSG_DONTWAIT) == 4;
            close(pair[0]);
            close(pair[1]);
            close(endpoint);
            Report("swapped " + std::to_string(r.value) + " " + std::to_string(r.err) + " " + (kept ? "kept" : "taken"));
        } else if (command == "exhaust") {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            int highest = 0;
            for (int fd = 0; fd < 1024; fd++)
                if (fcntl(fd, F_GETFD) >= 0) highest = fd;
            limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Report("no limit"), 1;
            while (dup(0) >= 0) {
            }
            Report(errno == EMFILE ? "exhausted" : "not exhausted");
        } else if (command == "fork") {
            int out[2];
            if (pipe(out) != 0) return 1;
            pid_t child = fork();
            if (child == 0) {
                std::string line = ReplaceAndCall(id, "fork");
                ssize_t ignored = write(out[1], line.data(), line.size());
                (void)ignored;
                _exit(0);
            }
            close(out[1]);
            char text[256] = {};
            ssize_t got = read(out[0], text, sizeof(text) - 1);
            (void)got;
            close(out[0]);
            waitpid(child, nullptr, 0);
            Report(text);
        } else {
            Report(ReplaceAndCall(id, command));
        }
    }
    qxCloseRequest(id);
    return 0;
}

struct Done_ {
    int value = -99;
    int err = 0;
    std::int64_t at = 0;
};
Done_ ParseDone(const std::string &line) {
    std::istringstream in(line);
    std::string word;
    Done_ d;
    if (!(in >> word) || word != "done" || !(in >> d.value >> d.err >> d.at)) d.value = -99;
    return d;
}

const char *kRoads[] = {"datagrams", "region"};

class Liveness : public LeakCheckedTest {
  protected:
    void SetUp() override {
        QX_SKIP_UNLESS_ROOT("the client opens a device node, and the squatter becomes another user");
        LeakCheckedTest::SetUp();
    }
    void TearDown() override {
        if (!IsRoot()) return;
        client_ = Peer();
        server_ = Peer();
        LeakCheckedTest::TearDown();
    }

    // A server on a free id with its node, and a client of it on `road`,
    // warmed up: on the region road it has its region by then.
    void Start(const std::string &road) {
        started_ = false;
        node_ = dir_ / ("zelhealth-" + road);
        server_ = Peer("liveness_server", {"free", node_});
        id_ = std::stoi(server_.ReadLine());
        ASSERT_GE(id_, 0);
        client_ = Peer("liveness_client", {node_, road});
        std::string opened = client_.ReadLine();
        ASSERT_EQ(opened, "opened " + std::to_string(id_) + " " + (road == "region" ? "1" : "0"));
        started_ = true;
    }
    void Stop() {
        client_.WriteLine("");
        EXPECT_EQ(client_.Wait(), 0);
        server_.WriteLine("");
        server_.Wait();
        unlink(node_.c_str());
    }

    TempDir dir_;
    std::string node_;
    Peer server_, client_;
    int id_ = -1;
    bool started_ = false; // the last Start got its server and client going
};

// How the server goes away, and what holds its name afterwards.
enum class Event { Restart, Reregister, Squat, Exhausted };
struct Case {
    const char *name;
    Event event;
};
const Case kCases[] = {
    {"killed, and a new server binds the name", Event::Restart},
    {"unregistered and registered again", Event::Reregister},
    {"killed, and user nobody binds the name", Event::Squat},
    {"killed, with no descriptor left to the client", Event::Exhausted},
};

// The server goes away while the client's call waits in its operation (or,
// `idle`, between two calls, the second of which then finds it gone): the
// call ends within a second of the death (the bound is 100 ms; a second
// leaves room for a loaded machine), with ETIMEDOUT when it waited; the
// next call is served by a new server, or refused without a byte reaching a
// squatter.
void GoAway(Peer &server, Peer &client, int id, const std::string &node, Event event, bool idle, Peer *holder,
            bool *completed) {
    if (event == Event::Exhausted) {
        client.WriteLine("exhaust");
        ASSERT_EQ(client.ReadLine(), "exhausted");
    }
    if (!idle) {
        client.WriteLine("call");
        ASSERT_EQ(server.ReadLine(), "in-op");
    }
    std::int64_t death = 0;
    if (event == Event::Reregister) {
        server.WriteLine("rereg");
        death = MonotonicNs();
        ASSERT_EQ(server.ReadLine(), "again");
    } else {
        server.Kill(SIGKILL);
        server.Wait();
        death = MonotonicNs();
        if (event == Event::Restart) {
            *holder = Peer("liveness_server", {std::to_string(id), node});
            ASSERT_EQ(holder->ReadLine(), std::to_string(id));
        } else if (event == Event::Squat) {
            *holder = Peer("liveness_squatter", {std::to_string(id)});
            ASSERT_EQ(holder->ReadLine(), "bound");
        }
    }
    if (idle) client.WriteLine("plain");
    Done_ ended = ParseDone(client.ReadLine(3s));
    ASSERT_NE(ended.value, -99) << "the call did not end";
    double ms = static_cast<double>(ended.at - death) / 1e6;
    EXPECT_LT(ms, 1000.0) << "the call ended " << ms << " ms after its server went";
    if (!idle) {
        EXPECT_EQ(ended.value, -1);
        EXPECT_EQ(ended.err, ETIMEDOUT);
    } else if (ended.value != -1) {
        // Sent anew to whoever was judged to hold the name now.
        EXPECT_TRUE(event == Event::Restart || event == Event::Reregister) << ended.value;
        EXPECT_EQ(ended.value, static_cast<int>(kPlain));
    }
    std::cout << "[          ] ended " << ms << " ms after the server went\n";

    client.WriteLine("plain");
    Done_ next = ParseDone(client.ReadLine());
    switch (event) {
    case Event::Restart:
    case Event::Reregister:
        EXPECT_EQ(next.value, static_cast<int>(kPlain)) << "errno " << next.err;
        break;
    case Event::Squat:
        EXPECT_EQ(next.value, -1);
        EXPECT_EQ(next.err, EPERM);
        holder->WriteLine("count");
        EXPECT_EQ(holder->ReadLine(), "0") << "the squatter received a request";
        holder->WriteLine("");
        break;
    case Event::Exhausted:
        EXPECT_EQ(next.value, -1); // no descriptor for a new endpoint
        break;
    }
    *completed = true;
}

TEST_F(Liveness, AWaitEndsSoonAfterItsServerGoesWhoeverHoldsTheNameNext) {
    for (const char *road : kRoads) {
        for (const Case &c : kCases) {
            for (bool idle : {false, true}) {
                SCOPED_TRACE(std::string(road) + ": " + c.name + (idle ? ", between two calls" : ", in a call"));
                Start(road);
                if (!started_) return;
                Peer holder;
                bool completed = false;
                GoAway(server_, client_, id_, node_, c.event, idle, &holder, &completed);
                if (!completed) { // on with the next case: this one's peers go
                    client_ = Peer();
                    server_ = Peer();
                    unlink(node_.c_str());
                    continue;
                }
                client_.WriteLine("");
                client_.Wait();
                if (c.event == Event::Reregister) {
                    server_.WriteLine("");
                    server_.Wait();
                }
                holder = Peer();
                unlink(node_.c_str());
            }
        }
    }
}

// The program closes the endpoint's number, or puts a socket of its own
// there, behind the library's back, also in a forked child whose first
// exchange replaces the endpoint it inherited: the call is served (through
// a new endpoint, or the region) or fails with EBADF, never blocks; the
// program's socket receives nothing, and stays the program's.
TEST_F(Liveness, ANumberThatIsNoLongerTheEndpointIsNeitherSentToNorClosed) {
    for (const char *road : kRoads) {
        for (const char *how : {"dup2", "closefrom", "fork"}) {
            SCOPED_TRACE(std::string(road) + ": " + how);
            Start(road);
            if (HasFatalFailure()) return;
            client_.WriteLine(how);
            std::istringstream in(client_.ReadLine(5s));
            std::string word, intact;
            int r = -99, err = 0, received = -1;
            in >> word >> r >> err >> received >> intact;
            ASSERT_EQ(word, "replaced") << "the call did not return";
            EXPECT_TRUE(r == static_cast<int>(kPlain) || (r == -1 && err == EBADF)) << r << " errno " << err;
            EXPECT_EQ(received, 0) << "the program's socket received the request";
            EXPECT_EQ(intact, "intact") << "the library closed the program's descriptor";
            client_.WriteLine("plain");
            Done_ next = ParseDone(client_.ReadLine());
            EXPECT_EQ(next.value, static_cast<int>(kPlain)) << "errno " << next.err;
            Stop();
        }
    }
    // On the datagrams, while a call waits: the wait ends with EBADF (its
    // reply can never come there) without reading the program's datagram,
    // and the next call (once the held operation is ended) is served
    // through a new endpoint.
    SCOPED_TRACE("datagrams: dup2 while a call waits");
    Start("datagrams");
    if (HasFatalFailure()) return;
    client_.WriteLine("swap-in-call");
    ASSERT_EQ(server_.ReadLine(), "in-op");
    client_.WriteLine("go");
    EXPECT_EQ(client_.ReadLine(), "swapped -1 " + std::to_string(EBADF) + " kept");
    server_.WriteLine("rereg"); // ends the held operation
    ASSERT_EQ(server_.ReadLine(), "again");
    client_.WriteLine("plain");
    Done_ next = ParseDone(client_.ReadLine());
    EXPECT_EQ(next.value, static_cast<int>(kPlain)) << "errno " << next.err;
    Stop();
}

} // namespace

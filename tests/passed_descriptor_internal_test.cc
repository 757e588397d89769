// SPDX-License-Identifier: MIT
// Descriptors that a peer passes to a server: a TCP socket whose last close
// blocks (unsent data, a zero window, SO_LINGER on) is passed to the server
// endpoint and to the offer endpoint, and an innocent client is answered at
// once meanwhile.  The server endpoint refuses descriptors where the kernel
// lets it; an older kernel's behaviour is had by allowing them again on the
// endpoint, and everything that still arrives is closed by the disposer,
// off the receive thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/registry.h"
#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

constexpr int kLingerSeconds = 3;
constexpr auto kInnocentBound = 100ms;

InterfaceOps ops{[](int) { return 0; }, [](int) { return 0; }, nullptr,
                 [](int, std::uint32_t cmd, std::uint64_t) { return static_cast<int>(cmd & 0xff); }};

// Loopback up in this network namespace (tests run in one of their own).
bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up && (ifr.ifr_flags & IFF_UP) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return up;
}

// A listener that never accepts nor reads, with a tiny receive buffer.
int Listener(sockaddr_in *at) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    *at = sockaddr_in{};
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*at);
    if (bind(l, reinterpret_cast<sockaddr *>(at), sizeof(*at)) != 0 || listen(l, 64) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(at), &len) != 0) {
        close(l);
        return -1;
    }
    return l;
}

// A connection to `at` whose send queue is full against a zero window, with
// SO_LINGER on: its last close blocks for kLingerSeconds.
int BlockingConnection(const sockaddr_in &at) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    if (connect(c, reinterpret_cast<const sockaddr *>(&at), sizeof(at)) != 0) {
        close(c);
        return -1;
    }
    fcntl(c, F_SETFL, O_NONBLOCK);
    static char junk[65536];
    // Until the window is shut and the send queue full.
    for (int quiet = 0; quiet < 20;) {
        if (send(c, junk, sizeof(junk), MSG_NOSIGNAL) > 0) {
            quiet = 0;
        } else {
            quiet++;
            usleep(2000);
        }
    }
    linger l{1, kLingerSeconds};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    return c;
}

// Passes `fds` with one datagram of `type` to `to` from `me`; errno of the send on failure.
int Pass(RawSocket &me, const std::string &to, std::int32_t type, int id, const std::vector<int> &fds) {
    Wire w;
    w.type(type).id(id).cmd(0x11);
    sockaddr_un addr = AbstractAddress(to);
    iovec iov{w.bytes, kHeaderSize + 1};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = kAddressSize;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    return sendmsg(me.fd(), &msg, MSG_DONTWAIT) < 0 ? errno : 0;
}

// The attacker: args id, where ("request": an ioctl carrying the
// descriptors to the server endpoint; "offer": offers carrying them to the
// offer endpoint, each with its nudge), rounds.  Reports "sent N" (N
// datagrams that carried descriptors) or "refused E" (the send's errno),
// then keeps its listener until told, so that the closes stay blocked.
QX_PEER(blocking_passer) {
    const int id = std::stoi(args.at(0));
    const bool offer = args.at(1) == "offer";
    const int rounds = std::stoi(args.at(2));
    sockaddr_in at;
    int listener = Listener(&at);
    if (listener < 0) {
        Report("no listener");
        return 1;
    }
    RawSocket me("qxtest-passer-" + std::to_string(getpid()));
    int sent = 0;
    int refused = 0;
    std::vector<int> kept; // refused: closed only once the listener has gone
    for (int round = 0; round < rounds; round++) {
        std::vector<int> fds;
        for (int k = 0; k < (offer ? 1 : 4); k++) fds.push_back(BlockingConnection(at));
        int error = Pass(me, offer ? OfferName(id) : ServerName(id), offer ? 8 : kIoctl, id, fds);
        if (error == 0 && offer) me.SendTo(ServerName(id), Wire().type(8).id(id), kHeaderSize + 1);
        if (error == 0) {
            sent++;
            for (int fd : fds) close(fd); // not the last reference while in flight: no wait here
        } else {
            refused = error;
            kept.insert(kept.end(), fds.begin(), fds.end());
        }
    }
    Report(sent > 0 ? "sent " + std::to_string(sent) : "refused " + std::to_string(refused));
    ReadCommand();
    close(listener);
    for (int fd : kept) close(fd);
    return 0;
}

// The proof that the weapon works: a close of one such connection blocks.
QX_PEER(blocking_close_timer) {
    sockaddr_in at;
    int listener = Listener(&at);
    int c = listener < 0 ? -1 : BlockingConnection(at);
    if (c < 0) {
        Report("no connection");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    close(c);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Report(std::to_string(ms.count()));
    close(listener);
    return 0;
}

class PassedDescriptors : public LeakCheckedTest {
  protected:
    void SetUp() override {
        if (!LoopbackUp()) GTEST_SKIP() << "no loopback interface could be brought up in this namespace";
        LeakCheckedTest::SetUp();
        id_ = RegisterFreeServer(&ops, 1, 255);
        ASSERT_GE(id_, 0);
        NoteId(id_);
    }
    void TearDown() override {
        if (id_ >= 0) qxUnRegisterInterface(id_);
        LeakCheckedTest::TearDown();
    }

    // The kernel delivers descriptors to the server endpoint again, as one
    // without SO_PASSRIGHTS does.
    bool AsAnOlderKernel() {
        qx::InterfaceRecord *record = qx::FindInterface(id_);
        if (record == nullptr) return false;
        int on = 1;
        bool done = setsockopt(record->sock, SOL_SOCKET, SO_PASSRIGHTS, &on, sizeof(on)) == 0;
        qx::ReleaseInterface(id_);
        return done;
    }

    // The longest an innocent client waited for its answer, over a few calls.
    std::chrono::milliseconds InnocentWait() {
        RawSocket innocent("qxtest-innocent-" + std::to_string(getpid()));
        std::chrono::milliseconds longest{0};
        for (int call = 0; call < 5; call++) {
            auto start = std::chrono::steady_clock::now();
            Wire got;
            if (innocent.SendTo(ServerName(id_), Wire().type(kIoctl).id(id_).cmd(0x42), kHeaderSize + 1) < 0 ||
                innocent.Receive(got, 10s) < 0 || got.status() != 0x42)
                return 10s;
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start));
            usleep(20000);
        }
        return longest;
    }

    int id_ = -1;
};

TEST_F(PassedDescriptors, TheWeaponBlocksItsClose) {
    Peer timer("blocking_close_timer");
    const std::string line = timer.ReadLine(20s);
    ASSERT_NE(line, "no connection");
    EXPECT_GE(std::stoi(line), 1000 * kLingerSeconds / 2) << "a close of the connection did not block";
}

TEST_F(PassedDescriptors, AnInnocentClientIsAnsweredAtOnceDuringTheAttack) {
    struct Case {
        const char *what;
        const char *where;
        bool olderKernel;
    } cases[] = {
        {"to the server endpoint, which refuses them", "request", false},
        {"to the server endpoint of a kernel that delivers them", "request", true},
        {"to the offer endpoint, with nudges", "offer", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.olderKernel) {
            ASSERT_TRUE(AsAnOlderKernel());
        }
        const int before = OpenDescriptorCount();
        {
            Peer attacker("blocking_passer", {std::to_string(id_), c.where, "3"});
            const std::string line = attacker.ReadLine(30s);
            if (c.olderKernel || std::string(c.where) == "offer") {
                EXPECT_EQ(line, "sent 3");
            } else {
                // A kernel without SO_PASSRIGHTS delivers them: the case below.
                EXPECT_TRUE(line == "refused " + std::to_string(EPERM) || line == "sent 3") << line;
            }
            EXPECT_LE(InnocentWait(), kInnocentBound);
            attacker.WriteLine("");
            EXPECT_EQ(attacker.Wait(30s), 0);
        }
        // The disposer has closed them all once the attacker let go.
        EXPECT_TRUE(Eventually([&] { return OpenDescriptorCount() == before; }, 20s))
            << OpenDescriptorCount() - before << " descriptors still open";
        qxUnRegisterInterface(id_);
        id_ = RegisterFreeServer(&ops, 1, 255);
        ASSERT_GE(id_, 0);
        NoteId(id_);
    }
}

} // namespace

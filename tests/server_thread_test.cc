// SPDX-License-Identifier: MIT
// The receive thread of a server interface, seen from a raw socket that
// poses as a client: one reply per request, laid out byte by byte, sent back
// to the request's own sender; 22 for whatever the table does not provide;
// the payload copies an operation makes; and a thread that stops for good
// once its interface is unregistered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

constexpr int kLo = 100000; // server ids well clear of the device-node range
constexpr int kHi = 999999;
constexpr std::size_t kBare = kHeaderSize + 1; // a message without payload

// ---- a scripted operations table ---------------------------------------

enum Slot { kOpenSlot, kCloseSlot, kIoctlSlot };
struct Call {
    Slot slot;
    int id;
    std::uint32_t cmd;
    std::uint64_t arg;
};

// ioctl codes the scripted operation understands.
enum : std::uint32_t {
    kPlain = 0x10,      // stages nothing
    kStageFull = 0x20,  // stages 4096 pattern bytes at arg
    kStageTwice = 0x30, // stages 100 bytes at arg, then 7 at arg + 8
    kEcho = 0x40,       // reads 4096 request bytes and stages them back at arg
    kBlock = 0x50,      // waits until the test opens the gate
    kSlow = 0x60,       // computes for 2 ms, reaching no cancellation point
};

std::mutex callsLock;
std::vector<Call> calls;
std::atomic<int> nextStatus{0};
std::atomic<bool> gateOpen{true};
std::atomic<int> active{0};  // operations running right now
std::atomic<int> started{0}; // operations begun since the last reset
std::atomic<int> copyResult{0};

unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

void Reset() {
    std::lock_guard<std::mutex> g(callsLock);
    calls.clear();
    nextStatus = 0;
    gateOpen = true;
    started = 0;
    copyResult = 0;
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(callsLock);
    return calls;
}

// Counts an operation as running for its whole length; a cancelled thread
// unwinds through the destructor.
struct Running {
    explicit Running(Call c) {
        active++;
        started++;
        std::lock_guard<std::mutex> g(callsLock);
        calls.push_back(c);
    }
    ~Running() { active--; }
};

int ScriptedOpen(int id) {
    Running r({kOpenSlot, id, 0, 0});
    return nextStatus;
}

int ScriptedClose(int id) {
    Running r({kCloseSlot, id, 0, 0});
    return nextStatus;
}

int ScriptedIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    Running r({kIoctlSlot, id, cmd, arg});
    auto *client = reinterpret_cast<void *>(arg);
    static unsigned char buf[4096]; // only the one receive thread uses it at a time
    int copied = 0;
    switch (cmd) {
    case kStageFull:
        for (std::size_t i = 0; i < sizeof(buf); i++) buf[i] = Pattern(i);
        copied = qxCopyToClient(id, client, buf, 4096);
        break;
    case kStageTwice:
        std::memset(buf, 0xaa, 100);
        copied = qxCopyToClient(id, client, buf, 100);
        std::memset(buf, 0x55, 7);
        copied |= qxCopyToClient(id, static_cast<char *>(client) + 8, buf, 7);
        break;
    case kEcho:
        std::memset(buf, 0xee, sizeof(buf));
        copied = qxCopyFromClient(id, buf, client, 4096);
        copied |= qxCopyToClient(id, client, buf, 4096);
        break;
    case kBlock:
        while (!gateOpen) std::this_thread::sleep_for(1ms);
        break;
    case kSlow: {
        auto until = std::chrono::steady_clock::now() + 2ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        break;
    }
    default:
        break;
    }
    copyResult = copied;
    return nextStatus;
}

InterfaceOps fullOps{ScriptedOpen, ScriptedClose, nullptr, ScriptedIoctl};
InterfaceOps noSlots{nullptr, nullptr, nullptr, nullptr};
InterfaceOps noOpen{nullptr, ScriptedClose, nullptr, ScriptedIoctl};
InterfaceOps noClose{ScriptedOpen, nullptr, nullptr, ScriptedIoctl};
InterfaceOps noIoctl{ScriptedOpen, ScriptedClose, nullptr, nullptr};

// ---- the client side, as raw sockets -----------------------------------

std::string UniqueName(const char *tag) {
    static std::atomic<int> counter{0};
    return "qxtest-h1-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// One datagram within `timeout`; returns its real length even if it was
// longer than a message, or -1 on time-out.
ssize_t ReceiveWhole(RawSocket &s, Wire &w, std::chrono::milliseconds timeout,
                     std::string *from = nullptr) {
    pollfd p{s.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    sockaddr_un addr;
    socklen_t addrLen = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    std::memset(w.bytes, 0, sizeof(w.bytes));
    ssize_t got = recvfrom(s.fd(), w.bytes, sizeof(w.bytes), MSG_TRUNC,
                           reinterpret_cast<sockaddr *>(&addr), &addrLen);
    if (from != nullptr) {
        from->clear();
        if (addrLen == kAddressSize) from->assign(addr.sun_path + 1);
        else *from = "<address of length " + std::to_string(addrLen) + ">";
    }
    return got;
}

// Compares a received datagram with the expected one over the whole message.
void ExpectSameBytes(const Wire &got, ssize_t gotSize, const Wire &want, std::size_t wantSize) {
    ASSERT_EQ(gotSize, static_cast<ssize_t>(wantSize)) << "reply datagram length";
    for (std::size_t i = 0; i < kMessageSize; i++)
        ASSERT_EQ(got.bytes[i], want.bytes[i]) << "first differing reply byte at offset " << i;
}

Wire Request(std::int32_t type, std::int32_t id, std::uint32_t cmd = 0, std::uint64_t arg = 0) {
    Wire w;
    w.type(type).id(id).cmd(cmd).arg(arg);
    return w;
}

Wire Reply(std::int32_t id, std::int32_t status, std::uint64_t arg = 0, std::uint32_t len = 0) {
    Wire w;
    w.type(kReply).id(id).status(status).arg(arg).len(len);
    return w;
}

class ServerThread : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        Reset();
    }
    void TearDown() override {
        for (int id : registered_) qxUnRegisterInterface(id);
        gateOpen = true;
        LeakCheckedTest::TearDown();
    }

    int Serve(InterfaceOps *ops) {
        int id = RegisterFreeServer(ops, kLo, kHi);
        if (id >= 0) {
            registered_.push_back(id);
            NoteId(id);
        }
        return id;
    }

  private:
    std::vector<int> registered_;
};

// ---- replies, byte by byte ---------------------------------------------

struct ReplyCase {
    const char *name;
    std::int32_t type;
    int idOffset; // the request's id is the interface's id plus this
    std::uint32_t cmd;
    std::uint64_t arg;
    std::int32_t status;
};

TEST_F(ServerThread, EachRequestIsAnsweredWithItsStatusAndId) {
    const ReplyCase cases[] = {
        {"open, status 0", kOpen, 0, 0, 0, 0},
        {"close, status -1", kClose, 0, 0, 0, -1},
        {"ioctl, status 12345", kIoctl, 0, kPlain, 0xdeadbeefcafef00dULL, 12345},
        {"ioctl for another id, INT_MIN", kIoctl, 1, kPlain, 0x1000, INT_MIN},
        {"open for another id, -7", kOpen, -7, 0, 0, -7},
        {"close, INT_MAX", kClose, 3, 0, 0, INT_MAX},
    };
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket client(UniqueName("reply"));
    ASSERT_TRUE(client.ok());

    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        nextStatus = c.status;
        std::int32_t requestId = id + c.idOffset;
        Wire request = Request(c.type, requestId, c.cmd, c.arg);
        ASSERT_EQ(client.SendTo(ServerName(id), request, kBare), static_cast<ssize_t>(kBare));

        Wire got;
        std::string from;
        ssize_t size = ReceiveWhole(client, got, 3s, &from);
        EXPECT_EQ(from, ServerName(id)) << "the reply comes from the server endpoint";
        // cmd is never echoed, and nothing was staged: arg 0, len 0.
        ExpectSameBytes(got, size, Reply(requestId, c.status), kBare);

        std::vector<Call> ran = Calls();
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].slot, c.type == kOpen ? kOpenSlot : c.type == kClose ? kCloseSlot : kIoctlSlot);
        EXPECT_EQ(ran[0].id, id) << "an operation is called with the interface's own id, whatever the request says";
        EXPECT_EQ(ran[0].cmd, c.cmd);
        EXPECT_EQ(ran[0].arg, c.arg);
    }
}

TEST_F(ServerThread, FullPayloadGoesOutAs4125Bytes) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket client(UniqueName("full"));
    ASSERT_TRUE(client.ok());
    nextStatus = 99;
    const std::uint64_t arg = 0x00007f0012345678ULL;
    ASSERT_EQ(client.SendTo(ServerName(id), Request(kIoctl, id, kStageFull, arg), kBare),
              static_cast<ssize_t>(kBare));

    Wire want = Reply(id, 99, arg, 4096);
    for (std::size_t i = 0; i < 4096; i++) want.data()[i] = Pattern(i);
    Wire got;
    ssize_t size = ReceiveWhole(client, got, 3s);
    ExpectSameBytes(got, size, want, kMessageSize);
    EXPECT_EQ(copyResult, 0);
}

TEST_F(ServerThread, SecondStagingReplacesTheFirst) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket client(UniqueName("twice"));
    ASSERT_TRUE(client.ok());
    const std::uint64_t arg = 0x5000;
    ASSERT_EQ(client.SendTo(ServerName(id), Request(kIoctl, id, kStageTwice, arg), kBare),
              static_cast<ssize_t>(kBare));

    // Only the second call's address and 7 bytes; none of the first 100.
    Wire want = Reply(id, 0, arg + 8, 7);
    std::memset(want.data(), 0x55, 7);
    Wire got;
    ssize_t size = ReceiveWhole(client, got, 3s);
    ExpectSameBytes(got, size, want, kBare + 7);
    EXPECT_EQ(copyResult, 0);
}

TEST_F(ServerThread, CopyFromClientReadsTheRequestBytesThenZeros) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket client(UniqueName("echo"));
    ASSERT_TRUE(client.ok());

    // The operation always reads 4096 bytes, whatever the request's len.
    for (std::uint32_t sent : {0u, 5u, 4095u, 4096u}) {
        SCOPED_TRACE("request with " + std::to_string(sent) + " payload bytes");
        const std::uint64_t arg = 0x7000 + sent;
        Wire request = Request(kIoctl, id, kEcho, arg);
        request.len(sent);
        for (std::uint32_t i = 0; i < sent; i++) request.data()[i] = static_cast<unsigned char>(0x80 | (i % 97));
        ASSERT_EQ(client.SendTo(ServerName(id), request, kBare + sent), static_cast<ssize_t>(kBare + sent));

        Wire want = Reply(id, 0, arg, 4096);
        std::memcpy(want.data(), request.data(), sent);
        Wire got;
        ssize_t size = ReceiveWhole(client, got, 3s);
        ExpectSameBytes(got, size, want, kMessageSize);
        EXPECT_EQ(copyResult, 0);
    }
}

// ---- what the table does not provide -----------------------------------

struct NotProvidedCase {
    const char *name;
    InterfaceOps *ops;
    std::int32_t type;
    std::size_t size; // datagram length; 0 is an empty datagram
};

TEST_F(ServerThread, WhatTheTableDoesNotProvideIsAnswered22) {
    const NotProvidedCase cases[] = {
        {"null table, open", nullptr, kOpen, kBare},
        {"null table, close", nullptr, kClose, kBare},
        {"null table, ioctl", nullptr, kIoctl, kBare},
        {"all slots empty, ioctl", &noSlots, kIoctl, kBare},
        {"empty open slot", &noOpen, kOpen, kBare},
        {"empty close slot", &noClose, kClose, kBare},
        {"empty ioctl slot", &noIoctl, kIoctl, kBare},
        {"type 0", &fullOps, 0, kBare},
        {"type 7 (a reply)", &fullOps, kReply, kBare},
        {"type 8 (a region offer) with no descriptor", &fullOps, 8, kBare},
        {"type 9 (a doorbell) from a peer with no region", &fullOps, 9, kBare},
        {"type 99", &fullOps, 99, kBare},
        {"type -1", &fullOps, -1, kBare},
        {"empty datagram", &fullOps, 0, 0},
    };
    for (const NotProvidedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        int id = Serve(c.ops);
        ASSERT_GE(id, 0);
        RawSocket client(UniqueName("22"));
        ASSERT_TRUE(client.ok());
        nextStatus = 5; // what an operation would have returned
        Wire request = Request(c.type, id + 1, 0x1234, 0x9999);
        ASSERT_EQ(client.SendTo(ServerName(id), request, c.size), static_cast<ssize_t>(c.size));

        Wire got;
        ssize_t size = ReceiveWhole(client, got, 3s);
        // An empty datagram reads as a request of type 0 with id 0.
        ExpectSameBytes(got, size, Reply(c.size == 0 ? 0 : id + 1, 22), kBare);
        EXPECT_TRUE(Calls().empty()) << "an operation ran";
    }
}

// ---- senders ---------------------------------------------------------------

TEST_F(ServerThread, TwoClientsAreAnsweredAtTheirOwnAddressesInArrivalOrder) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket a(UniqueName("a"));
    RawSocket b(UniqueName("b"));
    ASSERT_TRUE(a.ok() && b.ok());

    // The first request holds the thread, so the others queue up behind it
    // in the order they were sent.
    gateOpen = false;
    ASSERT_EQ(a.SendTo(ServerName(id), Request(kIoctl, 1001, kBlock, 1), kBare), static_cast<ssize_t>(kBare));
    ASSERT_TRUE(Eventually([] { return started.load() == 1; }));
    ASSERT_EQ(b.SendTo(ServerName(id), Request(kIoctl, 1002, kPlain, 2), kBare), static_cast<ssize_t>(kBare));
    ASSERT_EQ(a.SendTo(ServerName(id), Request(kOpen, 1003), kBare), static_cast<ssize_t>(kBare));
    ASSERT_EQ(b.SendTo(ServerName(id), Request(kClose, 1004), kBare), static_cast<ssize_t>(kBare));
    gateOpen = true;

    Wire got;
    std::string from;
    for (int want : {1001, 1003}) {
        ASSERT_EQ(ReceiveWhole(a, got, 3s, &from), static_cast<ssize_t>(kBare));
        EXPECT_EQ(got.id(), want);
        EXPECT_EQ(from, ServerName(id));
    }
    for (int want : {1002, 1004}) {
        ASSERT_EQ(ReceiveWhole(b, got, 3s, &from), static_cast<ssize_t>(kBare));
        EXPECT_EQ(got.id(), want);
        EXPECT_EQ(from, ServerName(id));
    }
    // In arrival order: the two ioctls (told apart by their arg), the open,
    // the close.
    std::vector<std::pair<Slot, std::uint64_t>> order;
    for (const Call &c : Calls()) order.emplace_back(c.slot, c.arg);
    EXPECT_EQ(order, (std::vector<std::pair<Slot, std::uint64_t>>{
                         {kIoctlSlot, 1}, {kIoctlSlot, 2}, {kOpenSlot, 0}, {kCloseSlot, 0}}));
}

TEST_F(ServerThread, UnboundSenderDoesNotEarnAnotherClientASecondReply) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket bound(UniqueName("bound"));
    RawSocket unbound;
    ASSERT_TRUE(bound.ok() && unbound.ok());

    ASSERT_EQ(bound.SendTo(ServerName(id), Request(kOpen, 2001), kBare), static_cast<ssize_t>(kBare));
    Wire got;
    ASSERT_EQ(ReceiveWhole(bound, got, 3s), static_cast<ssize_t>(kBare));
    EXPECT_EQ(got.id(), 2001);

    ASSERT_EQ(unbound.SendTo(ServerName(id), Request(kOpen, 2002), kBare), static_cast<ssize_t>(kBare));
    ASSERT_EQ(bound.SendTo(ServerName(id), Request(kOpen, 2003), kBare), static_cast<ssize_t>(kBare));

    // A reply meant for the unbound sender, sent to the last sender's
    // address instead, would come before this one.
    ASSERT_EQ(ReceiveWhole(bound, got, 3s), static_cast<ssize_t>(kBare));
    EXPECT_EQ(got.id(), 2003);
    EXPECT_EQ(Calls().size(), 3u) << "the unbound sender's request is still served";
}

// A sender bound to a copy of a client's name text with a shorter address
// length is a different endpoint; answering at the padded 110-byte address
// would hand that client a reply, and the payload address, of the sender's
// choosing.  It gets no reply, and the client gets nothing.
TEST_F(ServerThread, SenderBoundWithAShortAddressIsNotAnsweredAtThePaddedOne) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket victim(UniqueName("victim"));
    ASSERT_TRUE(victim.ok());
    int copycat = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(copycat, 0);
    sockaddr_un shortName = AbstractAddress(victim.name());
    auto shortLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + victim.name().size());
    ASSERT_EQ(bind(copycat, reinterpret_cast<sockaddr *>(&shortName), shortLength), 0);

    Wire request = Request(kOpen, 2101);
    sockaddr_un server = AbstractAddress(ServerName(id));
    ASSERT_EQ(sendto(copycat, request.bytes, kBare, 0, reinterpret_cast<sockaddr *>(&server), sizeof(server)),
              static_cast<ssize_t>(kBare));
    // A request from a full-length sender afterwards shows the first was
    // handled (the thread serves in arrival order).
    RawSocket witness(UniqueName("witness"));
    ASSERT_TRUE(witness.ok());
    ASSERT_EQ(witness.SendTo(ServerName(id), Request(kOpen, 2102), kBare), static_cast<ssize_t>(kBare));
    Wire got;
    ASSERT_EQ(ReceiveWhole(witness, got, 3s), static_cast<ssize_t>(kBare));
    EXPECT_EQ(got.id(), 2102);

    EXPECT_EQ(victim.Receive(got, 100ms), -1) << "the copied name's owner got the reply";
    char byte;
    EXPECT_EQ(recv(copycat, &byte, 1, MSG_DONTWAIT), -1) << "the short-named sender was answered";
    close(copycat);
}

TEST_F(ServerThread, ClientThatNeverReadsDoesNotHoldUpOthers) {
    int id = Serve(&fullOps);
    ASSERT_GE(id, 0);
    RawSocket flooder(UniqueName("flood"));
    RawSocket other(UniqueName("other"));
    ASSERT_TRUE(flooder.ok() && other.ok());

    // Far more full-size replies than the flooder's receive queue holds.
    Wire flood = Request(kIoctl, id, kStageFull, 0x1000);
    sockaddr_un server = AbstractAddress(ServerName(id));
    int sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (sent < 100 && std::chrono::steady_clock::now() < deadline) {
        if (sendto(flooder.fd(), flood.bytes, kBare, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&server),
                   kAddressSize) == static_cast<ssize_t>(kBare))
            sent++;
        else
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(sent, 20) << "the server stopped taking requests";

    Wire request = Request(kOpen, 3001);
    bool delivered = false;
    deadline = std::chrono::steady_clock::now() + 3s;
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
        delivered = sendto(other.fd(), request.bytes, kBare, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&server),
                           kAddressSize) == static_cast<ssize_t>(kBare);
        if (!delivered) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(delivered) << "the server's queue never drained";
    Wire got;
    ASSERT_EQ(ReceiveWhole(other, got, 5s), static_cast<ssize_t>(kBare)) << "the other client got no reply";
    EXPECT_EQ(got.id(), 3001);
    EXPECT_EQ(got.status(), 0);
}

// ---- the end of the thread -------------------------------------------------

TEST_F(ServerThread, NoOperationRunsOnceUnregistrationHasReturned) {
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Reset();
        int id = RegisterFreeServer(&fullOps, kLo, kHi);
        ASSERT_GE(id, 0);
        NoteId(id);
        RawSocket client(UniqueName("end"));
        ASSERT_TRUE(client.ok());
        // Keep the thread busy with slow operations while it is stopped: a
        // cancellation requested meanwhile waits for the operation to end.
        Wire slow = Request(kIoctl, id, kSlow, 0);
        for (int i = 0; i < 8; i++) client.SendTo(ServerName(id), slow, kBare);
        ASSERT_TRUE(Eventually([] { return started.load() >= 1; }));

        EXPECT_EQ(qxUnRegisterInterface(id), 0);
        EXPECT_EQ(active.load(), 0) << "an operation is still running";
        int ran = started.load();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(started.load(), ran) << "an operation began after unregistration returned";
        EXPECT_FALSE(ServerNameBound(id));
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// The client's half of an exchange against raw sockets posing as the
// server: what it sends, which datagram it takes as its reply, what it
// writes into its own memory and what it refuses.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// The reconnects field of a client endpoint name
// "qxhealthc-<seed>-<pid>-<id>-<reconnects>-<random>".
int Reconnects(const std::string &name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dash; (dash = name.find('-', start)) != std::string::npos; start = dash + 1)
        parts.push_back(name.substr(start, dash - start));
    parts.push_back(name.substr(start));
    if (parts.size() != 6 || parts[0] != "qxhealthc") return -1;
    return static_cast<int>(std::stoul(parts[4], nullptr, 16));
}

// A socket bound to the text of `name` with a shorter address length than
// the 110 bytes the system uses: a different endpoint.
// A reply for `arg` with `len` bytes of payload; its whole data area holds
// 0x40, 0x41, ..., so bytes written past `len` would show.
Wire Reply(const Wire &request, std::int32_t status, const void *arg, std::uint32_t len) {
    Wire w;
    w.type(kReply).id(request.id()).status(status).arg(reinterpret_cast<std::uintptr_t>(arg)).len(len);
    for (std::size_t i = 0; i < kMessageSize - kHeaderSize; i++) w.data()[i] = static_cast<unsigned char>(0x40 + i);
    return w;
}

// Binds the server name of args[0] as user nobody and answers every request
// with status 0 and 16 bytes 0x77 for client address args[1].
QX_PEER(nobody_server) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
        Report("no setuid");
        return 1;
    }
    RawSocket server(ServerName(std::stoi(args.at(0))));
    if (!server.ok()) {
        Report("taken");
        return 1;
    }
    Report("bound");
    for (;;) {
        Wire request;
        std::string from;
        if (server.Receive(request, 20s, &from) < 0) return 0;
        Wire reply;
        reply.type(kReply).id(request.id()).arg(std::stoull(args.at(1))).len(16);
        std::memset(reply.data(), 0x77, 16);
        server.SendTo(from, reply, kHeaderSize + 1 + 16);
        Report("replied");
    }
}

// A client registration of an id whose server name a raw socket here holds.
class Exchange : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        server_ = PoseAsServer(&id_);
        ASSERT_TRUE(server_) << "no free server name";
        NoteId(id_);
        ASSERT_EQ(qxRegisterInterface(id_, nullptr, REGISTER_CLIENT), 0);
    }
    void TearDown() override {
        qxUnRegisterInterface(id_);
        server_.reset();
        LeakCheckedTest::TearDown();
    }

    std::future<Result> Ioctl(std::uint32_t cmd, void *arg = nullptr, std::uint32_t len = 0) {
        int id = id_;
        return Async([=] { return qxIoctlRequest(id, cmd, arg, len); });
    }
    // The next request at the raw server; returns its size and the sender.
    ssize_t TakeRequest(Wire &w, std::string *from) { return server_->Receive(w, 10s, from); }

    int id_ = -1;
    std::unique_ptr<RawSocket> server_;
};

TEST_F(Exchange, RequestsCarryExactlyTheirPayload) {
    unsigned char input[QX_MAX_PAYLOAD + 8];
    for (std::size_t i = 0; i < sizeof(input); i++) input[i] = static_cast<unsigned char>(i % 253 + 1);
    for (std::uint32_t len : {0u, 1u, 4096u}) {
        SCOPED_TRACE(len);
        std::future<Result> call = Ioctl(0x1234, input, len);
        Wire w;
        std::string from;
        ASSERT_EQ(TakeRequest(w, &from), static_cast<ssize_t>(kHeaderSize + 1 + len));
        EXPECT_EQ(w.type(), kIoctl);
        EXPECT_EQ(w.id(), id_);
        EXPECT_EQ(w.cmd(), 0x1234u);
        EXPECT_EQ(w.arg(), reinterpret_cast<std::uintptr_t>(input));
        EXPECT_EQ(w.len(), len);
        EXPECT_EQ(std::memcmp(w.data(), input, len), 0);
        EXPECT_EQ(w.data()[len], 0);
        server_->SendTo(from, Reply(w, 3, nullptr, 0), kHeaderSize + 1);
        EXPECT_EQ(Get(call).value, 3);
    }
}

TEST_F(Exchange, NoServerMeansRefusedWithoutWaiting) {
    qxUnRegisterInterface(id_);
    server_.reset();
    // Another process may bind the freed name meanwhile; take a new id then.
    Result r{};
    for (int attempt = 0; attempt < 20; attempt++) {
        id_ = FreeId();
        ASSERT_EQ(qxRegisterInterface(id_, nullptr, REGISTER_CLIENT), 0);
        auto start = std::chrono::steady_clock::now();
        std::future<Result> call = Ioctl(1);
        r = Get(call);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        if (r.err == ECONNREFUSED || !ServerNameBound(id_)) break;
        qxUnRegisterInterface(id_);
    }
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, ECONNREFUSED);
    NoteId(id_);
}

TEST_F(Exchange, InvalidIoctlArgumentsSendNothing) {
    unsigned char buf[QX_MAX_PAYLOAD + 1] = {};
    struct Row {
        void *arg;
        std::uint32_t len;
        int err;
    } rows[] = {{buf, QX_MAX_PAYLOAD + 1, EINVAL}, {buf, 0xffffffffu, EINVAL}, {nullptr, 1, EFAULT},
                {nullptr, QX_MAX_PAYLOAD, EFAULT}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.len);
        std::future<Result> call = Ioctl(1, row.arg, row.len);
        Result r = Get(call);
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, row.err);
    }
    Wire w;
    EXPECT_EQ(server_->Receive(w, 100ms), -1) << "a request was sent";
}

TEST_F(Exchange, DatagramsFromOtherSourcesAreIgnored) {
    unsigned char target[8] = {};
    unsigned char decoy[8] = {};
    std::future<Result> call = Ioctl(5);
    Wire request;
    std::string client;
    ASSERT_GT(TakeRequest(request, &client), 0);

    RawSocket other("qxtest-other-" + std::to_string(getpid()) + "-" + std::to_string(id_));
    RawSocket unnamed;
    RawSocket shortName(ServerName(id_), AddressLength::kText);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(shortName.ok());
    // The client endpoint is connected to the server's socket, so the
    // kernel turns the others away before anything reaches the client.
    Wire fake = Reply(request, 100, decoy, 8);
    errno = 0;
    EXPECT_EQ(other.SendTo(client, fake, kHeaderSize + 9), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(unnamed.SendTo(client, fake, kHeaderSize + 9), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(shortName.SendTo(client, fake, kHeaderSize + 9), -1);
    EXPECT_EQ(errno, EPERM);
    server_->SendTo(client, Reply(request, 42, target, 8), kHeaderSize + 9);

    EXPECT_EQ(Get(call).value, 42);
    EXPECT_EQ(target[0], 0x40);
    EXPECT_EQ(target[7], 0x47);
    EXPECT_EQ(std::count(decoy, decoy + 8, 0), 8) << "an ignored datagram wrote memory";
}

// Each row's reply follows one that left a payload of 8 bytes for the guard
// in the record's reply buffer, so a refused reply cannot fall back on it.
TEST_F(Exchange, RepliesAreTakenAsTheySayOrRefusedWhole) {
    unsigned char guard[64];
    unsigned char *target = guard + 16;
    struct Row {
        const char *name;
        std::int32_t type, idDelta, status;
        bool nullArg;
        std::uint32_t len;
        std::size_t size;
        int result, err;
        std::uint32_t written;
    } rows[] = {
        {"reply", kReply, 0, 0, false, 8, 37, 0, 0, 8},
        {"type and id differ", kIoctl, 1, 5, false, 8, 37, 5, 0, 8},
        {"failure status with payload", kReply, 0, -1, false, 8, 37, -1, 0, 8},
        {"failure status 22 with all 4096 bytes", kReply, 0, 22, false, 4096, 4125, 22, 0, 4096},
        {"len 0 writes nothing", kReply, 0, 3, false, 0, 37, 3, 0, 0},
        {"len 4097", kReply, 0, 0, false, 4097, 4125, -1, EBADMSG, 0},
        {"shorter than 29 + len", kReply, 0, 0, false, 100, 128, -1, EBADMSG, 0},
        {"header only", kReply, 0, 0, false, 0, 28, -1, EBADMSG, 0},
        {"null arg with len", kReply, 0, 0, true, 8, 37, -1, EBADMSG, 0},
        {"empty datagram", 0, 0, 0, false, 0, 0, -1, EBADMSG, 0},
    };
    std::vector<unsigned char> big(QX_MAX_PAYLOAD + 64);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Wire request;
        std::string client;
        {
            std::future<Result> primer = Ioctl(1);
            ASSERT_GT(TakeRequest(request, &client), 0);
            server_->SendTo(client, Reply(request, 0, target, 8), kHeaderSize + 9);
            ASSERT_EQ(Get(primer).value, 0);
        }
        std::memset(guard, 0xcc, sizeof(guard));
        std::fill(big.begin(), big.end(), 0xcc);
        unsigned char *dest = row.len > 16 ? big.data() + 16 : target;

        std::future<Result> call = Ioctl(2);
        ASSERT_GT(TakeRequest(request, &client), 0);
        Wire reply = Reply(request, row.status, row.nullArg ? nullptr : dest, row.len);
        reply.type(row.type).id(request.id() + row.idDelta);
        if (row.size == 0) reply = Wire();
        EXPECT_EQ(server_->SendTo(client, reply, row.size), static_cast<ssize_t>(row.size));
        Result r = Get(call);
        EXPECT_EQ(r.value, row.result);
        if (row.err != 0) {
            EXPECT_EQ(r.err, row.err);
        }

        for (std::size_t i = 0; i < sizeof(guard); i++) {
            std::size_t at = static_cast<std::size_t>(guard + i - target);
            bool written = dest == target && guard + i >= target && at < row.written;
            ASSERT_EQ(guard[i], written ? 0x40 + at : 0xcc) << "guard byte " << i;
        }
        for (std::size_t i = 0; i < big.size(); i++) {
            std::size_t at = i - 16;
            bool written = dest != target && i >= 16 && at < row.written;
            ASSERT_EQ(big[i], written ? static_cast<unsigned char>(0x40 + at) : 0xcc) << "byte " << i;
        }
    }
}

TEST_F(Exchange, HolderOfAnotherUserIsSentNothing) {
    QX_SKIP_UNLESS_ROOT("a peer of another user needs root to start");
    unsigned char guard[32];
    std::memset(guard, 0xcc, sizeof(guard));
    server_.reset();
    Peer foreign("nobody_server", {std::to_string(id_), std::to_string(reinterpret_cast<std::uintptr_t>(guard))});
    ASSERT_EQ(foreign.ReadLine(), "bound");

    std::future<Result> call = Ioctl(1);
    Result r = Get(call);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, EPERM);
    EXPECT_EQ(foreign.ReadLine(300ms), "") << "the request reached the foreign holder";
    EXPECT_EQ(std::count(guard, guard + sizeof(guard), 0xcc), 32);
    qxUnRegisterInterface(id_);

    // An open answered that way fails and leaves nothing registered ...
    TempDir dir;
    std::string node = dir / "zelhealth";
    ASSERT_TRUE(MakeNode(node, id_));
    std::future<Result> open = Async([node] { return qxOpenRequest(node.c_str(), O_RDWR); });
    r = Get(open);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, EPERM);
    EXPECT_EQ(foreign.ReadLine(300ms), "") << "the open reached the foreign holder";
    EXPECT_EQ(std::count(guard, guard + sizeof(guard), 0xcc), 32);
    EXPECT_EQ(qxRegisterInterface(id_, nullptr, REGISTER_CLIENT), 0) << "the refused open stayed registered";
    qxUnRegisterInterface(id_);

    // ... unless that user owns the node.
    ASSERT_EQ(chown(node.c_str(), 65534, 65534), 0);
    open = Async([node] { return qxOpenRequest(node.c_str(), O_RDWR); });
    EXPECT_EQ(Get(open).value, id_);
    EXPECT_EQ(std::count(guard, guard + 16, 0x77), 16);
    EXPECT_EQ(qxCloseRequest(id_), 0);
}

// While the endpoint is not connected (its server has gone), anyone may
// queue datagrams on it, a holder of the server's name among them: none of
// them is taken as a reply once a server is back.
TEST_F(Exchange, DatagramsQueuedWhileTheServerWasGoneAreNotTakenAsReplies) {
    unsigned char buffer[16];
    std::memset(buffer, 0xcc, sizeof(buffer));
    std::future<Result> call = Ioctl(1);
    Wire request;
    std::string client;
    ASSERT_GE(TakeRequest(request, &client), 0);
    server_->SendTo(client, Reply(request, 0, nullptr, 0), kHeaderSize + 1);
    ASSERT_EQ(Get(call).value, 0);

    server_.reset();
    call = Ioctl(1);
    Result r = Get(call);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, ECONNREFUSED);
    {
        RawSocket forger(ServerName(id_));
        ASSERT_TRUE(forger.ok());
        for (int i = 0; i < 3; i++)
            ASSERT_GT(forger.SendTo(client, Reply(request, 4242, buffer, sizeof(buffer)), kHeaderSize + 1 + sizeof(buffer)), 0);
    }
    server_ = std::make_unique<RawSocket>(ServerName(id_));
    ASSERT_TRUE(server_->ok());
    call = Ioctl(2);
    ASSERT_GE(TakeRequest(request, &client), 0);
    EXPECT_EQ(request.cmd(), 2u);
    server_->SendTo(client, Reply(request, 7, nullptr, 0), kHeaderSize + 1);
    EXPECT_EQ(Get(call).value, 7) << "a datagram queued before the server was back was taken as the reply";
    EXPECT_EQ(std::count(buffer, buffer + sizeof(buffer), 0xcc), 16) << "the forged payload was written";
}

void *IoctlUntilCancelled(void *id) {
    qxIoctlRequest(*static_cast<int *>(id), 1, nullptr, 0);
    return nullptr;
}

TEST_F(Exchange, LateReplyAfterACancelledWaitIsNotTaken) {
    SKIP_CANCELLATION_UNDER_ASAN();
    unsigned char late[8] = {};
    pthread_t caller;
    ASSERT_EQ(pthread_create(&caller, nullptr, IoctlUntilCancelled, &id_), 0);
    Wire request;
    std::string first;
    ASSERT_GT(TakeRequest(request, &first), 0);
    pthread_cancel(caller);
    void *exit = nullptr;
    pthread_join(caller, &exit);
    EXPECT_EQ(exit, PTHREAD_CANCELED);
    server_->SendTo(first, Reply(request, 666, late, 8), kHeaderSize + 9);

    std::future<Result> call = Ioctl(2);
    std::string second;
    ASSERT_GT(TakeRequest(request, &second), 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(Reconnects(second), Reconnects(first) + 1);
    server_->SendTo(second, Reply(request, 7, nullptr, 0), kHeaderSize + 1);
    EXPECT_EQ(Get(call).value, 7);
    EXPECT_EQ(std::count(late, late + 8, 0), 8) << "the late reply was stored";
}

// The socket that took the request is closed and another binds the name at
// once, in the same process (an unregistration and a registration again):
// the request went with the old socket, so the wait ends; the next exchange
// goes to the new socket.
TEST_F(Exchange, ServerSocketReplacedUnderItsNameEndsTheWait) {
    StderrCapture capture;
    std::future<Result> call = Ioctl(3);
    Wire request;
    std::string first;
    ASSERT_GT(TakeRequest(request, &first), 0);
    server_.reset();
    server_ = std::make_unique<RawSocket>(ServerName(id_));
    ASSERT_TRUE(server_->ok()) << "another process took the name";
    Result r = Get(call);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, ETIMEDOUT);
    EXPECT_EQ(capture.Finish(), "WaitForResponse() error:  : Connection timed out\n");

    call = Ioctl(4);
    std::string second;
    ASSERT_GT(TakeRequest(request, &second), 0);
    EXPECT_EQ(Reconnects(second), Reconnects(first) + 1);
    server_->SendTo(second, Reply(request, 9, nullptr, 0), kHeaderSize + 1);
    EXPECT_EQ(Get(call).value, 9);
}

TEST_F(Exchange, ServerThatGoesAwayEndsTheWaitOnANewEndpoint) {
    StderrCapture capture;
    std::future<Result> call = Ioctl(3);
    Wire request;
    std::string first;
    ASSERT_GT(TakeRequest(request, &first), 0);
    auto gone = std::chrono::steady_clock::now();
    server_.reset();
    Result r = Get(call);
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 3s);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, ETIMEDOUT);
    EXPECT_EQ(capture.Finish(), "WaitForResponse() error:  : Connection timed out\n");

    server_ = std::make_unique<RawSocket>(ServerName(id_));
    ASSERT_TRUE(server_->ok()) << "another process took the name";
    // The old endpoint is gone: a late reply has nowhere to go.
    EXPECT_EQ(server_->SendTo(first, Reply(request, 666, nullptr, 0), kHeaderSize + 1), -1);
    call = Ioctl(4);
    std::string second;
    ASSERT_GT(TakeRequest(request, &second), 0);
    EXPECT_EQ(Reconnects(first), 0);
    EXPECT_EQ(Reconnects(second), 1);
    server_->SendTo(second, Reply(request, 9, nullptr, 0), kHeaderSize + 1);
    EXPECT_EQ(Get(call).value, 9);
}

} // namespace

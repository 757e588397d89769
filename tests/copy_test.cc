// SPDX-License-Identifier: MIT
// The payload copy calls, made by operations of servers in this process that
// a raw socket drives as a client, and made outside any operation.
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// What the test asks of the operation, in cmd.
enum : std::uint32_t {
    kArgumentChecks = 1, // the copy calls' refusals, around one staging of 4096 bytes
    kStageNothing = 2,
    kStageEmpty = 3,     // stages 0 bytes for arg
    kEchoAsId = 4,       // reads 16 bytes and stages them, using the id it was called with
};

std::mutex resultsLock;
std::vector<int> results; // what the copy calls of the last operation returned
std::atomic<int> unregisteredId{-1};
std::atomic<int> servingId{-1}; // for kEchoAsId: the id of the interface that serves it

void Note(std::vector<int> r) {
    std::lock_guard<std::mutex> hold(resultsLock);
    results = std::move(r);
}

std::vector<int> Results() {
    std::lock_guard<std::mutex> hold(resultsLock);
    return results;
}

int Ioctl(int id, std::uint32_t cmd, std::uint64_t argValue) {
    void *arg = reinterpret_cast<void *>(argValue);
    unsigned char buf[QX_MAX_PAYLOAD + 16] = {};
    std::vector<int> r;
    switch (cmd) {
    case kArgumentChecks: {
        const int none = unregisteredId;
        r.push_back(qxCopyFromClient(id, buf, arg, QX_MAX_PAYLOAD));
        r.push_back(qxCopyToClient(id, static_cast<char *>(arg) + 8, buf, QX_MAX_PAYLOAD));
        // Refused, each of them; the staging above stays.
        r.push_back(qxCopyFromClient(id, nullptr, arg, 4));
        r.push_back(qxCopyFromClient(id, buf, nullptr, 4));
        r.push_back(qxCopyFromClient(id, buf, arg, QX_MAX_PAYLOAD + 1));
        r.push_back(qxCopyFromClient(id, buf, arg, static_cast<std::uint32_t>(-1)));
        r.push_back(qxCopyToClient(id, nullptr, buf, 4));
        r.push_back(qxCopyToClient(id, arg, nullptr, 4));
        r.push_back(qxCopyToClient(id, arg, buf, QX_MAX_PAYLOAD + 1));
        r.push_back(qxCopyToClient(id, arg, buf, static_cast<std::uint32_t>(-1)));
        r.push_back(qxCopyFromClient(none, buf, arg, 4));
        r.push_back(qxCopyToClient(none, arg, buf, 4));
        r.push_back(qxCopyFromClient(id, buf + 16, arg, 0));
        break;
    }
    case kStageNothing:
        break;
    case kStageEmpty:
        r.push_back(qxCopyToClient(id, arg, buf, 0));
        break;
    case kEchoAsId: {
        r.push_back(qxCopyFromClient(id, buf, arg, 16));
        r.push_back(qxCopyFromClient(servingId, buf + 16, arg, 16));
        r.push_back(qxCopyFromClient(unregisteredId, buf + 32, arg, 16));
        r.push_back(std::memcmp(buf, buf + 16, 16));
        r.push_back(qxCopyToClient(id, arg, buf, 16));
        break;
    }
    }
    Note(std::move(r));
    return 11;
}

InterfaceOps ops{nullptr, nullptr, nullptr, Ioctl};

// A raw client: sends a request to a server endpoint and takes its reply.
class RawClient {
  public:
    RawClient() : sock_("qxtest-copy-" + std::to_string(getpid()) + "-" + std::to_string(count_++)) {}
    bool ok() const { return sock_.ok(); }

    // The size of the reply from `to`'s server endpoint, or -1.
    ssize_t Call(int to, Wire &request, Wire &reply) {
        if (sock_.SendTo(ServerName(to), request, kHeaderSize + 1 + request.len()) < 0) return -1;
        std::string from;
        ssize_t got = sock_.Receive(reply, 10s, &from);
        return from == ServerName(to) ? got : -1;
    }

  private:
    static inline std::atomic<int> count_{0};
    RawSocket sock_;
};

Wire Request(int id, std::uint32_t cmd, std::uint64_t arg, std::uint32_t len = 0) {
    Wire w;
    w.type(kIoctl).id(id).cmd(cmd).arg(arg).len(len);
    for (std::uint32_t i = 0; i < len; i++) w.data()[i] = static_cast<unsigned char>(i + 1);
    return w;
}

// An id that no interface of this process uses.
int Unregistered(std::initializer_list<int> used) {
    for (int id = 0;; id++)
        if (std::find(used.begin(), used.end(), id) == used.end()) return id;
}

class Copy : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        server_ = RegisterFreeServer(&ops);
        ASSERT_GE(server_, 0);
        NoteId(server_);
        unregisteredId = Unregistered({server_});
        ASSERT_TRUE(client_.ok());
    }
    void TearDown() override {
        qxUnRegisterInterface(server_);
        LeakCheckedTest::TearDown();
    }

    int server_ = -1;
    RawClient client_;
};

TEST_F(Copy, ArgumentsAreCheckedAndRefusalsLeaveTheStagingAlone) {
    const std::uint64_t arg = 0x7f0012345000;
    Wire request = Request(server_, kArgumentChecks, arg, 100);
    Wire reply;
    ASSERT_EQ(client_.Call(server_, request, reply), static_cast<ssize_t>(kMessageSize));
    EXPECT_EQ(Results(), (std::vector<int>{0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0}));
    EXPECT_EQ(reply.status(), 11);
    EXPECT_EQ(reply.arg(), arg + 8);
    ASSERT_EQ(reply.len(), static_cast<std::uint32_t>(QX_MAX_PAYLOAD));
    // The client's 100 bytes, then the zeros of the cleared request.
    for (std::uint32_t i = 0; i < QX_MAX_PAYLOAD; i++)
        ASSERT_EQ(reply.data()[i], i < 100 ? i + 1 : 0) << "byte " << i;

    request = Request(server_, kStageEmpty, arg);
    ASSERT_EQ(client_.Call(server_, request, reply), static_cast<ssize_t>(kHeaderSize + 1));
    EXPECT_EQ(Results(), std::vector<int>{0});
    EXPECT_EQ(reply.arg(), arg);
    EXPECT_EQ(reply.len(), 0u);
}

TEST_F(Copy, OutsideAnOperationAServersBuffersAreRefused) {
    unsigned char buf[16];
    std::memset(buf, 0xcc, sizeof(buf));
    void *somewhere = reinterpret_cast<void *>(0x1000);
    EXPECT_EQ(qxCopyToClient(server_, somewhere, buf, 8), -1);
    EXPECT_EQ(qxCopyFromClient(server_, buf, somewhere, 8), -1);
    EXPECT_EQ(std::count(buf, buf + 16, 0xcc), 16);
    EXPECT_EQ(qxCopyToClient(unregisteredId, somewhere, buf, 8), -1);
    EXPECT_EQ(qxCopyFromClient(unregisteredId, buf, somewhere, 8), -1);

    // The next reply carries only what its own operation staged: nothing.
    Wire request = Request(server_, kStageNothing, 0x2000);
    Wire reply;
    EXPECT_EQ(client_.Call(server_, request, reply), static_cast<ssize_t>(kHeaderSize + 1));
    EXPECT_EQ(reply.arg(), 0u);
    EXPECT_EQ(reply.len(), 0u);
    EXPECT_EQ(reply.status(), 11);
}

// A request to one server carrying the other's id: the operation is called
// with the other id, and its copies still act on the request it serves.
TEST_F(Copy, CopiesActOnTheRequestBeingServedWhateverItsId) {
    int other = RegisterFreeServer(&ops);
    ASSERT_GE(other, 0);
    NoteId(other);
    servingId = server_;
    unregisteredId = Unregistered({server_, other});

    Wire request = Request(other, kEchoAsId, 0x3000, 16);
    Wire reply;
    ASSERT_EQ(client_.Call(server_, request, reply), static_cast<ssize_t>(kHeaderSize + 17));
    EXPECT_EQ(Results(), (std::vector<int>{0, 0, -1, 0, 0}));
    EXPECT_EQ(reply.id(), other);
    EXPECT_EQ(reply.arg(), 0x3000u);
    ASSERT_EQ(reply.len(), 16u);
    for (std::uint32_t i = 0; i < 16; i++) EXPECT_EQ(reply.data()[i], i + 1);

    // The other interface's buffers were not touched: its reply is empty.
    request = Request(other, kStageNothing, 0x4000);
    EXPECT_EQ(client_.Call(other, request, reply), static_cast<ssize_t>(kHeaderSize + 1));
    EXPECT_EQ(reply.arg(), 0u);
    EXPECT_EQ(reply.len(), 0u);
    qxUnRegisterInterface(other);
}

// A client registration has no receive thread: the calls act on its buffers,
// where the last exchange left them.
TEST_F(Copy, OnAClientRegistrationTheCallsAreAccepted) {
    int id = -1;
    std::unique_ptr<RawSocket> server = PoseAsServer(&id);
    ASSERT_TRUE(server);
    NoteId(id);
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);

    char input[] = "hello";
    std::future<int> call = std::async(std::launch::async, [&] { return qxIoctlRequest(id, 1, input, 5); });
    Wire w;
    std::string from;
    ASSERT_GT(server->Receive(w, 10s, &from), 0);
    Wire reply;
    reply.type(kReply).id(id).status(4);
    server->SendTo(from, reply, kHeaderSize + 1);
    EXPECT_EQ(call.get(), 4);

    char got[6] = {};
    EXPECT_EQ(qxCopyFromClient(id, got, input, 5), 0);
    EXPECT_STREQ(got, "hello");
    EXPECT_EQ(qxCopyToClient(id, input, got, 5), 0);
    EXPECT_EQ(qxCopyToClient(id, input, got, QX_MAX_PAYLOAD + 1), -1);
    qxUnRegisterInterface(id);
}

} // namespace

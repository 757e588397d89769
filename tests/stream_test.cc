// SPDX-License-Identifier: MIT
// read, write and poll on routed devices: a loopback driver in another
// process (what is written comes back on read), clients here, raw sockets
// posing as a server that speaks only open, ioctl and close, and as a
// client that waits.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_only.h"
#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

enum : std::int32_t { kRead = 10, kWrite = 11, kPoll = 12, kNotify = 13 };

// ---- the loopback driver ---------------------------------------------------

constexpr std::size_t kCapacity = 8192;

std::mutex loopLock;
std::string loop;       // bytes written and not yet read
bool endOfFile = false; // reads of an empty loop answer 0 from then on
int loopId = -1;
std::atomic<int> lastFlags{-1};

int LoopOpen(int) { return 0; }
int LoopClose(int) { return 0; }

int LoopRead(int id, std::uint64_t to, std::uint32_t length, int flags) {
    lastFlags = flags;
    std::string out;
    {
        std::lock_guard<std::mutex> hold(loopLock);
        if (loop.empty()) return endOfFile ? 0 : -EAGAIN;
        out = loop.substr(0, length);
        loop.erase(0, out.size());
    }
    if (qxCopyToClient(id, reinterpret_cast<void *>(to), out.data(), static_cast<std::uint32_t>(out.size())) != 0)
        return -EIO;
    qxNotifyReady(id); // room again
    return static_cast<int>(out.size());
}

int LoopWrite(int id, std::uint64_t from, std::uint32_t length, int flags) {
    lastFlags = flags;
    std::vector<char> in(length);
    if (length != 0 && qxCopyFromClient(id, in.data(), reinterpret_cast<void *>(from), length) != 0) return -EIO;
    std::size_t taken = 0;
    {
        std::lock_guard<std::mutex> hold(loopLock);
        if (loop.size() >= kCapacity) return -EAGAIN;
        taken = std::min<std::size_t>(length, kCapacity - loop.size());
        loop.append(in.data(), taken);
    }
    qxNotifyReady(id);
    return static_cast<int>(taken);
}

int LoopPoll(int) {
    std::lock_guard<std::mutex> hold(loopLock);
    int mask = 0;
    if (!loop.empty() || endOfFile) mask |= POLLIN;
    if (loop.size() < kCapacity) mask |= POLLOUT;
    if (endOfFile) mask |= POLLHUP;
    return mask;
}

InterfaceOps loopOps{LoopOpen, LoopClose, nullptr, nullptr};
InterfaceStreamOps fullStreams{sizeof(InterfaceStreamOps), LoopRead, LoopWrite, LoopPoll};
InterfaceStreamOps noSlots{sizeof(InterfaceStreamOps), nullptr, nullptr, nullptr};
// A driver without poll: a blocked read waits for the notification alone.
InterfaceStreamOps noPoll{sizeof(InterfaceStreamOps), LoopRead, LoopWrite, nullptr};

// Args: id, node path, "full" | "noslots" | "nopoll".  Reports "ready".
// Commands: "feed TEXT" (added to the loop and notified, from this thread),
// "eof", "notify", "flags" -> the flags the last read or write got.
QX_PEER(loop_driver) {
    loopId = std::stoi(args.at(0));
    if (qxRegisterInterface(loopId, &loopOps, REGISTER_SERVER) != 0) {
        Report("no register");
        return 1;
    }
    const std::string &mode = args.at(2);
    InterfaceStreamOps *streams = mode == "noslots" ? &noSlots : mode == "nopoll" ? &noPoll : &fullStreams;
    if (qxSetStreamOps(loopId, streams) != 0 || qxMakeDeviceNode(args.at(1).c_str(), loopId, 0666) != 0) {
        Report("no setup");
        return 1;
    }
    Report("ready");
    for (;;) {
        std::string line = ReadCommand();
        if (line.empty()) return 0;
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "feed") {
            std::string text;
            in >> text;
            {
                std::lock_guard<std::mutex> hold(loopLock);
                loop += text;
            }
            qxNotifyReady(loopId);
            Report("fed");
        } else if (word == "eof") {
            {
                std::lock_guard<std::mutex> hold(loopLock);
                endOfFile = true;
            }
            qxNotifyReady(loopId);
            Report("ok");
        } else if (word == "notify") {
            Report(qxNotifyReady(loopId) == 0 ? "ok" : "fail");
        } else if (word == "flags") {
            Report(std::to_string(lastFlags.load()));
        }
    }
}

class Streams : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        QX_SKIP_UNLESS_ROOT("device nodes can only be made as root");
    }
    void TearDown() override {
        driver = Peer(); // its pipes are no leak of the library's
        LeakCheckedTest::TearDown();
    }

    // Starts the loopback driver on a free id; its node is `node`.
    void Serve(const std::string &mode = "full") {
        for (int attempt = 0; attempt < 50; attempt++) {
            id = FreeId(0, 255);
            ASSERT_GE(id, 0);
            driver = Peer("loop_driver", {std::to_string(id), node, mode});
            if (driver.ReadLine() == "ready") {
                NoteId(id);
                return;
            }
        }
        FAIL() << "no loopback driver started";
    }

    int Open(int flags) { return qxOpenRequest(node.c_str(), flags); }

    void Say(const std::string &command, const std::string &answer) {
        driver.WriteLine(command);
        EXPECT_EQ(driver.ReadLine(), answer) << command;
    }

    TempDir dir;
    std::string node = dir / "zelhealth-loop";
    Peer driver;
    int id = -1;
};

// Every call on `fd` fails with EINVAL: a read, a write, a poll that asks
// and one that would wait.
void ExpectEinvalFromEachCall(int fd) {
    char c = 0;
    struct Row {
        const char *what;
        std::function<long()> call;
    } rows[] = {
        {"read", [&] { return qxReadRequest(fd, &c, 1); }},
        {"write", [&] { return qxWriteRequest(fd, &c, 1); }},
        {"poll", [&] { return static_cast<long>(qxPollRequest(fd, POLLIN, 0)); }},
        {"poll with a timeout", [&] { return static_cast<long>(qxPollRequest(fd, POLLIN, 100)); }},
    };
    for (const Row &row : rows) {
        errno = 0;
        EXPECT_EQ(row.call(), -1) << row.what;
        EXPECT_EQ(errno, EINVAL) << row.what;
    }
}

std::string Text(const std::vector<char> &buffer, long n) { return n > 0 ? std::string(buffer.data(), n) : ""; }

// ---- round trips -----------------------------------------------------------------

TEST_F(Streams, WhatIsWrittenComesBackOnReadAndPollSaysSo) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    EXPECT_EQ(qxPollRequest(fd, POLLIN | POLLOUT, 0), POLLOUT);
    EXPECT_EQ(qxWriteRequest(fd, "hello", 5), 5);
    EXPECT_EQ(qxPollRequest(fd, POLLIN, 0), POLLIN);
    EXPECT_EQ(qxPollRequest(fd, POLLIN | POLLOUT, 0), POLLIN | POLLOUT);

    std::vector<char> buffer(64, 'x');
    EXPECT_EQ(qxReadRequest(fd, buffer.data(), 3), 3);
    EXPECT_EQ(Text(buffer, 3), "hel");
    EXPECT_EQ(buffer[3], 'x') << "a read stores nothing past what it asked for";
    long n = qxReadRequest(fd, buffer.data(), 64);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(Text(buffer, n), "lo");
    EXPECT_EQ(qxPollRequest(fd, POLLIN, 0), 0);
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

// Reads and writes, many of them, travel through the region the client
// offers after a few, with the same answers.
TEST_F(Streams, ManyReadsAndWritesTakeTheFastPath) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    EXPECT_EQ(RegionsMapped(), 0);
    std::vector<char> back(64);
    for (int i = 0; i < 20; i++) {
        const std::string text = "round " + std::to_string(i);
        ASSERT_EQ(qxWriteRequest(fd, text.data(), static_cast<std::uint32_t>(text.size())),
                  static_cast<long>(text.size()));
        ASSERT_EQ(qxPollRequest(fd, POLLIN, 0), POLLIN);
        const long n = qxReadRequest(fd, back.data(), static_cast<std::uint32_t>(back.size()));
        ASSERT_EQ(Text(back, n), text);
    }
    EXPECT_EQ(RegionsMapped(), 1) << "a region was offered and taken";
    // A blocking read on the region road still waits for the notification.
    std::future<Result> read = Async([&] { return static_cast<int>(qxReadRequest(fd, back.data(), 64)); });
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
    Say("feed late", "fed");
    EXPECT_EQ(Get(read).value, 4);
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

TEST_F(Streams, OneCallMovesAtMostAPayload) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    std::vector<char> big(10000);
    for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(qxWriteRequest(fd, big.data(), static_cast<std::uint32_t>(big.size())), QX_MAX_PAYLOAD);
    EXPECT_EQ(qxWriteRequest(fd, big.data() + QX_MAX_PAYLOAD, 100), 100);
    std::vector<char> back(10000, 0);
    EXPECT_EQ(qxReadRequest(fd, back.data(), static_cast<std::uint32_t>(back.size())), QX_MAX_PAYLOAD);
    EXPECT_EQ(qxReadRequest(fd, back.data() + QX_MAX_PAYLOAD, 10000), 100);
    EXPECT_EQ(std::memcmp(back.data(), big.data(), QX_MAX_PAYLOAD + 100), 0);
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

TEST_F(Streams, EndOfFileIsAZeroCountAndPollSaysHangUp) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDONLY);
    ASSERT_EQ(fd, id);
    Say("eof", "ok");
    char c = 0;
    EXPECT_EQ(qxReadRequest(fd, &c, 1), 0);
    EXPECT_EQ(qxPollRequest(fd, POLLIN, 1000), POLLIN | POLLHUP);
    EXPECT_EQ(qxPollRequest(fd, POLLOUT, 0), POLLOUT | POLLHUP);
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

// ---- flags, arguments and refusals -------------------------------------------

TEST_F(Streams, NonBlockingCallsSayEagainWhenTheDriverDoes) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR | O_NONBLOCK);
    ASSERT_EQ(fd, id);
    char c = 0;
    errno = 0;
    EXPECT_EQ(qxReadRequest(fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    std::vector<char> fill(QX_MAX_PAYLOAD, 'f');
    EXPECT_EQ(qxWriteRequest(fd, fill.data(), QX_MAX_PAYLOAD), QX_MAX_PAYLOAD);
    EXPECT_EQ(qxWriteRequest(fd, fill.data(), QX_MAX_PAYLOAD), QX_MAX_PAYLOAD);
    errno = 0;
    EXPECT_EQ(qxWriteRequest(fd, fill.data(), 1), -1) << "the loop is full";
    EXPECT_EQ(errno, EAGAIN);
    driver.WriteLine("flags");
    EXPECT_EQ(std::stoi(driver.ReadLine()), O_RDWR | O_NONBLOCK) << "the driver gets the open's flags";
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

TEST_F(Streams, TheFirstOpensFlagsHoldAndArgumentsAreChecked) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDONLY);
    ASSERT_EQ(fd, id);
    ASSERT_EQ(Open(O_RDWR | O_NONBLOCK), id) << "a second open of the id is the same descriptor";
    char c = 'c';
    struct Row {
        const char *what;
        std::function<long()> call;
        int err;
    } rows[] = {
        {"write on a read-only descriptor", [&] { return qxWriteRequest(fd, &c, 1); }, EBADF},
        {"read into null", [&] { return qxReadRequest(fd, nullptr, 1); }, EFAULT},
        {"write from null", [&] { return qxWriteRequest(fd, nullptr, 1); }, EFAULT},
        {"read of nothing into null", [&] { return qxReadRequest(fd, nullptr, 0); }, EFAULT},
    };
    for (const Row &row : rows) {
        errno = 0;
        EXPECT_EQ(row.call(), -1) << row.what;
        EXPECT_EQ(errno, row.err) << row.what;
    }
    EXPECT_EQ(qxCloseRequest(fd), 0);
    EXPECT_EQ(qxCloseRequest(fd), 0);

    const int writeOnly = Open(O_WRONLY);
    ASSERT_EQ(writeOnly, id);
    errno = 0;
    EXPECT_EQ(qxReadRequest(writeOnly, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qxWriteRequest(writeOnly, &c, 1), 1);
    EXPECT_EQ(qxCloseRequest(writeOnly), 0);
}

TEST_F(Streams, ANullSlotIsEinval) {
    ASSERT_NO_FATAL_FAILURE(Serve("noslots"));
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    ExpectEinvalFromEachCall(fd);
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

TEST(StreamOps, SettingThemChecksTheIdAndTheSize) {
    InterfaceOps ops{};
    const int id = RegisterFreeServer(&ops, 300, 60000);
    ASSERT_GE(id, 0);
    InterfaceStreamOps streams{sizeof(InterfaceStreamOps), LoopRead, LoopWrite, LoopPoll};
    EXPECT_EQ(qxSetStreamOps(id, &streams), 0);
    EXPECT_EQ(qxSetStreamOps(id, nullptr), 0);
    struct Row {
        const char *what;
        int id;
        std::uint32_t size;
        int err;
    } rows[] = {
        {"size 0", id, 0, EINVAL},
        {"size short of the first slot", id, 8, EINVAL},
        {"no such id", id + 1, sizeof(InterfaceStreamOps), ENOENT},
        {"a negative id", -1, sizeof(InterfaceStreamOps), ENOENT},
    };
    for (const Row &row : rows) {
        InterfaceStreamOps table = streams;
        table.size = row.size;
        errno = 0;
        EXPECT_EQ(qxSetStreamOps(row.id, &table), -1) << row.what;
        EXPECT_EQ(errno, row.err) << row.what;
    }
    // A larger table of a later build is taken, up to the slots known here.
    struct Later {
        InterfaceStreamOps known;
        void *more;
    } later{{sizeof(Later), LoopRead, LoopWrite, LoopPoll}, nullptr};
    EXPECT_EQ(qxSetStreamOps(id, &later.known), 0);
    errno = 0;
    EXPECT_EQ(qxNotifyReady(id + 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(qxNotifyReady(id), 0) << "nobody waits: nothing to do";
    EXPECT_EQ(qxUnRegisterInterface(id), 0);

    // A client id is no server id.
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
    errno = 0;
    EXPECT_EQ(qxSetStreamOps(id, &streams), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(qxNotifyReady(id), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

TEST(StreamCalls, ANumberThatIsNoIdGoesToTheSystem) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(qxWriteRequest(pipeFds[1], "ab", 2), 2);
    EXPECT_EQ(qxPollRequest(pipeFds[0], POLLIN, 0), POLLIN);
    char buffer[4] = {};
    EXPECT_EQ(qxReadRequest(pipeFds[0], buffer, sizeof(buffer)), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(qxPollRequest(pipeFds[0], POLLIN, 0), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// ---- waits -----------------------------------------------------------------

TEST_F(Streams, ABlockingReadWaitsForTheDriversNotification) {
    for (const char *mode : {"full", "nopoll"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(Serve(mode));
        const int fd = Open(O_RDWR);
        ASSERT_EQ(fd, id);
        std::vector<char> buffer(16, 0);
        std::future<Result> read = Async([&] { return static_cast<int>(qxReadRequest(fd, buffer.data(), 16)); });
        EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout) << "a read of an empty loop waits";
        Say("feed ping", "fed"); // from the driver's own thread, not its receive thread
        Result r = Get(read);
        EXPECT_EQ(r.value, 4);
        EXPECT_EQ(Text(buffer, r.value), "ping");
        EXPECT_EQ(qxCloseRequest(fd), 0);
        driver = Peer();
    }
}

TEST_F(Streams, ABlockedReadDoesNotHoldUpAWriteFromAnotherThread) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    std::vector<char> buffer(16, 0);
    std::future<Result> read = Async([&] { return static_cast<int>(qxReadRequest(fd, buffer.data(), 16)); });
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(qxWriteRequest(fd, "pong", 4), 4); // the driver's write notifies on its receive thread
    Result r = Get(read);
    EXPECT_EQ(r.value, 4);
    EXPECT_EQ(Text(buffer, r.value), "pong");
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

TEST_F(Streams, PollWaitsForReadinessOrItsTimeout) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    EXPECT_EQ(qxPollRequest(fd, POLLIN, 50), 0) << "nothing to read within the timeout";
    std::future<Result> poll = Async([&] { return qxPollRequest(fd, POLLIN, -1); });
    EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
    Say("notify", "ok"); // a notification with nothing to read: the poll goes on waiting
    EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
    Say("feed x", "fed");
    EXPECT_EQ(Get(poll).value, POLLIN);
    EXPECT_EQ(qxCloseRequest(fd), 0);
}

TEST_F(Streams, ADeadServerEndsABlockedReadWithEtimedout) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    char c = 0;
    std::future<Result> read = Async([&] { return static_cast<int>(qxReadRequest(fd, &c, 1)); });
    std::future<Result> poll = Async([&] { return qxPollRequest(fd, POLLIN, -1); });
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
    driver.Kill(SIGKILL);
    EXPECT_NE(driver.Wait(), -1);
    Result r = Get(read);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, ETIMEDOUT);
    Result p = Get(poll);
    EXPECT_EQ(p.value, -1);
    EXPECT_EQ(p.err, ETIMEDOUT);
    qxCloseRequest(fd);
}

// ---- who sees what -----------------------------------------------------------------

TEST_F(Streams, AServerOfOnlyTheProtocolNeverSeesAStreamRequest) {
    id = FreeId(0, 255);
    ASSERT_GE(id, 0);
    ProtocolOnlyServer server(id);
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(MakeNode(node, id));
    const int fd = Open(O_RDWR);
    ASSERT_EQ(fd, id);
    ExpectEinvalFromEachCall(fd);
    EXPECT_EQ(qxCloseRequest(fd), 0);
    for (std::int32_t type : server.Types()) EXPECT_TRUE(type == kOpen || type == kClose) << "type " << type;
    EXPECT_EQ(server.Descriptors(), 0);
}

// A waiter is notified once, and only a waiter: a raw client endpoint that
// asks to wait gets one notification; one that only asked gets none.
TEST(StreamNotify, OnlyWaitersAreToldAndEachOnce) {
    InterfaceOps ops{};
    const int id = RegisterFreeServer(&ops, 300, 60000);
    ASSERT_GE(id, 0);
    InterfaceStreamOps streams{sizeof(InterfaceStreamOps), LoopRead, LoopWrite, [](int) { return 0; }};
    ASSERT_EQ(qxSetStreamOps(id, &streams), 0);
    RawSocket waiter("qxstream-test-waiter"), asker("qxstream-test-asker");
    ASSERT_TRUE(waiter.ok());
    ASSERT_TRUE(asker.ok());
    Wire w;
    for (RawSocket *s : {&waiter, &asker}) {
        w = Wire();
        w.type(kPoll).id(id).cmd(POLLIN).status(s == &waiter ? 1 : 0);
        ASSERT_EQ(s->SendTo(ServerName(id), w, kHeaderSize + 1), static_cast<ssize_t>(kHeaderSize + 1));
        Wire reply;
        ASSERT_GT(s->Receive(reply, 2s), 0);
        EXPECT_EQ(reply.type(), kReply);
        EXPECT_EQ(reply.cmd(), static_cast<std::uint32_t>(kPoll)) << "a server of ours marks its answer";
        EXPECT_EQ(reply.status(), 0);
    }
    EXPECT_EQ(qxNotifyReady(id), 0);
    Wire told;
    ASSERT_EQ(waiter.Receive(told, 2s), static_cast<ssize_t>(kHeaderSize + 1));
    EXPECT_EQ(told.type(), kNotify);
    EXPECT_EQ(told.id(), id);
    EXPECT_EQ(asker.Receive(told, 100ms), -1) << "one that did not wait is not told";
    EXPECT_EQ(qxNotifyReady(id), 0);
    EXPECT_EQ(waiter.Receive(told, 100ms), -1) << "a waiter is told once";
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

// A server of ours waiting on `id` with nothing ready: sends a poll that
// waits from each socket and takes its answer.
void WaitOn(int id, std::vector<std::unique_ptr<RawSocket>> &sockets, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i++) {
        Wire w;
        w.type(kPoll).id(id).cmd(POLLIN).status(1);
        ASSERT_EQ(sockets[i]->SendTo(ServerName(id), w, kHeaderSize + 1), static_cast<ssize_t>(kHeaderSize + 1));
        Wire answer;
        ASSERT_GT(sockets[i]->Receive(answer, 2s), 0) << "waiter " << i;
        ASSERT_EQ(answer.type(), kReply) << "waiter " << i;
    }
}

// Whether `sock` has a notification queued (they are all sent before
// qxNotifyReady returns, so none is on its way).
bool Told(RawSocket &sock) {
    Wire w;
    return sock.Receive(w, 0ms) > 0 && w.type() == kNotify;
}

std::vector<std::unique_ptr<RawSocket>> Sockets(std::size_t n, const std::string &prefix) {
    std::vector<std::unique_ptr<RawSocket>> made;
    for (std::size_t i = 0; i < n; i++) {
        made.push_back(std::make_unique<RawSocket>(prefix + std::to_string(i)));
        EXPECT_TRUE(made.back()->ok()) << i;
    }
    return made;
}

// The list of waiters is bounded: a client that makes endpoints by the
// hundred and waits from each makes one qxNotifyReady send 64 datagrams,
// not one per endpoint; those told are the newest (each one left out asks
// again on its own within the re-ask interval).
TEST(StreamNotify, AtMost64WaitersPerIdTheNewestTold) {
    InterfaceOps ops{};
    const int id = RegisterFreeServer(&ops, 300, 60000);
    ASSERT_GE(id, 0);
    InterfaceStreamOps streams{sizeof(InterfaceStreamOps), LoopRead, LoopWrite, [](int) { return 0; }};
    ASSERT_EQ(qxSetStreamOps(id, &streams), 0);
    constexpr std::size_t kWaiters = 200, kKept = 64;
    auto waiters = Sockets(kWaiters, "qxstream-test-many-");
    WaitOn(id, waiters, 0, kWaiters);
    EXPECT_EQ(qxNotifyReady(id), 0);
    std::size_t told = 0;
    for (std::size_t i = 0; i < kWaiters; i++) {
        const bool was = Told(*waiters[i]);
        told += was ? 1 : 0;
        EXPECT_EQ(was, i >= kWaiters - kKept) << "waiter " << i;
    }
    EXPECT_EQ(told, kKept);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

// The server's request endpoint in this process (its send buffer is the
// one notifications are charged to), or -1.
int ServerSocketOf(int id) {
    const std::string name = ServerName(id);
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_un address{};
        socklen_t length = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.sun_family != AF_UNIX)
            continue;
        if (length == sizeof(address) && address.sun_path[0] == '\0' &&
            std::strncmp(address.sun_path + 1, name.c_str(), sizeof(address.sun_path) - 1) == 0)
            return fd;
    }
    return -1;
}

// Waiters that never read cannot fill the server's send buffer with
// notifications: once a quarter of it is taken, nobody more is told (the
// replies keep the rest), and a reply still gets through.  The buffer is
// made small, as where the server may not raise it, so that a few dozen
// waiters would fill it.
TEST(StreamNotify, NotificationsStopAtAQuarterOfTheSendBuffer) {
    InterfaceOps ops{};
    const int id = RegisterFreeServer(&ops, 300, 60000);
    ASSERT_GE(id, 0);
    InterfaceStreamOps streams{sizeof(InterfaceStreamOps), LoopRead, LoopWrite, [](int) { return 0; }};
    ASSERT_EQ(qxSetStreamOps(id, &streams), 0);
    const int sock = ServerSocketOf(id);
    ASSERT_GE(sock, 0);
    // One answered request first: the receive thread has then set the
    // buffer's size it wants, and the smaller one set here holds.
    RawSocket asker("qxstream-test-after-deaf");
    ASSERT_TRUE(asker.ok());
    Wire w;
    w.type(kPoll).id(id).cmd(POLLIN).status(0);
    ASSERT_EQ(asker.SendTo(ServerName(id), w, kHeaderSize + 1), static_cast<ssize_t>(kHeaderSize + 1));
    Wire reply;
    ASSERT_GT(asker.Receive(reply, 5s), 0);
    const int small = 16384; // the kernel doubles it
    ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    int size = 0;
    socklen_t sizeLength = sizeof(size);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength), 0);

    // Rounds of fresh waiters, each told once and never reading: what the
    // server sends them stays charged to its buffer.
    constexpr std::size_t kRounds = 4, kPerRound = 32;
    auto waiters = Sockets(kRounds * kPerRound, "qxstream-test-deaf-");
    for (std::size_t r = 0; r < kRounds; r++) {
        WaitOn(id, waiters, r * kPerRound, (r + 1) * kPerRound);
        EXPECT_EQ(qxNotifyReady(id), 0);
    }
    int queued = -1;
    ASSERT_EQ(ioctl(sock, TIOCOUTQ, &queued), 0);
    EXPECT_LE(queued, size / 4) << "notifications took more than a quarter of " << size << " bytes";
    std::size_t told = 0;
    for (auto &w : waiters) told += Told(*w) ? 1 : 0;
    EXPECT_GT(told, 0u) << "the room there was was used";
    EXPECT_LT(told, kRounds * kPerRound);

    // A reply still finds room.
    ASSERT_EQ(asker.SendTo(ServerName(id), w, kHeaderSize + 1), static_cast<ssize_t>(kHeaderSize + 1));
    ASSERT_GT(asker.Receive(reply, 5s), 0) << "no reply beside the notifications";
    EXPECT_EQ(reply.type(), kReply);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

} // namespace

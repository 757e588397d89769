// SPDX-License-Identifier: MIT
// The registry and the endpoints from inside: the exact addresses that
// endpoints bind, the records that registration leaves, and the holds that
// keep an unregistration waiting.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "core/message.h"
#include "core/registry.h"
#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// Six-digit ids keep these tests away from 0 to 255, which the device-node tests use at the same
// time.
constexpr int kLo = 100000;
constexpr int kHi = 999999;

// The checks below compare against the k constants, such as kAddressSize for bound lengths, so a
// size that changes in the library stops the build here.
static_assert(qx::MESSAGE_SIZE == kMessageSize);
static_assert(qx::HEADER_SIZE == kHeaderSize);
static_assert(qx::ADDRESS_SIZE == kAddressSize);

// A failed fcntl gives false, so a bad descriptor cannot pass as close-on-exec.
bool CloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The address a socket is bound to, with the length the kernel reports.
sockaddr_un BoundAddress(int fd, socklen_t *len) {
    sockaddr_un addr;
    // Bytes that the kernel does not fill then read as 0 and not as stack leftovers, which would
    // upset the comparisons of the tail. If getsockname fails, the name text comes out empty.
    std::memset(&addr, 0, sizeof(addr));
    *len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), len);
    return addr;
}

// The name text of an abstract address, after its leading zero byte.
std::string NameText(const sockaddr_un &addr) { return std::string(addr.sun_path + 1); }

// Fails unless every path byte after the name text and its terminator is 0.
void ExpectZeroTail(const sockaddr_un &addr) {
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(addr.sun_path[0], 0) << "not an abstract name";
    // This is the index of the terminator: for "qxhealths7" the text fills bytes 1 to 10 and the
    // check starts at 11. The tail matters because the kernel compares an abstract name over its
    // full length, so one stray byte would make it a different address.
    std::size_t end = 1 + NameText(addr).size();
    for (std::size_t i = end; i < sizeof(addr.sun_path); i++)
        ASSERT_EQ(addr.sun_path[i], 0) << "path byte " << i << " after the name";
}

// ---- server endpoints ----------------------------------------------------

TEST(ServerAddress, IsTheNameFollowedByZeros) {
    // The id is printed as unsigned, so -1 becomes 4294967295 and is not refused at this level.
    struct Case {
        int id;
        const char *text;
    } cases[] = {{0, "qxhealths0"}, {255, "qxhealths255"}, {3, "qxhealths3"}, {999999, "qxhealths999999"},
                 {-1, "qxhealths4294967295"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_un addr;
        // The nonzero fill exposes a byte that ServerAddress leaves unwritten.
        std::memset(&addr, 0xa5, sizeof(addr));
        qx::ServerAddress(&addr, c.id);
        EXPECT_EQ(NameText(addr), c.text);
        ExpectZeroTail(addr);
    }
}

class Endpoints : public LeakCheckedTest {};

TEST_F(Endpoints, ServerEndpointBindsTheServerAddressOnce) {
    for (int id : {0, 255, FreeId(kLo, kHi)}) {
        SCOPED_TRACE("id " + std::to_string(id));
        // Ids 0 to 255 are shared with the device-node tests, which hold
        // them briefly; wait for the name to be free.
        int fd = -1;
        // The lambda leaves the descriptor in fd, so the result of the wait itself is not needed:
        // fd is still negative if the name never came free within five seconds.
        Eventually([&] { return (fd = qx::CreateEndpoint(id, qx::Role::Server, 0)) >= 0; }, 5s);
        if (fd < 0) {
            std::printf("id %d stayed bound by another process; not checked\n", id);
            continue;
        }
        socklen_t len = 0;
        sockaddr_un bound = BoundAddress(fd, &len);
        sockaddr_un want;
        qx::ServerAddress(&want, id);
        EXPECT_EQ(len, kAddressSize) << "bound with the full length";
        EXPECT_EQ(std::memcmp(&bound, &want, sizeof(want)), 0);
        EXPECT_EQ(NameText(bound), "qxhealths" + std::to_string(id));
        EXPECT_TRUE(CloseOnExec(fd));
        EXPECT_TRUE(ServerNameBound(id)) << "a peer reaches it under the name";

        // The count is taken while the first endpoint is open, so the refused second attempt has
        // to give back whatever it opened to match it.
        int before = OpenDescriptorCount();
        EXPECT_EQ(qx::CreateEndpoint(id, qx::Role::Server, 0), -1);
        EXPECT_EQ(OpenDescriptorCount(), before) << "the failed endpoint's socket is left open";
        close(fd);
    }
}

// The six fields of a client name
// "qxhealthc-%08x-%04x-%04x-%04x-%08x%04x", or none if it does not match.
std::vector<unsigned long> ClientFields(const std::string &name) {
    const std::string prefix = "qxhealthc-";
    if (name.rfind(prefix, 0) != 0) return {};
    std::vector<std::string> parts;
    std::size_t from = prefix.size();
    for (;;) {
        std::size_t dash = name.find('-', from);
        parts.push_back(name.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
        if (dash == std::string::npos) break;
        from = dash + 1;
    }
    if (parts.size() != 5 || parts[0].size() != 8 || parts[4].size() != 12) return {};
    // A width of 04 is only a minimum: id 100000 prints as the five digits 186a0, so these parts
    // may be longer than four but not shorter.
    for (int i = 1; i <= 3; i++)
        if (parts[i].size() < 4) return {};
    for (const std::string &p : parts)
        if (p.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    // The last part is cut into its 8 and 4 digits: "0123456789ab" gives "01234567" and "89ab".
    // The tail has to be copied before the resize drops it.
    parts.push_back(parts[4].substr(8));
    parts[4].resize(8);
    std::vector<unsigned long> fields;
    for (const std::string &p : parts) fields.push_back(std::stoul(p, nullptr, 16));
    return fields;
}

TEST_F(Endpoints, ClientNamesCarryPidIdAndReconnectsAndDiffer) {
    struct Case {
        int id;
        int reconnects;
    } cases[] = {{0, 0}, {255, 0}, {7, 3}, {0x1234, 0xbeef}, {kLo, 1}};
    // Gathered over all ids and reconnect counts, since the first field belongs to the process and
    // not to an endpoint.
    std::set<unsigned long> seeds;
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + ", reconnects " + std::to_string(c.reconnects));
        // The first socket is closed before the second is made, so its name is free again; the two
        // differ because of how names are made, not because a bind was refused.
        std::string names[2];
        for (std::string &name : names) {
            int fd = qx::CreateEndpoint(c.id, qx::Role::Client, c.reconnects);
            ASSERT_GE(fd, 0);
            socklen_t len = 0;
            sockaddr_un bound = BoundAddress(fd, &len);
            EXPECT_EQ(len, kAddressSize);
            ExpectZeroTail(bound);
            EXPECT_TRUE(CloseOnExec(fd));
            name = NameText(bound);
            close(fd);

            std::vector<unsigned long> f = ClientFields(name);
            // The lines below index the fields, so a name that does not parse has to end the test
            // here.
            ASSERT_EQ(f.size(), 6u) << name;
            seeds.insert(f[0]);
            EXPECT_EQ(f[1], static_cast<unsigned long>(getpid())) << name;
            EXPECT_EQ(f[2], static_cast<unsigned long>(c.id)) << name;
            EXPECT_EQ(f[3], static_cast<unsigned long>(c.reconnects)) << name;
        }
        EXPECT_NE(names[0], names[1]) << "two endpoints of one id and count share a name";
    }
    EXPECT_EQ(seeds.size(), 1u) << "the seed changed within the process";
}

TEST_F(Endpoints, ClientNamesBuiltAtOnceAreDistinct) {
    constexpr int kThreads = 16;
    constexpr int kEach = 8;
    std::vector<std::string> names(static_cast<std::size_t>(kThreads) * kEach);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; t++) {
        // Each thread writes only its own slots, so the vector needs no lock: thread 2 puts its
        // third name at 2 * 8 + 2 = 18. The thread number is captured by value because the loop
        // goes on changing t.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // The sockets stay open until all eight are made, so the names of one thread are in
            // use together.
            int fds[kEach];
            for (int k = 0; k < kEach; k++) {
                fds[k] = qx::CreateEndpoint(42, qx::Role::Client, 0);
                socklen_t len = 0;
                if (fds[k] >= 0) names[t * kEach + k] = NameText(BoundAddress(fds[k], &len));
            }
            for (int fd : fds)
                if (fd >= 0) close(fd);
        });
    }
    // The threads spin until this point, so that their calls overlap and do not run one after
    // another as the threads start.
    go = true;
    for (auto &t : threads) t.join();
    std::set<std::string> distinct(names.begin(), names.end());
    // A failed creation leaves its slot as an empty string; testing for that first tells it apart
    // from two equal names.
    EXPECT_EQ(distinct.count(""), 0u) << "an endpoint could not be created";
    EXPECT_EQ(distinct.size(), names.size());
    std::set<unsigned long> seeds;
    for (const std::string &n : names)
        if (!ClientFields(n).empty()) seeds.insert(ClientFields(n)[0]);
    EXPECT_EQ(seeds.size(), 1u);
}

// Every user can read a process's names in /proc/net/unix.  One of them
// must not tell the next: names foretold from it, as a generator seeded
// with its first field would give them, are bound beforehand by someone
// else, and the process's next endpoints are made all the same.
TEST_F(Endpoints, ClientNamesCannotBeForetoldFromAnEarlierOne) {
    int first = qx::CreateEndpoint(kLo, qx::Role::Client, 0);
    ASSERT_GE(first, 0);
    socklen_t len = 0;
    std::vector<unsigned long> f = ClientFields(NameText(BoundAddress(first, &len)));
    close(first);
    ASSERT_EQ(f.size(), 6u);
    const auto seed = static_cast<unsigned>(f[0]);

    // Builds a name in the library's format with this process's pid, the same id and a reconnect
    // count of 0, so that only the two drawn numbers are guessed. The second is cut to 16 bits to
    // fit its four digits.
    auto foretell = [&](unsigned a, unsigned b) {
        char name[108];
        std::snprintf(name, sizeof(name), "qxhealthc-%08x-%04x-%04x-%04x-%08x%04x", seed,
                      static_cast<unsigned>(getpid()), static_cast<unsigned>(kLo), 0u, a, b & 0xffffu);
        return std::string(name);
    };
    srand(seed);
    (void)rand(), (void)rand(); // the first name's draws
    // The sockets live in this vector until the test ends, which keeps the guessed names bound
    // while the endpoints below are made.
    std::vector<std::unique_ptr<RawSocket>> squatters;
    // Two draws go into each name, so this covers the next 256 names of such a generator, far more
    // than the 16 endpoints made afterwards.
    for (int k = 0; k < 256; k++) {
        unsigned a = static_cast<unsigned>(rand());
        unsigned b = static_cast<unsigned>(rand());
        squatters.push_back(std::make_unique<RawSocket>(foretell(a, b)));
    }
    // Where such a generator would stand after the first name.
    srand(seed);
    (void)rand(), (void)rand();
    // An endpoint that arrived at a guessed name would find it bound already and could not take
    // it, which shows as a negative descriptor.
    for (int k = 0; k < 16; k++) {
        int fd = qx::CreateEndpoint(kLo, qx::Role::Client, 0);
        EXPECT_GE(fd, 0) << "endpoint " << k << " had a foretold name";
        if (fd >= 0) close(fd);
    }
}

// ---- records -------------------------------------------------------------

class Records : public LeakCheckedTest {};

// The count changes in other threads, so it is read under the registry lock and may be out of date
// once returned. The caller has to be sure that the record still exists, either through a hold or
// because it is still registered.
unsigned Busy(qx::InterfaceRecord *record) {
    qx::MutexLock hold(qx::registryLock);
    return record->busy;
}

// What each role's record holds.  Which flags select which role is
// Registry.OnlyFlagBitTwoSelectsTheServerRole's, through the public calls.
TEST_F(Records, EachRoleHoldsItsSocketAndOnlyServersGetAThread) {
    struct Case {
        int flags;
        bool server;
    } cases[] = {{REGISTER_CLIENT, false}, {REGISTER_SERVER, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        int id = FreeId(kLo, kHi);
        NoteId(id);
        ASSERT_EQ(qxRegisterInterface(id, nullptr, c.flags), 0);
        // A successful lookup adds a hold to the record, and the test owes one ReleaseInterface
        // for it.
        qx::InterfaceRecord *record = qx::FindInterface(id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->id, id);
        EXPECT_EQ(record->flags, c.flags);
        EXPECT_EQ(record->ops, nullptr);
        EXPECT_EQ(Busy(record), 1u) << "only this test's hold";
        EXPECT_EQ(record->server != nullptr, c.server);
        EXPECT_TRUE(CloseOnExec(record->sock));
        socklen_t len = 0;
        std::string name = NameText(BoundAddress(record->sock, &len));
        EXPECT_EQ(name.rfind(c.server ? "qxhealths" : "qxhealthc-", 0), 0u) << name;
        // The hold has to go before the unregistration below, which waits for it and would
        // otherwise block this thread for good. The record can still be read on the next line
        // because it is still registered.
        qx::ReleaseInterface(id);
        EXPECT_EQ(Busy(record), 0u);
        EXPECT_EQ(qxUnRegisterInterface(id), 0);
        // A lookup that finds nothing takes no hold, so nothing is left to release.
        EXPECT_EQ(qx::FindInterface(id), nullptr);
    }
}

TEST_F(Records, ARefusedDuplicateLeavesTheHoldsAlone) {
    int id = RegisterFreeServer(nullptr, kLo, kHi);
    ASSERT_GE(id, 0);
    NoteId(id);
    qx::InterfaceRecord *record = qx::FindInterface(id);
    ASSERT_NE(record, nullptr);
    // Either role is refused with 17, which is EEXIST, because the id is taken whichever role
    // asks. The count checked next shows that the refusal leaves no hold behind.
    for (int flags : {REGISTER_SERVER, REGISTER_CLIENT}) EXPECT_EQ(qxRegisterInterface(id, nullptr, flags), 17);
    EXPECT_EQ(Busy(record), 1u);
    qx::ReleaseInterface(id);
    EXPECT_EQ(Busy(record), 0u);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

// ---- unregistration and holds --------------------------------------------

TEST_F(Records, UnregistrationWaitsForAHoldToBeReleased) {
    for (int flags : {REGISTER_SERVER, REGISTER_CLIENT}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        int id = FreeId(kLo, kHi);
        NoteId(id);
        ASSERT_EQ(qxRegisterInterface(id, nullptr, flags), 0);
        qx::InterfaceRecord *record = qx::FindInterface(id);
        ASSERT_NE(record, nullptr);

        std::atomic<bool> done{false};
        // The call blocks while the test has its hold, so it needs a thread of its own.
        std::thread unregister([&] {
            qxUnRegisterInterface(id);
            done = true;
        });
        // The unregistration adds its own hold and then waits on ours.
        ASSERT_TRUE(Eventually([&] { return Busy(record) == 2; }));
        // The count of 2 shows only that the unregistration has begun; the pause gives it time to
        // return too early, if it were going to.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(done) << "unregistration returned while a hold was outstanding";
        // A client never binds the server name, so the expected value is true for the server role
        // and false for the client.
        EXPECT_EQ(ServerNameBound(id), flags == REGISTER_SERVER) << "the endpoint went while held";

        // From here on the waiting thread may free the record, so the checks below go by the id
        // and no longer touch the pointer.
        qx::ReleaseInterface(id);
        EXPECT_TRUE(Eventually([&] { return done.load(); }, 3s));
        unregister.join();
        EXPECT_EQ(qx::FindInterface(id), nullptr);
        EXPECT_FALSE(ServerNameBound(id));
    }
}

TEST_F(Records, ASecondUnregistrationReturnsWhileTheFirstWaits) {
    int id = RegisterFreeServer(nullptr, kLo, kHi);
    ASSERT_GE(id, 0);
    NoteId(id);
    qx::InterfaceRecord *record = qx::FindInterface(id);
    ASSERT_NE(record, nullptr);

    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        qxUnRegisterInterface(id);
        firstDone = true;
    });
    // The first call must have taken its hold before the second starts, or it would be left to
    // chance which of the two does the waiting.
    ASSERT_TRUE(Eventually([&] { return Busy(record) == 2; }));

    // -2 marks a call that has not returned yet; the result expected from it is 0.
    std::atomic<int> secondResult{-2};
    std::thread second([&] { secondResult = qxUnRegisterInterface(id); });
    EXPECT_TRUE(Eventually([&] { return secondResult.load() != -2; }, 3s)) << "the second unregistration waits";
    EXPECT_EQ(secondResult.load(), 0);
    // The test's hold is still in place here, so the second call has reported success before the
    // first has finished.
    EXPECT_FALSE(firstDone) << "the first unregistration did not wait for the hold";

    // This is the hold that the first unregistration waits on; once it is gone that call can
    // finish, and the server name has to be free afterwards.
    qx::ReleaseInterface(id);
    EXPECT_TRUE(Eventually([&] { return firstDone.load(); }, 3s));
    first.join();
    second.join();
    EXPECT_FALSE(ServerNameBound(id));
}

} // namespace

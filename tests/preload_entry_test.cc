// SPDX-License-Identifier: MIT
// The preload shim's entry points into the library (src/client/preload_entry.h),
// called directly against a server in another process: a reply's output is
// stored only inside the caller's bounds, on the first exchanges and
// through the region; the driver's status comes back apart from the call's
// result; a number that is not a registered id is never passed on to the
// system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/preload_entry.h"
#include "support.h"

using namespace qxtest;

namespace {

// ---- the server: what its operations answer -------------------------------

// kPlace: stages (cmd & 0xfff) bytes 0x5c at arg + ((cmd >> 12) & 0xffff) - 0x8000,
// returns 9.  kStatus: returns kStatuses[cmd & 0xff].  kAim: the next opens
// and closes stage 8 bytes at arg (0: none).
constexpr std::uint32_t kPlace = 0u << 28;
constexpr std::uint32_t kStatus = 1u << 28;
constexpr std::uint32_t kAim = 2u << 28;
constexpr std::uint32_t kKindMask = 0xfu << 28;
constexpr int kStatuses[] = {0, -1, INT_MIN, INT_MAX, -22, 22};

std::uint64_t aim = 0;
int refuseOpens = 0; // the open's status

std::uint32_t Place(std::int64_t offset, std::uint32_t length) {
    return kPlace | length | static_cast<std::uint32_t>(offset + 0x8000) << 12;
}

int StageAtAim(int id) {
    if (aim == 0) return 0;
    unsigned char bytes[8];
    std::memset(bytes, 0x5c, sizeof bytes);
    return qxCopyToClient(id, reinterpret_cast<void *>(aim), bytes, sizeof bytes) == 0 ? 0 : -1000;
}

int EntryOpen(int id) {
    if (StageAtAim(id) != 0) return -1000;
    return refuseOpens;
}
int EntryClose(int id) { return StageAtAim(id); }

int EntryIoctl(int id, std::uint32_t cmd, std::uint64_t arg) {
    switch (cmd & kKindMask) {
    case kPlace: {
        unsigned char out[QX_MAX_PAYLOAD];
        std::memset(out, 0x5c, sizeof out);
        const std::uint32_t length = cmd & 0xfff;
        const std::int64_t offset = static_cast<std::int64_t>((cmd >> 12) & 0xffff) - 0x8000;
        if (qxCopyToClient(id, reinterpret_cast<void *>(arg + offset), out, length) != 0) return -1001;
        return 9;
    }
    case kStatus:
        return kStatuses[cmd & 0xff];
    case kAim:
        aim = arg;
        refuseOpens = static_cast<int>(cmd & 0xff);
        return 0;
    }
    return -2000;
}

InterfaceOps entryOps{EntryOpen, EntryClose, nullptr, EntryIoctl};

// Commands: "reg <id>" -> ok/fail.
QX_PEER(entry_server) {
    for (;;) {
        std::istringstream in(ReadCommand());
        std::string word;
        int id = -1;
        if (!(in >> word >> id)) return 0;
        if (word == "reg") Report(qxRegisterInterface(id, &entryOps, REGISTER_SERVER) == 0 ? "ok" : "fail");
    }
}

bool RegionMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("qxtvointrfc-region") != std::string::npos) return true;
    }
    return false;
}

class PreloadEntry : public LeakCheckedTest {
  protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        QX_SKIP_UNLESS_ROOT("device nodes can only be made as root");
        server = Peer("entry_server");
        // Not id 0: AnOpenStatusIsNoId has the driver refuse an open with
        // the id's own number, and a status of 0 is no refusal.
        for (int attempt = 0; attempt < 100 && id < 0; attempt++) {
            int candidate = FreeId(1, 255);
            server.WriteLine("reg " + std::to_string(candidate));
            if (server.ReadLine() == "ok") id = candidate;
        }
        ASSERT_GE(id, 0);
        NoteId(id);
        node = dir / "zelhealth-entry";
        ASSERT_TRUE(MakeNode(node, id));
    }

    void TearDown() override {
        if (opened) {
            int status = 0;
            EXPECT_EQ(qxPreloadClose(id, &status), QX_PRELOAD_ANSWERED);
        }
        server = Peer(); // its pipes are counted too
        LeakCheckedTest::TearDown();
    }

    // An open through the entry point, which must succeed.
    void Open() {
        int got = -1, status = -7;
        ASSERT_EQ(qxPreloadOpen(node.c_str(), O_RDWR, &got, &status), QX_PRELOAD_ANSWERED);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(got, id);
        opened = true;
    }

    // Output placed at `offset` with `length` bytes against the range
    // [arg, arg + 64): stored inside, refused with EFAULT and nothing
    // written outside.  `road` names the exchanges in the messages.
    void Bounds(const char *road) {
        struct Case {
            std::int64_t offset;
            std::uint32_t length;
            bool inside;
        };
        const Case cases[] = {
            {0, 64, true},   {8, 8, true},    {63, 1, true},   {0, 0, true},   {0, 65, false},
            {64, 1, false},  {-8, 16, false}, {-1, 1, false},  {16, 64, false}, {0x7000, 64, false},
        };
        for (const auto &c : cases) {
            std::vector<unsigned char> memory(0x10000, 0xaa);
            unsigned char *arg = memory.data() + 0x4000;
            int status = -7;
            errno = 0;
            int answer = qxPreloadIoctl(id, Place(c.offset, c.length), arg, 0, 64, &status);
            int err = errno;
            std::string what = std::string(road) + ": " + std::to_string(c.offset) + "+" + std::to_string(c.length);
            std::size_t changed = 0;
            for (unsigned char b : memory) changed += b != 0xaa;
            if (c.inside) {
                EXPECT_EQ(answer, QX_PRELOAD_ANSWERED) << what;
                EXPECT_EQ(status, 9) << what;
                EXPECT_EQ(changed, c.length) << what;
            } else {
                EXPECT_EQ(answer, QX_PRELOAD_FAILED) << what;
                EXPECT_EQ(err, EFAULT) << what;
                EXPECT_EQ(changed, 0u) << what << ": nothing written";
            }
        }
        // The public call stores the same reply where it names: what the
        // bounds keep out.
        std::vector<unsigned char> memory(256, 0xaa);
        EXPECT_EQ(qxIoctlRequest(id, Place(64, 8), memory.data(), 0), 9) << road;
        EXPECT_EQ(memory[64], 0x5c) << road;
    }

    Peer server;
    int id = -1;
    TempDir dir;
    std::string node;
    bool opened = false;
};

TEST_F(PreloadEntry, ReplyStoredOnlyInsideTheBoundsOnBothRoads) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Bounds("the first exchanges");
    for (int i = 0; i < 64; i++) {
        int status = 0;
        (void)qxPreloadIoctl(id, kStatus | 0, nullptr, 0, 0, &status);
    }
    const char *fast = std::getenv("QX_FAST_PATH");
    if (fast == nullptr || (std::strcmp(fast, "0") != 0 && std::strcmp(fast, "off") != 0)) {
        EXPECT_TRUE(RegionMapped()) << "the region road is in use";
    }
    Bounds("after 64 more");
}

TEST_F(PreloadEntry, TheStatusComesApartFromTheResult) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (std::uint32_t i = 0; i < sizeof kStatuses / sizeof kStatuses[0]; i++) {
        int status = 12345;
        errno = 0;
        EXPECT_EQ(qxPreloadIoctl(id, kStatus | i, nullptr, 0, 0, &status), QX_PRELOAD_ANSWERED) << i;
        EXPECT_EQ(status, kStatuses[i]) << "a status of " << kStatuses[i] << " is the driver's";
    }
}

TEST_F(PreloadEntry, OpensAndClosesTakeNoOutput) {
    ASSERT_NO_FATAL_FAILURE(Open());
    unsigned char target[16];
    std::memset(target, 0xaa, sizeof target);
    int status = -7;
    ASSERT_EQ(qxPreloadIoctl(id, kAim, target, 0, 0, &status), QX_PRELOAD_ANSWERED);
    // A second open and the close of it, both answered with output.
    int got = -1;
    errno = 0;
    EXPECT_EQ(qxPreloadOpen(node.c_str(), O_RDWR, &got, &status), QX_PRELOAD_FAILED);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(target[0], 0xaa) << "an open's reply stored nothing";
    // The failed open unregistered the id, as qxOpenRequest does: the next
    // calls find it unknown, and send nothing.
    EXPECT_EQ(qxPreloadIoctl(id, kStatus | 0, nullptr, 0, 0, &status), QX_PRELOAD_UNKNOWN);
    opened = false;
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
    errno = 0;
    EXPECT_EQ(qxPreloadClose(id, &status), QX_PRELOAD_FAILED);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(target[0], 0xaa) << "a close's reply stored nothing";
    // The public call stores it.
    ASSERT_EQ(qxOpenRequest(node.c_str(), O_RDWR), id);
    EXPECT_EQ(target[0], 0x5c);
    std::memset(target, 0xaa, sizeof target);
    ASSERT_EQ(qxIoctlRequest(id, kAim, nullptr, 0), 0);
    EXPECT_EQ(qxCloseRequest(id), 0);
}

TEST_F(PreloadEntry, AnOpenStatusIsNoId) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int status = -7, got = -1;
    ASSERT_EQ(qxPreloadIoctl(id, kAim | static_cast<std::uint32_t>(id), nullptr, 0, 0, &status),
              QX_PRELOAD_ANSWERED);
    // The driver refuses with the id's own number: a status, not an open.
    EXPECT_EQ(qxPreloadOpen(node.c_str(), O_RDWR, &got, &status), QX_PRELOAD_ANSWERED);
    EXPECT_EQ(status, id);
    EXPECT_EQ(got, -1) << "no id for a refused open";
    opened = false; // the library unregistered it
}

TEST_F(PreloadEntry, PathsThatAreNoNodes) {
    int got = -1, status = -7;
    errno = 0;
    EXPECT_EQ(qxPreloadOpen("/dev/null", O_RDWR, &got, &status), QX_PRELOAD_FAILED);
    EXPECT_EQ(errno, EINVAL) << "a path without zelhealth is not the shim's";
    EXPECT_EQ(qxPreloadOpen(nullptr, O_RDWR, &got, &status), QX_PRELOAD_FAILED);
    std::string file = dir / "zelhealth-file";
    std::fclose(std::fopen(file.c_str(), "w"));
    errno = 0;
    EXPECT_EQ(qxPreloadOpen(file.c_str(), O_RDWR, &got, &status), QX_PRELOAD_FAILED);
    EXPECT_EQ(errno, 0) << "a regular file: no character device, errno left";
    EXPECT_EQ(got, -1);
}

// A number that the library does not have registered is answered as such:
// never the system's ioctl or close on the program's descriptor of it.
TEST_F(PreloadEntry, AnUnregisteredNumberIsNeverPassedOn) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    ASSERT_EQ(write(pipes[1], "xy", 2), 2);
    int status = -7;
    EXPECT_EQ(qxPreloadIoctl(pipes[0], 0x541b /* FIONREAD */, &status, 0, 4, &status), QX_PRELOAD_UNKNOWN);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(qxPreloadClose(pipes[0], &status), QX_PRELOAD_UNKNOWN);
    EXPECT_EQ(fcntl(pipes[0], F_GETFD), 0) << "the pipe is still open";
    char got[2];
    EXPECT_EQ(read(pipes[0], got, 2), 2);
    close(pipes[0]);
    close(pipes[1]);
}

} // namespace

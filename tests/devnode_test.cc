// SPDX-License-Identifier: MIT
// qxMakeDeviceNode and qxRemoveDeviceNode against real nodes in a private
// folder: the number and mode that stat reports, what is replaced, the
// failures and their perror line, and how qxOpenRequest maps a node back to
// an interface id.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qxtvointrfc.h"
#include "support.h"

using namespace qxtest;

namespace {

#define REQUIRE_ROOT()                                                                            \
    do {                                                                                          \
        if (!IsRoot()) GTEST_SKIP() << "making device nodes needs root (CAP_MKNOD); run as root"; \
    } while (0)

// Sets the process's file-creation mask for one test.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

  private:
    mode_t saved_;
};

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// ---- number and mode ------------------------------------------------------

struct NumberCase {
    std::uint32_t minor;
    unsigned expectedMinor; // major is 255 throughout
};

class DeviceNumber : public testing::TestWithParam<NumberCase> {};

// The number is minor | 0xff00: bits 8 to 15 of the minor vanish, so 256
// gives the node of 0 and 300 the node of 44.
TEST_P(DeviceNumber, StatShowsMajor255AndTheMinorTheOrGives) {
    REQUIRE_ROOT();
    Umask mask(0);
    TempDir dir;
    const NumberCase c = GetParam();
    std::string path = dir / "zelhealth";

    ASSERT_EQ(qxMakeDeviceNode(path.c_str(), c.minor, 0640), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0640));
    EXPECT_EQ(major(st.st_rdev), 255u);
    EXPECT_EQ(minor(st.st_rdev), c.expectedMinor);
    EXPECT_EQ(st.st_rdev, static_cast<dev_t>(c.minor | 0xff00u));
    EXPECT_EQ(st.st_rdev, makedev(255, c.expectedMinor));
}

INSTANTIATE_TEST_SUITE_P(Minors, DeviceNumber,
                         testing::Values(NumberCase{0, 0}, NumberCase{255, 255}, NumberCase{256, 0},
                                         NumberCase{300, 44}),
                         [](const testing::TestParamInfo<NumberCase> &info) {
                             return "minor" + std::to_string(info.param.minor);
                         });

struct ModeCase {
    const char *name;
    int mode;
    mode_t mask;
    mode_t expected; // the whole st_mode
};

class NodeMode : public testing::TestWithParam<ModeCase> {};

// mode | S_IFCHR goes to mknod as it is, so the umask acts on the
// permission bits, and file-type bits in mode combine with S_IFCHR by the OR.
TEST_P(NodeMode, IsTheModeOrSIfchrLessTheUmask) {
    REQUIRE_ROOT();
    const ModeCase c = GetParam();
    Umask mask(c.mask);
    TempDir dir;
    std::string path = dir / "zelhealth";

    ASSERT_EQ(qxMakeDeviceNode(path.c_str(), 7, c.mode), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, c.expected) << std::oct << "st_mode 0" << st.st_mode << ", wanted 0" << c.expected;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NodeMode,
    testing::Values(ModeCase{"all_bits_no_mask", 0666, 0, S_IFCHR | 0666},
                    ModeCase{"umask_022", 0666, 022, S_IFCHR | 0644},
                    ModeCase{"umask_027", 0666, 027, S_IFCHR | 0640},
                    ModeCase{"umask_077_on_0600", 0600, 077, S_IFCHR | 0600},
                    ModeCase{"no_permissions", 0, 0, S_IFCHR},
                    ModeCase{"setuid_and_sticky_kept", 04000 | 01000 | 0644, 0, S_IFCHR | 04000 | 01000 | 0644},
                    ModeCase{"sifchr_already_given", S_IFCHR | 0600, 0, S_IFCHR | 0600},
                    // S_IFBLK (060000) already holds the S_IFCHR bit: the OR
                    // leaves a block device.
                    ModeCase{"sifblk_stays_a_block_device", S_IFBLK | 0600, 0, S_IFBLK | 0600}),
    [](const testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// ---- what is at the path first ------------------------------------------

struct ReplaceCase {
    const char *name;
    void (*make)(const std::string &path);
};

class Replaces : public testing::TestWithParam<ReplaceCase> {};

TEST_P(Replaces, WhateverIsAtThePath) {
    REQUIRE_ROOT();
    Umask mask(0);
    TempDir dir;
    std::string path = dir / "zelhealth";
    GetParam().make(path);
    ASSERT_TRUE(Exists(path));

    testing::internal::CaptureStderr();
    int result = qxMakeDeviceNode(path.c_str(), 9, 0600);
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0600));
    EXPECT_EQ(st.st_rdev, makedev(255, 9));
}

INSTANTIATE_TEST_SUITE_P(
    Things, Replaces,
    testing::Values(
        ReplaceCase{"regular_file", [](const std::string &p) { WriteFile(p, "data"); }},
        ReplaceCase{"empty_file", [](const std::string &p) { WriteFile(p, ""); }},
        ReplaceCase{"other_node", [](const std::string &p) { ASSERT_TRUE(MakeNode(p, 200, 0644)); }},
        ReplaceCase{"same_node", [](const std::string &p) { ASSERT_EQ(qxMakeDeviceNode(p.c_str(), 9, 0600), 0); }},
        ReplaceCase{"empty_directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        ReplaceCase{"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        ReplaceCase{"dangling_symlink", [](const std::string &p) { ASSERT_EQ(symlink("/nonexistent", p.c_str()), 0); }}),
    [](const testing::TestParamInfo<ReplaceCase> &info) { return std::string(info.param.name); });

// A symbolic link at the path is replaced itself; what it points to stays.
TEST(MakeDeviceNode, ReplacesASymlinkNotItsTarget) {
    REQUIRE_ROOT();
    TempDir dir;
    std::string target = dir / "target";
    std::string path = dir / "zelhealth";
    WriteFile(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    ASSERT_EQ(qxMakeDeviceNode(path.c_str(), 1, 0600), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(MakeDeviceNode, TwiceWithTheSameArgumentsSucceedsBothTimes) {
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "zelhealth5";
    EXPECT_EQ(qxMakeDeviceNode(path.c_str(), 5, 0644), 0);
    EXPECT_EQ(qxMakeDeviceNode(path.c_str(), 5, 0644), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(255, 5));
}

// The remove cannot take a directory that holds something, so the mknod
// finds the name taken: EEXIST as a positive number, one perror line, and
// the directory and its contents untouched.
TEST(MakeDeviceNode, NonEmptyDirectoryFailsWithEexistAndThePerrorLine) {
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "zelhealth";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "x");

    testing::internal::CaptureStderr();
    int result = qxMakeDeviceNode(path.c_str(), 3, 0600);
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, EEXIST);
    EXPECT_EQ(printed, "qxMakeDeviceNode() mknod: File exists\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(Exists(path + "/inside"));
}

TEST(MakeDeviceNode, MissingFolderFailsWithEnoent) {
    TempDir dir;
    std::string path = dir / "no-such-folder/zelhealth";

    testing::internal::CaptureStderr();
    int result = qxMakeDeviceNode(path.c_str(), 3, 0600);
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, ENOENT);
    EXPECT_EQ(printed, "qxMakeDeviceNode() mknod: No such file or directory\n");
}

// Without the privilege to make nodes: EPERM as a positive number (never
// -1), and the old file at the path is gone all the same, since the remove
// comes first.  As root the peer drops CAP_MKNOD first.
QX_PEER(make_without_mknod) {
    if (IsRoot()) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) return 10;
        data[CAP_TO_INDEX(CAP_MKNOD)].effective &= ~CAP_TO_MASK(CAP_MKNOD);
        if (syscall(SYS_capset, &header, data) != 0) return 11;
    }
    int result = qxMakeDeviceNode(args.at(0).c_str(), 1, 0600);
    Report("result " + std::to_string(result));
    return 0;
}

TEST(MakeDeviceNode, WithoutThePrivilegeReturnsEpermAfterRemovingThePath) {
    TempDir dir;
    std::string path = dir / "zelhealth";
    WriteFile(path, "old");

    // The peer's stderr is this process's: capture the perror line there.
    testing::internal::CaptureStderr();
    Peer peer("make_without_mknod", {path});
    std::string line = peer.ReadLine();
    int status = peer.Wait();
    std::string printed = testing::internal::GetCapturedStderr();

    ASSERT_EQ(status, 0) << printed;
    EXPECT_EQ(line, "result " + std::to_string(EPERM));
    EXPECT_EQ(printed, "qxMakeDeviceNode() mknod: Operation not permitted\n");
    EXPECT_FALSE(Exists(path));
}

// ---- removal ----------------------------------------------------------------

TEST(RemoveDeviceNode, NothingAtThePathReturnsZero) {
    TempDir dir;
    std::string path = dir / "zelhealth";
    testing::internal::CaptureStderr();
    EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
    EXPECT_EQ(qxRemoveDeviceNode((dir / "no-such-folder/zelhealth").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct RemoveCase {
    const char *name;
    void (*make)(const std::string &path);
    bool removed;
};

class Removes : public testing::TestWithParam<RemoveCase> {};

TEST_P(Removes, WhateverRemoveTakesAndStaysSilent) {
    const RemoveCase c = GetParam();
    if (std::string(c.name) == "node") REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "zelhealth";
    c.make(path);
    ASSERT_TRUE(Exists(path));

    testing::internal::CaptureStderr();
    EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Exists(path), !c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Things, Removes,
    testing::Values(
        RemoveCase{"node", [](const std::string &p) { ASSERT_EQ(qxMakeDeviceNode(p.c_str(), 4, 0600), 0); }, true},
        RemoveCase{"regular_file", [](const std::string &p) { WriteFile(p, "data"); }, true},
        RemoveCase{"empty_directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, true},
        RemoveCase{"symlink", [](const std::string &p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }, true},
        RemoveCase{"non_empty_directory",
                   [](const std::string &p) {
                       ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
                       WriteFile(p + "/inside", "x");
                   },
                   false}),
    [](const testing::TestParamInfo<RemoveCase> &info) { return std::string(info.param.name); });

TEST(RemoveDeviceNode, TwiceSucceedsBothTimes) {
    REQUIRE_ROOT();
    TempDir dir;
    std::string path = dir / "zelhealth";
    ASSERT_EQ(qxMakeDeviceNode(path.c_str(), 4, 0600), 0);
    EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
    EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
    EXPECT_FALSE(Exists(path));
}

// ---- the node as clients see it -------------------------------------------

class NodeRouting : public LeakCheckedTest {};

// A server in another process on a free id; it reports each open and close
// and stops at the end of its input.
QX_PEER(devnode_server) {
    static InterfaceOps ops{
        [](int id) {
            Report("open " + std::to_string(id));
            return 0;
        },
        [](int id) {
            Report("close " + std::to_string(id));
            return 0;
        },
        nullptr, nullptr};
    int id = RegisterFreeServer(&ops);
    Report("id " + std::to_string(id));
    ReadCommand();
    qxUnRegisterInterface(id);
    return 0;
}

// A node made with the id as minor leads qxOpenRequest to that id, and so
// does one made with id + 256, whose extra bit vanishes under the OR.
TEST_F(NodeRouting, ANodeMadeWithTheIdLeadsTheClientToThatId) {
    REQUIRE_ROOT();
    TempDir dir;
    Peer server("devnode_server");
    std::string line = server.ReadLine();
    ASSERT_EQ(line.rfind("id ", 0), 0u) << line;
    int id = std::stoi(line.substr(3));
    ASSERT_GE(id, 0);
    NoteId(id);

    for (std::uint32_t minor : {static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(id) + 256}) {
        SCOPED_TRACE("minor " + std::to_string(minor));
        std::string path = dir / ("zelhealth-" + std::to_string(minor));
        ASSERT_EQ(qxMakeDeviceNode(path.c_str(), minor, 0600), 0);

        EXPECT_EQ(qxOpenRequest(path.c_str(), O_RDWR), id);
        EXPECT_EQ(server.ReadLine(), "open " + std::to_string(id));
        EXPECT_EQ(qxCloseRequest(id), 0);
        EXPECT_EQ(server.ReadLine(), "close " + std::to_string(id));
        EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
    }
    server.WriteLine("stop");
    EXPECT_EQ(server.Wait(), 0);
}

// Without a server the exchange is refused: -1 with ECONNREFUSED shows that
// the path went to the interface; the same node under a name without
// "zelhealth" goes to the system's open, which has no driver for major 255.
TEST_F(NodeRouting, WithoutAServerTheOpenIsRefusedWhileAnotherNameGoesToTheSystem) {
    REQUIRE_ROOT();
    TempDir dir;
    int id = FreeId();
    ASSERT_GE(id, 0);
    NoteId(id);
    std::string routed = dir / "zelhealth";
    std::string plain = dir / "plain";
    ASSERT_EQ(qxMakeDeviceNode(routed.c_str(), static_cast<std::uint32_t>(id), 0600), 0);
    ASSERT_EQ(qxMakeDeviceNode(plain.c_str(), static_cast<std::uint32_t>(id), 0600), 0);

    errno = 0;
    EXPECT_EQ(qxOpenRequest(routed.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    errno = 0;
    int fd = qxOpenRequest(plain.c_str(), O_RDWR);
    int error = errno;
    if (fd >= 0) close(fd); // some kernel did have a driver for it
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(error == ENXIO || error == ENODEV) << std::strerror(error);
}

} // namespace

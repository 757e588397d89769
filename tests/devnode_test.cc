// SPDX-License-Identifier: MIT
// qxMakeDeviceNode and qxRemoveDeviceNode against real nodes in a private
// folder: the number and mode that stat reports, what is replaced, the
// failures and their perror line, how the folder part of a path is walked
// (which links are followed, which are refused), and how qxOpenRequest maps
// a node back to an interface id.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qxtvointrfc.h"
#include "support.h"

using namespace qxtest;

namespace {

#define REQUIRE_ROOT() QX_SKIP_UNLESS_ROOT("making device nodes needs root (CAP_MKNOD)")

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
    // One umask: that the library leaves it to act on the node (no chmod to
    // the mode asked for, no mask of its own); what each mask then clears
    // is the kernel's business.
    testing::Values(ModeCase{"all_bits_no_mask", 0666, 0, S_IFCHR | 0666},
                    ModeCase{"umask_027", 0666, 027, S_IFCHR | 0640},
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

// ---- the folder part of the path --------------------------------------------

constexpr uid_t kNobody = 65534;

// Makes the process's current directory `path` for one test.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string &path) : saved_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        ok_ = saved_ >= 0 && chdir(path.c_str()) == 0;
    }
    ~WorkingDirectory() {
        if (saved_ >= 0) {
            if (fchdir(saved_) != 0) std::perror("fchdir");
            close(saved_);
        }
    }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;
    bool ok() const { return ok_; }

  private:
    int saved_;
    bool ok_ = false;
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a folder, and for each its type and, for files, the text.
std::set<std::string> Contents(const std::string &folder) {
    std::set<std::string> found;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        std::string path = folder + "/";
        path += name;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::ostringstream entry;
        entry << name << " mode " << std::oct << st.st_mode;
        if (S_ISREG(st.st_mode)) entry << " text " << ReadFile(path);
        found.insert(entry.str());
    }
    closedir(d);
    return found;
}

uid_t OwnerOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The attacker: user nobody, with no supplementary groups, makes the
// symbolic link args[1] with the text args[0].
QX_PEER(plant_link_as_nobody) {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
        Report("no setuid");
        return 1;
    }
    Report(symlink(args.at(0).c_str(), args.at(1).c_str()) == 0 ? "planted" : std::string("symlink: ") + std::strerror(errno));
    return 0;
}

// Makes the link `link` -> `text`, as user nobody or as root.
void PlantLink(const std::string &text, const std::string &link, uid_t by) {
    if (by == 0) {
        ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0) << std::strerror(errno);
    } else {
        ASSERT_EQ(by, kNobody);
        Peer attacker("plant_link_as_nobody", {text, link});
        ASSERT_EQ(attacker.ReadLine(), "planted");
        ASSERT_EQ(attacker.Wait(), 0);
    }
    ASSERT_EQ(OwnerOf(link), by);
}

// A folder that another user may change, in which the link `sub` leads to a
// folder of root's.  The victim folder holds a file under the name that the
// node would take, a file and an empty folder to be removed, and a deeper
// folder for ".." to climb out of.
struct AttackCase {
    const char *name;
    uid_t folderOwner; // of the shared folder "shared"
    gid_t folderGroup;
    mode_t folderMode;
    uid_t linkOwner;  // who made shared/sub
    const char *linkText; // in the victim folder's terms: %V is its path
    const char *path;     // relative to the private folder; %N is the final name
};

std::string Fill(std::string text, const std::string &victim, const std::string &name) {
    for (std::size_t at; (at = text.find("%V")) != std::string::npos;) text.replace(at, 2, victim);
    for (std::size_t at; (at = text.find("%N")) != std::string::npos;) text.replace(at, 2, name);
    return text;
}

void PrintTo(const AttackCase &c, std::ostream *os) { *os << c.name; }

class PlantedLink : public testing::TestWithParam<AttackCase> {};

// As root, through every path that crosses the link planted in the shared
// folder: qxMakeDeviceNode refuses with ELOOP and the perror line, and
// neither it nor qxRemoveDeviceNode changes anything in the victim folder.
TEST_P(PlantedLink, IsRefusedAndTheVictimFolderStaysAsItWas) {
    REQUIRE_ROOT();
    const AttackCase c = GetParam();
    Umask mask(022);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // user nobody may pass
    std::string victim = dir / "victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((victim + "/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((victim + "/emptydir").c_str(), 0755), 0);
    WriteFile(victim + "/zelhealth42", "root's file");
    WriteFile(victim + "/victimfile", "root's other file");
    std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderGroup), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    // A door: a root link in root's own folder that leads into the shared one.
    ASSERT_EQ(symlink("shared", (dir / "door").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(PlantLink(Fill(c.linkText, victim, ""), shared + "/sub", c.linkOwner));
    const std::set<std::string> before = Contents(victim);
    const std::set<std::string> deepBefore = Contents(victim + "/deep");

    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative path" : "absolute path");
        WorkingDirectory here(dir.path());
        ASSERT_TRUE(here.ok());
        auto path = [&](const std::string &name) {
            std::string p = Fill(c.path, victim, name);
            return relative ? p : dir / p;
        };

        testing::internal::CaptureStderr();
        int result = qxMakeDeviceNode(path("zelhealth42").c_str(), 42, 0666);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, ELOOP) << path("zelhealth42");
        EXPECT_EQ(printed, "qxMakeDeviceNode() mknod: Too many levels of symbolic links\n");

        testing::internal::CaptureStderr();
        for (const char *name : {"victimfile", "emptydir", "zelhealth42"})
            EXPECT_EQ(qxRemoveDeviceNode(path(name).c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(Contents(victim), before);
        EXPECT_EQ(Contents(victim + "/deep"), deepBefore);
        EXPECT_EQ(ReadFile(victim + "/zelhealth42"), "root's file");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PlantedLink,
    testing::Values(
        // The shared folder belongs to the attacker.
        AttackCase{"folder_of_the_attacker", kNobody, kNobody, 0755, kNobody, "%V", "shared/sub/%N"},
        // A shared folder of root's: sticky like /tmp, plainly world-writable,
        // writable by the attacker's group.
        AttackCase{"sticky_world_writable_folder", 0, 0, 01777, kNobody, "%V", "shared/sub/%N"},
        AttackCase{"world_writable_folder", 0, 0, 0777, kNobody, "%V", "shared/sub/%N"},
        AttackCase{"group_writable_folder", 0, kNobody, 0775, kNobody, "%V", "shared/sub/%N"},
        // A root-owned link in a folder that others may write: a hard link to
        // some root link, which fs.protected_hardlinks=0 lets anyone make.
        AttackCase{"root_link_in_the_attackers_folder", kNobody, kNobody, 0755, 0, "%V", "shared/sub/%N"},
        AttackCase{"root_link_in_a_sticky_folder", 0, 0, 01777, 0, "%V", "shared/sub/%N"},
        // ".." after the link would climb out of the link's target.
        AttackCase{"dotdot_after_the_link", kNobody, kNobody, 0755, kNobody, "%V/deep", "shared/sub/../%N"},
        AttackCase{"dot_and_slashes_around_the_link", kNobody, kNobody, 0755, kNobody, "%V", "shared//./sub/./%N"},
        // Reached through a root link that may be followed, and with a
        // relative text.
        AttackCase{"behind_a_trusted_link", kNobody, kNobody, 0755, kNobody, "%V", "door/sub/%N"},
        AttackCase{"relative_link_text", kNobody, kNobody, 0755, kNobody, "../victim", "shared/sub/%N"}),
    [](const testing::TestParamInfo<AttackCase> &info) { return std::string(info.param.name); });

// A root link whose own text goes through the planted link is refused too:
// the text is walked by the same rule.
TEST(PlantedLink, InsideTheTextOfATrustedLinkIsRefused) {
    REQUIRE_ROOT();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string victim = dir / "victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chown(shared.c_str(), kNobody, kNobody), 0);
    ASSERT_NO_FATAL_FAILURE(PlantLink(victim, shared + "/sub", kNobody));
    ASSERT_EQ(symlink((shared + "/sub").c_str(), (dir / "door").c_str()), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(qxMakeDeviceNode((dir / "door/zelhealth42").c_str(), 42, 0600), ELOOP);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Exists(victim + "/zelhealth42"));
}

// Where a path leads, as root: each case is made once with an absolute path
// and once relative to the private folder, lands where `lands` says, and is
// removed again through the same path.
struct ReachCase {
    const char *name;
    void (*make)(const TempDir &dir);
    const char *path;
    const char *lands;
};

void PrintTo(const ReachCase &c, std::ostream *os) { *os << c.name; }

class FolderPart : public testing::TestWithParam<ReachCase> {};

TEST_P(FolderPart, LeadsWhereTheKernelWouldAndTheNodeIsRemovedThroughIt) {
    REQUIRE_ROOT();
    const ReachCase c = GetParam();
    Umask mask(0);
    TempDir dir;
    for (const char *folder : {"a", "a/b", "c"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    c.make(dir);

    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative path" : "absolute path");
        WorkingDirectory here(dir.path());
        ASSERT_TRUE(here.ok());
        std::string path = Fill(c.path, "", "");
        if (std::size_t at = path.find("%D"); at != std::string::npos) path.replace(at, 2, dir.path());
        if (!relative) path = dir / path;
        std::string lands = dir / c.lands;

        testing::internal::CaptureStderr();
        int result = qxMakeDeviceNode(path.c_str(), 17, 0640);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(result, 0) << path;
        struct stat st;
        ASSERT_EQ(lstat(lands.c_str(), &st), 0) << lands;
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0640));
        EXPECT_EQ(st.st_rdev, makedev(255, 17));

        EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
        EXPECT_FALSE(Exists(lands));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FolderPart,
    testing::Values(
        ReachCase{"plain_folders", [](const TempDir &) {}, "a/b/zelhealth", "a/b/zelhealth"},
        ReachCase{"dots_and_doubled_slashes", [](const TempDir &) {}, ".//a/./b//zelhealth", "a/b/zelhealth"},
        ReachCase{"dotdot", [](const TempDir &) {}, "a/b/../../c/zelhealth", "c/zelhealth"},
        ReachCase{"dotdot_past_the_root_stays_at_the_root", [](const TempDir &) {},
                  "a/../../../../../../../../../../../../../../../..%D/c/zelhealth", "c/zelhealth"},
        // Links of root's in folders that only root may write.
        ReachCase{"root_link_relative_text",
                  [](const TempDir &d) { ASSERT_EQ(symlink("a/b", (d / "door").c_str()), 0); }, "door/zelhealth",
                  "a/b/zelhealth"},
        ReachCase{"root_link_absolute_text",
                  [](const TempDir &d) { ASSERT_EQ(symlink((d / "a/b").c_str(), (d / "door").c_str()), 0); },
                  "door/zelhealth", "a/b/zelhealth"},
        ReachCase{"link_to_a_link",
                  [](const TempDir &d) {
                      ASSERT_EQ(symlink("door2", (d / "door").c_str()), 0);
                      ASSERT_EQ(symlink("a/b", (d / "door2").c_str()), 0);
                  },
                  "door/zelhealth", "a/b/zelhealth"},
        ReachCase{"link_text_relative_to_the_links_folder",
                  [](const TempDir &d) { ASSERT_EQ(symlink("..", (d / "a/b/up").c_str()), 0); },
                  "a/b/up/zelhealth", "a/zelhealth"},
        // ".." after a link: the parent of the folder the link leads to.
        ReachCase{"dotdot_after_a_link_goes_to_the_targets_parent",
                  [](const TempDir &d) { ASSERT_EQ(symlink("a/b", (d / "door").c_str()), 0); }, "door/../zelhealth",
                  "a/zelhealth"},
        ReachCase{"link_in_a_folder_of_the_path",
                  [](const TempDir &d) { ASSERT_EQ(symlink("../c", (d / "a/up").c_str()), 0); },
                  "a/up/zelhealth", "c/zelhealth"},
        ReachCase{"link_to_a_sticky_folder",
                  [](const TempDir &d) {
                      ASSERT_EQ(chmod((d / "c").c_str(), 01777), 0);
                      ASSERT_EQ(symlink("c", (d / "door").c_str()), 0);
                  },
                  "door/zelhealth", "c/zelhealth"}),
    [](const testing::TestParamInfo<ReachCase> &info) { return std::string(info.param.name); });

// A name alone, or a name after dots, is made in the current directory.
TEST(FolderPart, ANameAloneIsMadeInTheCurrentDirectory) {
    REQUIRE_ROOT();
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    WorkingDirectory here(dir / "a");
    ASSERT_TRUE(here.ok());
    for (const auto &[path, lands] : {std::pair{"zelhealth", "a/zelhealth"}, std::pair{"./zelhealth", "a/zelhealth"},
                                      std::pair{"../zelhealth", "zelhealth"}}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(qxMakeDeviceNode(path, 3, 0600), 0);
        struct stat st;
        ASSERT_EQ(lstat((dir / lands).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(qxRemoveDeviceNode(path), 0);
        EXPECT_FALSE(Exists(dir / lands));
    }
}

// /var/run is a root link in root's /var on most systems: a node made
// through it lands in the folder it leads to.
TEST(FolderPart, VarRunStillLeadsWhereItLinks) {
    REQUIRE_ROOT();
    struct stat link;
    struct stat var;
    if (lstat("/var/run", &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != 0 || stat("/var", &var) != 0 ||
        var.st_uid != 0 || (var.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        GTEST_SKIP() << "/var/run is not a root link in a folder that only root writes here";
    char *target = realpath("/var/run", nullptr);
    ASSERT_NE(target, nullptr);
    std::string folder = target;
    std::free(target);
    std::string name = "qxtest-zelhealth-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());

    ASSERT_EQ(qxMakeDeviceNode(("/var/run/" + name).c_str(), 5, 0600), 0);
    struct stat st;
    EXPECT_EQ(lstat((folder + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(qxRemoveDeviceNode(("/var/run/" + name).c_str()), 0);
    EXPECT_FALSE(Exists(folder + "/" + name));
}

// Paths whose folder part cannot be walked fail as mknod on the whole path
// would, with the perror line, and change nothing.
struct WalkFailure {
    const char *name;
    void (*make)(const TempDir &dir);
    const char *path;
    int error;
};

void PrintTo(const WalkFailure &c, std::ostream *os) { *os << c.name; }

class FolderPartFails : public testing::TestWithParam<WalkFailure> {};

TEST_P(FolderPartFails, WithTheErrnoOfThePath) {
    REQUIRE_ROOT();
    const WalkFailure c = GetParam();
    TempDir dir;
    WriteFile(dir / "file", "x");
    c.make(dir);
    WorkingDirectory here(dir.path());
    ASSERT_TRUE(here.ok());
    const std::set<std::string> before = Contents(dir.path());
    std::string path = c.path;
    if (path == "%LONG") path = std::string(NAME_MAX + 1, 'x') + "/zelhealth";

    testing::internal::CaptureStderr();
    int result = qxMakeDeviceNode(path.c_str(), 1, 0600);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.error) << std::strerror(result);
    EXPECT_EQ(printed, std::string("qxMakeDeviceNode() mknod: ") + std::strerror(c.error) + "\n");
    EXPECT_EQ(qxRemoveDeviceNode(path.c_str()), 0);
    EXPECT_EQ(Contents(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FolderPartFails,
    testing::Values(
        WalkFailure{"empty_path", [](const TempDir &) {}, "", ENOENT},
        WalkFailure{"the_root_itself", [](const TempDir &) {}, "/", EEXIST},
        WalkFailure{"trailing_slash", [](const TempDir &) {}, "zelhealth/", ENOENT},
        WalkFailure{"missing_folder", [](const TempDir &) {}, "none/zelhealth", ENOENT},
        WalkFailure{"file_as_a_folder", [](const TempDir &) {}, "file/zelhealth", ENOTDIR},
        WalkFailure{"link_to_a_file",
                    [](const TempDir &d) { ASSERT_EQ(symlink("file", (d / "door").c_str()), 0); }, "door/zelhealth",
                    ENOTDIR},
        WalkFailure{"dangling_link",
                    [](const TempDir &d) { ASSERT_EQ(symlink("none", (d / "door").c_str()), 0); }, "door/zelhealth",
                    ENOENT},
        WalkFailure{"link_loop",
                    [](const TempDir &d) { ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0); }, "loop/zelhealth",
                    ELOOP},
        WalkFailure{"folder_name_too_long", [](const TempDir &) {}, "%LONG", ENAMETOOLONG}),
    [](const testing::TestParamInfo<WalkFailure> &info) { return std::string(info.param.name); });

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
    EXPECT_EQ(qxRemoveDeviceNode(routed.c_str()), 0);
    EXPECT_EQ(qxRemoveDeviceNode(plain.c_str()), 0);
}

} // namespace

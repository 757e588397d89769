// SPDX-License-Identifier: MIT
//
// The node calls answer a path that is not there at all (a null pointer)
// as a caller's error in each call's own convention, never with a crash:
// the make with a positive error number and its perror line, the removal
// with -1 and errno.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "qxtvointrfc.h"
#include "support.h"

using namespace qxtest;

namespace {

struct MakeCase {
    const char *name;
    bool null;       // a null pointer, or the empty path
    std::uint32_t minor;
    int mode;
    int result;      // what qxMakeDeviceNode returns
    const char *printed;
};

TEST(NodeCalls, AMakeWithoutAPathReturnsItsErrorNumberAndPrintsOnce) {
    const MakeCase cases[] = {
        {"null, id 0", true, 0, 0600, EFAULT, "qxMakeDeviceNode() mknod: Bad address\n"},
        {"null, id 255, mode with a file type", true, 255, 0666 | S_IFCHR, EFAULT,
         "qxMakeDeviceNode() mknod: Bad address\n"},
        {"null, a minor above 255", true, 300, 0, EFAULT, "qxMakeDeviceNode() mknod: Bad address\n"},
        {"empty", false, 1, 0600, ENOENT, "qxMakeDeviceNode() mknod: No such file or directory\n"},
    };
    for (const MakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture;
        errno = 0;
        int result = qxMakeDeviceNode(c.null ? nullptr : "", c.minor, c.mode);
        int error = errno;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.result);
        EXPECT_EQ(capture.Finish(), c.printed);
    }
}

TEST(NodeCalls, ARemovalWithoutAPathReturnsMinusOneWithEfault) {
    struct RemoveCase {
        const char *name;
        const char *path;
        int result;
        int error; // errno after, when -1
    } const cases[] = {
        {"null", nullptr, -1, EFAULT},
        {"empty", "", 0, 0},
    };
    for (const RemoveCase &c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture;
        errno = 0;
        int result = qxRemoveDeviceNode(c.path);
        int error = errno;
        EXPECT_EQ(result, c.result);
        if (c.result == -1) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(capture.Finish(), ""); // a removal prints nothing
    }
}

} // namespace

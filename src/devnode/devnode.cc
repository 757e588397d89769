// SPDX-License-Identifier: MIT
// Making and removing the character-device nodes that clients open.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "qxtvointrfc.h"

extern "C" int qxMakeDeviceNode(const char *path, std::uint32_t minor, int mode) {
    // Whatever is at path goes first; nothing there is the usual case.
    (void)std::remove(path);
    // The number is formed by the OR, not by makedev: for minors 0 to 255 it
    // is major 255 and that minor, and higher bits stay where they stand.
    auto device = static_cast<dev_t>(minor | 0xff00u);
    if (mknod(path, static_cast<mode_t>(mode) | S_IFCHR, device) != 0) {
        int error = errno;
        std::perror("qxMakeDeviceNode() mknod");
        return error;
    }
    return 0;
}

extern "C" int qxRemoveDeviceNode(const char *path) {
    (void)std::remove(path);
    return 0;
}

// SPDX-License-Identifier: MIT
#include "nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "core/endpoint.h"
#include "core/fork.h"

namespace qx {
namespace {

constexpr unsigned NODE_IDS = 256;

struct MadeNode {
    bool made = false;
    int fd = -1;        // O_PATH descriptor of the node, or -1 once removed
    struct stat last{}; // as read when it was made or last read
};

MadeNode nodes[NODE_IDS] GUARDED_BY(nodeLock);
// Whether any node was made: a server of a process that makes none pays
// nothing more than this load per request.
std::atomic<bool> anyNode{false};

} // namespace

void RememberNode(unsigned id, int node, dev_t device) {
    if (id >= NODE_IDS) {
        CloseOnce(&node);
        return;
    }
    // Only a privileged process makes a node of this number, so one that
    // has it and is a character device is the node made, or as good.
    struct stat st{};
    bool ours = node >= 0 && fstat(node, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    if (!ours) {
        CloseOnce(&node);
        node = -1;
        st = {}; // owner root, mode 0: root alone
    }
    int old = -1;
    {
        MutexLock hold(nodeLock);
        MadeNode &entry = nodes[id];
        old = entry.fd;
        entry.fd = node;
        entry.made = true;
        entry.last = st;
    }
    anyNode.store(true, std::memory_order_release);
    CloseOnce(&old);
}

void ForgetNodeAt(int folder, const char *name) {
    if (!anyNode.load(std::memory_order_acquire)) return;
    struct stat going{};
    if (fstatat(folder, name, &going, AT_SYMLINK_NOFOLLOW) != 0) return;
    for (unsigned id = 0; id < NODE_IDS; id++) {
        int old = -1;
        {
            MutexLock hold(nodeLock);
            MadeNode &entry = nodes[id];
            if (entry.fd < 0 || entry.last.st_dev != going.st_dev || entry.last.st_ino != going.st_ino)
                continue;
            (void)fstat(entry.fd, &entry.last);
            old = entry.fd;
            entry.fd = -1;
        }
        CloseOnce(&old);
    }
}

bool NodeMadeHere(unsigned id, struct stat *st) noexcept {
    if (id >= NODE_IDS || !anyNode.load(std::memory_order_acquire)) return false;
    MutexLock hold(nodeLock);
    MadeNode &entry = nodes[id];
    if (!entry.made) return false;
    // A node that can no longer be read judges as it did when last read.
    if (entry.fd >= 0) (void)fstat(entry.fd, &entry.last);
    *st = entry.last;
    return true;
}

} // namespace qx

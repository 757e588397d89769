// SPDX-License-Identifier: MIT
#include "access.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/endpoint.h"
#include "core/proc_lines.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace qx {
namespace {

constexpr mode_t READ_OR_WRITE = 06;

// The four ids of a "Uid:" or "Gid:" line (real, effective, saved, file
// system), or of the "Groups:" line, whichever `line` is, hold `id`.
bool LineHolds(const char *line, unsigned long id) {
    const char *at = std::strchr(line, ':');
    if (at == nullptr) return false;
    at++;
    for (;;) {
        while (*at == ' ' || *at == '\t') at++;
        if (*at < '0' || *at > '9') return false;
        char *end = nullptr;
        unsigned long value = std::strtoul(at, &end, 10);
        if (value == id) return true;
        at = end;
    }
}

// Whether the process that sent the request is a member of `group`.  Its
// groups are read from /proc while a pidfd holds it: if the process is
// still running after the read, the pid named it throughout.  The process
// read must also be of the uid and gid that came with the request, so a pid
// taken over by another process in between (the sender ended first) only
// ever lends the groups of a process of the same user and group.
enum class Membership { Member, NotMember, Unknown };

Membership SenderInGroup(const ucred &sender, gid_t group) {
    if (sender.pid <= 0) return Membership::Unknown;
    Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, sender.pid, 0)));
    if (pidfd.get() < 0) return Membership::Unknown;
    char path[32];
    (void)std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(sender.pid));
    ProcLines status(path);
    bool uid = false;
    bool gid = false;
    bool member = false;
    for (const char *line = status.Next(); line != nullptr; line = status.Next()) {
        if (std::strncmp(line, "Uid:", 4) == 0) uid = LineHolds(line, sender.uid);
        if (std::strncmp(line, "Gid:", 4) == 0) gid = LineHolds(line, sender.gid);
        if (std::strncmp(line, "Groups:", 7) == 0) member = LineHolds(line, group);
    }
    // A line too long to read (thousands of groups) leaves membership unknown.
    if (!status.Whole()) return Membership::Unknown;
    pollfd ended{pidfd.get(), POLLIN, 0};
    int polled = RetryOnEintr([&] { return poll(&ended, 1, 0); });
    if (polled != 0 || !uid || !gid) return Membership::Unknown;
    return member ? Membership::Member : Membership::NotMember;
}

} // namespace

bool MayOpenNode(const struct stat &node, const ucred &sender) {
    if (sender.uid == 0) return true;
    mode_t mode = node.st_mode;
    if (sender.uid == node.st_uid) return ((mode >> 6) & READ_OR_WRITE) != 0;
    bool groupGrants = ((mode >> 3) & READ_OR_WRITE) != 0;
    bool otherGrants = (mode & READ_OR_WRITE) != 0;
    if (sender.gid == node.st_gid) return groupGrants;
    // Only where membership decides is it looked up.  A member whom the
    // group bits deny would be denied by the kernel although the other bits
    // grant: that, too, needs the lookup.
    if (groupGrants == otherGrants) return otherGrants;
    // Where membership cannot be learned (the sender has ended, or the
    // server has no descriptor left), only what both classes grant is
    // granted: a sender must not get in by making the lookup fail.
    switch (SenderInGroup(sender, node.st_gid)) {
    case Membership::Member:
        return groupGrants;
    case Membership::NotMember:
        return otherGrants;
    case Membership::Unknown:
        break;
    }
    return groupGrants && otherGrants;
}

} // namespace qx

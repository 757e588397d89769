// SPDX-License-Identifier: MIT
// Making and removing the character-device nodes that clients open.
//
// Both calls run as root in most servers, often on a path below a folder
// that other users may write to.  So neither hands the whole path to the
// kernel: the folder that holds the node is reached one component at a time,
// from "/" for an absolute path or the current directory for a relative one,
// each step an openat(O_PATH | O_DIRECTORY | O_NOFOLLOW) relative to the
// folder reached so far; the final name is then removed and made with
// unlinkat and mknodat relative to that folder's descriptor.  A final name
// that is a symbolic link is removed itself, as before, never followed.
//
// A symbolic link met in the folder part is followed only when nobody but
// root and the caller could have put it there:
//   - the link is owned by root or by the caller's effective uid, and
//   - the folder that holds it is owned by root or by the caller's effective
//     uid and is writable by neither its group nor others.
// Every other link there is refused with ELOOP, whatever it points to.  So
// /var/run (a root link in root's /var) leads to /run as always, while a
// link in a shared folder such as /tmp, sticky or not, is never followed,
// even a root-owned one: with fs.protected_hardlinks off anyone may
// hard-link a root-owned link into a folder they can write.  The link is
// opened as itself (O_PATH | O_NOFOLLOW) and judged and read through that
// descriptor, so it cannot be swapped between the check and the use.  A
// link's text is walked by the same rules, from "/" when it is absolute and
// from the folder that holds the link otherwise; at most 40 links are
// followed in one path (as the kernel does), then ELOOP.
//
// ".." is an openat of ".." on the folder actually reached, so it leads to
// that folder's parent as the kernel would (after a followed link: the
// parent of the link's target; at the process's root: the root), and it
// never passes a refused link: the walk stops at the link before any ".."
// that comes after it.
#include "devnode/devnode.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/endpoint.h"
#include "nodes.h"
#include "qxtvointrfc.h"

namespace qx {

// The node is remembered, so that the server of its id in this process
// serves only those whom the kernel would let open it.
void NodeMade(int folderFd, const char *name, std::uint32_t minor) {
    RememberNode(minor & 0xffu, openat(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC),
                 static_cast<dev_t>(minor | 0xff00u));
}

namespace {

constexpr int MAX_LINKS = 40;
// The part of the path still to walk, with the text of the links followed
// so far put in front of it.  Each piece is shorter than PATH_MAX.
constexpr std::size_t WALK_ROOM = std::size_t{4} * PATH_MAX;

// open, openat and close are cancellation points: nothing on the way to
// them is noexcept, so that a cancelled caller unwinds.
int OpenAt(int folder, const char *name, int flags) {
    return RetryOnEintr([&] { return openat(folder, name, flags | O_PATH | O_CLOEXEC); });
}

bool Trusted(uid_t uid) noexcept { return uid == 0 || uid == geteuid(); }

// Whether the link open at `link`, found in the folder open at `folder`, may
// be followed: see the rule at the top.
bool MayFollow(int folder, int link) {
    struct stat f;
    struct stat l;
    if (fstat(folder, &f) != 0 || fstat(link, &l) != 0) return false;
    return Trusted(l.st_uid) && Trusted(f.st_uid) && (f.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the folder that the first `length` bytes of `path` name, following
// only the links that MayFollow allows; an empty folder part is the current
// directory.  Returns an O_PATH descriptor, or -1 with errno: ELOOP for a
// refused link (or too many), otherwise what the step that failed left.
int OpenFolder(const char *path, std::size_t length) {
    char room[WALK_ROOM];
    std::size_t pos = WALK_ROOM - length; // what is left: room[pos, WALK_ROOM)
    std::memcpy(room + pos, path, length);

    Descriptor folder(OpenAt(AT_FDCWD, length > 0 && path[0] == '/' ? "/" : ".", O_DIRECTORY));
    if (folder.get() < 0) return -1;
    int links = 0;
    while (pos < WALK_ROOM) {
        if (room[pos] == '/') {
            pos++;
            continue;
        }
        std::size_t end = pos;
        while (end < WALK_ROOM && room[end] != '/') end++;
        char name[NAME_MAX + 1];
        if (end - pos > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, room + pos, end - pos);
        name[end - pos] = '\0';
        pos = end;
        if (std::strcmp(name, ".") == 0) continue;

        int next = OpenAt(folder.get(), name, O_DIRECTORY | O_NOFOLLOW);
        if (next >= 0) {
            folder.Reset(next);
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return -1;

        // Not a folder: a link, perhaps.  It is opened as itself, and what
        // that descriptor shows is what is judged and followed.
        int error = errno;
        Descriptor link(OpenAt(folder.get(), name, O_NOFOLLOW));
        struct stat st;
        if (link.get() < 0 || fstat(link.get(), &st) != 0) {
            errno = error;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) { // a folder has taken the name meanwhile
            folder.Reset(link.Release());
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (++links > MAX_LINKS || !MayFollow(folder.get(), link.get())) {
            errno = ELOOP;
            return -1;
        }
        char target[PATH_MAX];
        ssize_t n = readlinkat(link.get(), "", target, sizeof(target));
        if (n < 0) return -1;
        if (n == 0 || static_cast<std::size_t>(n) >= sizeof(target) || static_cast<std::size_t>(n) + 1 > pos) {
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return -1;
        }
        room[--pos] = '/';
        pos -= static_cast<std::size_t>(n);
        std::memcpy(room + pos, target, static_cast<std::size_t>(n));
        if (target[0] == '/') {
            folder.Reset(OpenAt(AT_FDCWD, "/", O_DIRECTORY));
            if (folder.get() < 0) return -1;
        }
        // A relative text goes on from the folder that holds the link.
    }
    return folder.Release();
}

// The folder of `path`, opened by OpenFolder, and the final name in it: the
// last component with any slashes that follow it, so that the kernel judges
// "name/" as it would in the whole path.  A path of slashes only, or an
// empty one, keeps the whole path as its name.
struct Place {
    Descriptor folder;
    const char *name = nullptr;
};

bool Locate(const char *path, Place &place) {
    std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::size_t end = length;
    while (end > 0 && path[end - 1] == '/') end--;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') start--;
    if (end == 0) start = length; // "" or "/": the folder part is the path itself
    place.folder.Reset(OpenFolder(path, start));
    if (place.folder.get() < 0) return false;
    place.name = end == 0 ? path : path + start;
    return true;
}

// What remove(3) does, relative to the folder: unlink, and for a folder
// rmdir, which takes only an empty one.
void RemoveAt(const Place &place) {
    ForgetNodeAt(place.folder.get(), place.name);
    if (RetryOnEintr([&] { return unlinkat(place.folder.get(), place.name, 0); }) == 0) return;
    if (errno == EISDIR) (void)RetryOnEintr([&] { return unlinkat(place.folder.get(), place.name, AT_REMOVEDIR); });
}

} // namespace
} // namespace qx

extern "C" int qxMakeDeviceNode(const char *path, std::uint32_t minor, int mode) {
    qx::Place place;
    if (path == nullptr) errno = EFAULT;
    if (path == nullptr || !qx::Locate(path, place)) {
        int error = errno;
        std::perror("qxMakeDeviceNode() mknod");
        return error;
    }
    // Whatever is at the name goes first; nothing there is the usual case.
    qx::RemoveAt(place);
    // The number is formed by the OR, not by makedev: for minors 0 to 255 it
    // is major 255 and that minor, and higher bits stay where they stand.
    auto device = static_cast<dev_t>(minor | 0xff00u);
    auto nodeMode = static_cast<mode_t>(mode) | S_IFCHR;
    if (qx::RetryOnEintr([&] { return mknodat(place.folder.get(), place.name, nodeMode, device); }) != 0) {
        int error = errno;
        std::perror("qxMakeDeviceNode() mknod");
        return error;
    }
    qx::NodeMade(place.folder.get(), place.name, minor);
    return 0;
}

extern "C" int qxRemoveDeviceNode(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    qx::Place place;
    if (qx::Locate(path, place)) qx::RemoveAt(place);
    return 0;
}

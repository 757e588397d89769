// SPDX-License-Identifier: MIT
// open, ioctl and close for clients: calls on a "zelhealth" character-device
// node become requests to its server; everything else goes to the system.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/probes.h"
#include "core/registry.h"
#include "core/scope_guard.h"
#include "device.h"
#include "exchange.h"

namespace qx {
namespace {

void UnregisterKeepingErrno(int id) {
    KeepErrno keep;
    qxUnRegisterInterface(id);
}

int AccessFor(int flags) {
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return R_OK;
    case O_WRONLY:
        return W_OK;
    default:
        return R_OK | W_OK;
    }
}

// A character device that an ordinary user may own (a pty, a whiteout 0:0,
// any node on a file system mounted without device access) says nothing of
// the user's privilege.  A node of the major that qxMakeDeviceNode makes, on
// a file system that serves device nodes, could only have been made with
// privilege, and its owner was chosen by whoever made it: that owner is
// believed as the id's server.
constexpr unsigned NODE_MAJOR = 255;

uid_t BelievedOwner(int node, const struct stat &st) {
    if (major(st.st_rdev) != NODE_MAJOR) return NO_UID;
    struct statvfs fs{};
    if (fstatvfs(node, &fs) != 0 || (fs.f_flag & ST_NODEV) != 0) return NO_UID;
    return st.st_uid;
}

// The access test, on the node that was looked at rather than on the path
// again, which could name something else by now.
int AccessAsOpenWould(int node, int flags) {
    if (faccessat(node, "", AccessFor(flags), AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // Where the flag is not known, through the descriptor's own path.
    char self[32];
    (void)std::snprintf(self, sizeof(self), "/proc/self/fd/%d", node);
    return faccessat(AT_FDCWD, self, AccessFor(flags), AT_EACCESS);
}

} // namespace

// The lock is given back on every way out, a cancelled caller's unwinding
// included.  The bounds are set afresh for every exchange, so a caller
// unwound in one leaves none behind for the next.
int Exchange(InterfaceRecord *record, const Request &r, const uid_t *nodeOwner) {
    MutexLock exchange(record->lock);
    return ExchangeLocked(record, r, nodeOwner);
}

int ExchangeLocked(InterfaceRecord *record, const Request &r, const uid_t *nodeOwner) {
    InterfaceMessage &request = record->request;
    // Past the datagram of the last request the buffer is still zero, and
    // stays so: the header is cleared, and what the last payload held past
    // this one's length.  The payload itself is copied over the old one
    // before anything leaves (SendRequest), and a request refused before
    // that sends nothing; only the datagram's bytes ever go out, so
    // clearing the whole of a 4 KiB payload first only to write it again
    // cost every large request a pass over its memory.  (The lengths are
    // read into values first: the message is packed.)
    const std::uint32_t lastLen = std::min<std::uint32_t>(request.len, MAX_PAYLOAD);
    const std::uint32_t nextLen = std::min<std::uint32_t>(r.len, MAX_PAYLOAD);
    std::memset(&request, 0, DatagramSize(0));
    if (lastLen > nextLen) std::memset(request.data + nextLen, 0, lastLen - nextLen);
    request.type = r.type;
    request.cmd = r.cmd;
    request.arg = r.arg;
    request.len = r.len;
    request.status = r.status;
    ClientState &client = *record->client;
    if (nodeOwner != nullptr) client.nodeOwner = *nodeOwner;
    client.bounds = r.bounds != nullptr ? *r.bounds : ReplyBounds{};
    client.bounds.answered = false;
    client.bounds.status = 0;
    QX_PROBE4(exchange_start, record->id, r.type, r.cmd, r.len);
    int result = SendRequest(record);
    QX_PROBE4(exchange_end, record->id, r.type, result, result == -1 ? errno : 0);
    if (r.bounds != nullptr) *r.bounds = client.bounds;
    return result;
}

// An id that this process serves is not a device it can open, ioctl or
// close as a client: the exchange would run on the server's own endpoint,
// beside its receive thread and in its buffers.  Such calls are refused
// with EBUSY, and change nothing: no request, count or unregistration.
bool ServedHere(const InterfaceRecord *record) {
    if (!record->IsServer()) return false;
    errno = EBUSY;
    return true;
}

int OpenRequest(const char *path, int flags, ReplyBounds *bounds) {
    if (path == nullptr) return -1;
    // Created files get the mode that fopen gives them: 0666 less the umask.
    if (std::strstr(path, "zelhealth") == nullptr) return open(path, flags, 0666);

    // The node is looked at once, through a descriptor that opens no
    // device: its type, number, owner and permissions all come from the
    // same file, whatever happens to the path meanwhile.
    Descriptor node(open(path, O_PATH | O_CLOEXEC));
    if (node.get() < 0) return -1;
    struct stat st;
    if (fstat(node.get(), &st) != 0) return -1;
    if ((st.st_mode & S_IFMT) != S_IFCHR) return -1;
    if (AccessAsOpenWould(node.get(), flags) != 0) return -1;
    uid_t owner = BelievedOwner(node.get(), st);

    int id = static_cast<int>(st.st_rdev & 0xff);
    // Not consulted: an id that is already registered is used as it stands.
    qxRegisterInterface(id, nullptr, REGISTER_CLIENT);

    int result;
    {
        // An open that does not complete because the caller was cancelled
        // in the exchange unregisters the id, unless another open of it has
        // been counted meanwhile: a cancelled open leaves nothing
        // registered.  Declared before the hold, so that a cancelled caller
        // gives the hold back before the id is unregistered.
        ScopeGuard incomplete([id] {
            bool counted = false;
            {
                MutexLock hold(registryLock);
                InterfaceRecord *r = FirstWithId(id);
                counted = r == nullptr || r->openCount > 0;
            }
            if (!counted) UnregisterKeepingErrno(id);
        });
        InterfaceHold hold(id);
        if (hold.get() == nullptr) {
            incomplete.Dismiss();
            UnregisterKeepingErrno(id);
            return -1;
        }
        if (ServedHere(hold.get())) {
            incomplete.Dismiss();
            return -1;
        }
        result = Exchange(hold.get(), Request{MSG_OPEN, 0, 0, 0, bounds}, &owner);
        incomplete.Dismiss();
    }
    if (result != 0) {
        UnregisterKeepingErrno(id);
        return result;
    }

    // Another thread may have unregistered the id since: nothing is counted
    // then, and the id is returned all the same.
    MutexLock hold(registryLock);
    if (InterfaceRecord *r = FirstWithId(id)) {
        // The descriptor's flags are those of the open that made it.
        if (r->openCount++ == 0) r->openFlags = flags;
    }
    return id;
}

void CountClose(int id) {
    // Counted whatever the exchange's result: a refused or failed close
    // closes all the same.
    bool last = true;
    {
        MutexLock hold(registryLock);
        if (InterfaceRecord *r = FirstWithId(id)) last = --r->openCount <= 0;
    }
    if (last) UnregisterKeepingErrno(id);
}

} // namespace qx

using namespace qx;

extern "C" int qxOpenRequest(const char *path, int flags) { return OpenRequest(path, flags, nullptr); }

extern "C" int qxIoctlRequest(int fd, std::uint32_t cmd, void *arg, std::uint32_t len) {
    InterfaceHold hold(fd);
    if (hold.get() == nullptr) return ioctl(fd, static_cast<unsigned long>(cmd), arg);
    if (ServedHere(hold.get())) return -1;
    return Exchange(hold.get(),
                    Request{MSG_IOCTL, cmd, reinterpret_cast<std::uintptr_t>(arg), len});
}

extern "C" int qxCloseRequest(int fd) {
    int result;
    {
        InterfaceHold hold(fd);
        if (hold.get() == nullptr) return close(fd);
        if (ServedHere(hold.get())) return -1;
        result = Exchange(hold.get(), Request{MSG_CLOSE});
    }
    CountClose(fd);
    return result;
}

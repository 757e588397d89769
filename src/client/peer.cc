// SPDX-License-Identifier: MIT
#include "peer.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/endpoint.h"
#include "core/keep_errno.h"
#include "core/proc_lines.h"
#include "core/registry.h"
#include "core/sock_diag.h"

namespace qx {
namespace {

// One question to the kernel's socket diagnostics about the AF_UNIX socket
// with inode `inode`, answered by what the kernel says of it in `*socket`.
// Each question carries its own sequence number, so that answers to
// earlier questions (left queued by a caller cancelled between its question
// and its answer) are passed over.
enum class Asked { Answered, NoSuchSocket, Unknown };

Asked AskAboutSocket(int diag, std::uint32_t inode, std::uint32_t show, UnixSocketInfo *socket) {
    static std::atomic<std::uint32_t> sequence{0};
    if (diag < 0) return Asked::Unknown;
    const std::uint32_t seq = ++sequence;
    if (!AskUnixDiag(diag, inode, show, seq)) return Asked::Unknown;
    alignas(nlmsghdr) char answer[1024];
    bool asked = false;
    DiagAnswer got = ReceiveUnixDiag(diag, seq, false, answer, sizeof(answer), [&](const UnixSocketInfo &s) {
        asked = s.inode == inode;
        *socket = s;
    });
    if (got == DiagAnswer::NoSuchSocket) return Asked::NoSuchSocket;
    return got == DiagAnswer::Done && asked ? Asked::Answered : Asked::Unknown;
}

// The kernel answers a question about one socket, named by its inode, with
// the inode of its peer and its owner.  A peer that has been closed has no
// inode any more (0), although the connection still points at it until the
// next send; a socket that is not connected (any more) has no peer at all.
struct SelfView {
    bool answered = false;
    UnixSocketInfo socket;
};

SelfView LookAt(int diag, std::uint32_t self, std::uint32_t show) {
    SelfView view;
    view.answered = AskAboutSocket(diag, self, show, &view.socket) == Asked::Answered;
    return view;
}

enum class PeerState { Alive, Gone, Unknown };

// The user who owns (created) the AF_UNIX socket with inode `inode`.
PeerState SocketOwner(int diag, std::uint32_t inode, uid_t *uid) {
    UnixSocketInfo socket;
    Asked asked = AskAboutSocket(diag, inode, UDIAG_SHOW_UID, &socket);
    if (asked == Asked::NoSuchSocket) return PeerState::Gone;
    if (asked != Asked::Answered || !socket.hasUid) return PeerState::Unknown;
    *uid = socket.uid;
    return PeerState::Alive;
}

// The kernel's socket diagnostics give a socket's owner as the user
// namespace of the netlink socket that asks sees it, which is the view of
// geteuid and of a node's owner too, as long as the netlink socket was made
// in this process's present user namespace: the endpoint's own owner, read
// both ways, tells.  In a user namespace other than the machine's first, an
// owner that the namespace does not map reads as the overflow uid, which
// then names nobody in particular: it is never believed as the client's own
// user or as a node's owner there.
constexpr uid_t OVERFLOW_UID = 65534;

bool InFirstUserNamespace() {
    ProcLines map("/proc/self/uid_map");
    const char *line = map.Next();
    if (line == nullptr) return false;
    unsigned long inside = 1, outside = 1, count = 0;
    char rest = 0;
    bool first = std::sscanf(line, "%lu %lu %lu %c", &inside, &outside, &count, &rest) == 3 && inside == 0 &&
                 outside == 0 && count == 4294967295UL;
    return first && map.Next() == nullptr && map.Whole();
}

struct OwnView {
    uid_t owner = NO_UID;     // the endpoint's owner, as the diagnostics give it
    bool comparable = false;  // ... the same as fstat gives it, and not ambiguous
};

// Whose socket under the server's name a client believes: root's, its own
// user's (the user that owns its endpoint), and the node owner's where the
// node could only have been made with privilege (see qxOpenRequest).
bool Believed(uid_t owner, uid_t nodeOwner, const OwnView &self) {
    if (owner == 0) return true;
    if (!self.comparable || owner == NO_UID) return false;
    if (owner == OVERFLOW_UID && !InFirstUserNamespace()) return false;
    return owner == self.owner || (nodeOwner != NO_UID && owner == nodeOwner);
}

} // namespace

int SetWaitSlice(int sock) {
    timeval slice{0, WAIT_SLICE_MS * 1000L};
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
}

bool IdentifySocket(int fd, SocketIdentity *identity) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    identity->device = st.st_dev;
    identity->inode = static_cast<std::uint32_t>(st.st_ino);
    identity->owner = st.st_uid;
    std::uint64_t cookie = 0;
    socklen_t size = sizeof(cookie);
    identity->cookie = getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 && size == sizeof(cookie) ? cookie : 0;
    return true;
}

bool StillOurs(int fd, const SocketIdentity &identity) {
    if (fd < 0) return false;
    KeepErrno keep;
    if (identity.cookie != 0) {
        std::uint64_t cookie = 0;
        socklen_t size = sizeof(cookie);
        return getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 && size == sizeof(cookie) &&
               cookie == identity.cookie;
    }
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == identity.device &&
           static_cast<std::uint32_t>(st.st_ino) == identity.inode;
}

void CloseIfOurs(int *fd, const SocketIdentity &identity) {
    if (*fd >= 0 && !StillOurs(*fd, identity)) *fd = -1;
    CloseOnce(fd);
}

Verdict JudgeServer(int diag, const SocketIdentity &self, uid_t nodeOwner, std::uint32_t *server, uid_t *owner) {
    // One question about the endpoint gives both its peer and its own owner
    // as the diagnostics see it; a second gives the peer's owner.
    SelfView view = LookAt(diag, self.inode, UDIAG_SHOW_PEER | UDIAG_SHOW_UID);
    if (!view.answered || !view.socket.hasPeer) return Verdict::Refused;
    if (view.socket.peer == 0) return Verdict::Gone;
    uid_t peerOwner = NO_UID;
    PeerState state = SocketOwner(diag, view.socket.peer, &peerOwner);
    if (state == PeerState::Gone) return Verdict::Gone;
    OwnView own;
    if (view.socket.hasUid) {
        own.owner = view.socket.uid;
        own.comparable = own.owner == self.owner;
    }
    if (state != PeerState::Alive || !Believed(peerOwner, nodeOwner, own)) return Verdict::Refused;
    *server = view.socket.peer;
    *owner = peerOwner;
    return Verdict::Believed;
}

bool StillConnected(int diag, const SocketIdentity &self, std::uint32_t server) {
    if (server == 0) return false;
    SelfView view = LookAt(diag, self.inode, UDIAG_SHOW_PEER);
    return view.answered && view.socket.hasPeer && view.socket.peer == server;
}

bool SocketExists(int diag, std::uint32_t socket) {
    uid_t owner = NO_UID;
    return socket != 0 && SocketOwner(diag, socket, &owner) == PeerState::Alive;
}

bool OwnerOfName(int diag, const void *name, uid_t *owner) {
    Descriptor probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SocketIdentity identity;
    if (probe.get() < 0 || !IdentifySocket(probe.get(), &identity)) return false;
    if (connect(probe.get(), static_cast<const sockaddr *>(name), ADDRESS_SIZE) != 0) return false;
    SelfView view = LookAt(diag, identity.inode, UDIAG_SHOW_PEER);
    if (!view.answered || !view.socket.hasPeer || view.socket.peer == 0) return false;
    return SocketOwner(diag, view.socket.peer, owner) == PeerState::Alive;
}

} // namespace qx

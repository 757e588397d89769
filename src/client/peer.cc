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

Asked AskAboutSocket(int diag, std::uint32_t inode, std::uint32_t show, UnixSocketInfo *socket,
                     std::uint64_t cookie = NO_SOCKET_COOKIE) {
    static std::atomic<std::uint32_t> sequence{0};
    if (diag < 0) return Asked::Unknown;
    const std::uint32_t seq = ++sequence;
    if (!AskUnixDiag(diag, inode, show, seq, cookie)) return Asked::Unknown;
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

// The user who owns (created) the AF_UNIX socket with inode `inode` (and
// `cookie`, where one is given), and its cookie.
PeerState SocketOwner(int diag, std::uint32_t inode, uid_t *uid, std::uint64_t *cookie = nullptr,
                      std::uint64_t mustHave = NO_SOCKET_COOKIE) {
    UnixSocketInfo socket;
    Asked asked = AskAboutSocket(diag, inode, UDIAG_SHOW_UID, &socket, mustHave);
    if (asked == Asked::NoSuchSocket) return PeerState::Gone;
    if (asked != Asked::Answered || !socket.hasUid) return PeerState::Unknown;
    *uid = socket.uid;
    if (cookie != nullptr) *cookie = socket.cookie;
    return PeerState::Alive;
}

// The server sockets that this process has believed, one per slot, by the
// id whose name they hold: each asking the diagnostics walks every AF_UNIX
// socket of the namespace in the kernel, and a socket believed before is
// known again with one such question instead of two.  Only figures are
// kept (no descriptor), each slot under a sequence count: odd while it is
// written, so that a reader that meets a write (or a child forked during
// one) takes the slot for empty and judges afresh.
struct BelievedSocket {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::int64_t> id{-1};
    std::atomic<std::uint64_t> netns{0};   // the namespace's cookie
    std::atomic<std::uint64_t> cookie{0};  // the server socket's
    std::atomic<std::uint32_t> inode{0};
    std::atomic<std::uint32_t> owner{0};     // its owner, as the diagnostics gave it
    std::atomic<std::uint32_t> ownOwner{0};  // the endpoint's owner then, the same both ways
};

struct Recalled {
    std::uint64_t cookie = 0;
    std::uint32_t inode = 0;
    uid_t owner = NO_UID;
    uid_t ownOwner = NO_UID;
};

constexpr int BELIEVED_SLOTS = 16;
BelievedSocket believedSockets[BELIEVED_SLOTS];

BelievedSocket &SlotOf(int id) { return believedSockets[static_cast<unsigned>(id) % BELIEVED_SLOTS]; }

// The network namespace that the endpoint `fd` is in, by its cookie; 0
// where the kernel does not tell (nothing is then recalled).
std::uint64_t NamespaceOf(int fd) {
    std::uint64_t cookie = 0;
    socklen_t size = sizeof(cookie);
    if (getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0 || size != sizeof(cookie)) return 0;
    return cookie;
}

bool Recall(int id, std::uint64_t netns, Recalled *out) {
    // Each figure with an acquire load: one written by a writer that has
    // made the count odd since the first load is seen only with that odd
    // count seen by the last, and the slot is then taken for empty.
    BelievedSocket &b = SlotOf(id);
    const std::uint32_t before = b.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    Recalled r;
    const std::int64_t slotId = b.id.load(std::memory_order_acquire);
    const std::uint64_t slotNetns = b.netns.load(std::memory_order_acquire);
    r.cookie = b.cookie.load(std::memory_order_acquire);
    r.inode = b.inode.load(std::memory_order_acquire);
    r.owner = b.owner.load(std::memory_order_acquire);
    r.ownOwner = b.ownOwner.load(std::memory_order_acquire);
    if (b.sequence.load(std::memory_order_relaxed) != before) return false;
    if (slotId != id || slotNetns != netns || netns == 0 || r.inode == 0) return false;
    *out = r;
    return true;
}

void Remember(int id, std::uint64_t netns, const Recalled &r) {
    if (netns == 0) return;
    BelievedSocket &b = SlotOf(id);
    std::uint32_t even = b.sequence.load(std::memory_order_relaxed);
    // Another thread writing it: this one's figures are not needed.  The
    // count is odd before any figure is stored (acquire), and each figure
    // is stored with release, so a reader that sees one sees the odd count.
    if ((even & 1) != 0 ||
        !b.sequence.compare_exchange_strong(even, even + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        return;
    b.id.store(id, std::memory_order_release);
    b.netns.store(netns, std::memory_order_release);
    b.cookie.store(r.cookie, std::memory_order_release);
    b.inode.store(r.inode, std::memory_order_release);
    b.owner.store(r.owner, std::memory_order_release);
    b.ownOwner.store(r.ownOwner, std::memory_order_release);
    b.sequence.store(even + 2, std::memory_order_release);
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

Verdict JudgeServer(int diag, int sock, const SocketIdentity &self, int id, uid_t nodeOwner,
                    std::uint32_t *server, uid_t *owner) {
    // A socket believed before under this id's name, in this namespace,
    // that still exists (its inode and cookie) still holds the name: a name
    // is given up only when its socket goes, so the endpoint, connected to
    // the name before this question, is connected to that very socket.  Its
    // owner is believed as before where the endpoint's owner is the same.
    const std::uint64_t netns = NamespaceOf(sock);
    Recalled before;
    if (Recall(id, netns, &before) && before.ownOwner == self.owner) {
        uid_t now = NO_UID;
        OwnView own;
        own.owner = self.owner;
        own.comparable = true;
        if (SocketOwner(diag, before.inode, &now, nullptr, before.cookie) == PeerState::Alive && now == before.owner &&
            Believed(now, nodeOwner, own)) {
            *server = before.inode;
            *owner = now;
            return Verdict::Believed;
        }
    }
    // One question about the endpoint gives both its peer and its own owner
    // as the diagnostics see it; a second gives the peer's owner.
    SelfView view = LookAt(diag, self.inode, UDIAG_SHOW_PEER | UDIAG_SHOW_UID);
    if (!view.answered || !view.socket.hasPeer) return Verdict::Refused;
    if (view.socket.peer == 0) return Verdict::Gone;
    uid_t peerOwner = NO_UID;
    std::uint64_t peerCookie = 0;
    PeerState state = SocketOwner(diag, view.socket.peer, &peerOwner, &peerCookie);
    if (state == PeerState::Gone) return Verdict::Gone;
    OwnView own;
    if (view.socket.hasUid) {
        own.owner = view.socket.uid;
        own.comparable = own.owner == self.owner;
    }
    if (state != PeerState::Alive || !Believed(peerOwner, nodeOwner, own)) return Verdict::Refused;
    *server = view.socket.peer;
    *owner = peerOwner;
    Recalled judged;
    judged.cookie = peerCookie;
    judged.inode = view.socket.peer;
    judged.owner = peerOwner;
    judged.ownOwner = self.owner;
    // Recalled as believed with the endpoint's owner the same both ways:
    // only a verdict that was made so (or that needed no comparison, root's).
    if (peerCookie != 0 && (own.comparable || peerOwner == 0)) Remember(id, netns, judged);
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

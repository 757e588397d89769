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
// the inode of its peer.  A peer that has been closed has no inode any more
// (0), although the connection still points at it until the next send.
// Unknown where the diagnostics cannot be asked or the socket is not
// connected.
enum class PeerState { Alive, Gone, Unknown };
struct Peer {
    PeerState state;
    std::uint32_t inode; // of the peer socket, when Alive
};

Peer ConnectedPeer(int diag, std::uint32_t self) {
    UnixSocketInfo socket;
    // No peer at all: the socket is not connected.
    if (AskAboutSocket(diag, self, UDIAG_SHOW_PEER, &socket) != Asked::Answered || !socket.hasPeer)
        return Peer{PeerState::Unknown, 0};
    return Peer{socket.peer != 0 ? PeerState::Alive : PeerState::Gone, socket.peer};
}

// The user who owns (created) the AF_UNIX socket with inode `inode`.
PeerState SocketOwner(int diag, std::uint32_t inode, uid_t *uid) {
    UnixSocketInfo socket;
    Asked asked = AskAboutSocket(diag, inode, UDIAG_SHOW_UID, &socket);
    if (asked == Asked::NoSuchSocket) return PeerState::Gone;
    if (asked != Asked::Answered || !socket.hasUid) return PeerState::Unknown;
    *uid = socket.uid;
    return PeerState::Alive;
}

std::uint32_t InodeOf(const struct stat &st) { return static_cast<std::uint32_t>(st.st_ino); }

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

OwnView LookAtSelf(int diag, const struct stat &self) {
    OwnView view;
    if (SocketOwner(diag, InodeOf(self), &view.owner) != PeerState::Alive) {
        view.owner = NO_UID;
        return view;
    }
    view.comparable = view.owner == self.st_uid;
    return view;
}

// Whose socket under the server's name a client believes: root's, its own
// user's (the user that owns its endpoint), and the node owner's where the
// node could only have been made with privilege (see qxOpenRequest).
bool Believed(uid_t owner, uid_t nodeOwner, const OwnView &self) {
    if (owner == 0) return true;
    if (!self.comparable || owner == NO_UID) return false;
    if (owner == OVERFLOW_UID && !InFirstUserNamespace()) return false;
    return owner == self.owner || (nodeOwner != NO_UID && owner == nodeOwner);
}

bool NameBound(const sockaddr_un &server) {
    Descriptor probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return true; // cannot tell; keep waiting
    return connect(probe.get(), reinterpret_cast<const sockaddr *>(&server), ADDRESS_SIZE) == 0 ||
           errno != ECONNREFUSED;
}

} // namespace

int SetWaitSlice(int sock) {
    timeval slice{0, WAIT_SLICE_MS * 1000L};
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
}

Verdict JudgeServer(int diag, int sock, uid_t nodeOwner) {
    struct stat self{};
    if (fstat(sock, &self) != 0) return Verdict::Refused;
    Peer peer = ConnectedPeer(diag, InodeOf(self));
    uid_t owner = NO_UID;
    PeerState state = peer.state;
    if (state == PeerState::Alive) state = SocketOwner(diag, peer.inode, &owner);
    if (state == PeerState::Gone) return Verdict::Gone;
    if (state == PeerState::Alive && Believed(owner, nodeOwner, LookAtSelf(diag, self)))
        return Verdict::Believed;
    return Verdict::Refused;
}

bool ServerGone(int diag, int sock, bool connected, const sockaddr_un &server) {
    PeerState peer = PeerState::Unknown;
    struct stat self{};
    if (connected && fstat(sock, &self) == 0) peer = ConnectedPeer(diag, InodeOf(self)).state;
    return peer == PeerState::Gone || (peer == PeerState::Unknown && !NameBound(server));
}

} // namespace qx

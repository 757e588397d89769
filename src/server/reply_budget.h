// SPDX-License-Identifier: MIT
//
// The reply budget: how a server's receive thread shares its socket's send
// buffer among the peers it answers.
//
// Why a budget at all.  Every reply still queued at a peer is charged to
// the server socket's send buffer until that peer reads it, and a send that
// finds the buffer full fails (the thread never waits for room: that would
// stall the interface until the slowest peer reads).  The kernel's limit of
// datagrams queued at a receiver does not apply to a receiver connected to
// the sender, and library clients are connected, so one connected socket
// that never reads could otherwise take the whole buffer, and every later
// reply, to any client, would be dropped.  Replies must leave from the bound
// server socket itself (a connected client takes datagrams from that socket
// only), so the buffer cannot be split between sockets: it is shared by
// rule instead.
//
// The rule, per reply of `cost` bytes (the kernel's charge for a datagram of
// its size, rounded up; see Cost) to a requester of user `uid`:
//
//   B  the send buffer, raised at start to what net.core.wmem_max permits,
//      or past it with CAP_NET_ADMIN (at most 8 MiB);  Q  the bytes charged now.  The charge grows only
//      through this thread's own sends, so the last reading of it (one
//      SIOCOUTQ) plus the cost of every reply sent since bounds it; Q is
//      read again only when that bound reaches B/2.
//   fast path   bound + cost <= B/2: sent.  No system call more than a
//               plain send, no lookup in the kernel, no allocation.
//   pressure    otherwise the requester's user is judged by what it holds,
//               H(uid), the bytes of replies sent to its sockets and not
//               known to have been read:
//     heavy room   Q + cost <= 3B/4 and H + cost <= (3B/4) / k, where k is
//                  the number of users holding anything (the requester
//                  counted): the users share three quarters of the buffer.
//     reserve      H + cost <= L = max(B/32, four full replies): a user that
//                  holds little may use the last quarter, which heavy users
//                  can never reach.
//   Anything else is withheld: the reply is not sent, and the requester,
//   which has not read what it was sent before, waits as it would for a
//   lost datagram.  A user that reads promptly holds at most a reply or two
//   and always falls under the reserve: its replies go out whatever other
//   users hold, as long as fewer than B/(4L) (eight) other users each
//   hold a reserve's worth at once.
//
// H(uid) comes from bookkeeping here: a fixed table of recent destinations
// (the full 108-byte name, the requester's user, the bytes sent since it
// was last seen empty) and, under pressure only, the kernel's socket
// diagnostics: a dump of every AF_UNIX socket with its name and the length
// of the first datagram in its receive queue.  A socket whose queue shows
// data keeps its bytes; one that shows none, or is gone, is cleared.  The
// kernel says "empty" for a queue whose FIRST datagram is empty, which a
// peer can arrange for its own socket (and connected sockets take
// datagrams from their peer only, so the empty one must be there before it
// connects); so what is cleared is checked against the exact total: if the
// bytes charged now exceed what the sockets still showing data were sent,
// the excess is handed back to the cleared entries in proportion to what
// each was cleared of, which puts nearly all of it back on the one that
// lied (an honest prompt reader is cleared of a reply or two).
//
// A dump is made only when a requester would be withheld and holds bytes
// sent since the last dump: so a user can cause at most one dump per
// reserve's worth of replies it was sent, and one that does not read
// causes none once its bytes are confirmed.  Whenever the charge is found
// zero, every count is forgotten at once (a generation number).
//
// Not covered: a host without unix socket diagnostics (the counts then only
// clear when nothing at all is charged, so under pressure a user is served
// up to its reserve and then withheld); more than eight users hostile at once
// each holding a reserve; and the user as the kernel vouches for it at
// send time (a process may speak as its real, effective or saved user).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

namespace qx {

struct BudgetState;

// The kernel's charge for a datagram of `size` bytes, rounded up: its data
// and shared info in a power-of-two allocation, plus the buffer head.
constexpr std::int64_t ReplyCost(std::size_t size) {
    std::size_t need = size + 384;
    std::size_t block = 512;
    while (block < need) block *= 2;
    return static_cast<std::int64_t>(block + 320);
}

// Figures kept for tests and diagnostics.
struct BudgetFigures {
    std::int64_t sendBuffer;   // B
    std::uint64_t sent;        // replies handed to the kernel
    std::uint64_t withheld;    // replies withheld by the rule
    std::uint64_t refused;     // replies the kernel refused (EAGAIN)
    std::uint64_t dumps;       // socket diagnostics dumps made
};

// One per receive thread, on its stack.  Its tables are the thread's,
// mapped at the first reply (as zero pages that only the bookkeeping of the
// destinations that come makes the thread's own, so that an idle interface
// holds none of them; the survey's buffer is made at the first survey) and
// freed when the thread ends; the socket stays the caller's.
// Trivially destructible, so that a cancellation unwinding through the
// receive loop has nothing to run there.
class ReplyBudget {
  public:
    // Raises the send buffer of `sock` as far as permitted.  Without memory
    // for its tables every reply is sent as a plain non-blocking send.
    explicit ReplyBudget(int sock) noexcept;
    ReplyBudget(const ReplyBudget &) = delete;
    ReplyBudget &operator=(const ReplyBudget &) = delete;

    // Sends `size` bytes at `reply` from the socket to the 110-byte address
    // `to`, for a requester of user `uid`, or withholds it by the rule
    // above.  Returns what the send returned, or -1 with EAGAIN when
    // withheld.  Not noexcept, and nothing in it catches: the send, the
    // ioctl and the dump are cancellation points, and a cancelled thread
    // unwinds through here.
    ssize_t Send(const void *reply, std::size_t size, const sockaddr_un &to, uid_t uid);

    // A reply for SendAll.
    struct Outgoing {
        const void *bytes;
        std::size_t size;
        const sockaddr_un *to; // 110 bytes
        uid_t uid;
    };
    // Sends `n` replies in their order, as n calls of Send would, in one
    // system call where the bound says that all of them fit below half the
    // buffer (no one is judged there); otherwise one Send each.  A reply
    // the kernel refuses is lost, as with Send, and the others still go.
    // A cancellation point, as Send.
    void SendAll(const Outgoing *replies, int n);

    BudgetFigures Figures() const noexcept;

  private:
    // The bookkeeping of a reply the kernel took.
    void Sent(std::size_t size, const sockaddr_un &to, uid_t uid) noexcept;

    BudgetState *State() noexcept;

    int sock_;
    BudgetState *state_;
    int buffer_ = 0;    // B, as the socket has it
    bool made_ = false; // State() has been asked for it
};

} // namespace qx

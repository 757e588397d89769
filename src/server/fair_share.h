// SPDX-License-Identifier: MIT
// The server endpoint's requests, shared fairly among the users that send
// them (the uid the kernel vouches for with each datagram).
//
// The kernel queues datagrams first in, first out, whoever sends them, and
// holds only a few (net.unix.max_dgram_qlen) for senders not connected back:
// one user that keeps the queue full with many sockets makes every other
// user's request wait behind its own, or not get in at all.  So the receive
// thread takes what is queued into queues of its own, one per user, and
// serves the users in turn.
//
// - One client talking alone costs what it did: a receive that may find
//   others queued behind its datagram is one recvmmsg of up to two that
//   waits for the first, so the call that takes a request also learns,
//   without a system call more, whether another was queued behind it.
//   The caller says when that may be (a receive that blocks, or the first
//   try after a request was taken: a datagram there at once may have
//   company); one that polls and finds its datagram only after a try or
//   more found nothing is a plain recvmsg, since the queue was empty a
//   moment before, and the second slot would cost a receive for nothing.
//   A datagram queued behind it then is found by the next receive, at its
//   first try.  Only once a second datagram is found is the backlog used and,
//   before each request served from it, the kernel's queue emptied into it
//   (DRAIN_BATCH datagrams a receive, so that one system call takes all a
//   default queue holds, and at most DRAIN_MOST datagrams at a time).  The
//   kernel holds only a few datagrams for senders not connected back, and a
//   sender that finds the queue full waits, or fails, until the receive
//   thread makes room: a user that floods fills it again at once, so every
//   datagram it takes the thread's time to move to the backlog is time an
//   innocent sender's request waits behind.  The backlog empty, the
//   thread is back to the single receive, and allocates nothing.
// - Users are served in turn (the one served least since it began to wait
//   goes next), and within a user its endpoints (sender addresses) the
//   same way, each endpoint's oldest request first, a tie to the oldest
//   request: a user's flooding socket delays that user's other endpoints
//   no more than another user, and requests of endpoints that wait one at
//   a time keep their order of arrival.
// - The backlog holds at most BACKLOG_MOST requests and BACKLOG_BYTES of
//   them (each kept at its own size).  Full, it drops a request of the user
//   that holds the most, from its endpoint that holds the most (not
//   answered, as a lost datagram): the one that came, when it is that
//   endpoint's, or else that endpoint's newest.  So an endpoint with one
//   request at a time never loses one to another's flood.
// - Descriptors that come with a datagram taken into the backlog (only a
//   kernel without SO_PASSRIGHTS delivers them) go to the disposer at once.
// - A region request and the one datagram in the backlog are taken in the
//   order of their time stamps, as a region request and the socket's head
//   are; a region request goes ahead of a backlog of more.
// - Finding a sender's requests and the next turn cost the same with many
//   senders as with two: the senders are hashed (with a seed of the
//   backlog's own, so that no sender can choose the others it shares a
//   chain with), and each user's senders that wait are kept in a heap.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "disposer.h"

namespace qx {

// What a receive on the server endpoint takes with a datagram: the
// credentials, a time stamp, and room for every descriptor one datagram can
// carry (a descriptor that does not fit would be released by the kernel in
// the receiving thread, and its close may block).
constexpr std::size_t RECEIVE_CONTROL_SPACE =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(MAX_PASSED_FDS * sizeof(int));

struct Backlog;
struct BacklogEntry;

constexpr int BACKLOG_MOST = 8192;
constexpr std::size_t BACKLOG_BYTES = 8u << 20;
constexpr int DRAIN_MOST = 256;
constexpr int DRAIN_BATCH = 16;

class FairShare {
  public:
    FairShare() = default;
    ~FairShare();
    FairShare(const FairShare &) = delete;
    FairShare &operator=(const FairShare &) = delete;

    // The next request, as recvmsg(sock, msg, MSG_CMSG_CLOEXEC | flags)
    // would give it into `msg` (its name, its one iovec and its control
    // buffer, with room for SCM_MAX_FD descriptors), chosen in turn among
    // the users.  A request from the backlog comes with its credentials and
    // time stamp, never a descriptor.  `lookBehind`: whether others may be
    // queued behind the datagram taken (see above); without it, one
    // datagram is taken and nothing is learnt of the queue.  A cancellation
    // point (the receive).
    ssize_t Receive(int sock, msghdr *msg, int flags, bool lookBehind = true);

    // How many requests wait in the backlog; *stamp gets the send time
    // (SCM_TIMESTAMPNS) of the one served next, or 0 when it came without.
    int Waiting(std::uint64_t *stamp) noexcept;

    // How many senders (endpoints) have requests waiting in the backlog.
    int Senders() const noexcept;

    // Whether requests wait in the backlog.
    bool Holding() const noexcept;

    // Requests dropped so far.
    unsigned long Dropped() const noexcept;

  private:
    ssize_t Drained(int sock, msghdr *msg);
    [[gnu::noinline]] ssize_t ReceiveTwo(int sock, msghdr *msg, int flags);
    void Drain(int sock);
    Backlog *backlog_ = nullptr;
    BacklogEntry *spare_ = nullptr; // where the second datagram of a receive, or a drained one, lands
};

} // namespace qx

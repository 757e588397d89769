// SPDX-License-Identifier: MIT
// Where descriptors that peers pass end: one process-wide thread that
// closes them, away from every thread that serves requests.
//
// A descriptor a peer passes may be one whose close blocks (a TCP socket
// with unsent data, a peer's zero window and SO_LINGER on blocks its last
// close for as long as the linger lasts).  Closed on a receive thread, it
// would hold up every client of the interface; closed here, it holds up
// only this thread, and the descriptors queued behind it wait.
//
// The queue is bounded (DISPOSER_ROOM descriptors).  A caller that finds
// it full keeps its descriptor and must not take more from a peer: the
// offer endpoint is then not read (its datagrams wait in the kernel, which
// bounds them), and the nudge that asked is answered "no room".
//
// Safe across fork: in a child the queue's lock is given back and the
// thread, which the child does not have, is started again when the child
// next hands a descriptor over; the child's copies still queued are closed
// by it then.  The thread, once started, lives as long as the process
// (nothing runs at unload); it blocks every signal.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "core/descriptor.h"

namespace qx {

constexpr std::size_t DISPOSER_ROOM = 1024;

// Whether `more` further descriptors would be taken now.
bool DisposerHasRoom(std::size_t more) noexcept;

// Hands `fd` over to be closed; true when taken.  False when the queue is
// full or `fd` is negative: the descriptor is still the caller's.  Never
// blocks: no cancellation point.
bool DisposeOf(int fd) noexcept;

// The most descriptors one datagram carries (the kernel's SCM_MAX_FD).
constexpr std::size_t MAX_PASSED_FDS = 253;

// A descriptor from a peer, to the disposer; closed by the caller only when
// the disposer is full (see above for who may get there).
void DisposeOrClose(int fd) noexcept(QX_QUIET_CLOSE);

// The descriptors of one SCM_RIGHTS control message: the first goes to
// *first, when `first` is not null, and every other to the disposer.
// Returns how many the message held.
std::size_t TakePassed(const cmsghdr *c, int *first) noexcept(QX_QUIET_CLOSE);
inline void DisposeOfPassed(const cmsghdr *c) noexcept(QX_QUIET_CLOSE) { (void)TakePassed(c, nullptr); }

// Holds a descriptor from a peer for a scope, then disposes of it.
class QuickDisposal {
  public:
    explicit QuickDisposal(int fd) noexcept : fd_(fd) {}
    ~QuickDisposal() noexcept(QX_QUIET_CLOSE) {
        if (fd_ >= 0) DisposeOrClose(fd_);
    }
    QuickDisposal(const QuickDisposal &) = delete;
    QuickDisposal &operator=(const QuickDisposal &) = delete;
    int get() const noexcept { return fd_; }
    // Closes, here, a descriptor known to be a memfd that is mapped.
    void CloseMapped() noexcept(QX_QUIET_CLOSE) { CloseNoCancel(&fd_); }

  private:
    int fd_;
};

} // namespace qx

// SPDX-License-Identifier: MIT
// Descriptors: one holder, with the two ways of closing what it holds.
//
// - CloseOnce (Descriptor): close(2) through libc, a cancellation point.
//   For descriptors whose close may block (sockets, files), on threads
//   that may be cancelled in it.  A frame that closes this way is never
//   noexcept: a cancellation that acts in the close unwinds through it.
// - CloseNoCancel (NoCancelDescriptor): the bare system call, no
//   cancellation point.  For descriptors whose close never blocks
//   (memfds, pidfds, O_PATH descriptors), where a thread cancelled at the
//   close would otherwise unwind with the descriptor still open and already
//   forgotten.
//
// Both forget the number before they close it, so that a record never
// keeps a descriptor that may have been released, and leave -1 behind.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "keep_errno.h"

#if defined(__SANITIZE_THREAD__)
#define QX_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TSAN_BUILD 1
#endif
#endif
// Under ThreadSanitizer close(2) is a cancellation point, and every frame
// that closes without cancellation there may be unwound by one after all:
// none is noexcept.
#if defined(QX_TSAN_BUILD)
#define QX_QUIET_CLOSE false
#else
#define QX_QUIET_CLOSE true
#endif

namespace qx {

// Makes `call` again while it fails with EINTR; its result.  Not noexcept:
// most calls worth retrying are cancellation points.
template <typename Call> auto RetryOnEintr(Call &&call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// Forgets `*fd`, then closes it with close(2), a cancellation point.  A -1
// is left alone.
inline void CloseOnce(int *fd) {
    int old = *fd;
    *fd = -1;
    if (old >= 0) close(old);
}

// Forgets `*fd`, then closes it without a cancellation point.
inline void CloseNoCancel(int *fd) noexcept(QX_QUIET_CLOSE) {
    int old = *fd;
    *fd = -1;
    if (old < 0) return;
#if defined(QX_TSAN_BUILD)
    // ThreadSanitizer follows descriptors through close(2) only, and would
    // take the number's next owner for the same descriptor.
    (void)close(old);
#else
    (void)syscall(SYS_close, old);
#endif
}

enum class ClosePolicy { Cancellable, NoCancel };

// Holds one descriptor and closes it when its scope ends, a cancelled
// caller's unwinding included, in the way `Policy` names.
template <ClosePolicy Policy> class BasicDescriptor {
  public:
    static constexpr bool QUIET = Policy == ClosePolicy::NoCancel && QX_QUIET_CLOSE;

    explicit BasicDescriptor(int fd = -1) noexcept : fd_(fd) {}
    // The cancellable close may itself begin a cancellation's unwinding on
    // an ordinary way out: noexcept(false), or that unwinding would end the
    // process.  (While a cancellation unwinds, cancellation points do not
    // act.)
    ~BasicDescriptor() noexcept(QUIET) { Close(&fd_); }
    BasicDescriptor(const BasicDescriptor &) = delete;
    BasicDescriptor &operator=(const BasicDescriptor &) = delete;

    int get() const noexcept { return fd_; }
    // Closes the descriptor held, keeping errno, and holds `fd` instead.
    void Reset(int fd = -1) noexcept(QUIET) {
        KeepErrnoAcross([&] { Close(&fd_); });
        fd_ = fd;
    }
    // Hands the descriptor to the caller, who closes it.
    int Release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    static void Close(int *fd) noexcept(QUIET) {
        if constexpr (Policy == ClosePolicy::NoCancel) CloseNoCancel(fd);
        else CloseOnce(fd);
    }

  private:
    int fd_;
};

using Descriptor = BasicDescriptor<ClosePolicy::Cancellable>;
using NoCancelDescriptor = BasicDescriptor<ClosePolicy::NoCancel>;

} // namespace qx

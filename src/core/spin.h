// SPDX-License-Identifier: MIT
// A short poll of a socket before its blocking receive.
//
// A blocking receive that finds its queue empty puts the thread to sleep,
// and the datagram that arrives a few microseconds later pays for a wakeup
// and a trip through the scheduler on the receiving side: on a round trip
// that happens twice, and it costs more than the two datagrams themselves.
// When requests come back to back, the answer is usually there within a
// few microseconds, so each side first tries the receive without waiting
// for a short while and goes to sleep only if nothing came.
//
// The poll must not cost an idle interface anything.  It gives up after
// SPIN_BUDGET_NS, and after SPIN_MISSES polls in a row that found nothing
// it is skipped for the next SPIN_REST receives, which then block at once:
// an interface that is used seldom, or whose operations are slow, polls
// three times in every 256 receives.  On a process that may run on one CPU
// only it never polls: the poller would only keep its peer off that CPU.
//
// None of this changes what goes on the wire; a datagram taken by the poll
// is the one the blocking receive would have taken.
#pragma once

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace qx {

constexpr std::int64_t SPIN_BUDGET_NS = 30'000;
constexpr unsigned SPIN_MISSES = 3;
constexpr unsigned SPIN_REST = 256;

// Whether this process may run on more than one CPU, read once.
inline bool SpinPays() noexcept {
    static const bool pays = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) > 1;
    }();
    return pays;
}

inline std::int64_t MonotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The state of one receiving side: a client record's exchanges, or a
// server's receive thread.  Used by one thread at a time.
class ReceiveSpin {
  public:
    // Calls `receive(flags)`, which makes one receive with the flags given
    // and returns its result.  Tried with MSG_DONTWAIT while the poll lasts,
    // then once with no extra flag, which blocks as the socket does.  Not
    // noexcept: the receive is a cancellation point, and a cancelled
    // caller unwinds through here.
    template <typename Receive> ssize_t operator()(Receive &&receive) {
        if (rest_ > 0 || !SpinPays()) {
            if (rest_ > 0) rest_--;
            return receive(0);
        }
        // The tries that found nothing leave EAGAIN behind; a call that
        // succeeds leaves errno as its caller had it.
        const int callerErrno = errno;
        std::int64_t deadline = 0;
        for (unsigned tries = 0;; tries++) {
            ssize_t got = receive(MSG_DONTWAIT);
            if (got >= 0) {
                misses_ = 0;
                errno = callerErrno;
                return got;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) return got;
            // The clock is read every few tries only: a try costs about as
            // much as a read of it.
            if ((tries & 7) != 0) continue;
            std::int64_t now = MonotonicNs();
            if (deadline == 0) {
                deadline = now + SPIN_BUDGET_NS;
            } else if (now >= deadline) {
                break;
            }
        }
        if (++misses_ >= SPIN_MISSES) {
            misses_ = 0;
            rest_ = SPIN_REST;
        }
        errno = callerErrno;
        return receive(0);
    }

  private:
    unsigned misses_ = 0; // polls in a row that found nothing
    unsigned rest_ = 0;   // receives left that block at once
};

} // namespace qx

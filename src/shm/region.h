// SPDX-License-Identifier: MIT
// The shared region of the fast path: its layout, the two new message
// types that negotiate and ring it, and the calls both sides make on it.
//
// A region is a sealed memfd of exactly REGION_SIZE bytes that a client
// makes, maps and hands to its server with SCM_RIGHTS.  It holds one request
// slot and one reply slot, each the same 4125-byte record as a datagram,
// and a header of sequence numbers and sleeping flags.  Everything in it is
// written by a peer that may be hostile: each side reads a field once, into
// its own memory, and decides on that copy.  Every offset this code touches
// is a constant below REGION_SIZE; nothing read from the region ever
// becomes an address or a length unchecked.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/descriptor.h"
#include "core/message.h"

namespace qx {

// The client offers a region with one descriptor; a library server answers
// 0 when it serves the client through it from then on, anything else when
// not (an older or foreign server answers 22 to the unknown type).
constexpr std::int32_t MSG_SHM_OFFER = 8;
// Rings a server that sleeps while a request waits in a region: swallowed
// by a library server, never answered.
constexpr std::int32_t MSG_SHM_DOORBELL = 9;

constexpr std::size_t REGION_SIZE = 12288;

// Seals the server insists on: the size can never change under its
// mapping (no SIGBUS), and no seal can be taken off.
constexpr unsigned REGION_SEALS_NEEDED = 0x0001 /*F_SEAL_SEAL*/ | 0x0002 /*F_SEAL_SHRINK*/ | 0x0004 /*F_SEAL_GROW*/;

// The words that one side writes lie on cache lines away from the other
// side's, and each slot's sequence number on the line of its record's
// header, so that a small request or reply crosses between CPUs as one or
// two lines.  All words are 32 bits, the size of a futex.
struct Region {
    // The client's random word, and the server's proof that it mapped the
    // region (ACCEPTED(challenge)): a peer that answers the offer's
    // datagram 0 without mapping it never gets the client to use it.
    alignas(64) std::atomic<std::uint32_t> challenge;
    std::atomic<std::uint32_t> accepted;
    alignas(64) std::atomic<std::uint32_t> serverSleeping; // server: 1 while it may block
    alignas(64) std::atomic<std::uint32_t> clientSleeping; // client: 1 while it waits on replySeq
    // The request's line: its number and time, then the record.
    alignas(64) std::atomic<std::uint32_t> requestSeq;     // client: the request posted last
    std::atomic<std::uint32_t> stampLow;                    // client: its post time (CLOCK_REALTIME ns)
    std::atomic<std::uint32_t> stampHigh;
    std::uint32_t requestPad;
    unsigned char request[MESSAGE_SIZE];
    // The reply's line: its number (the client's futex), then the record.
    alignas(64) std::atomic<std::uint32_t> replySeq;       // server: the request answered last
    // server: how many other clients it serves in turn with this one (a
    // hint: the client clamps it, and decides by it only whether to poll or
    // nap while it waits).
    std::atomic<std::uint32_t> replyCrowd;
    // server: how long the request waited in the region before it was
    // taken (ns, at most ~4 s; a hint too: the client clamps it, and takes
    // it only for the length of its naps).
    std::atomic<std::uint32_t> replyQueued;
    std::uint32_t replyPad;
    unsigned char reply[MESSAGE_SIZE];
};

static_assert(sizeof(Region) <= REGION_SIZE);

constexpr std::uint32_t Accepted(std::uint32_t challenge) { return ~challenge * 0x9e3779b1U; }
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

inline std::uint64_t Nanoseconds(const timespec &at) noexcept {
    return static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(at.tv_nsec);
}

inline std::uint64_t RealtimeNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// A futex in memory shared between processes (not FUTEX_PRIVATE).  Waits
// while *word == expected, at most `ms` milliseconds.  Not a cancellation
// point: callers bound each wait and test for cancellation around it.
inline void FutexWaitNs(std::atomic<std::uint32_t> *word, std::uint32_t expected, std::int64_t ns) noexcept {
    timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAIT, expected, &limit, nullptr, 0);
}
inline void FutexWait(std::atomic<std::uint32_t> *word, std::uint32_t expected, int ms) noexcept {
    FutexWaitNs(word, expected, static_cast<std::int64_t>(ms) * 1'000'000);
}

inline void FutexWake(std::atomic<std::uint32_t> *word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Whether the fast path may be used by this process: false when the
// environment variable QX_FAST_PATH, read once, is "0" or "off".
bool FastPathAllowed() noexcept;

// A new region for a client: a sealed memfd of REGION_SIZE, mapped shared
// and kept from children (MADV_DONTFORK).  Returns the mapping and sets *fd
// (close-on-exec), or null with errno.
Region *MakeRegion(int *fd);

// The server's check of an offered descriptor: a memfd of exactly
// REGION_SIZE with at least REGION_SEALS_NEEDED; mapped shared, kept from
// children.  Returns the mapping, or null.  The descriptor stays the
// caller's.
Region *MapOfferedRegion(int fd);

void UnmapRegion(Region *region) noexcept;

// The request slot's number read again after a copy of the slot, with the
// copy ordered before it, as a sequence lock's reader must read it.
// (ThreadSanitizer does not take fences: a read-modify-write that changes
// nothing orders the same there.)
inline std::uint32_t ReadAgain(std::atomic<std::uint32_t> &seq) noexcept {
#if defined(QX_TSAN_BUILD)
    return seq.fetch_add(0, std::memory_order_acq_rel);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
    // Acquire too: a reader that copies again when the number moved orders
    // that copy after this load.
    return seq.load(std::memory_order_acquire);
#endif
}

// The writer's half of that sequence lock: the number set to 0, ordered
// before the rewrite of the slot that follows.  A plain store and a release
// fence (no instruction on x86) rather than a read-modify-write, which would
// wait for the line to come back from the server polling it before the
// rewrite could even start; the number stored after the rewrite is
// sequentially consistent and waits for all of it at once.
inline void ClearForRewrite(std::atomic<std::uint32_t> &seq) noexcept {
#if defined(QX_TSAN_BUILD)
    seq.exchange(0, std::memory_order_acq_rel);
#else
    seq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

// The request and reply as one side copies them out of the region, into a
// buffer of its own, before it looks at them: the header first, then
// exactly the payload that its copy of the header claims, clamped to
// MAX_PAYLOAD, and the zero byte after it.  Returns the bytes written to
// `out` (DatagramSize of the clamped length).
std::size_t CopyOutOfRegion(InterfaceMessage *out, const unsigned char *slot) noexcept;

} // namespace qx

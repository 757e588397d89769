/* SPDX-License-Identifier: MIT */
/*
 * Call counter, loaded with LD_PRELOAD into both ends of a benchmark.  It
 * counts, per process, every malloc-family call (operator new included,
 * which calls malloc) and every socket send and receive, poll and yield
 * that goes through libc's exported functions, at full speed, and passes
 * each call on to libc.  Receives are split by MSG_DONTWAIT and by EAGAIN,
 * so that a spin of non-blocking tries before a blocking receive shows as
 * its number of tries per round trip.
 */
#define _GNU_SOURCE
#include "preload_count.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_long counters[QXB_COUNTERS];

enum { ALLOCS, SENDS, RECVS, RECVS_NOWAIT, RECVS_AGAIN, POLLS, YIELDS };

static void Add(int which) { atomic_fetch_add_explicit(&counters[which], 1, memory_order_relaxed); }

void qxbench_counts(QxbCounts *out) {
    long *v = (long *)out;
    for (int i = 0; i < QXB_COUNTERS; i++) v[i] = atomic_load_explicit(&counters[i], memory_order_relaxed);
}

/* ---- allocations ---- */

void *malloc(size_t size) {
    Add(ALLOCS);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    Add(ALLOCS);
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) {
    Add(ALLOCS);
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) {
    Add(ALLOCS);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    Add(ALLOCS);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    Add(ALLOCS);
    void *p = __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

/* ---- system calls ---- */

/* next_NAME: the next definition of NAME (libc's), looked up on first use
 * by whichever thread gets there first; every thread finds the same one. */
#define NEXT(name)                                                              \
    static __typeof__(&name) cached_##name;                                     \
    __typeof__(&name) next_##name = __atomic_load_n(&cached_##name, __ATOMIC_ACQUIRE); \
    if (next_##name == NULL) {                                                  \
        next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name);               \
        __atomic_store_n(&cached_##name, next_##name, __ATOMIC_RELEASE);        \
    }

static ssize_t Received(ssize_t got, int flags) {
    int saved = errno;
    Add(RECVS);
    if (flags & MSG_DONTWAIT) Add(RECVS_NOWAIT);
    if (got < 0 && (saved == EAGAIN || saved == EWOULDBLOCK)) Add(RECVS_AGAIN);
    errno = saved;
    return got;
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    NEXT(recvmsg);
    return Received(next_recvmsg(fd, msg, flags), flags);
}

int recvmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags, struct timespec *timeout) {
    NEXT(recvmmsg);
    return (int)Received(next_recvmmsg(fd, msgs, n, flags, timeout), flags);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromLen) {
    NEXT(recvfrom);
    return Received(next_recvfrom(fd, buf, len, flags, from, fromLen), flags);
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
    NEXT(recv);
    return Received(next_recv(fd, buf, len, flags), flags);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t toLen) {
    NEXT(sendto);
    Add(SENDS);
    return next_sendto(fd, buf, len, flags, to, toLen);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    NEXT(sendmsg);
    Add(SENDS);
    return next_sendmsg(fd, msg, flags);
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    NEXT(send);
    Add(SENDS);
    return next_send(fd, buf, len, flags);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
    NEXT(poll);
    Add(POLLS);
    return next_poll(fds, n, timeout);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
    NEXT(ppoll);
    Add(POLLS);
    return next_ppoll(fds, n, timeout, mask);
}

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
    NEXT(select);
    Add(POLLS);
    return next_select(n, r, w, e, timeout);
}

int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask) {
    NEXT(pselect);
    Add(POLLS);
    return next_pselect(n, r, w, e, timeout, mask);
}

int epoll_wait(int fd, struct epoll_event *events, int max, int timeout) {
    NEXT(epoll_wait);
    Add(POLLS);
    return next_epoll_wait(fd, events, max, timeout);
}

int epoll_pwait(int fd, struct epoll_event *events, int max, int timeout, const sigset_t *mask) {
    NEXT(epoll_pwait);
    Add(POLLS);
    return next_epoll_pwait(fd, events, max, timeout, mask);
}

int sched_yield(void) {
    NEXT(sched_yield);
    Add(YIELDS);
    return next_sched_yield();
}

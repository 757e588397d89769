/* SPDX-License-Identifier: MIT */
/*
 * stream.c - read, write, readv, writev, poll, ppoll, select and pselect on a routed
 * descriptor, through the library's private entry points
 * (src/client/stream_preload.h), with the descriptor's own flags.  Every
 * other descriptor goes to the C library untouched.
 *
 * select and pselect are polls of the descriptors in their sets.
 *
 * A poll of one routed descriptor alone waits in the library for the
 * driver's notification.  A poll of routed descriptors beside others (or of
 * several) asks the drivers first; when nothing is ready and the caller
 * waits, each routed descriptor gets a wait of the library's whose own
 * descriptor becomes readable when the driver's answer or notification
 * comes, and those are polled beside the program's descriptors: a program
 * waiting on a terminal or a socket beside a routed descriptor wakes at
 * once for either (QxpWaitRouted, which epoll.c uses too).
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "client/stream_preload.h"
#include "qxtvointrfc.h"
#include "shim.h"

#define EXPORT __attribute__((visibility("default")))

typedef ssize_t (*ReadFn)(int, void *, size_t);
typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef ssize_t (*ReadvFn)(int, const struct iovec *, int);
typedef int (*PollFn)(struct pollfd *, nfds_t, int);
typedef int (*PpollFn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
typedef int (*SelectFn)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
typedef int (*PselectFn)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);

static ReadFn realRead;
static WriteFn realWrite;
static ReadvFn realReadv, realWritev;
static PollFn realPoll;
static PpollFn realPpoll;
static SelectFn realSelect;
static PselectFn realPselect;
static pthread_once_t realOnce = PTHREAD_ONCE_INIT;

static void FindReal(void) {
    realRead = (ReadFn)dlsym(RTLD_NEXT, "read");
    realWrite = (WriteFn)dlsym(RTLD_NEXT, "write");
    realReadv = (ReadvFn)dlsym(RTLD_NEXT, "readv");
    realWritev = (ReadvFn)dlsym(RTLD_NEXT, "writev");
    realPoll = (PollFn)dlsym(RTLD_NEXT, "poll");
    realPpoll = (PpollFn)dlsym(RTLD_NEXT, "ppoll");
    realSelect = (SelectFn)dlsym(RTLD_NEXT, "select");
    realPselect = (PselectFn)dlsym(RTLD_NEXT, "pselect");
}

/* The system calls themselves where a lookup is not there (yet). */
static ssize_t RealRead(int fd, void *buf, size_t n) {
    pthread_once(&realOnce, FindReal);
    return realRead != NULL ? realRead(fd, buf, n) : syscall(SYS_read, fd, buf, n);
}
static ssize_t RealWrite(int fd, const void *buf, size_t n) {
    pthread_once(&realOnce, FindReal);
    return realWrite != NULL ? realWrite(fd, buf, n) : syscall(SYS_write, fd, buf, n);
}
static ssize_t RealReadv(int fd, const struct iovec *iov, int n) {
    pthread_once(&realOnce, FindReal);
    return realReadv != NULL ? realReadv(fd, iov, n) : syscall(SYS_readv, fd, iov, n);
}
static ssize_t RealWritev(int fd, const struct iovec *iov, int n) {
    pthread_once(&realOnce, FindReal);
    return realWritev != NULL ? realWritev(fd, iov, n) : syscall(SYS_writev, fd, iov, n);
}
static int RealPpoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask) {
    pthread_once(&realOnce, FindReal);
    if (realPpoll != NULL) return realPpoll(fds, n, t, mask);
    return (int)syscall(SYS_ppoll, fds, n, t, mask, sizeof(sigset_t) /* _NSIG / 8 */);
}
static int RealPoll(struct pollfd *fds, nfds_t n, int timeout) {
    pthread_once(&realOnce, FindReal);
    if (realPoll != NULL) return realPoll(fds, n, timeout);
    struct timespec t = {timeout / 1000, (long)(timeout % 1000) * 1000000L};
    return RealPpoll(fds, n, timeout < 0 ? NULL : &t, NULL);
}

/* ---- the library's entry points ---------------------------------------------- */

static QxPreloadReadFn entryRead;
static QxPreloadWriteFn entryWrite;
static QxPreloadPollFn entryPoll;
static QxPreloadWaitBeginFn entryWaitBegin;
static QxPreloadWaitTakeFn entryWaitTake;
static QxPreloadWaitEndFn entryWaitEnd;
static pthread_once_t entryOnce = PTHREAD_ONCE_INIT;

static void FindEntries(void) {
    void *r = dlvsym(RTLD_DEFAULT, "qxPreloadRead", QX_PRELOAD_STREAM_NODE);
    void *w = dlvsym(RTLD_DEFAULT, "qxPreloadWrite", QX_PRELOAD_STREAM_NODE);
    void *p = dlvsym(RTLD_DEFAULT, "qxPreloadPoll", QX_PRELOAD_STREAM_NODE);
    if (r == NULL || w == NULL || p == NULL) return;
    entryRead = (QxPreloadReadFn)r;
    entryWrite = (QxPreloadWriteFn)w;
    entryPoll = (QxPreloadPollFn)p;
    void *b = dlvsym(RTLD_DEFAULT, "qxPreloadWaitBegin", QX_PRELOAD_WAIT_NODE);
    void *t = dlvsym(RTLD_DEFAULT, "qxPreloadWaitTake", QX_PRELOAD_WAIT_NODE);
    void *e = dlvsym(RTLD_DEFAULT, "qxPreloadWaitEnd", QX_PRELOAD_WAIT_NODE);
    if (b == NULL || t == NULL || e == NULL) return;
    entryWaitBegin = (QxPreloadWaitBeginFn)b;
    entryWaitTake = (QxPreloadWaitTakeFn)t;
    entryWaitEnd = (QxPreloadWaitEndFn)e;
}

/* Whether the library has the wait calls (an older one has the stream
 * calls alone). */
static int WaitCallsFound(void) {
    pthread_once(&entryOnce, FindEntries);
    return entryWaitBegin != NULL;
}

static void Leave(void *previous) { QxpLeaveLibrary(previous); }
static void Release(void *file) { QxpRelease(file); }

enum Call { CALL_READ, CALL_WRITE, CALL_POLL };

/* One call into the library for the routed id; an id that the library has
 * forgotten is registered again and asked once more.  A library without
 * the entry points: EINVAL, as a device without the operation. */
static long Ask(enum Call call, int id, void *buf, size_t n, int flags, int events, int timeout) {
    pthread_once(&entryOnce, FindEntries);
    if (entryRead == NULL) {
        errno = EINVAL;
        return -1;
    }
    uint32_t length = n > QX_MAX_PAYLOAD ? QX_MAX_PAYLOAD : (uint32_t)n;
    long result = -1;
    int err = 0;
    pthread_cleanup_push(Leave, (void *)(intptr_t)QxpEnterLibrary());
    for (int attempt = 0; attempt < 2; attempt++) {
        errno = 0;
        if (call == CALL_READ) result = entryRead(id, buf, length, flags);
        else if (call == CALL_WRITE) result = entryWrite(id, buf, length, flags);
        else result = entryPoll(id, events, timeout);
        if (result != QX_PRELOAD_NOT_REGISTERED) break;
        if (attempt == 1 || QxpRegisteredAgain(id) < 0) {
            result = -1;
            errno = ENODEV;
            break;
        }
    }
    err = errno;
    pthread_cleanup_pop(1);
    errno = err;
    return result;
}

static long Routed(enum Call call, int fd, void *buf, size_t n, int *routed) {
    int id = -1, flags = 0;
    void *file = QxpHoldRouted(fd, &id, &flags);
    *routed = file != NULL;
    if (file == NULL) return -1;
    long result;
    pthread_cleanup_push(Release, file);
    result = Ask(call, id, buf, n, flags, 0, 0);
    if (result < 0 && errno == EAGAIN) QxpNoteAgain(file); /* an edge-triggered wait may report it again */
    pthread_cleanup_pop(1);
    return result;
}

/* ---- read, write, readv, writev ------------------------------------------------ */

EXPORT ssize_t read(int fd, void *buf, size_t n) {
    if (!QxpMaybeRouted(fd)) return RealRead(fd, buf, n);
    int routed;
    long result = Routed(CALL_READ, fd, buf, n, &routed);
    return routed ? result : RealRead(fd, buf, n);
}

/* The fortified read of a _FORTIFY_SOURCE build: the C library's check of
 * the buffer's size, then read. */
extern void __chk_fail(void) __attribute__((noreturn));
EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t size);
EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t size) {
    if (n > size) __chk_fail();
    return read(fd, buf, n);
}

EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    if (!QxpMaybeRouted(fd)) return RealWrite(fd, buf, n);
    int routed;
    long result = Routed(CALL_WRITE, fd, (void *)buf, n, &routed);
    return routed ? result : RealWrite(fd, buf, n);
}

/* The bytes of an iovec, at most one call's worth. */
static size_t Span(const struct iovec *iov, int count) {
    size_t total = 0;
    for (int i = 0; i < count && total < QX_MAX_PAYLOAD; i++) total += iov[i].iov_len;
    return total < QX_MAX_PAYLOAD ? total : QX_MAX_PAYLOAD;
}

EXPORT ssize_t readv(int fd, const struct iovec *iov, int count) {
    if (!QxpMaybeRouted(fd)) return RealReadv(fd, iov, count);
    if (count < 0 || (count > 0 && iov == NULL)) return RealReadv(fd, iov, count);
    unsigned char staged[QX_MAX_PAYLOAD];
    int routed;
    long got = Routed(CALL_READ, fd, staged, Span(iov, count), &routed);
    if (!routed) return RealReadv(fd, iov, count);
    for (int i = 0, at = 0; got > 0 && i < count && at < got; i++) {
        size_t part = iov[i].iov_len < (size_t)(got - at) ? iov[i].iov_len : (size_t)(got - at);
        memcpy(iov[i].iov_base, staged + at, part);
        at += (int)part;
    }
    return got;
}

EXPORT ssize_t writev(int fd, const struct iovec *iov, int count) {
    if (!QxpMaybeRouted(fd)) return RealWritev(fd, iov, count);
    if (count < 0 || (count > 0 && iov == NULL)) return RealWritev(fd, iov, count);
    unsigned char staged[QX_MAX_PAYLOAD];
    size_t total = Span(iov, count);
    for (int i = 0, at = 0; i < count && (size_t)at < total; i++) {
        size_t part = iov[i].iov_len < total - (size_t)at ? iov[i].iov_len : total - (size_t)at;
        memcpy(staged + at, iov[i].iov_base, part);
        at += (int)part;
    }
    int routed;
    long put = Routed(CALL_WRITE, fd, staged, total, &routed);
    return routed ? put : RealWritev(fd, iov, count);
}

/* ---- poll and ppoll ------------------------------------------------------------- */

static int AnyRouted(const struct pollfd *fds, nfds_t n) {
    for (nfds_t i = 0; i < n; i++)
        if (QxpMaybeRouted(fds[i].fd)) return 1;
    return 0;
}

static long long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The readiness a failed ask of a routed descriptor gives: POLLNVAL for a
 * device without poll, POLLERR otherwise. */
static short Failed(void) { return (short)(errno == EINVAL ? POLLNVAL : POLLERR); }

/* The waits of a QxpWaitRouted, ended however it ends. */
typedef struct Waits {
    int count;
    QxPreloadWait **waits;
    struct pollfd *all;
} Waits;

static void EndWaits(void *p) {
    Waits *w = p;
    int saved = errno;
    if (w->waits != NULL) {
        int previous = QxpEnterLibrary();
        for (int i = 0; i < w->count; i++)
            if (w->waits[i] != NULL) entryWaitEnd(w->waits[i]);
        QxpLeaveLibrary((void *)(intptr_t)previous);
    }
    free(w->waits);
    free(w->all);
    errno = saved;
}

/* One of the library's wait calls, inside the library. */
static int WaitBegin(QxpRouted *r, QxPreloadWait **wait) {
    int fd = -1;
    pthread_cleanup_push(Leave, (void *)(intptr_t)QxpEnterLibrary());
    for (int attempt = 0; attempt < 2; attempt++) {
        errno = 0;
        fd = entryWaitBegin(r->id, r->events, r->edge, wait);
        if (fd != QX_PRELOAD_NOT_REGISTERED) break;
        if (attempt == 1 || QxpRegisteredAgain(r->id) < 0) {
            fd = -1;
            errno = ENODEV;
            break;
        }
    }
    pthread_cleanup_pop(1);
    return fd;
}

static int WaitTake(QxPreloadWait *wait, int *notified) {
    int ready;
    pthread_cleanup_push(Leave, (void *)(intptr_t)QxpEnterLibrary());
    ready = entryWaitTake(wait, notified);
    pthread_cleanup_pop(1);
    return ready;
}

static int PollOthers(struct pollfd *fds, nfds_t n, int timeout, const sigset_t *mask) {
    if (mask == NULL) return RealPoll(fds, n, timeout);
    struct timespec t = {timeout / 1000, (long)(timeout % 1000) * 1000000L};
    return RealPpoll(fds, n, timeout < 0 ? NULL : &t, mask);
}

int QxpWaitRouted(QxpRouted *routed, int nRouted, struct pollfd *others, nfds_t nOthers, int timeout,
                  const sigset_t *mask) {
    pthread_once(&entryOnce, FindEntries);
    const long long deadline = timeout < 0 ? -1 : NowMs() + timeout;
    /* First what is ready now: a question to each driver, and a look at
     * the others. */
    int count = 0;
    for (nfds_t i = 0; i < nOthers; i++) others[i].revents = 0;
    for (int i = 0; i < nRouted; i++) {
        routed[i].revents = 0;
        if (routed[i].edge) continue; /* only a notification counts */
        long ready = Ask(CALL_POLL, routed[i].id, NULL, 0, 0, routed[i].events, 0);
        routed[i].revents = (short)(ready < 0 ? Failed() : ready);
        if (routed[i].revents != 0) count++;
    }
    if (count > 0 || timeout == 0 || nRouted == 0 || entryWaitBegin == NULL) {
        /* With routed descriptors ready, the others are looked at under
         * the program's own mask: the kernel reports what is ready and
         * puts the program's mask back without delivering a signal that
         * only the call's mask let through, which stays pending.  A look
         * interrupted all the same still reports the routed ones. */
        int ready = PollOthers(others, nOthers, count > 0 ? 0 : timeout, count > 0 ? NULL : mask);
        if (ready < 0) return count > 0 && errno == EINTR ? count : -1;
        return count + ready;
    }
    /* Then the wait: the others and a wait of the library's per routed
     * descriptor, in one poll. */
    int result = -1;
    Waits w = {0, calloc((size_t)nRouted, sizeof(QxPreloadWait *)),
               calloc(nOthers + (size_t)nRouted, sizeof(struct pollfd))};
    pthread_cleanup_push(EndWaits, &w);
    if (w.waits == NULL || w.all == NULL) {
        errno = ENOMEM;
    } else {
        if (nOthers > 0) memcpy(w.all, others, nOthers * sizeof(struct pollfd));
        for (int i = 0; i < nRouted; i++) {
            int fd = WaitBegin(&routed[i], &w.waits[w.count]);
            w.all[nOthers + (nfds_t)i] = (struct pollfd){fd < 0 ? -1 : fd, POLLIN, 0};
            if (fd < 0) {
                routed[i].revents = Failed();
                w.waits[w.count] = NULL;
                count++;
            }
            w.count++;
        }
        for (;;) {
            if (count > 0) {
                result = count;
                break;
            }
            long long left = deadline < 0 ? QX_PRELOAD_WAIT_REASK_MS : deadline - NowMs();
            int slice = left <= 0 ? 0 : (int)(left < QX_PRELOAD_WAIT_REASK_MS ? left : QX_PRELOAD_WAIT_REASK_MS);
            int ready = PollOthers(w.all, nOthers + (nfds_t)nRouted, slice, mask);
            if (ready < 0) break;
            for (nfds_t i = 0; i < nOthers; i++) {
                others[i].revents = w.all[i].revents;
                if (others[i].revents != 0) count++;
            }
            for (int i = 0; i < nRouted; i++) {
                if (w.waits[i] == NULL) continue;
                int notified = 0;
                int got = WaitTake(w.waits[i], &notified);
                if (notified) routed[i].edge = 0; /* woken: what is ready counts from now on */
                if (got < 0) routed[i].revents = Failed();
                else if (!routed[i].edge) routed[i].revents = (short)got;
                if (routed[i].revents != 0) count++;
            }
            if (count > 0 || (deadline >= 0 && NowMs() >= deadline)) {
                result = count;
                break;
            }
        }
    }
    pthread_cleanup_pop(1); /* NOLINT(clang-analyzer-unix.Malloc): the handler frees it */
    return result;
}

/* What the poll of routed descriptors holds: the files, the others'
 * entries with the routed ones taken out, and the routed ones. */
typedef struct Polled {
    nfds_t n;
    struct pollfd *others;
    void **files;
    QxpRouted *routed;
} Polled;

static void Unhold(void *p) {
    Polled *s = p;
    for (nfds_t i = 0; i < s->n; i++)
        if (s->files != NULL && s->files[i] != NULL) QxpRelease(s->files[i]);
    free(s->others);
    free(s->files);
    free(s->routed);
}

/* timeout: milliseconds, -1 for ever.  `mask`: ppoll's, or null. */
static int RoutedPoll(struct pollfd *fds, nfds_t n, int timeout, const sigset_t *mask) {
    Polled s = {n, calloc(n, sizeof(struct pollfd)), calloc(n, sizeof(void *)), calloc(n, sizeof(QxpRouted))};
    int result = -1;
    pthread_cleanup_push(Unhold, &s);
    if (s.others == NULL || s.files == NULL || s.routed == NULL) {
        errno = ENOMEM;
    } else {
        int routed = 0;
        nfds_t only = 0;
        for (nfds_t i = 0; i < n; i++) {
            int flags, id = -1;
            s.others[i] = fds[i];
            s.files[i] = QxpHoldRouted(fds[i].fd, &id, &flags);
            if (s.files[i] != NULL) {
                s.others[i].fd = -1;
                s.routed[routed++] = (QxpRouted){id, fds[i].events, 0, 0};
                only = i;
            }
        }
        if (routed == 1 && n == 1 && (mask == NULL || !WaitCallsFound())) {
            /* One routed descriptor alone: the library waits for the
             * driver's notification.  Not with ppoll's or pselect's signal
             * mask: that wait could not take the mask in, and a signal the
             * mask lets through would be held off until the driver
             * answered; the wait beside others polls with the mask. */
            long ready = Ask(CALL_POLL, s.routed[0].id, NULL, 0, 0, fds[only].events, timeout);
            fds[only].revents = (short)(ready < 0 ? Failed() : ready);
            result = ready < 0 ? 1 : ready != 0;
        } else {
            result = QxpWaitRouted(s.routed, routed, s.others, n, timeout, mask);
            if (result >= 0) {
                for (nfds_t i = 0, r = 0; i < n; i++)
                    fds[i].revents = (short)(s.files[i] != NULL ? s.routed[r++].revents : s.others[i].revents);
            }
        }
    }
    pthread_cleanup_pop(1); /* NOLINT(clang-analyzer-unix.Malloc): the handler frees it */
    return result;
}

/* The C library declares poll's array written only, and a compiler then
 * takes the shim's look at the events asked for as a read of nothing: the
 * empty asm hides where the pointer came from. */
static struct pollfd *Asked(struct pollfd *fds) {
    __asm__("" : "+r"(fds));
    return fds;
}

EXPORT int poll(struct pollfd *given, nfds_t n, int timeout) {
    struct pollfd *fds = Asked(given);
    if (fds == NULL || !AnyRouted(fds, n)) return RealPoll(fds, n, timeout);
    return RoutedPoll(fds, n, timeout < 0 ? -1 : timeout, NULL);
}

EXPORT int ppoll(struct pollfd *given, nfds_t n, const struct timespec *t, const sigset_t *mask) {
    struct pollfd *fds = Asked(given);
    if (fds == NULL || !AnyRouted(fds, n)) return RealPpoll(fds, n, t, mask);
    int timeout = -1;
    if (t != NULL) {
        long long ms = (long long)t->tv_sec * 1000 + (t->tv_nsec + 999999) / 1000000;
        timeout = ms > 86400000LL ? 86400000 : (int)ms;
    }
    return RoutedPoll(fds, n, timeout, mask);
}

/* The fortified poll and ppoll: the array's size checked as the C library
 * checks it. */
EXPORT int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size);
EXPORT int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size) {
    if (size / sizeof(*fds) < n) __chk_fail();
    return poll(fds, n, timeout);
}

EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask, size_t size);
EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask, size_t size) {
    if (size / sizeof(*fds) < n) __chk_fail();
    return ppoll(fds, n, t, mask);
}

/* ---- select and pselect: as a poll of the descriptors in the sets ------------ */

static int SetHasRouted(int n, const fd_set *r, const fd_set *w, const fd_set *e) {
    for (int fd = 0; fd < n && fd < FD_SETSIZE; fd++) {
        if (!((r != NULL && FD_ISSET(fd, r)) || (w != NULL && FD_ISSET(fd, w)) || (e != NULL && FD_ISSET(fd, e))))
            continue;
        if (QxpMaybeRouted(fd)) return 1;
    }
    return 0;
}

static int SelectRouted(int n, fd_set *r, fd_set *w, fd_set *e, int timeout, const sigset_t *mask) {
    if (n > FD_SETSIZE) n = FD_SETSIZE;
    struct pollfd fds[FD_SETSIZE];
    nfds_t count = 0;
    for (int fd = 0; fd < n; fd++) {
        short events = 0;
        if (r != NULL && FD_ISSET(fd, r)) events |= POLLIN;
        if (w != NULL && FD_ISSET(fd, w)) events |= POLLOUT;
        if (e != NULL && FD_ISSET(fd, e)) events |= POLLPRI;
        if (events != 0) fds[count++] = (struct pollfd){fd, events, 0};
    }
    int ready = RoutedPoll(fds, count, timeout, mask);
    if (ready < 0) return -1;
    for (nfds_t i = 0; i < count; i++) {
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    if (r != NULL) FD_ZERO(r);
    if (w != NULL) FD_ZERO(w);
    if (e != NULL) FD_ZERO(e);
    int bits = 0;
    for (nfds_t i = 0; i < count; i++) {
        const short got = fds[i].revents, asked = fds[i].events;
        if ((asked & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) FD_SET(fds[i].fd, r), bits++;
        if ((asked & POLLOUT) && (got & (POLLOUT | POLLERR))) FD_SET(fds[i].fd, w), bits++;
        if ((asked & POLLPRI) && (got & POLLPRI)) FD_SET(fds[i].fd, e), bits++;
    }
    return bits;
}

static int TimeoutMs(long long seconds, long long nanoseconds) {
    long long ms = seconds * 1000 + (nanoseconds + 999999) / 1000000;
    return ms > 86400000LL ? 86400000 : (int)ms;
}

EXPORT int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
    if (n <= 0 || !SetHasRouted(n, r, w, e)) {
        pthread_once(&realOnce, FindReal);
        if (realSelect != NULL) return realSelect(n, r, w, e, t);
        return (int)syscall(SYS_select, n, r, w, e, t);
    }
    return SelectRouted(n, r, w, e, t == NULL ? -1 : TimeoutMs(t->tv_sec, (long long)t->tv_usec * 1000), NULL);
}

EXPORT int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *t, const sigset_t *mask) {
    if (n <= 0 || !SetHasRouted(n, r, w, e)) {
        pthread_once(&realOnce, FindReal);
        if (realPselect != NULL) return realPselect(n, r, w, e, t, mask);
        errno = ENOSYS;
        return -1;
    }
    return SelectRouted(n, r, w, e, t == NULL ? -1 : TimeoutMs(t->tv_sec, t->tv_nsec), mask);
}

/* SPDX-License-Identifier: MIT */
/*
 * epoll.c - epoll on routed descriptors.
 *
 * A routed descriptor is the node opened with O_PATH, which the kernel will
 * not take into an epoll set, and its readiness is the driver's.  So the
 * shim keeps, per epoll descriptor, the routed files that the program added
 * (with their events and data), and the kernel keeps the rest.  An
 * epoll_wait on a set with routed files asks each driver, and waits for
 * them and for the kernel's set (the epoll descriptor, which is readable
 * while the kernel has events) in one poll (QxpWaitRouted): it wakes at
 * once for either.
 *
 * As on a kernel device: level-triggered by default; EPOLLONESHOT reports
 * once until EPOLL_CTL_MOD arms it again; EPOLLET reports a ready file once,
 * and again after the driver's notification, or after a read or write of
 * it answered EAGAIN (what a program that uses EPOLLET waits for); an entry
 * belongs to the open file, so it stays while a copy of the descriptor is
 * open and goes with the file's last close.  Not supported: a set with
 * routed files inside another set (the outer one never sees them), a set
 * copied with dup (the copy's number has no routed files), EPOLLRDHUP and
 * EPOLLWAKEUP (accepted, never reported), and a routed file added while
 * another thread already waits on the set (that thread sees it at its next
 * call or within QX_PRELOAD_WAIT_REASK_MS).
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "client/stream_preload.h"
#include "shim.h"

#define EXPORT __attribute__((visibility("default")))

/* ---- the C library's own ------------------------------------------------------ */

typedef int (*CreateFn)(int);
typedef int (*CtlFn)(int, int, int, struct epoll_event *);
typedef int (*PwaitFn)(int, struct epoll_event *, int, int, const sigset_t *);
typedef int (*Pwait2Fn)(int, struct epoll_event *, int, const struct timespec *, const sigset_t *);

static CreateFn realCreate, realCreate1;
static CtlFn realCtl;
static PwaitFn realPwait;
static Pwait2Fn realPwait2;
static pthread_once_t realOnce = PTHREAD_ONCE_INIT;

static void FindReal(void) {
    realCreate = (CreateFn)dlsym(RTLD_NEXT, "epoll_create");
    realCreate1 = (CreateFn)dlsym(RTLD_NEXT, "epoll_create1");
    realCtl = (CtlFn)dlsym(RTLD_NEXT, "epoll_ctl");
    realPwait = (PwaitFn)dlsym(RTLD_NEXT, "epoll_pwait");
    realPwait2 = (Pwait2Fn)dlsym(RTLD_NEXT, "epoll_pwait2");
}

static int RealCtl(int epfd, int op, int fd, struct epoll_event *event) {
    pthread_once(&realOnce, FindReal);
    if (realCtl != NULL) return realCtl(epfd, op, fd, event);
    return (int)syscall(SYS_epoll_ctl, epfd, op, fd, event);
}

static int RealPwait(int epfd, struct epoll_event *events, int max, int timeout, const sigset_t *mask) {
    pthread_once(&realOnce, FindReal);
    if (realPwait != NULL) return realPwait(epfd, events, max, timeout, mask);
    return (int)syscall(SYS_epoll_pwait, epfd, events, max, timeout, mask, sizeof(sigset_t));
}

static int RealPwait2(int epfd, struct epoll_event *events, int max, const struct timespec *timeout,
                      const sigset_t *mask) {
    pthread_once(&realOnce, FindReal);
    if (realPwait2 != NULL) return realPwait2(epfd, events, max, timeout, mask);
#ifdef SYS_epoll_pwait2
    return (int)syscall(SYS_epoll_pwait2, epfd, events, max, timeout, mask, sizeof(sigset_t));
#else
    errno = ENOSYS;
    return -1;
#endif
}

/* ---- the sets ------------------------------------------------------------------- */

/* A routed file in a set: the file (no reference: an entry goes when the
 * file does), the descriptor it was added by, and what the program asked. */
typedef struct Entry {
    void *file;
    int fd;
    uint32_t events;
    epoll_data_t data;
    int disabled;      /* EPOLLONESHOT, reported */
    int reported;      /* EPOLLET, reported and not woken since */
    unsigned again;    /* EPOLLET: the file's EAGAIN count when reported */
} Entry;

typedef struct Set {
    int epfd;
    int count, room;
    Entry *entries;
    unsigned turn; /* who goes first when both have events: the kernel's or ours */
    struct Set *next;
} Set;

static pthread_mutex_t setsLock = PTHREAD_MUTEX_INITIALIZER;
static Set *sets;
static int setCount; /* read without the lock: whether to look at all */

int QxpSetsExist(void) { return __atomic_load_n(&setCount, __ATOMIC_RELAXED) != 0; }

void QxpSetsLock(void) { pthread_mutex_lock(&setsLock); }
void QxpSetsUnlock(void) { pthread_mutex_unlock(&setsLock); }

static Set **Find(int epfd) {
    Set **at = &sets;
    while (*at != NULL && (*at)->epfd != epfd) at = &(*at)->next;
    return at;
}

/* Under the lock. */
static void Drop(Set **at) {
    Set *gone = *at;
    *at = gone->next;
    free(gone->entries);
    free(gone);
    __atomic_store_n(&setCount, setCount - 1, __ATOMIC_RELAXED);
}

void QxpSetsClosed(int fd) {
    pthread_mutex_lock(&setsLock);
    Set **at = Find(fd);
    if (*at != NULL) Drop(at);
    pthread_mutex_unlock(&setsLock);
}

void QxpSetsForgetFile(void *file) {
    for (Set *s = sets; s != NULL; s = s->next) {
        for (int i = 0; i < s->count;) {
            if (s->entries[i].file == file) s->entries[i] = s->entries[--s->count];
            else i++;
        }
    }
}

/* Whether epfd is an epoll descriptor: 0, or -1 with errno as epoll_ctl
 * gives it (EBADF, EINVAL). */
static int IsEpoll(int epfd) {
    if (fcntl(epfd, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    char path[64], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", epfd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) return 0; /* no /proc: the kernel's call tells later */
    target[n] = '\0';
    if (strcmp(target, "anon_inode:[eventpoll]") == 0) return 0;
    errno = EINVAL;
    return -1;
}

static void Release(void *file) { QxpRelease(file); }

/* ---- the calls --------------------------------------------------------------------- */

/* A new epoll descriptor's number names no set of ours any more. */
static int Fresh(int epfd) {
    if (epfd >= 0 && QxpSetsExist()) QxpSetsClosed(epfd);
    return epfd;
}

EXPORT int epoll_create(int size) {
    pthread_once(&realOnce, FindReal);
    if (realCreate != NULL) return Fresh(realCreate(size));
    return Fresh((int)syscall(SYS_epoll_create1, 0));
}

EXPORT int epoll_create1(int flags) {
    pthread_once(&realOnce, FindReal);
    if (realCreate1 != NULL) return Fresh(realCreate1(flags));
    return Fresh((int)syscall(SYS_epoll_create1, flags));
}

static int Control(int epfd, int op, int fd, const struct epoll_event *event, void *file) {
    if (IsEpoll(epfd) != 0) return -1;
    if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD && op != EPOLL_CTL_DEL) {
        errno = EINVAL;
        return -1;
    }
    if (op != EPOLL_CTL_DEL && event == NULL) {
        errno = EFAULT;
        return -1;
    }
    int result = -1;
    pthread_mutex_lock(&setsLock);
    Set **at = Find(epfd);
    Set *s = *at;
    int found = -1;
    for (int i = 0; s != NULL && i < s->count; i++)
        if (s->entries[i].file == file && s->entries[i].fd == fd) found = i;
    if (op == EPOLL_CTL_ADD && found >= 0) {
        errno = EEXIST;
    } else if (op != EPOLL_CTL_ADD && found < 0) {
        errno = ENOENT;
    } else if (op == EPOLL_CTL_DEL) {
        s->entries[found] = s->entries[--s->count];
        result = 0;
    } else if (op == EPOLL_CTL_MOD && (event->events & EPOLLEXCLUSIVE)) {
        errno = EINVAL; /* as the kernel: EPOLLEXCLUSIVE only with ADD */
    } else {
        if (s == NULL && (s = calloc(1, sizeof *s)) != NULL) {
            s->epfd = epfd;
            s->next = sets;
            sets = s;
            __atomic_store_n(&setCount, setCount + 1, __ATOMIC_RELAXED);
        }
        if (s != NULL && found < 0 && s->count == s->room) {
            int room = s->room == 0 ? 4 : s->room * 2;
            Entry *more = realloc(s->entries, (size_t)room * sizeof *more);
            if (more != NULL) {
                s->entries = more;
                s->room = room;
            }
        }
        if (s == NULL || (found < 0 && s->count == s->room)) {
            errno = ENOMEM;
        } else {
            Entry *e = found >= 0 ? &s->entries[found] : &s->entries[s->count++];
            *e = (Entry){file, fd, event->events, event->data, 0, 0, 0};
            result = 0;
        }
    }
    pthread_mutex_unlock(&setsLock);
    return result;
}

EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
    if (!QxpMaybeRouted(fd)) return RealCtl(epfd, op, fd, event);
    int id, flags;
    void *file = QxpHoldRouted(fd, &id, &flags);
    if (file == NULL) return RealCtl(epfd, op, fd, event);
    int result;
    pthread_cleanup_push(Release, file);
    result = Control(epfd, op, fd, event, file);
    pthread_cleanup_pop(1);
    return result;
}

/* What one epoll_wait of a set with routed files holds: a reference to
 * each file, and what was asked of each. */
typedef struct Taken {
    int count;
    Entry *entries;
    QxpRouted *routed;
} Taken;

static void GiveBack(void *p) {
    Taken *t = p;
    for (int i = 0; i < t->count; i++) QxpRelease(t->entries[i].file);
    free(t->entries);
    free(t->routed);
}

/* The set's routed entries that may be reported, each file held; 0, 1 when
 * there are none (the kernel's call does it all), -1 without memory.
 * *turn: whose events go first. */
static int TakeEntries(int epfd, Taken *t, unsigned *turn) {
    int result = 1;
    pthread_mutex_lock(&setsLock);
    Set *s = *Find(epfd);
    if (s != NULL && s->count > 0) {
        *turn = s->turn++;
        t->entries = calloc((size_t)s->count, sizeof *t->entries);
        t->routed = calloc((size_t)s->count, sizeof *t->routed);
        result = t->entries == NULL || t->routed == NULL ? -1 : 1;
        for (int i = 0; result >= 0 && i < s->count; i++) {
            Entry *e = &s->entries[i];
            if (e->disabled) continue;
            int edge = e->reported && QxpAgainCount(e->file) == e->again;
            QxpRetain(e->file);
            t->entries[t->count] = *e;
            const uint32_t asked = e->events & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDNORM | EPOLLWRNORM |
                                                EPOLLRDBAND | EPOLLWRBAND);
            t->routed[t->count] = (QxpRouted){QxpFileId(e->file), (short)asked, 0, edge};
            t->count++;
            result = 0;
        }
    }
    pthread_mutex_unlock(&setsLock);
    return result;
}

/* After a report: a one-shot entry is disabled, an edge-triggered one waits
 * for its next wake. */
static void Reported(int epfd, const Entry *taken, unsigned again) {
    if ((taken->events & (EPOLLONESHOT | EPOLLET)) == 0) return;
    pthread_mutex_lock(&setsLock);
    Set *s = *Find(epfd);
    for (int i = 0; s != NULL && i < s->count; i++) {
        Entry *e = &s->entries[i];
        if (e->file != taken->file || e->fd != taken->fd) continue;
        if (e->events & EPOLLONESHOT) e->disabled = 1;
        if (e->events & EPOLLET) {
            e->reported = 1;
            e->again = again;
        }
    }
    pthread_mutex_unlock(&setsLock);
}

static long long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* epoll_wait's bits for the routed file's ready events. */
static uint32_t Bits(const Entry *e, short ready) {
    return ((uint32_t)(unsigned short)ready & (e->events | EPOLLERR | EPOLLHUP)) |
           ((uint32_t)(unsigned short)ready & (EPOLLERR | EPOLLHUP));
}

/* An epoll_wait of a set with routed files: timeout in milliseconds, -1
 * for ever; `mask` null or epoll_pwait's.  1 when the set has none (the
 * caller makes the kernel's call), else 0 with the count in *result. */
static int WaitSet(int epfd, struct epoll_event *events, int max, int timeout, const sigset_t *mask,
                   int *result) {
    Taken t = {0, NULL, NULL};
    unsigned turn = 0;
    int done = 1;
    pthread_cleanup_push(GiveBack, &t);
    int taken = TakeEntries(epfd, &t, &turn);
    if (taken < 0) {
        errno = ENOMEM;
        *result = -1;
        done = 0;
    } else if (taken == 0) {
        done = 0;
        const long long deadline = timeout < 0 ? -1 : NowMs() + timeout;
        for (;;) {
            struct pollfd kernel = {epfd, POLLIN, 0};
            int left = deadline < 0 ? -1 : (int)(deadline > NowMs() ? deadline - NowMs() : 0);
            int ready = QxpWaitRouted(t.routed, t.count, &kernel, 1, left, mask);
            if (ready < 0) {
                *result = -1;
                break;
            }
            if (kernel.revents & POLLNVAL) { /* closed meanwhile */
                errno = EBADF;
                *result = -1;
                break;
            }
            /* Both the kernel's events and ours, the first room to each in
             * turn, so that neither starves the other of a small array. */
            int n = 0;
            for (int pass = 0; pass < 2; pass++) {
                if ((pass == 0) == ((turn & 1) == 0)) {
                    if ((kernel.revents & POLLIN) && n < max) {
                        int got = RealPwait(epfd, events + n, max - n, 0, NULL);
                        if (got < 0) {
                            n = -1;
                            break;
                        }
                        n += got;
                    }
                } else {
                    for (int i = 0; i < t.count && n < max; i++) {
                        uint32_t bits = Bits(&t.entries[i], t.routed[i].revents);
                        if (bits == 0) continue;
                        events[n].events = bits;
                        events[n].data = t.entries[i].data;
                        n++;
                        Reported(epfd, &t.entries[i], QxpAgainCount(t.entries[i].file));
                    }
                }
            }
            if (n < 0) {
                *result = -1;
                break;
            }
            if (n != 0 || (deadline >= 0 && NowMs() >= deadline)) {
                *result = n;
                break;
            }
        }
    }
    pthread_cleanup_pop(1); /* NOLINT(clang-analyzer-unix.Malloc): the handler frees it */
    return done;
}

EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int max, int timeout, const sigset_t *mask) {
    int result;
    if (!QxpSetsExist() || max <= 0 || events == NULL ||
        WaitSet(epfd, events, max, timeout < 0 ? -1 : timeout, mask, &result) != 0)
        return RealPwait(epfd, events, max, timeout, mask);
    return result;
}

EXPORT int epoll_wait(int epfd, struct epoll_event *events, int max, int timeout) {
    return epoll_pwait(epfd, events, max, timeout, NULL);
}

EXPORT int epoll_pwait2(int epfd, struct epoll_event *events, int max, const struct timespec *timeout,
                        const sigset_t *mask) {
    int result, ms = -1;
    if (timeout != NULL) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
            errno = EINVAL;
            return -1;
        }
        long long total = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        ms = total > 86400000LL ? 86400000 : (int)total;
    }
    if (!QxpSetsExist() || max <= 0 || events == NULL || WaitSet(epfd, events, max, ms, mask, &result) != 0)
        return RealPwait2(epfd, events, max, timeout, mask);
    return result;
}

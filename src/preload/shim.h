/* SPDX-License-Identifier: MIT */
/*
 * shim.h - what the preload shim's read, write and poll (stream.c) use of
 * its descriptor map (preload.c).  Hidden: nothing here is exported.
 */
#ifndef QX_PRELOAD_SHIM_H
#define QX_PRELOAD_SHIM_H

/* A counted reference to fd's routed file, with its id and its flags, or
 * null (fd is not routed, or this thread is inside the library). */
void *QxpHoldRouted(int fd, int *id, int *flags);
/* Gives the reference back; keeps errno. */
void QxpRelease(void *file);
/* Whether fd may be routed: a look without a lock, for the common way. */
int QxpMaybeRouted(int fd);
/* Brackets a call into the library: the library's own calls then go
 * straight to the C library.  QxpEnterLibrary returns what
 * QxpLeaveLibrary is to be given (through a cleanup handler). */
int QxpEnterLibrary(void);
void QxpLeaveLibrary(void *previous);
/* Registers an id the library has forgotten again: 0 or 1, or -1. */
int QxpRegisteredAgain(int id);

/* A read or write of the file answered EAGAIN (an edge-triggered epoll
 * wait may report it again), and how often that happened. */
void QxpNoteAgain(void *file);
unsigned QxpAgainCount(void *file);
/* The id of a file held; another reference to it (given back with
 * QxpRelease). */
int QxpFileId(void *file);
void QxpRetain(void *file);

/* An ioctl of fd with the shape given (rules.h's QXP_DIR_* bits and a
 * size), as the program's ioctl gives its result, when fd is routed
 * (*routed set); else nothing is done. */
#include <stdint.h>
int QxpIoctl(int fd, uint32_t cmd, void *arg, uint32_t dir, uint32_t size, int *routed);

/* A routed descriptor to wait for: its id, the events asked and those
 * ready; `edge` set: readiness counts only once the driver's notification
 * has come (it is cleared then). */
typedef struct QxpRouted {
    int id;
    short events;
    short revents;
    int edge;
} QxpRouted;

#include <poll.h>
#include <signal.h>

/* Waits, as ppoll does (timeout in milliseconds, -1 for ever; `mask` null
 * or ppoll's), for one of the routed descriptors or one of `others`: the
 * number of those with events, or -1 with errno.  A routed descriptor
 * wakes the wait at once when its driver notifies. */
int QxpWaitRouted(QxpRouted *routed, int nRouted, struct pollfd *others, nfds_t nOthers, int timeout,
                  const sigset_t *mask);

/* epoll.c: the epoll sets that hold routed descriptors.  QxpSetsExist:
 * whether there are any (a look without a lock).  Their lock comes before
 * the descriptor map's.  Under it, QxpSetsForgetFile takes a file that is
 * going out of every set.  A descriptor is closed: a set of that number is
 * forgotten. */
int QxpSetsExist(void);
void QxpSetsLock(void);
void QxpSetsUnlock(void);
void QxpSetsForgetFile(void *file);
void QxpSetsClosed(int fd);

#endif /* QX_PRELOAD_SHIM_H */

/* SPDX-License-Identifier: MIT */
/*
 * stream_preload.h - the library's private read, write and poll for its
 * preload shim (src/preload), plain C, in a version node of their own
 * (QX_PRELOAD_STREAM_NODE), found by the shim with dlvsym.
 *
 * Each makes the call of its public twin (qxReadRequest, qxWriteRequest,
 * qxPollRequest) on a registered id with the flags of the program's own
 * descriptor (every descriptor through the shim has its own, and fcntl
 * F_SETFL changes them), and returns what the twin returns; a number that
 * is not a registered id is never passed on to the system: the call
 * answers QX_PRELOAD_NOT_REGISTERED and sends nothing.
 */
#ifndef QX_STREAM_PRELOAD_H
#define QX_STREAM_PRELOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_PRELOAD_STREAM_NODE "QXTVOINTRFC64_PRELOAD_3.3"

#define QX_PRELOAD_NOT_REGISTERED (-2)

long qxPreloadRead(int id, void *buffer, uint32_t length, int flags);
long qxPreloadWrite(int id, const void *buffer, uint32_t length, int flags);
int qxPreloadPoll(int id, int events, int timeoutMs);

typedef long (*QxPreloadReadFn)(int, void *, uint32_t, int);
typedef long (*QxPreloadWriteFn)(int, const void *, uint32_t, int);
typedef int (*QxPreloadPollFn)(int, int, int);

/* A wait of the shim's beside the program's other descriptors (node
 * QX_PRELOAD_WAIT_NODE): the wait has a descriptor of its own that becomes
 * readable when there is something to take (the driver's answer, or its
 * notification), so that the shim's poll of the program's descriptors
 * wakes at once for either.  Nothing is asked of the server between waits.
 *
 * qxPreloadWaitBegin: on the registered id `id`, for `events`; with
 * `sleep` set the wait is told of the driver's next qxNotifyReady whatever
 * the readiness now (an edge-triggered wait), else only if none of the
 * events is ready.  Returns the descriptor to poll for POLLIN, -1 with
 * errno (EINVAL: the server takes no stream requests), or
 * QX_PRELOAD_NOT_REGISTERED; *wait is then the wait.
 *
 * qxPreloadWaitTake: what came, without waiting: the ready events of the
 * latest answer (after the latest notification), 0 for none, or -1 with
 * errno (ETIMEDOUT: the server has gone; EINVAL and others: the driver's
 * poll failed).  *notified is set when a notification came.  It asks again
 * after a notification, and when QX_PRELOAD_WAIT_REASK_MS have passed
 * without one (a lost notification), so it is to be called at least that
 * often while the wait goes on.
 *
 * qxPreloadWaitEnd: the wait is over; its endpoint is kept for the next. */
#define QX_PRELOAD_WAIT_NODE "QXTVOINTRFC64_PRELOAD_3.4"
#define QX_PRELOAD_WAIT_REASK_MS 250

typedef struct QxPreloadWait QxPreloadWait;
int qxPreloadWaitBegin(int id, int events, int sleep, QxPreloadWait **wait);
int qxPreloadWaitTake(QxPreloadWait *wait, int *notified);
void qxPreloadWaitEnd(QxPreloadWait *wait);

typedef int (*QxPreloadWaitBeginFn)(int, int, int, QxPreloadWait **);
typedef int (*QxPreloadWaitTakeFn)(QxPreloadWait *, int *);
typedef void (*QxPreloadWaitEndFn)(QxPreloadWait *);

#ifdef __cplusplus
}
#endif

#endif /* QX_STREAM_PRELOAD_H */

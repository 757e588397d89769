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

#ifdef __cplusplus
}
#endif

#endif /* QX_STREAM_PRELOAD_H */

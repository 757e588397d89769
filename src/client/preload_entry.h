/* SPDX-License-Identifier: MIT */
/*
 * preload_entry.h - the library's private calls for its preload shim
 * (src/preload), plain C.  They are exported in a version node of their own
 * (QX_PRELOAD_NODE, src/libqxtvointrfc.map) and are not in the public
 * header: nothing but the shim of the same build is to call them, and the
 * shim finds them by name and node (dlvsym), so that a library without
 * them is noticed instead of failing the program's start.
 *
 * Each makes the device call of its public twin (qxOpenRequest,
 * qxIoctlRequest, qxCloseRequest) on both roads, datagrams and region, and
 * differs in three ways:
 *  - a reply's output is stored only inside the caller's bounds: for an
 *    ioctl [arg, arg + outLen), the range its _IOC size declares; for an
 *    open and a close nowhere.  A reply outside them stores nothing, and
 *    the call fails with EFAULT;
 *  - the driver's status comes back in *status, apart from the call's own
 *    result, so that no status (-1 included) is taken for a failed
 *    exchange, nor an open's status for an id;
 *  - a number that is not a registered id is never passed on to the
 *    system: the call answers QX_PRELOAD_UNKNOWN and sends nothing.
 *
 * Results: QX_PRELOAD_ANSWERED (the driver answered, *status holds its
 * status), QX_PRELOAD_FAILED (no answer was taken; errno says why, as for
 * the public twin, EFAULT for a reply outside the bounds) or
 * QX_PRELOAD_UNKNOWN.
 */
#ifndef QX_PRELOAD_ENTRY_H
#define QX_PRELOAD_ENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_PRELOAD_NODE "QXTVOINTRFC64_PRELOAD_3.1"

#define QX_PRELOAD_ANSWERED 0
#define QX_PRELOAD_FAILED (-1)
#define QX_PRELOAD_UNKNOWN 1

/* An open of `path` (it must contain "zelhealth"; any other path fails with
 * EINVAL and nothing is opened) with the access of flags' O_ACCMODE.  When
 * the driver answers 0 the id is open in this process, as after a
 * successful qxOpenRequest, and *id holds it; any other status is a failed
 * open (the id is unregistered, as qxOpenRequest does).  A failure with
 * errno left 0 means that the path names no character device. */
int qxPreloadOpen(const char *path, int flags, int *id, int *status);

/* An ioctl on the registered id `id`: inLen bytes at arg travel to the
 * driver, and output is taken inside [arg, arg + outLen) only. */
int qxPreloadIoctl(int id, uint32_t cmd, void *arg, uint32_t inLen, uint32_t outLen, int *status);

/* A close of the registered id `id`, counted as qxCloseRequest counts it;
 * the reply may carry no output. */
int qxPreloadClose(int id, int *status);

typedef int (*QxPreloadOpenFn)(const char *, int, int *, int *);
typedef int (*QxPreloadIoctlFn)(int, uint32_t, void *, uint32_t, uint32_t, int *);
typedef int (*QxPreloadCloseFn)(int, int *);

#ifdef __cplusplus
}
#endif

#endif /* QX_PRELOAD_ENTRY_H */

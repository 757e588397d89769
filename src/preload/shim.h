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

#endif /* QX_PRELOAD_SHIM_H */

/* SPDX-License-Identifier: MIT */
/*
 * What the LD_PRELOAD counter (libqxbench_count.so) counts in the process
 * that loaded it: qxbench reads it through dlsym(RTLD_DEFAULT,
 * "qxbench_counts") before and after a run of round trips.
 */
#ifndef QXBENCH_PRELOAD_COUNT_H
#define QXBENCH_PRELOAD_COUNT_H

typedef struct QxbCounts {
    long allocs;       /* malloc, calloc, realloc, memalign, aligned_alloc, posix_memalign */
    long sends;        /* send, sendto, sendmsg */
    long recvs;        /* recv, recvfrom, recvmsg */
    long recvsNoWait;  /* ... of them with MSG_DONTWAIT */
    long recvsAgain;   /* ... of them that failed with EAGAIN / EWOULDBLOCK */
    long polls;        /* poll, ppoll, select, pselect, epoll_wait, epoll_pwait */
    long yields;       /* sched_yield */
} QxbCounts;

#define QXB_COUNTERS 7

#endif

/* SPDX-License-Identifier: MIT */
/*
 * driver.c - the driver that the shim's tests talk to, written against the
 * library as any driver is.
 *
 * Usage: preload_driver NODE...
 *   NODE is make:PATH (make a node at PATH, on an id that no process serves)
 *   or link:PATH (PATH names a character device already; its minor is the
 *   id).  Prints "ready ID..." once every id is served, then serves until
 *   standard input ends or SIGTERM; exit status 0, 3 when an id is served
 *   by another process, 1 on other failures.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "qxtvointrfc.h"

#define MAX_NODES 4

static unsigned char kept[256][64];
static QtStats stats[256];

static int refusal[256];

static int Open(int id) {
    if (refusal[id & 0xff] != 0) return refusal[id & 0xff];
    stats[id & 0xff].opens++;
    return 0;
}

static int Close(int id) {
    stats[id & 0xff].closes++;
    return 0;
}

/* Stages `n` bytes of `bytes` for the client at `address`. */
static int Reply(int id, uint64_t address, const void *bytes, uint32_t n) {
    return qxCopyToClient(id, (void *)(uintptr_t)address, bytes, n) == 0 ? 0 : -EIO;
}

static int Ioctl(int id, uint32_t cmd, uint64_t arg) {
    /* Each id has its own receive thread: nothing shared between calls. */
    unsigned char in[4096], out[4096];
    QtStats *s = &stats[id & 0xff];
    s->ioctls++;
    s->lastCmdNr = (int32_t)_IOC_NR(cmd);
    if (arg != 0 && qxCopyFromClient(id, in, (void *)(uintptr_t)arg, sizeof in) != 0) return -EIO;
    switch (cmd) {
    case QT_FILL:
        for (int i = 0; i < 64; i++) out[i] = QtFillByte(id, i);
        return Reply(id, arg, out, 64);
    case QT_STORE: {
        int sum = 0;
        memcpy(kept[id & 0xff], in, 64);
        for (int i = 0; i < 64; i++) sum += in[i];
        return sum;
    }
    case QT_FETCH:
        return Reply(id, arg, kept[id & 0xff], 64);
    case QT_REVERSE:
        for (int i = 0; i < 64; i++) out[i] = in[63 - i];
        return Reply(id, arg, out, 64) == 0 ? 4 : -EIO;
    case QT_VALUE:
        return (int)(arg & 0x7fffffff);
    case QT_FAIL:
        return -(int)arg;
    case QT_AFTER:
        memset(out, 0xa1, 16);
        return Reply(id, arg + 16, out, 16);
    case QT_BEFORE:
        memset(out, 0xa2, 16);
        return Reply(id, arg - 8, out, 16);
    case QT_LONGER:
        memset(out, 0xa3, 17);
        return Reply(id, arg, out, 17);
    case QT_WRITEBACK:
        memset(out, 0xa4, 16);
        return Reply(id, arg, out, 16);
    case QT_INTREPLY:
        memset(out, 0xa5, 8);
        return Reply(id, arg, out, 8);
    case QT_PARTIAL:
        memset(out, 0xee, 8);
        return Reply(id, arg + 8, out, 8);
    case QT_STATS:
        return Reply(id, arg, s, sizeof *s);
    case QT_MAX:
        for (int i = 0; i < 4096; i++) out[i] = (unsigned char)(in[i] + 1);
        return Reply(id, arg, out, 4096);
    case QT_MINUS_ONE:
        return -1;
    case QT_POSITIVE:
        return 22;
    case QT_FAR:
        memset(out, 0xa6, 64);
        return Reply(id, arg + (1u << 20), out, 64);
    case QT_ECHO:
        return Reply(id, arg, in, 64) == 0 ? in[0] : -EIO;
    case QT_SLOW: {
        struct timespec pause = {0, (long)in[0] * 10 * 1000000L};
        nanosleep(&pause, NULL);
        for (int i = 0; i < 64; i++) out[i] = QtFillByte(id, i);
        return Reply(id, arg, out, 64);
    }
    case QT_MIN_STATUS:
        return INT_MIN;
    case QT_REFUSE:
        refusal[id & 0xff] = (int)arg;
        return 0;
    case QT_LEGACY:
        memset(out, 0x54, 60);
        return Reply(id, arg, out, 60);
    default:
        return -ENOTTY;
    }
}

static InterfaceOps ops = {Open, Close, NULL, Ioctl};

static volatile sig_atomic_t stopping;
static void Stop(int sig) {
    (void)sig;
    stopping = 1;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc - 1 > MAX_NODES) {
        fprintf(stderr, "usage: preload_driver make:PATH|link:PATH...\n");
        return 2;
    }
    int ids[MAX_NODES];
    const char *made[MAX_NODES] = {0};
    int count = 0;
    srand((unsigned)getpid() ^ (unsigned)time(NULL));

    for (int i = 1; i < argc; i++) {
        const char *node = argv[i];
        int id = -1;
        if (strncmp(node, "link:", 5) == 0) {
            struct stat st;
            if (stat(node + 5, &st) != 0 || !S_ISCHR(st.st_mode)) {
                fprintf(stderr, "preload_driver: %s is no character device\n", node + 5);
                return 1;
            }
            id = (int)(minor(st.st_rdev) & 0xff);
            if (qxRegisterInterface(id, &ops, REGISTER_SERVER) != 0) return 3;
        } else if (strncmp(node, "make:", 5) == 0) {
            /* From 3 on: the client's checks put a pipe at the number of
             * its id, which is to be none of its standard streams. */
            for (int tries = 0; tries < 500 && id < 0; tries++) {
                int candidate = 3 + rand() % 253;
                if (qxRegisterInterface(candidate, &ops, REGISTER_SERVER) == 0) id = candidate;
            }
            if (id < 0) return 3;
            if (qxMakeDeviceNode(node + 5, (uint32_t)id, 0666) != 0) return 1;
            made[count] = node + 5;
        } else {
            fprintf(stderr, "preload_driver: %s: want make:PATH or link:PATH\n", node);
            return 2;
        }
        ids[count++] = id;
    }

    signal(SIGTERM, Stop);
    signal(SIGINT, Stop);
    printf("ready");
    for (int i = 0; i < count; i++) printf(" %d", ids[i]);
    printf("\n");
    fflush(stdout);

    while (!stopping) pause();
    for (int i = 0; i < count; i++) {
        qxUnRegisterInterface(ids[i]);
        if (made[i] != NULL) qxRemoveDeviceNode(made[i]);
        printf("id %d: opens %d closes %d ioctls %d\n", ids[i], stats[ids[i]].opens,
               stats[ids[i]].closes, stats[ids[i]].ioctls);
    }
    return 0;
}

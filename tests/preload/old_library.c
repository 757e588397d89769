/* SPDX-License-Identifier: MIT */
/*
 * old_library.c - a stand-in for a libqxtvointrfc64.so.3 of an older build:
 * the ten public calls, unversioned, and none of the preload shim's entry
 * points.  The shim must route nothing through it; each device call says on
 * standard error that it was reached, so that a test sees that it never is.
 * A program linked against it (old_caller.c) holds unversioned references,
 * as a program built before the library's version nodes does.
 */
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "qxtvointrfc.h"

static int Reached(const char *name) {
    fprintf(stderr, "old library: %s reached\n", name);
    return -1;
}

int qxRegisterInterface(int id, InterfaceOps *ops, int flags) {
    (void)id, (void)ops, (void)flags;
    return 0;
}
int qxUnRegisterInterface(int id) {
    (void)id;
    return 0;
}
int qxOpenRequest(const char *path, int flags) {
    (void)path, (void)flags;
    return Reached("qxOpenRequest");
}
int qxIoctlRequest(int fd, uint32_t cmd, void *arg, uint32_t len) {
    (void)fd, (void)cmd, (void)arg, (void)len;
    return Reached("qxIoctlRequest");
}
int qxCloseRequest(int fd) {
    (void)fd;
    return Reached("qxCloseRequest");
}
int qxCopyFromClient(int id, void *buffer, const void *clientAddress, uint32_t length) {
    (void)id, (void)buffer, (void)clientAddress, (void)length;
    return -1;
}
int qxCopyToClient(int id, void *clientAddress, const void *buffer, uint32_t length) {
    (void)id, (void)clientAddress, (void)buffer, (void)length;
    return -1;
}
int qxGetRequester(int id, uid_t *uid, gid_t *gid, pid_t *pid) {
    (void)id, (void)uid, (void)gid, (void)pid;
    return -1;
}
int qxMakeDeviceNode(const char *path, uint32_t minor, int mode) {
    (void)path, (void)minor, (void)mode;
    return 1;
}
int qxRemoveDeviceNode(const char *path) {
    (void)path;
    return 0;
}

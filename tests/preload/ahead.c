/* SPDX-License-Identifier: MIT */
/*
 * ahead.c - a recvfrom interposer of somebody else's, loaded ahead of the
 * preload shim: it goes to the system itself instead of to the next
 * recvfrom in line, so that the library's receives never reach the shim.
 */
#define _GNU_SOURCE
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen) {
    return syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen);
}

ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, struct sockaddr *from,
                       socklen_t *fromlen) {
    (void)buflen;
    return syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen);
}

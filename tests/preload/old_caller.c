/* SPDX-License-Identifier: MIT */
/*
 * old_caller.c - a library client built against a library without version
 * nodes (old_library.c): its references carry no version.  Run against the
 * real library, it opens the test driver's node, makes an ioctl and closes
 * it, as such a program did before the nodes had names.
 *
 * Usage: preload_old_caller NODE ID; exit status 0 when all went well.
 */
#include <stdio.h>
#include <stdlib.h>

#include "commands.h"
#include "qxtvointrfc.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    int id = atoi(argv[2]);
    int fd = qxOpenRequest(argv[1], 2 /* O_RDWR */);
    if (fd != id) {
        printf("FAIL an old binary's qxOpenRequest: %d, wanted %d\n", fd, id);
        return 1;
    }
    unsigned char buf[64];
    int status = qxIoctlRequest(fd, QT_FILL, buf, 0);
    int same = status == 0;
    for (int i = 0; i < 64 && same; i++) same = buf[i] == QtFillByte(id, i);
    int closed = qxCloseRequest(fd);
    if (!same || closed != 0) {
        printf("FAIL an old binary's ioctl (%d) and close (%d)\n", status, closed);
        return 1;
    }
    printf("ok an old binary's calls bind to the versioned library\n");
    return 0;
}

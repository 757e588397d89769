/* SPDX-License-Identifier: MIT */
/*
 * zelhealth_loop.c - a serial-like loopback device served from user space:
 * what is written to it comes back on read, and poll says POLLIN while
 * there is something to read.  A read of an empty loop waits (or answers
 * -EAGAIN to a caller that opened with O_NONBLOCK) until a write fills it;
 * a write to a full loop (4096 bytes) waits in the same way.  It answers
 * the terminal's ioctls as a serial line does (TCGETS, the TCSETS family,
 * TIOCGWINSZ/TIOCSWINSZ, TCFLSH, TCSBRK, TCXONC, FIONREAD), so that stty and
 * a program's termios calls work on it through the preload shim:
 *
 *   qxhealthctl exec -- stty -F /tmp/zelhealth-loop raw -echo
 *
 *   zelhealth_loop /tmp/zelhealth-loop &
 *   qxhealthctl write /tmp/zelhealth-loop 68656c6c6f0a
 *   qxhealthctl poll /tmp/zelhealth-loop           # POLLIN|POLLOUT
 *   qxhealthctl read /tmp/zelhealth-loop           # hello
 *
 * Usage: zelhealth_loop [--id N] PATH
 *   Makes the node at PATH (its path must contain "zelhealth") with id N
 *   (default: a free id) and removes it when it stops.  Stops on SIGINT or
 *   SIGTERM.  Exit status 0, 2 usage, 3 the id is served already, 1 other
 *   failures.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <qxtvointrfc.h>

#define LOOP_SIZE 4096

/* The operations run on the id's receive thread, one at a time; the lock
 * is there for anything else that touches the loop. */
static pthread_mutex_t loopLock = PTHREAD_MUTEX_INITIALIZER;
static unsigned char loop[LOOP_SIZE];
static size_t filled;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("[loop] ");
    vprintf(fmt, ap);
    printf("\n");
    fflush(stdout);
    va_end(ap);
}

static int loop_open(int id) {
    say("open  id %d", id);
    return 0;
}

static int loop_close(int id) {
    say("close id %d", id);
    return 0;
}

/* Gives up to `length` bytes of the loop; -EAGAIN when it is empty. */
static int loop_read(int id, uint64_t to, uint32_t length, int flags) {
    unsigned char out[LOOP_SIZE];
    size_t n;
    pthread_mutex_lock(&loopLock);
    n = filled < length ? filled : length;
    memcpy(out, loop, n);
    memmove(loop, loop + n, filled - n);
    filled -= n;
    pthread_mutex_unlock(&loopLock);
    if (n == 0) {
        say("read  %u bytes -> -EAGAIN (empty%s)", length, (flags & O_NONBLOCK) ? ", O_NONBLOCK" : "");
        return -EAGAIN;
    }
    if (qxCopyToClient(id, (void *)(uintptr_t)to, out, (uint32_t)n) != 0) return -EFAULT;
    say("read  %u bytes -> %zu", length, n);
    qxNotifyReady(id); /* room for a writer that waits */
    return (int)n;
}

/* Takes up to `length` bytes into the loop; -EAGAIN when it is full. */
static int loop_write(int id, uint64_t from, uint32_t length, int flags) {
    unsigned char in[LOOP_SIZE];
    size_t n;
    if (length > LOOP_SIZE) length = LOOP_SIZE;
    if (length != 0 && qxCopyFromClient(id, in, (void *)(uintptr_t)from, length) != 0) return -EFAULT;
    pthread_mutex_lock(&loopLock);
    n = LOOP_SIZE - filled < length ? LOOP_SIZE - filled : length;
    memcpy(loop + filled, in, n);
    filled += n;
    pthread_mutex_unlock(&loopLock);
    if (n == 0 && length != 0) {
        say("write %u bytes -> -EAGAIN (full%s)", length, (flags & O_NONBLOCK) ? ", O_NONBLOCK" : "");
        return -EAGAIN;
    }
    say("write %u bytes -> %zu", length, n);
    qxNotifyReady(id); /* something for a reader that waits */
    return (int)n;
}

/* The terminal's settings, in the kernel's struct termios (what TCGETS and
 * the TCSETS family carry), and its window size. */
struct line_settings {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
};
static struct line_settings line = {
    ICRNL | IXON, OPOST | ONLCR, B38400 | CS8 | CREAD | HUPCL,
    ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE, 0,
    /* intr quit erase kill eof time min swtc start stop susp eol reprint
     * discard werase lnext eol2 */
    {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0}};
static struct winsize window = {24, 80, 0, 0};

/* The terminal codes (asm-generic/ioctls.h); they carry no size, and the
 * shim knows the kernel's structures for them. */
enum {
    LOOP_TCGETS = 0x5401, LOOP_TCSETS = 0x5402, LOOP_TCSETSW = 0x5403, LOOP_TCSETSF = 0x5404,
    LOOP_TCSBRK = 0x5409, LOOP_TCXONC = 0x540A, LOOP_TCFLSH = 0x540B, LOOP_TIOCGWINSZ = 0x5413,
    LOOP_TIOCSWINSZ = 0x5414, LOOP_FIONREAD = 0x541B, LOOP_TCSBRKP = 0x5425,
};

static int loop_ioctl(int id, uint32_t cmd, uint64_t arg) {
    void *at = (void *)(uintptr_t)arg;
    struct line_settings settings;
    switch (cmd) {
    case LOOP_TCGETS:
        pthread_mutex_lock(&loopLock);
        settings = line;
        pthread_mutex_unlock(&loopLock);
        say("ioctl TCGETS");
        return qxCopyToClient(id, at, &settings, sizeof settings) == 0 ? 0 : -EFAULT;
    case LOOP_TCSETS:
    case LOOP_TCSETSW:
    case LOOP_TCSETSF:
        if (qxCopyFromClient(id, &settings, at, sizeof settings) != 0) return -EFAULT;
        pthread_mutex_lock(&loopLock);
        line = settings;
        if (cmd == LOOP_TCSETSF) filled = 0; /* the input is flushed */
        pthread_mutex_unlock(&loopLock);
        say("ioctl %s: lflag %#o%s", cmd == LOOP_TCSETS ? "TCSETS" : cmd == LOOP_TCSETSW ? "TCSETSW" : "TCSETSF",
            (unsigned)settings.c_lflag, (settings.c_lflag & ICANON) ? "" : " (raw)");
        return 0;
    case LOOP_TIOCGWINSZ:
        return qxCopyToClient(id, at, &window, sizeof window) == 0 ? 0 : -EFAULT;
    case LOOP_TIOCSWINSZ:
        return qxCopyFromClient(id, &window, at, sizeof window) == 0 ? 0 : -EFAULT;
    case LOOP_FIONREAD: {
        pthread_mutex_lock(&loopLock);
        int waiting = (int)filled;
        pthread_mutex_unlock(&loopLock);
        return qxCopyToClient(id, at, &waiting, sizeof waiting) == 0 ? 0 : -EFAULT;
    }
    case LOOP_TCFLSH: /* arg: TCIFLUSH, TCOFLUSH or TCIOFLUSH */
        if (arg != TCIFLUSH && arg != TCOFLUSH && arg != TCIOFLUSH) return -EINVAL;
        if (arg != TCOFLUSH) {
            pthread_mutex_lock(&loopLock);
            filled = 0;
            pthread_mutex_unlock(&loopLock);
            qxNotifyReady(id); /* room for a writer */
        }
        say("ioctl TCFLSH %u", (unsigned)arg);
        return 0;
    case LOOP_TCSBRK:
    case LOOP_TCSBRKP:
        say("ioctl %s %u", cmd == LOOP_TCSBRK ? "TCSBRK" : "TCSBRKP", (unsigned)arg);
        return 0; /* nothing to drain, and a break is sent at once */
    case LOOP_TCXONC:
        if (arg > TCION) return -EINVAL;
        say("ioctl TCXONC %u", (unsigned)arg);
        return 0;
    default:
        return -ENOTTY;
    }
}

static int loop_poll(int id) {
    (void)id;
    pthread_mutex_lock(&loopLock);
    int mask = (filled > 0 ? POLLIN : 0) | (filled < LOOP_SIZE ? POLLOUT : 0);
    pthread_mutex_unlock(&loopLock);
    say("poll  -> %s%s%s", (mask & POLLIN) ? "POLLIN" : "", mask == (POLLIN | POLLOUT) ? "|" : "",
        (mask & POLLOUT) ? "POLLOUT" : "");
    return mask;
}

static InterfaceOps ops = {loop_open, loop_close, NULL, loop_ioctl};
static InterfaceStreamOps streams = {sizeof(InterfaceStreamOps), loop_read, loop_write, loop_poll};

static volatile sig_atomic_t stopping;
static void Stop(int sig) { stopping = sig; }

int main(int argc, char **argv) {
    long id = -1;
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            char *end;
            id = strtol(argv[++i], &end, 10);
            if (*end != '\0' || id < 0 || id > 255) {
                fprintf(stderr, "zelhealth_loop: --id wants 0 to 255\n");
                return 2;
            }
        } else if (path == NULL && argv[i][0] != '-') {
            path = argv[i];
        } else {
            path = NULL;
            break;
        }
    }
    if (path == NULL || strstr(path, "zelhealth") == NULL) {
        fprintf(stderr, "usage: zelhealth_loop [--id N] PATH (PATH must contain \"zelhealth\")\n");
        return 2;
    }
    if (id >= 0) {
        if (qxRegisterInterface((int)id, &ops, REGISTER_SERVER) != 0) return 3;
    } else {
        srand((unsigned)getpid() ^ (unsigned)time(NULL));
        for (int tries = 0; tries < 500 && id < 0; tries++) {
            int candidate = 1 + rand() % 255;
            if (qxRegisterInterface(candidate, &ops, REGISTER_SERVER) == 0) id = candidate;
        }
        if (id < 0) return 3;
    }
    if (qxSetStreamOps((int)id, &streams) != 0 || qxMakeDeviceNode(path, (uint32_t)id, 0666) != 0) {
        qxUnRegisterInterface((int)id);
        return 1;
    }
    signal(SIGINT, Stop);
    signal(SIGTERM, Stop);
    say("ready: serving id %ld at %s", id, path);
    while (!stopping) pause();
    qxUnRegisterInterface((int)id);
    qxRemoveDeviceNode(path);
    say("stopped");
    return 0;
}

/* SPDX-License-Identifier: MIT */
/*
 * termios.c - the terminal calls on a routed descriptor.
 *
 * tcgetattr, tcsetattr, tcflush, tcdrain, tcflow, tcsendbreak and isatty
 * make their ioctl inside the C library, where the shim's ioctl never sees
 * it; on a routed descriptor the shim makes the same ioctl (TCGETS,
 * TCSETS/TCSETSW/TCSETSF, TCFLSH, TCSBRK, TCXONC) to the driver, with the
 * kernel's struct termios, and converts it to and from the C library's as
 * the C library does.  The cf* calls only change the structure and need
 * nothing.  On any other descriptor the C library's own call runs.
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "rules.h"
#include "shim.h"

#define EXPORT __attribute__((visibility("default")))

/* The kernel's struct termios (asm/termbits.h), which TCGETS and the
 * TCSETS family carry. */
#define KERNEL_NCCS 19
typedef struct KernelTermios {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_line;
    uint8_t c_cc[KERNEL_NCCS];
} KernelTermios;
_Static_assert(sizeof(KernelTermios) == QXP_KERNEL_TERMIOS_SIZE, "the kernel's struct termios");

/* The terminal codes (asm-generic/ioctls.h). */
#define Q_TCGETS 0x5401u
#define Q_TCSETS 0x5402u
#define Q_TCSETSW 0x5403u
#define Q_TCSETSF 0x5404u
#define Q_TCSBRK 0x5409u
#define Q_TCXONC 0x540Au
#define Q_TCFLSH 0x540Bu
#define Q_TCSBRKP 0x5425u

/* What cfsetispeed(0) sets in c_iflag, which the C library never sends. */
#define Q_IBAUD0 020000000000u

typedef int (*GetattrFn)(int, struct termios *);
typedef int (*SetattrFn)(int, int, const struct termios *);
typedef int (*IntFn)(int, int);
typedef int (*FdFn)(int);

static GetattrFn realGetattr;
static SetattrFn realSetattr;
static IntFn realFlush, realFlow, realSendbreak;
static FdFn realDrain, realIsatty;
static pthread_once_t realOnce = PTHREAD_ONCE_INIT;

static void FindReal(void) {
    realGetattr = (GetattrFn)dlsym(RTLD_NEXT, "tcgetattr");
    realSetattr = (SetattrFn)dlsym(RTLD_NEXT, "tcsetattr");
    realFlush = (IntFn)dlsym(RTLD_NEXT, "tcflush");
    realFlow = (IntFn)dlsym(RTLD_NEXT, "tcflow");
    realSendbreak = (IntFn)dlsym(RTLD_NEXT, "tcsendbreak");
    realDrain = (FdFn)dlsym(RTLD_NEXT, "tcdrain");
    realIsatty = (FdFn)dlsym(RTLD_NEXT, "isatty");
}

/* Without the C library's call (it was not found): not a terminal. */
static int NoTerminal(void) {
    errno = ENOTTY;
    return -1;
}

/* TCGETS on a routed descriptor, in the C library's structure.  *routed
 * tells whether fd is routed. */
static int Get(int fd, struct termios *t, int *routed) {
    KernelTermios k;
    memset(&k, 0, sizeof k);
    int result = QxpIoctl(fd, Q_TCGETS, &k, QXP_DIR_READ, sizeof k, routed);
    if (!*routed || result < 0) return result;
    memset(t, 0, sizeof *t);
    t->c_iflag = k.c_iflag;
    t->c_oflag = k.c_oflag;
    t->c_cflag = k.c_cflag;
    t->c_lflag = k.c_lflag;
    t->c_line = k.c_line;
    /* The control characters the kernel has not are disabled. */
    memset(t->c_cc, _POSIX_VDISABLE, sizeof t->c_cc);
    memcpy(t->c_cc, k.c_cc, KERNEL_NCCS < NCCS ? KERNEL_NCCS : NCCS);
    t->c_ispeed = k.c_cflag & (CBAUD | CBAUDEX);
    t->c_ospeed = k.c_cflag & (CBAUD | CBAUDEX);
    return 0;
}

EXPORT int tcgetattr(int fd, struct termios *t) {
    if (QxpMaybeRouted(fd)) {
        if (t == NULL) {
            errno = EFAULT;
            return -1;
        }
        int routed, result = Get(fd, t, &routed);
        if (routed) return result < 0 ? -1 : 0;
    }
    pthread_once(&realOnce, FindReal);
    return realGetattr != NULL ? realGetattr(fd, t) : NoTerminal();
}

EXPORT int tcsetattr(int fd, int when, const struct termios *t) {
    if (QxpMaybeRouted(fd)) {
        unsigned cmd = when == TCSANOW ? Q_TCSETS : when == TCSADRAIN ? Q_TCSETSW : when == TCSAFLUSH ? Q_TCSETSF : 0;
        if (cmd == 0) {
            errno = EINVAL;
            return -1;
        }
        if (t == NULL) {
            errno = EFAULT;
            return -1;
        }
        KernelTermios k;
        memset(&k, 0, sizeof k);
        k.c_iflag = t->c_iflag & ~Q_IBAUD0; /* the C library's own mark of an input speed of 0 */
        k.c_oflag = t->c_oflag;
        k.c_cflag = t->c_cflag;
        k.c_lflag = t->c_lflag;
        k.c_line = t->c_line;
        memcpy(k.c_cc, t->c_cc, KERNEL_NCCS < NCCS ? KERNEL_NCCS : NCCS);
        int routed, result = QxpIoctl(fd, cmd, &k, QXP_DIR_WRITE, sizeof k, &routed);
        if (routed) return result < 0 ? -1 : 0;
    }
    pthread_once(&realOnce, FindReal);
    return realSetattr != NULL ? realSetattr(fd, when, t) : NoTerminal();
}

/* A terminal call whose argument travels by value. */
static int ByValue(int fd, unsigned cmd, long value, int *routed) {
    int result = QxpIoctl(fd, cmd, (void *)(intptr_t)value, 0, 0, routed);
    return result < 0 ? -1 : 0;
}

EXPORT int tcflush(int fd, int queue) {
    int routed = 0, result = QxpMaybeRouted(fd) ? ByValue(fd, Q_TCFLSH, queue, &routed) : 0;
    if (routed) return result;
    pthread_once(&realOnce, FindReal);
    return realFlush != NULL ? realFlush(fd, queue) : NoTerminal();
}

EXPORT int tcflow(int fd, int action) {
    int routed = 0, result = QxpMaybeRouted(fd) ? ByValue(fd, Q_TCXONC, action, &routed) : 0;
    if (routed) return result;
    pthread_once(&realOnce, FindReal);
    return realFlow != NULL ? realFlow(fd, action) : NoTerminal();
}

EXPORT int tcdrain(int fd) {
    /* TCSBRK with a non-zero argument waits for the output to drain and
     * sends no break. */
    int routed = 0, result = QxpMaybeRouted(fd) ? ByValue(fd, Q_TCSBRK, 1, &routed) : 0;
    if (routed) return result;
    pthread_once(&realOnce, FindReal);
    return realDrain != NULL ? realDrain(fd) : NoTerminal();
}

EXPORT int tcsendbreak(int fd, int duration) {
    /* As the C library: a break of the standard length, or of `duration`
     * milliseconds in units of 100. */
    int routed = 0, result = 0;
    if (QxpMaybeRouted(fd))
        result = duration <= 0 ? ByValue(fd, Q_TCSBRK, 0, &routed) : ByValue(fd, Q_TCSBRKP, (duration + 99) / 100, &routed);
    if (routed) return result;
    pthread_once(&realOnce, FindReal);
    return realSendbreak != NULL ? realSendbreak(fd, duration) : NoTerminal();
}

/* A routed descriptor is a terminal when its driver answers TCGETS. */
EXPORT int isatty(int fd) {
    if (QxpMaybeRouted(fd)) {
        struct termios t;
        int routed, result = Get(fd, &t, &routed);
        if (routed) {
            if (result == 0) return 1;
            errno = ENOTTY;
            return 0;
        }
    }
    pthread_once(&realOnce, FindReal);
    if (realIsatty != NULL) return realIsatty(fd);
    errno = ENOTTY;
    return 0;
}

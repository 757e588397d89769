/* SPDX-License-Identifier: MIT */
/*
 * client.c - an unmodified program, as far as the shim can tell: it uses
 * open, ioctl, close, dup and friends from the C library and nothing of the
 * library, and is run with the shim in LD_PRELOAD against the test driver.
 *
 * Usage: preload_client GROUP NODE ID [NODE2 ID2]
 * Prints one line per check ("ok ..." or "FAIL ..."); exit status 0 when
 * every check of the group passed, 1 otherwise, 2 on a usage error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"

static int failures;
static const char *node1, *node2;
static int id1 = -1, id2 = -1;

static void Check(int ok, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("%s ", ok ? "ok" : "FAIL");
    vprintf(fmt, ap);
    printf("\n");
    fflush(stdout);
    va_end(ap);
    if (!ok) failures++;
}

/* The result of a call with the errno it left, checked at once. */
static void Expect(const char *what, int got, int err, int wantResult, int wantErrno) {
    int ok = got == wantResult && (wantResult != -1 || err == wantErrno);
    char gotText[64], wantText[64];
    snprintf(gotText, sizeof gotText, "%s", got == -1 ? strerror(err) : "-");
    snprintf(wantText, sizeof wantText, "%s", wantResult == -1 ? strerror(wantErrno) : "");
    Check(ok, "%s: %d (%s), wanted %d %s", what, got, gotText, wantResult, wantText);
}

#define CALL(expr) __extension__({ errno = 0; r = (expr); e = errno; r; })

static int OpenNode(const char *path, int flags) {
    int fd = open(path, flags);
    if (fd < 0) {
        Check(0, "open %s: %s", path, strerror(errno));
        exit(1);
    }
    return fd;
}

static QtStats Stats(int fd) {
    QtStats s;
    memset(&s, 0xff, sizeof s);
    if (ioctl(fd, QT_STATS, &s) != 0) Check(0, "QT_STATS: %s", strerror(errno));
    return s;
}

/* A payload with 16 guard bytes on each side. */
#define GUARD 16
#define GUARD_BYTE 0xcc
typedef struct Guarded {
    unsigned char bytes[GUARD + 4096 + GUARD];
    size_t size;
} Guarded;

static unsigned char *Payload(Guarded *g, size_t size, unsigned char fill) {
    g->size = size;
    memset(g->bytes, GUARD_BYTE, sizeof g->bytes);
    memset(g->bytes + GUARD, fill, size);
    return g->bytes + GUARD;
}

static int GuardsIntact(const Guarded *g) {
    for (size_t i = 0; i < GUARD; i++) {
        if (g->bytes[i] != GUARD_BYTE || g->bytes[GUARD + g->size + i] != GUARD_BYTE) return 0;
    }
    return 1;
}

static int AllBytes(const unsigned char *p, size_t n, unsigned char v) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != v) return 0;
    }
    return 1;
}

/* ---- payload: each direction, byte for byte --------------------------------- */

static void GroupPayload(void) {
    int fd = OpenNode(node1, O_RDWR);
    int r, e;
    Guarded g;
    unsigned char *p;

    p = Payload(&g, 64, 0x11);
    CALL(ioctl(fd, QT_FILL, p));
    int same = 1;
    for (int i = 0; i < 64; i++) same &= p[i] == QtFillByte(id1, i);
    Check(r == 0 && same && GuardsIntact(&g), "_IOR: 64 bytes from the driver, guards intact (%d)", r);

    p = Payload(&g, 64, 0);
    int sum = 0;
    for (int i = 0; i < 64; i++) sum += p[i] = (unsigned char)(200 - i);
    CALL(ioctl(fd, QT_STORE, p));
    Check(r == sum && AllBytes(g.bytes, GUARD, GUARD_BYTE) && p[0] == 200,
          "_IOW: 64 bytes to the driver (sum %d, wanted %d), nothing written back", r, sum);
    unsigned char sent[64];
    memcpy(sent, p, 64);
    p = Payload(&g, 64, 0);
    CALL(ioctl(fd, QT_FETCH, p));
    Check(r == 0 && memcmp(p, sent, 64) == 0 && GuardsIntact(&g), "_IOW then _IOR: the driver kept every byte");

    p = Payload(&g, 64, 0);
    for (int i = 0; i < 64; i++) p[i] = (unsigned char)i;
    CALL(ioctl(fd, QT_REVERSE, p));
    same = 1;
    for (int i = 0; i < 64; i++) same &= p[i] == 63 - i;
    Check(r == 4 && same && GuardsIntact(&g), "_IOWR: 64 bytes there and reversed back (%d)", r);

    p = Payload(&g, 4096, 0);
    for (int i = 0; i < 4096; i++) p[i] = (unsigned char)(i * 13);
    CALL(ioctl(fd, QT_MAX, p));
    same = 1;
    for (int i = 0; i < 4096; i++) same &= p[i] == (unsigned char)(i * 13 + 1);
    Check(r == 0 && same && GuardsIntact(&g), "_IOWR of 4096 bytes, the largest payload (%d)", r);

    p = Payload(&g, 64, 0x33);
    CALL(ioctl(fd, QT_PARTIAL, p));
    Check(r == 0 && AllBytes(p, 8, 0x33) && AllBytes(p + 8, 8, 0xee) && AllBytes(p + 16, 48, 0x33) &&
              GuardsIntact(&g),
          "_IOR answered with 8 bytes at arg + 8: only those change");

    CALL(ioctl(fd, QT_VALUE, (unsigned long)0x1234567));
    Expect("_IO: the integer argument reaches the driver", r, e, 0x1234567, 0);

    /* Statuses, the kernel's way. */
    static const struct {
        const char *what;
        unsigned long cmd;
        unsigned long arg;
        int result, err;
    } statuses[] = {
        {"status -EINVAL", QT_FAIL, EINVAL, -1, EINVAL},
        {"status -ENOTTY", QT_FAIL, ENOTTY, -1, ENOTTY},
        {"status -4095", QT_FAIL, 4095, -1, 4095},
        {"status -5000: every negative status is -1 with errno -status", QT_FAIL, 5000, -1, 5000},
        {"status -INT_MAX", QT_FAIL, 2147483647, -1, 2147483647},
        {"status INT_MIN, which has no positive: EIO", QT_MIN_STATUS, 0, -1, EIO},
        {"a large positive status is a result", QT_VALUE, 0x7fffffff, 0x7fffffff, 0},
        {"status -1 (-EPERM)", QT_MINUS_ONE, 0, -1, EPERM},
        {"status 22 is a result", QT_POSITIVE, 0, 22, 0},
        {"status 0", QT_VALUE, 0, 0, 0},
        {"an unknown command: the driver's -ENOTTY", _IO(QT_TYPE, 99), 0, -1, ENOTTY},
    };
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; i++) {
        CALL(ioctl(fd, statuses[i].cmd, statuses[i].arg));
        Expect(statuses[i].what, r, e, statuses[i].result, statuses[i].err);
    }

    QtStats s = Stats(fd);
    Check(s.opens == 1 && s.closes == 0, "the driver saw one open, no close (%d, %d)", s.opens, s.closes);
    Expect("close", CALL(close(fd)), e, 0, 0);
    int again = OpenNode(node1, O_RDONLY);
    s = Stats(again);
    Check(s.opens == 2 && s.closes == 1, "after close and a new open: 2 opens, 1 close (%d, %d)", s.opens,
          s.closes);
    close(again);
}

/* ---- range: output outside the declared range writes nothing ---------------- */

/* Whether this process maps a region of the library's fast path (the
 * library names its memfd so). */
static int RegionMapped(void) {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return 0;
    char line[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) found = strstr(line, "qxtvointrfc-region") != NULL;
    fclose(maps);
    return found;
}

static int FastPathOff(void) {
    const char *v = getenv("QX_FAST_PATH");
    return v != NULL && (strcmp(v, "0") == 0 || strcmp(v, "off") == 0);
}

static void RangeCases(int fd, const char *road) {
    int r, e;
    char what[160];
    static const struct {
        const char *what;
        unsigned long cmd;
        size_t size;
    } outside[] = {
        {"_IOR answered at arg + 16", QT_AFTER, 16},
        {"_IOR answered at arg - 8", QT_BEFORE, 16},
        {"_IOR answered with 17 of 16 bytes", QT_LONGER, 16},
        {"_IOW answered with output", QT_WRITEBACK, 16},
        {"_IOWR answered 1 MiB away", QT_FAR, 64},
        {"_IO answered with output at its integer", QT_INTREPLY, 0},
        {"sizeless legacy code answered with output", QT_LEGACY, 0},
    };
    for (size_t i = 0; i < sizeof outside / sizeof outside[0]; i++) {
        /* The whole area is the caller's memory: the driver aims into it,
         * just beside the declared range, so a write would show. */
        static unsigned char area[(1u << 20) + 8192];
        memset(area, 0x5a, sizeof area);
        unsigned char *arg = area + 64;
        unsigned long value = outside[i].size == 0 ? (unsigned long)(uintptr_t)arg : 0;
        CALL(ioctl(fd, outside[i].cmd, outside[i].size == 0 ? (void *)value : (void *)arg));
        snprintf(what, sizeof what, "%s, %s", outside[i].what, road);
        Expect(what, r, e, -1, EFAULT);
        Check(AllBytes(area, sizeof area, 0x5a), "%s: nothing written", what);
    }
    /* The refusal leaves the descriptor working. */
    unsigned char buf[64];
    snprintf(what, sizeof what, "an ioctl after the refusals, %s", road);
    Expect(what, CALL(ioctl(fd, QT_FILL, buf)), e, 0, 0);
}

/* The range holds on both of the library's roads: the first exchanges of a
 * descriptor, and those through the shared region, which the library sets
 * up under the shim as for any other client. */
static void GroupRange(void) {
    int fd = OpenNode(node1, O_RDWR);
    RangeCases(fd, "first exchanges");
    unsigned char buf[64];
    for (int i = 0; i < 64; i++) (void)ioctl(fd, QT_FILL, buf);
    if (!FastPathOff()) Check(RegionMapped(), "the fast path is on under the shim");
    RangeCases(fd, "after 64 more");
    close(fd);
}

/* QX_IOCTL_SIZES=0x5401:r60 declares the legacy code's output. */
static void GroupLegacy(void) {
    int fd = OpenNode(node1, O_RDWR);
    int r, e;
    Guarded g;
    unsigned char *p = Payload(&g, 60, 0);
    CALL(ioctl(fd, QT_LEGACY, p));
    Expect("a declared legacy code", r, e, 0, 0);
    Check(AllBytes(p, 60, 0x54) && GuardsIntact(&g), "its 60 bytes arrive, guards intact");
    close(fd);
}

/* Makes the id's number the program's own, with /dev/null there, for a
 * group that later puts a descriptor of its own at that number.  Claimed
 * before anything else is open, and again when the group is done with it:
 * the library's sockets, the group's pipes and copies all take the lowest
 * free numbers, and a dup2 onto one of them would close it under its
 * owner.  The numbers of the standard streams are the program's already. */
static void ClaimIdNumber(void) {
    if (id1 <= 2) return;
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || (null != id1 && dup2(null, id1) != id1)) {
        Check(0, "/dev/null at descriptor %d: %s", id1, strerror(errno));
        exit(1);
    }
    if (null != id1) close(null);
}

/* ---- a signal handler's own receive during a routed ioctl ---------------- */

static int handlerSocket = -1;
static volatile sig_atomic_t handlerSmall = -2; /* what its 16-byte receive returned */
static volatile sig_atomic_t handlerLen = -1;   /* bytes 24..27 of the 30 its 40-byte one got */
static volatile sig_atomic_t handlerLenFull = -1; /* the same, into a buffer as large as a reply's */

static void ReceiveInHandler(int sig) {
    (void)sig;
    int saved = errno;
    unsigned char small[16];
    handlerSmall = (sig_atomic_t)recvfrom(handlerSocket, small, sizeof small, MSG_DONTWAIT, NULL, NULL);
    unsigned char big[40];
    if (recvfrom(handlerSocket, big, sizeof big, MSG_DONTWAIT, NULL, NULL) == 30)
        handlerLen = big[24] | big[25] << 8 | big[26] << 16 | big[27] << 24;
    /* As the library receives a reply: the largest datagram, with its source. */
    static unsigned char full[4125];
    struct sockaddr_un from;
    socklen_t fromLen = sizeof from;
    if (recvfrom(handlerSocket, full, sizeof full, MSG_DONTWAIT, (struct sockaddr *)&from, &fromLen) == 30)
        handlerLenFull = full[24] | full[25] << 8 | full[26] << 16 | full[27] << 24;
    errno = saved;
}

static void *SignalLater(void *thread) {
    struct timespec pause = {0, 10 * 1000000L};
    nanosleep(&pause, NULL);
    pthread_kill(*(pthread_t *)thread, SIGUSR1);
    return NULL;
}

/* The program's own recvfrom, made by a signal handler while a routed ioctl
 * waits in the library on the same thread, is the C library's: not refused
 * for a buffer too small for a reply, and not rewritten as a reply whose
 * output falls outside the ioctl's range would be, also when it is made as
 * the library makes its own. */
static void HandlersReceiveIsTheSystems(void) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
        Check(0, "socketpair: %s", strerror(errno));
        return;
    }
    handlerSocket = pair[0];
    unsigned char small[16] = {0};
    /* Shaped as a reply with one byte of output, for address 0x1000. */
    unsigned char big[30] = {0};
    big[13] = 0x10;
    big[24] = 1;
    (void)send(pair[1], small, sizeof small, 0);
    (void)send(pair[1], big, sizeof big, 0);
    (void)send(pair[1], big, sizeof big, 0);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ReceiveInHandler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, &old);
    int fd = OpenNode(node1, O_RDWR);
    unsigned char buf[64] = {5}; /* the driver answers after 50 ms */
    pthread_t self = pthread_self(), signaller;
    pthread_create(&signaller, NULL, SignalLater, &self);
    int r = ioctl(fd, QT_SLOW, buf);
    pthread_join(signaller, NULL);
    Check(r == 0 && buf[1] == QtFillByte(id1, 1), "the ioctl the signal came during is answered (%d)", r);
    Check(handlerSmall == (sig_atomic_t)sizeof small, "the handler's 16-byte receive got %d bytes",
          (int)handlerSmall);
    Check(handlerLen == 1, "the handler's 30-byte datagram came as it was sent (%d)", (int)handlerLen);
    Check(handlerLenFull == 1, "the handler's 30-byte datagram, into a reply's buffer, came as it was sent (%d)",
          (int)handlerLenFull);
    close(fd);
    sigaction(SIGUSR1, &old, NULL);
    close(pair[0]);
    close(pair[1]);
}

/* ---- what is not routed reaches the system untouched ------------------------ */

static void GroupUnrouted(const char *dir) {
    int r, e;
    char path[PATH_MAX + 32];
    ClaimIdNumber();

    /* A path without the name: the system's. */
    int null = CALL(open("/dev/null", O_RDWR));
    Check(null >= 0, "/dev/null opens");
    int n = 0;
    Expect("ioctl FIONREAD on /dev/null", CALL(ioctl(null, FIONREAD, &n)), e, -1, ENOTTY);
    Expect("write to /dev/null", CALL((int)write(null, "x", 1)), e, 1, 0);
    Expect("close /dev/null", CALL(close(null)), e, 0, 0);

    /* The name, but a regular file: the system's. */
    snprintf(path, sizeof path, "%s/zelhealth-file", dir);
    int file = CALL(open(path, O_RDWR | O_CREAT | O_TRUNC, 0600));
    Check(file >= 0, "a regular file named zelhealth is made (%s)", r < 0 ? strerror(e) : "ok");
    Expect("write to it", CALL((int)write(file, "abc", 3)), e, 3, 0);
    Expect("ioctl FIONREAD on a regular file", CALL(ioctl(file, FIONREAD, &n)), e, 0, 0);
    Check(n == 0, "at its end, nothing to read (%d)", n);
    Expect("_IOR of the driver on the file: the system's ENOTTY", CALL(ioctl(file, QT_FILL, path)), e, -1,
           ENOTTY);
    Expect("close it", CALL(close(file)), e, 0, 0);
    struct stat st;
    Check(stat(path, &st) == 0 && st.st_size == 3, "the file holds its 3 bytes");
    snprintf(path, sizeof path, "%s/zelhealth-missing", dir);
    Expect("a missing zelhealth path", CALL(open(path, O_RDONLY)), e, -1, ENOENT);
    snprintf(path, sizeof path, "%s/zelhealth-dir", dir);
    mkdir(path, 0700);
    Expect("a zelhealth directory opened for writing", CALL(open(path, O_RDWR)), e, -1, EISDIR);
    rmdir(path);
    Expect("O_CREAT|O_EXCL on the node", CALL(open(node1, O_RDWR | O_CREAT | O_EXCL, 0600)), e, -1, EEXIST);

    /* The routed descriptor: fstat tells the truth, data calls fail (this
     * driver has no read, write or poll: EINVAL, as a kernel device without
     * them answers). */
    int fd = OpenNode(node1, O_RDWR);
    struct stat byPath, byFd;
    stat(node1, &byPath);
    Check(fstat(fd, &byFd) == 0 && S_ISCHR(byFd.st_mode) && byFd.st_rdev == byPath.st_rdev &&
              byFd.st_ino == byPath.st_ino && (byFd.st_mode & 07777) == (byPath.st_mode & 07777),
          "fstat of the routed descriptor: the node's device number and mode");
    char c;
    Expect("read on the routed descriptor", CALL((int)read(fd, &c, 1)), e, -1, EINVAL);
    Expect("write on the routed descriptor", CALL((int)write(fd, &c, 1)), e, -1, EINVAL);
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    Check(poll(&p, 1, 0) == 1 && (p.revents & POLLNVAL), "poll on it: POLLNVAL");
    errno = 0;
    void *map = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    Check(map == MAP_FAILED && errno == EBADF, "mmap of it: EBADF (%s)", strerror(errno));

    /* A descriptor of the id's number that the program opened itself. */
    int pipes[2];
    if (pipe(pipes) != 0) exit(1);
    int before = Stats(fd).ioctls;
    Check(dup2(pipes[0], id1) == id1, "a pipe's descriptor moved to %d, the id's number", id1);
    Expect("write 5 bytes to the pipe", CALL((int)write(pipes[1], "12345", 5)), e, 5, 0);
    n = -1;
    Expect("ioctl FIONREAD on descriptor == id", CALL(ioctl(id1, FIONREAD, &n)), e, 0, 0);
    Check(n == 5, "the system answered: 5 bytes to read (%d)", n);
    Expect("driver command on descriptor == id: the pipe's ENOTTY", CALL(ioctl(id1, QT_VALUE, 1)), e, -1,
           ENOTTY);
    char got[5];
    Expect("read it", CALL((int)read(id1, got, 5)), e, 5, 0);
    Expect("close descriptor == id", CALL(close(id1)), e, 0, 0);
    Expect("the pipe's end is closed", CALL(fcntl(id1, F_GETFD)), e, -1, EBADF);
    QtStats s = Stats(fd);
    Check(s.ioctls == before + 1 && s.closes == 0, "the driver saw none of it (%d ioctls after %d, %d closes)",
          s.ioctls, before, s.closes);
    close(pipes[0]);
    close(pipes[1]);
    close(fd);

    /* Closed inside the C library, not through close: the number then
     * given to a pipe reaches the system, not the driver, and the driver
     * sees the close. */
    static const char *const ways[] = {"fclose of an fdopen stream", "close_range", "closefrom",
                                       "close_range with CLOSE_RANGE_CLOEXEC, then close"};
    for (int way = 0; way < 4; way++) {
        fd = OpenNode(node1, O_RDWR); /* the lowest free number */
        int closes = Stats(fd).closes;
        if (way == 0) {
            FILE *stream = fdopen(fd, "r");
            Check(stream != NULL, "fdopen of the routed descriptor (%s)", stream ? "ok" : strerror(errno));
            if (stream != NULL) fclose(stream);
        } else if (way == 1) {
            Expect("close_range", CALL(close_range((unsigned)fd, (unsigned)fd + 5, 0)), e, 0, 0);
        } else if (way == 2) {
            closefrom(fd);
        } else {
            Expect("close_range with CLOSE_RANGE_CLOEXEC", CALL(close_range((unsigned)fd, ~0u, CLOSE_RANGE_CLOEXEC)),
                   e, 0, 0);
            unsigned char b[64];
            Check(ioctl(fd, QT_FILL, b) == 0, "the descriptor still reaches the driver after CLOSE_RANGE_CLOEXEC");
            close(fd);
        }
        Expect(ways[way], CALL(fcntl(fd, F_GETFD)), e, -1, EBADF);
        /* pipe is no call the shim sees: it hands out the lowest numbers. */
        if (pipe(pipes) != 0) exit(1);
        Check(pipes[0] == fd, "%s: the pipe has the number again (%d, %d)", ways[way], pipes[0], fd);
        write(pipes[1], "xy", 2);
        n = -1;
        CALL(ioctl(pipes[0], FIONREAD, &n));
        Check(r == 0 && n == 2, "%s: it answers its ioctl (%d, %d bytes)", ways[way], r, n);
        close(pipes[0]);
        close(pipes[1]);
        int check = OpenNode(node1, O_RDWR);
        s = Stats(check);
        close(check);
        Check(s.closes == closes + 1, "%s: the driver saw the close (%d after %d)", ways[way], s.closes, closes);
    }
    HandlersReceiveIsTheSystems();
}

/* ---- a refused open beside an open descriptor of the same id ------------- */

/* The library forgets an id when an open of it fails, whatever other opens
 * there are; the program's descriptor that is open on it keeps reaching the
 * driver, and never the program's own descriptor of the id's number. */
static void GroupRefused(void) {
    int r, e;
    static const struct {
        const char *what;
        int status;
        int err;
    } refusals[] = {
        {"refused with -EBUSY", -EBUSY, EBUSY},
        {"refused with -1", -1, EPERM},
        {"refused with -5000", -5000, 5000},
        {"refused with a positive status", 7, 7},
        {"refused with the id itself", 0, 0}, /* status: the id */
    };
    ClaimIdNumber();
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        const char *what = refusals[i].what;
        int status = refusals[i].status != 0 ? refusals[i].status : id1;
        int err = refusals[i].status != 0 ? refusals[i].err : id1;
        /* Two open descriptors, away from the id's number. */
        int first = OpenNode(node1, O_RDWR), second = OpenNode(node1, O_RDWR);
        int a = fcntl(first, F_DUPFD, 100), b = fcntl(second, F_DUPFD, 100);
        close(first);
        close(second);

        Expect("QT_REFUSE", CALL(ioctl(a, QT_REFUSE, (unsigned long)(long)status)), e, 0, 0);
        CALL(open(node1, O_RDWR));
        Check(r == -1 && e == err, "%s: open fails with errno %d (%d, %s)", what, err, r, strerror(e));

        /* A pipe at the id's number, as a program may well have. */
        int pipes[2];
        if (pipe(pipes) != 0) exit(1);
        int mine = pipes[0] == id1 ? id1 : dup2(pipes[0], id1);
        Check(mine == id1, "a pipe at descriptor %d", id1);
        write(pipes[1], "abc", 3);

        /* One descriptor closed at once, the other used first. */
        Expect("close one open descriptor", CALL(close(b)), e, 0, 0);
        unsigned char buf[64];
        CALL(ioctl(a, QT_FILL, buf));
        Check(r == 0 && buf[9] == QtFillByte(id1, 9), "%s: the other still reaches the driver (%d, %s)", what, r,
              r < 0 ? strerror(e) : "ok");
        Expect("accept opens again", CALL(ioctl(a, QT_REFUSE, 0)), e, 0, 0);
        Expect("close it", CALL(close(a)), e, 0, 0);

        int n = -1;
        CALL(ioctl(id1, FIONREAD, &n));
        Check(r == 0 && n == 3, "%s: the pipe at the id's number is untouched (%d, %d bytes)", what, r, n);
        if (pipes[0] != id1) close(pipes[0]);
        close(pipes[1]);
        ClaimIdNumber(); /* the pipe there closed, the number kept */
    }
    int fd = OpenNode(node1, O_RDWR);
    QtStats s = Stats(fd);
    Check(s.opens == s.closes + 1, "every accepted open was closed once (%d opens, %d closes)", s.opens,
          s.closes);
    close(fd);
}

/* ---- copies of a descriptor share its open --------------------------------- */

static void GroupDup(void) {
    int r, e;
    int fd = OpenNode(node1, O_RDWR | O_CLOEXEC);
    Check((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, "O_CLOEXEC is on the routed descriptor");
    int plain = OpenNode(node2, O_RDWR);
    Check((fcntl(plain, F_GETFD) & FD_CLOEXEC) == 0, "and off without it");
    unsigned char buf[64];

    int copies[5];
    copies[0] = dup(fd);
    copies[1] = fcntl(fd, F_DUPFD, 200);
    copies[2] = fcntl(fd, F_DUPFD_CLOEXEC, 300);
    copies[3] = dup2(fd, 400);
    copies[4] = dup3(fd, 401, O_CLOEXEC);
    static const char *const names[] = {"dup", "F_DUPFD", "F_DUPFD_CLOEXEC", "dup2", "dup3"};
    Check(copies[1] >= 200 && copies[2] >= 300 && copies[3] == 400 && copies[4] == 401,
          "the copies land where asked");
    Check((fcntl(copies[2], F_GETFD) & FD_CLOEXEC) && (fcntl(copies[4], F_GETFD) & FD_CLOEXEC) &&
              !(fcntl(copies[3], F_GETFD) & FD_CLOEXEC),
          "their close-on-exec flags as asked");
    Expect("close the original", CALL(close(fd)), e, 0, 0);
    for (int i = 0; i < 5; i++) {
        CALL(ioctl(copies[i], QT_FILL, buf));
        Check(r == 0 && buf[1] == QtFillByte(id1, 1), "%s copy reaches the driver after the original closed",
              names[i]);
    }
    QtStats s = Stats(copies[0]);
    Check(s.opens == 1 && s.closes == 0, "one open, no close while copies remain (%d, %d)", s.opens, s.closes);
    for (int i = 0; i < 4; i++) close(copies[i]);
    s = Stats(copies[4]);
    Check(s.closes == 0, "still no close with one copy left (%d)", s.closes);
    Expect("close the last copy", CALL(close(copies[4])), e, 0, 0);
    Expect("ioctl after the last close", CALL(ioctl(copies[4], QT_FILL, buf)), e, -1, EBADF);
    Expect("close again", CALL(close(copies[4])), e, -1, EBADF);
    int again = OpenNode(node1, O_RDWR);
    s = Stats(again);
    Check(s.opens == 2 && s.closes == 1, "the last close sent the one close (%d opens, %d closes)", s.opens,
          s.closes);

    /* dup2 onto a routed descriptor closes what was there. */
    int onto = dup2(plain, again);
    Check(onto == again, "dup2 of node 2 onto node 1's descriptor");
    CALL(ioctl(onto, QT_FILL, buf));
    Check(r == 0 && buf[1] == QtFillByte(id2, 1), "the number now reaches node 2's driver");
    close(plain);
    close(onto);
    int check = OpenNode(node1, O_RDWR);
    s = Stats(check);
    Check(s.closes == 2, "node 1's open was closed by the dup2 (%d closes)", s.closes);
    close(check);

    /* Copies of a descriptor that is not routed stay the system's. */
    int null = open("/dev/null", O_RDWR);
    int copy = dup(null);
    Expect("ioctl on a copy of /dev/null", CALL(ioctl(copy, QT_FILL, buf)), e, -1, ENOTTY);
    close(copy);
    close(null);
}

/* ---- threads ---------------------------------------------------------------- */

typedef struct Worker {
    int fd;
    int expectId;
    int index;
    int bad;
} Worker;

static void *Work(void *p) {
    Worker *w = p;
    unsigned char buf[64], want[64];
    for (int round = 0; round < 300; round++) {
        for (int i = 0; i < 64; i++) want[i] = buf[i] = (unsigned char)(w->index * 31 + round + i);
        int r = ioctl(w->fd, QT_ECHO, buf);
        if (r != want[0] || memcmp(buf, want, 64) != 0) w->bad++;
        unsigned char fill[64];
        if (ioctl(w->fd, QT_FILL, fill) != 0 || fill[5] != QtFillByte(w->expectId, 5)) w->bad++;
    }
    return NULL;
}

static void RunWorkers(const char *what, int fds[2], int ids[2]) {
    pthread_t threads[8];
    Worker workers[8];
    for (int i = 0; i < 8; i++) {
        workers[i] = (Worker){fds[i % 2], ids[i % 2], i, 0};
        pthread_create(&threads[i], NULL, Work, &workers[i]);
    }
    int bad = 0;
    for (int i = 0; i < 8; i++) {
        pthread_join(threads[i], NULL);
        bad += workers[i].bad;
    }
    Check(bad == 0, "%s: 8 threads, 600 ioctls each, %d wrong answers", what, bad);
}

/* Opens, copies, ioctls and closes node 2 over and over, beside others. */
static atomic_int churning;

static void *Churn(void *p) {
    int *bad = p;
    while (churning) {
        int fd = open(node2, O_RDWR);
        int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        unsigned char buf[64];
        if (fd < 0 || copy < 0 || ioctl(copy, QT_FILL, buf) != 0 || buf[6] != QtFillByte(id2, 6)) (*bad)++;
        if (close(fd) != 0 || ioctl(copy, QT_FILL, buf) != 0 || close(copy) != 0) (*bad)++;
    }
    return NULL;
}

static void GroupThreads(void) {
    int fds[2] = {OpenNode(node1, O_RDWR), OpenNode(node1, O_RDWR)};
    int ids[2] = {id1, id1};
    RunWorkers("two descriptors of one node", fds, ids);
    close(fds[1]);
    fds[1] = OpenNode(node2, O_RDWR);
    ids[1] = id2;
    RunWorkers("two nodes", fds, ids);
    close(fds[1]);

    /* Four threads open, copy and close node 2 while eight use node 1. */
    int before = Stats(fds[0]).opens;
    int stats = OpenNode(node2, O_RDWR);
    QtStats s2 = Stats(stats);
    pthread_t churners[4];
    int churnBad[4] = {0};
    churning = 1;
    for (int i = 0; i < 4; i++) pthread_create(&churners[i], NULL, Churn, &churnBad[i]);
    int both[2] = {fds[0], fds[0]}, same[2] = {id1, id1};
    RunWorkers("node 1 while node 2 is opened and closed beside it", both, same);
    churning = 0;
    int bad = 0;
    for (int i = 0; i < 4; i++) {
        pthread_join(churners[i], NULL);
        bad += churnBad[i];
    }
    QtStats after = Stats(stats);
    Check(bad == 0, "the opening and closing threads: %d wrong answers", bad);
    Check(after.opens - s2.opens == after.closes - s2.closes && after.opens > s2.opens,
          "node 2's driver saw as many closes as opens (%d opens, %d closes)", after.opens - s2.opens,
          after.closes - s2.closes);
    Check(Stats(fds[0]).opens == before, "node 1 saw no open");
    close(stats);
    close(fds[0]);
}

/* ---- fork and exec ------------------------------------------------------------ */

/* 50 echoes of payloads marked with `mark`; the number that came back wrong. */
static int Echoes(int fd, unsigned char mark) {
    int bad = 0;
    for (int i = 0; i < 50; i++) {
        unsigned char buf[64], want[64];
        for (int k = 0; k < 64; k++) want[k] = buf[k] = (unsigned char)(mark + i + k);
        if (ioctl(fd, QT_ECHO, buf) != want[0] || memcmp(buf, want, 64) != 0) bad++;
    }
    return bad;
}

static int Fills(int fd, int id) {
    int bad = 0;
    for (int i = 0; i < 50; i++) {
        unsigned char buf[64];
        if (ioctl(fd, QT_FILL, buf) != 0 || buf[2] != QtFillByte(id, 2)) bad++;
    }
    return bad;
}

/* Parent and child take turns.  (Until the library gives a forked child an
 * endpoint of its own, both receive on one socket, and a reply may reach
 * the other process; the shim refuses one aimed outside its caller's
 * range with EFAULT, where the library would store it there.) */
static void GroupFork(void) {
    int fd = OpenNode(node1, O_RDWR);
    int before = Stats(fd).ioctls;
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        int bad = Echoes(fd, 0x40);
        char go;
        write(toParent[1], &bad, sizeof bad);
        read(toChild[0], &go, 1);
        bad += Fills(fd, id1);
        int copy = dup(fd); /* a copy made in the child is routed there too */
        bad += copy < 0 || Fills(copy, id1) != 0 || close(copy) != 0;
        int own = open(node2, O_RDWR);
        bad += own < 0 || Fills(own, id2) != 0;
        bad += own >= 0 && close(own) != 0;
        bad += close(fd) != 0;
        write(toParent[1], &bad, sizeof bad);
        _exit(0);
    }
    int childFirst = -1, childBad = -1, status = 0;
    read(toParent[0], &childFirst, sizeof childFirst);
    int bad = Echoes(fd, 0x80);
    write(toChild[1], "g", 1);
    read(toParent[0], &childBad, sizeof childBad);
    waitpid(pid, &status, 0);
    bad += Fills(fd, id1);
    Check(childFirst == 0, "the child's echoes on the inherited descriptor (%d wrong)", childFirst);
    Check(bad == 0, "the parent's echoes and ioctls after the child's (%d wrong)", bad);
    Check(childBad == 0 && WIFEXITED(status), "the child's ioctls after the parent's, and on its own open");
    QtStats s = Stats(fd);
    Check(s.ioctls == before + 251, "the driver saw all of them (%d after %d)", s.ioctls, before);
    int second = OpenNode(node2, O_RDWR);
    QtStats s2 = Stats(second);
    close(second);
    Check(s2.opens == 2 && s2.closes == 1, "the child's own open of node 2 was closed by it (%d opens, %d closes)",
          s2.opens, s2.closes);
    Check(s.opens == 1 && s.closes == 0, "the child's close of the inherited descriptor sent no close (%d, %d)",
          s.opens, s.closes);
    Check(Fills(fd, id1) == 0, "the parent's descriptor works after the child's end");
    close(fd);
    int check = OpenNode(node1, O_RDWR);
    s = Stats(check);
    Check(s.closes == 1, "the parent's close sent it (%d)", s.closes);
    close(check);
    close(toParent[0]);
    close(toParent[1]);
    close(toChild[0]);
    close(toChild[1]);
}

/* Forks while other threads open and close routed descriptors: each child
 * copies and closes an inherited one (the map's lock is taken), and must
 * not find the lock held by a thread it does not have. */
static void GroupForkBusy(void) {
    int fd = OpenNode(node1, O_RDWR);
    pthread_t churners[4];
    int churnBad[4] = {0};
    churning = 1;
    for (int i = 0; i < 4; i++) pthread_create(&churners[i], NULL, Churn, &churnBad[i]);
    int stuck = 0, failed = 0;
    for (int round = 0; round < 100; round++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(2);
            int copy = dup(fd);
            int ok = copy >= 0 && close(copy) == 0 && close(fd) == 0;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            stuck++;
            break;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
    }
    churning = 0;
    int bad = 0;
    for (int i = 0; i < 4; i++) {
        pthread_join(churners[i], NULL);
        bad += churnBad[i];
    }
    Check(stuck == 0 && failed == 0, "100 children forked beside busy threads copy and close (%d stuck, %d failed)",
          stuck, failed);
    Check(bad == 0, "the busy threads: %d wrong answers", bad);
    QtStats s = Stats(fd);
    Check(s.opens == 1 && s.closes == 0, "the children's closes sent none (%d opens, %d closes)", s.opens,
          s.closes);
    close(fd);
}

static const char *self;

static void GroupExec(void) {
    int kept = OpenNode(node1, O_RDWR);
    int dropped = OpenNode(node1, O_RDWR | O_CLOEXEC);
    int ioctls = Stats(kept).ioctls;
    char a[16], b[16], c[16];
    snprintf(a, sizeof a, "%d", kept);
    snprintf(b, sizeof b, "%d", dropped);
    snprintf(c, sizeof c, "%d", ioctls);
    fflush(stdout);
    execl(self, self, "exec-child", node1, a, b, c, (char *)NULL);
    Check(0, "exec: %s", strerror(errno));
}

/* The new program: the descriptor kept across exec is an O_PATH descriptor
 * of the node, and nothing more. */
static int ExecChild(int kept, int dropped, int ioctlsBefore) {
    int r, e;
    unsigned char buf[64];
    struct stat st;
    Check(fstat(kept, &st) == 0 && S_ISCHR(st.st_mode), "the kept descriptor is still the node");
    Expect("an ioctl on it reaches the system", CALL(ioctl(kept, QT_FILL, buf)), e, -1, EBADF);
    Expect("the O_CLOEXEC one is gone", CALL(fcntl(dropped, F_GETFD)), e, -1, EBADF);
    int fd = OpenNode(node1, O_RDWR);
    QtStats s = Stats(fd);
    Check(s.ioctls == ioctlsBefore + 1, "the driver saw nothing from the new program but this (%d after %d)",
          s.ioctls, ioctlsBefore);
    Check(s.opens == 3, "and its own open (%d opens)", s.opens);
    Expect("closing the kept descriptor is the system's", CALL(close(kept)), e, 0, 0);
    close(fd);
    s.closes = -1;
    fd = OpenNode(node1, O_RDWR);
    s = Stats(fd);
    Check(s.closes == 1, "only the new program's own close reached the driver (%d)", s.closes);
    close(fd);
    return failures == 0 ? 0 : 1;
}

/* ---- every entry point ------------------------------------------------------ */

/* The C library's fortified entry points, which _FORTIFY_SOURCE builds call. */
extern int __open_2(const char *path, int flags);
extern int __open64_2(const char *path, int flags);
extern int __openat_2(int dirfd, const char *path, int flags);
extern int __openat64_2(int dirfd, const char *path, int flags);

static void GroupEntries(void) {
    int r, e;
    (void)e;
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", node1);
    char *slash = strrchr(dir, '/');
    if (slash == NULL) exit(2);
    *slash = '\0';
    const char *name = slash + 1;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY);
    int before = -1;
    {
        int fd = OpenNode(node1, O_RDWR);
        before = Stats(fd).opens;
        close(fd);
    }
    struct {
        const char *what;
        int fd;
    } opens[] = {
        {"open", open(node1, O_RDWR)},
        {"open64", open64(node1, O_RDWR)},
        {"openat, absolute", openat(dirfd, node1, O_RDWR)},
        {"openat, relative", openat(dirfd, name, O_RDWR)},
        {"openat64, relative", openat64(dirfd, name, O_RDWR)},
        {"__open_2", __open_2(node1, O_RDWR)},
        {"__open64_2", __open64_2(node1, O_RDWR)},
        {"__openat_2, relative", __openat_2(dirfd, name, O_RDWR)},
        {"__openat64_2, relative", __openat64_2(dirfd, name, O_RDWR)},
        {"open with O_CREAT, no O_EXCL", open(node1, O_RDWR | O_CREAT, 0600)},
    };
    size_t count = sizeof opens / sizeof opens[0];
    for (size_t i = 0; i < count; i++) {
        unsigned char buf[64];
        CALL(ioctl(opens[i].fd, QT_FILL, buf));
        Check(opens[i].fd >= 0 && r == 0 && buf[4] == QtFillByte(id1, 4), "%s is routed (fd %d, %d)",
              opens[i].what, opens[i].fd, r);
    }
    int copy = fcntl64(opens[0].fd, F_DUPFD_CLOEXEC, 50);
    unsigned char buf[64];
    Check(copy >= 50 && ioctl(copy, QT_FILL, buf) == 0, "fcntl64(F_DUPFD_CLOEXEC) copies a routed descriptor");
    Check((fcntl64(copy, F_GETFD) & FD_CLOEXEC) != 0, "fcntl64(F_GETFD) passes through");
    close(copy);
    for (size_t i = 0; i < count; i++) close(opens[i].fd);
    int fd = OpenNode(node1, O_RDWR);
    QtStats s = Stats(fd);
    Check(s.opens == before + 1 + (int)count && s.closes == before + (int)count,
          "one open and one close each (%d opens, %d closes, after %d)", s.opens, s.closes, before);
    close(fd);
    close(dirfd);
}

/* ---- a thread cancelled in a routed ioctl ---------------------------------- */

#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
static void GroupCancel(void) {
    printf("ok skipped: GCC's AddressSanitizer cannot follow a cancelled thread's unwinding\n");
}
#else
static void *SlowIoctl(void *p) {
    unsigned char buf[64] = {30}; /* 300 ms */
    ioctl(*(int *)p, QT_SLOW, buf);
    return NULL;
}

static void GroupCancel(void) {
    int r, e;
    int fd = OpenNode(node1, O_RDWR);
    int closes = Stats(fd).closes;
    for (int round = 0; round < 3; round++) {
        pthread_t thread;
        pthread_create(&thread, NULL, SlowIoctl, &fd);
        usleep(50 * 1000);
        pthread_cancel(thread);
        void *result = NULL;
        pthread_join(thread, &result);
        Check(result == PTHREAD_CANCELED, "round %d: the thread was cancelled in its ioctl", round);
        unsigned char buf[64];
        CALL(ioctl(fd, QT_FILL, buf));
        Check(r == 0 && buf[7] == QtFillByte(id1, 7), "round %d: the descriptor works after it (%d, %s)", round, r,
              r < 0 ? strerror(e) : "ok");
    }
    /* A cancelled ioctl on a descriptor that another thread closes: the
     * close is sent once, when the ioctl has gone. */
    pthread_t thread;
    int copy = dup(fd);
    pthread_create(&thread, NULL, SlowIoctl, &copy);
    usleep(50 * 1000);
    Expect("close of the original while the copy's ioctl waits", CALL(close(fd)), e, 0, 0);
    Expect("close of the copy while its ioctl waits", CALL(close(copy)), e, 0, 0);
    pthread_cancel(thread);
    pthread_join(thread, NULL);
    int check = OpenNode(node1, O_RDWR);
    QtStats s = Stats(check);
    Check(s.closes == closes + 1, "the driver saw one close (%d after %d)", s.closes, closes);
    close(check);
}
#endif

/* ---- bad input ------------------------------------------------------------- */

static void GroupBad(void) {
    int r, e;
    /* Through pointers without the headers' nonnull, which a null path breaks. */
    int (*openNoCheck)(const char *, int, ...) = open;
    int (*openatNoCheck)(int, const char *, int, ...) = openat;
    Expect("open of a null path", CALL(openNoCheck(NULL, O_RDONLY)), e, -1, EFAULT);
    Expect("openat of a null path", CALL(openatNoCheck(AT_FDCWD, NULL, O_RDONLY)), e, -1, EFAULT);
    static char longPath[PATH_MAX + 64];
    memset(longPath, 'a', sizeof longPath - 1);
    memcpy(longPath, "/tmp/zelhealth", 14);
    Expect("a zelhealth path longer than PATH_MAX", CALL(open(longPath, O_RDWR)), e, -1, ENAMETOOLONG);

    int fd = OpenNode(node1, O_RDWR);
    int before = Stats(fd).ioctls;
    unsigned char big[4097];
    Expect("_IOC_SIZE 4097", CALL(ioctl(fd, QT_TOO_BIG, big)), e, -1, EINVAL);
    Expect("_IOR with a null pointer", CALL(ioctl(fd, QT_FILL, NULL)), e, -1, EFAULT);
    Check(Stats(fd).ioctls == before + 1, "neither reached the driver");
    close(fd);
    unsigned char buf[64];
    Expect("ioctl after close", CALL(ioctl(fd, QT_FILL, buf)), e, -1, EBADF);
    Expect("dup after close", CALL(dup(fd)), e, -1, EBADF);

    /* A relative path under a directory descriptor. */
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", node1);
    char *slash = strrchr(dir, '/');
    if (slash != NULL) {
        *slash = '\0';
        int dirfd = open(dir, O_RDONLY | O_DIRECTORY);
        int at = CALL(openat(dirfd, slash + 1, O_RDWR));
        Check(at >= 0 && ioctl(at, QT_FILL, buf) == 0 && buf[3] == QtFillByte(id1, 3),
              "openat of the node relative to its directory is routed");
        if (at >= 0) close(at);
        close(dirfd);
    }
}

/* Run with another recvfrom ahead of the shim, one that goes to the system
 * itself: the library checks its replies against the range itself, so
 * nothing of the range gives way, and the rest of the program is the
 * system's as ever. */
static void GroupAhead(void) {
    int r, e;
    GroupRange();
    int null = CALL(open("/dev/null", O_RDWR));
    Check(null >= 0 && write(null, "x", 1) == 1, "an open of /dev/null is the system's (%s)", strerror(e));
    if (null >= 0) close(null);
}

/* ---- keep: the program closes or replaces the numbers above its device ---- */

/* Whether the routed descriptor still reaches the driver, and only it. */
static int FillsRight(int fd, int id) {
    unsigned char buf[64];
    memset(buf, 0, sizeof buf);
    if (ioctl(fd, QT_FILL, buf) != 0) return 0;
    for (int i = 0; i < 64; i++) {
        if (buf[i] != QtFillByte(id, i)) return 0;
    }
    return 1;
}

/* A daemon's closefrom(fd + 1) or close_range that keeps its device, or a
 * dup2 over the numbers above it, takes the library's own descriptors away
 * (the shim opened the node before the library made its endpoint).  The
 * program's new sockets then take those numbers; the routed descriptor goes
 * on reaching the driver, the program's sockets receive nothing, and no
 * call blocks (an alarm would end the run). */
static void GroupKeep(void) {
    static const char *const ways[] = {"closefrom(fd + 1)", "close_range(fd + 1, ~0)", "dup2 over fd + 1 .. fd + 8",
                                       "dup3 over fd + 1 .. fd + 8"};
    for (int way = 0; way < 4; way++) {
        const char *what = ways[way];
        int fd = OpenNode(node1, O_RDWR);
        for (int i = 0; i < 64; i++) (void)FillsRight(fd, id1); /* the road the library settles on */
        int pairs[8][2], made = 0;
        if (way == 0) {
            closefrom(fd + 1);
        } else if (way == 1) {
            close_range((unsigned)fd + 1, ~0u, 0);
        } else {
            int spare[2];
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, spare) != 0) exit(1);
            for (int n = fd + 1; n <= fd + 8; n++) {
                if (n == spare[0] || n == spare[1]) continue;
                if (way == 2) {
                    dup2(spare[0], n);
                } else {
                    dup3(spare[0], n, O_CLOEXEC);
                }
            }
            pairs[made][0] = spare[0];
            pairs[made][1] = spare[1];
            made++;
        }
        /* New sockets take the freed numbers, lowest first. */
        while (made < 8 && socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pairs[made]) == 0) made++;
        alarm(20);
        int served = 1;
        for (int i = 0; i < 16; i++) served &= FillsRight(fd, id1);
        alarm(0);
        Check(served, "%s: the routed descriptor is served", what);
        int quiet = 1;
        for (int p = 0; p < made; p++) {
            for (int end = 0; end < 2; end++) {
                char byte;
                quiet &= recv(pairs[p][end], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
            }
        }
        if (way >= 2) {
            for (int n = fd + 1; n <= fd + 8; n++) {
                char byte;
                quiet &= recv(n, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
            }
        }
        Check(quiet, "%s: the program's sockets received nothing", what);
        QtStats st = Stats(fd);
        int closes = st.closes;
        int r, e;
        Expect(what, CALL(close(fd)), e, 0, 0);
        for (int p = 0; p < made; p++) {
            close(pairs[p][0]);
            close(pairs[p][1]);
        }
        if (way >= 2) {
            for (int n = fd + 1; n <= fd + 8; n++) close(n);
        }
        int check = OpenNode(node1, O_RDWR);
        st = Stats(check);
        close(check);
        Check(st.closes == closes + 1, "%s: the driver saw the close (%d after %d)", what, st.closes, closes);
    }
}

/* Run with a library of an older build, which has none of the shim's entry
 * points: nothing is routed (the node is not opened as the system's either),
 * and the rest of the program is the system's as ever. */
static void GroupOldLibrary(void) {
    int r, e;
    Expect("open of the node", CALL(open(node1, O_RDWR)), e, -1, ENXIO);
    if (r >= 0) close(r);
    Expect("open of the node again", CALL(open(node1, O_RDONLY)), e, -1, ENXIO);
    if (r >= 0) close(r);
    int null = CALL(open("/dev/null", O_RDWR));
    Check(null >= 0 && write(null, "x", 1) == 1, "an open of /dev/null is the system's (%s)", strerror(e));
    if (null >= 0) close(null);
}

/* The driver goes away while the descriptor is open (the test stops it
 * when this prints "opened" and then writes a line). */
static void GroupGone(void) {
    int r, e;
    int fd = OpenNode(node1, O_RDWR);
    unsigned char buf[64];
    Expect("ioctl while served", CALL(ioctl(fd, QT_FILL, buf)), e, 0, 0);
    printf("opened\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) exit(1);
    CALL(ioctl(fd, QT_FILL, buf));
    Check(r == -1 && (e == ECONNREFUSED || e == ETIMEDOUT), "ioctl once the driver is gone: %d (%s)", r,
          strerror(e));
    CALL(close(fd));
    Check(r == -1 && (e == ECONNREFUSED || e == ETIMEDOUT), "close once the driver is gone: %d (%s)", r,
          strerror(e));
    Expect("the descriptor is closed all the same", CALL(fcntl(fd, F_GETFD)), e, -1, EBADF);
    Expect("open once the driver is gone", CALL(open(node1, O_RDWR)), e, -1, ECONNREFUSED);
}

int main(int argc, char **argv) {
    self = argv[0];
    if (argc == 2 && strcmp(argv[1], "print-preload") == 0) {
        const char *preload = getenv("LD_PRELOAD");
        printf("%s\n", preload != NULL ? preload : "");
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "exec-child") == 0) {
        node1 = argv[2];
        return ExecChild(atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    }
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: preload_client GROUP NODE ID [NODE2 ID2]\n");
        return 2;
    }
    node1 = argv[2];
    id1 = atoi(argv[3]);
    if (argc == 6) {
        node2 = argv[4];
        id2 = atoi(argv[5]);
    }
    const char *group = argv[1];
    if (strcmp(group, "payload") == 0) {
        GroupPayload();
    } else if (strcmp(group, "range") == 0) {
        GroupRange();
    } else if (strcmp(group, "legacy") == 0) {
        GroupLegacy();
    } else if (strcmp(group, "unrouted") == 0) {
        char dir[PATH_MAX];
        snprintf(dir, sizeof dir, "%s", getenv("QX_TEST_DIR") ? getenv("QX_TEST_DIR") : "/tmp");
        GroupUnrouted(dir);
    } else if (strcmp(group, "refused") == 0) {
        GroupRefused();
    } else if (strcmp(group, "dup") == 0 && node2 != NULL) {
        GroupDup();
    } else if (strcmp(group, "threads") == 0 && node2 != NULL) {
        GroupThreads();
    } else if (strcmp(group, "fork") == 0 && node2 != NULL) {
        GroupFork();
    } else if (strcmp(group, "fork-busy") == 0 && node2 != NULL) {
        GroupForkBusy();
    } else if (strcmp(group, "exec") == 0) {
        GroupExec();
    } else if (strcmp(group, "entries") == 0) {
        GroupEntries();
    } else if (strcmp(group, "cancel") == 0) {
        GroupCancel();
    } else if (strcmp(group, "bad") == 0) {
        GroupBad();
    } else if (strcmp(group, "gone") == 0) {
        GroupGone();
    } else if (strcmp(group, "ahead") == 0) {
        GroupAhead();
    } else if (strcmp(group, "keep") == 0) {
        GroupKeep();
    } else if (strcmp(group, "old-library") == 0) {
        GroupOldLibrary();
    } else {
        fprintf(stderr, "preload_client: unknown group %s (or it needs two nodes)\n", group);
        return 2;
    }
    return failures == 0 ? 0 : 1;
}

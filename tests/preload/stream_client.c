/* SPDX-License-Identifier: MIT */
/*
 * stream_client.c - an unmodified program that reads, writes, polls and
 * epolls the loopback sample driver's node (examples/zelhealth_loop.c)
 * through the shim.  It knows nothing of the library; it is built with
 * -D_FORTIFY_SOURCE=2 -O2, so that its reads and polls are the C library's
 * fortified entry points.
 *
 * Usage: preload_stream_client GROUP NODE
 *   epoll   level-triggered, edge-triggered and one-shot entries, alone and
 *           beside a pipe; errors and the life of an entry
 *   wake    a poll, a select and an epoll_wait beside a pipe woken by
 *           another process's write to the node; a ppoll and a pselect
 *           of the node alone interrupted by a signal their mask lets
 *           through
 *   idle    a poll of the node beside a pipe for 1 s with nothing ready
 *           (the driver's log tells how often it was asked meanwhile)
 *   fortify read, poll and ppoll of the node, through __read_chk,
 *           __poll_chk and __ppoll_chk
 *   termios tcgetattr, tcsetattr, cfmakeraw, tcflush, tcdrain, tcflow,
 *           tcsendbreak, the speed calls, isatty and ttyname's answer
 * Prints "ok GROUP" and exits 0, or names the first failed check and exits
 * 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const char *node;

#define CHECK(cond, ...)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            printf("FAIL line %d: ", __LINE__);                                                              \
            printf(__VA_ARGS__);                                                                             \
            printf(" (errno %d %s)\n", errno, strerror(errno));                                              \
            exit(1);                                                                                         \
        }                                                                                                    \
    } while (0)

static int OpenNode(int flags) {
    int fd = open(node, flags);
    CHECK(fd >= 0, "open %s", node);
    return fd;
}

static void Put(int fd, const char *text) {
    ssize_t n = write(fd, text, strlen(text));
    CHECK(n == (ssize_t)strlen(text), "write '%s' gave %zd", text, n);
}

/* Empties the loop. */
static void Drain(int fd) {
    int flags = fcntl(fd, F_GETFL);
    CHECK(fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "F_SETFL");
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    CHECK(errno == EAGAIN, "drain ended without EAGAIN");
    CHECK(fcntl(fd, F_SETFL, flags) == 0, "F_SETFL back");
}

/* A child that writes `text` to the node after `ms` milliseconds. */
static pid_t WriteLater(int ms, const char *text) {
    pid_t pid = fork();
    CHECK(pid >= 0, "fork");
    if (pid == 0) {
        struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        int fd = open(node, O_WRONLY);
        if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) _exit(1);
        close(fd);
        _exit(0);
    }
    return pid;
}

static volatile sig_atomic_t caught;
static void Caught(int sig) {
    (void)sig;
    caught = 1;
}

/* A child that sends SIGUSR1 to this process after `ms` milliseconds. */
static pid_t SignalLater(int ms) {
    pid_t parent = getpid();
    pid_t pid = fork();
    CHECK(pid >= 0, "fork");
    if (pid == 0) {
        struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        _exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
    }
    return pid;
}

static void Reap(pid_t pid) {
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "writer failed");
}

/* One epoll_wait: the number of events, each entry's data in got[]. */
static int Wait(int ep, int max, int timeout, unsigned long long *got, unsigned *bits) {
    struct epoll_event ev[8];
    int n = epoll_wait(ep, ev, max, timeout);
    for (int i = 0; i < n; i++) {
        got[i] = ev[i].data.u64;
        bits[i] = ev[i].events;
    }
    return n;
}

static void Add(int ep, int op, int fd, unsigned events, unsigned long long data) {
    struct epoll_event ev = {.events = events, .data.u64 = data};
    CHECK(epoll_ctl(ep, op, fd, &ev) == 0, "epoll_ctl op %d fd %d", op, fd);
}

static void Epoll(void) {
    int fd = OpenNode(O_RDWR);
    Drain(fd);
    int pipes[2];
    CHECK(pipe(pipes) == 0, "pipe");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    CHECK(ep >= 0, "epoll_create1");
    unsigned long long got[8];
    unsigned bits[8];

    /* Errors, as the kernel gives them. */
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 1};
    CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == -1 && errno == ENOENT, "MOD before ADD");
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, fd, &ev) == -1 && errno == ENOENT, "DEL before ADD");
    CHECK(epoll_ctl(pipes[0], EPOLL_CTL_ADD, fd, &ev) == -1 && errno == EINVAL, "a pipe as the set");
    CHECK(epoll_ctl(9999, EPOLL_CTL_ADD, fd, &ev) == -1 && errno == EBADF, "no set");
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, NULL) == -1 && errno == EFAULT, "no event");
    Add(ep, EPOLL_CTL_ADD, fd, EPOLLIN, 1);
    CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == -1 && errno == EEXIST, "ADD twice");
    Add(ep, EPOLL_CTL_ADD, pipes[0], EPOLLIN, 2);

    /* Level-triggered: nothing, the pipe, the node, and the node again
     * while it holds bytes. */
    CHECK(Wait(ep, 8, 50, got, bits) == 0, "nothing ready");
    CHECK(write(pipes[1], "p", 1) == 1, "pipe write");
    CHECK(Wait(ep, 8, 1000, got, bits) == 1 && got[0] == 2 && bits[0] == EPOLLIN, "the pipe alone");
    char c;
    CHECK(read(pipes[0], &c, 1) == 1, "pipe read");
    Put(fd, "ab");
    CHECK(Wait(ep, 8, 1000, got, bits) == 1 && got[0] == 1 && bits[0] == EPOLLIN, "the node alone");
    CHECK(Wait(ep, 8, 0, got, bits) == 1 && got[0] == 1, "the node again (level-triggered)");
    /* Both ready, one event at a time: each gets its turn. */
    CHECK(write(pipes[1], "p", 1) == 1, "pipe write");
    int seen = 0;
    for (int i = 0; i < 2; i++) {
        CHECK(Wait(ep, 1, 1000, got, bits) == 1, "one of two");
        seen |= (int)got[0];
    }
    CHECK(seen == 3, "both had a turn with room for one event (saw %d)", seen);
    CHECK(Wait(ep, 8, 0, got, bits) == 2, "both with room for two");
    CHECK(read(pipes[0], &c, 1) == 1, "pipe read");
    Drain(fd);

    /* MOD: the events and the data change. */
    Add(ep, EPOLL_CTL_MOD, fd, EPOLLOUT, 7);
    CHECK(Wait(ep, 8, 1000, got, bits) == 1 && got[0] == 7 && bits[0] == EPOLLOUT, "EPOLLOUT after MOD");
    Add(ep, EPOLL_CTL_MOD, fd, EPOLLIN, 1);
    CHECK(Wait(ep, 8, 0, got, bits) == 0, "back to EPOLLIN: empty");

    /* The mask and the timespec of epoll_pwait and epoll_pwait2. */
    sigset_t mask;
    sigemptyset(&mask);
    struct epoll_event out[4];
    Put(fd, "x");
    CHECK(epoll_pwait(ep, out, 4, 1000, &mask) == 1 && out[0].data.u64 == 1, "epoll_pwait");
    struct timespec brief = {0, 1000000};
    CHECK(epoll_pwait2(ep, out, 4, &brief, &mask) == 1 && out[0].data.u64 == 1, "epoll_pwait2");
    struct timespec bad = {0, 2000000000L};
    CHECK(epoll_pwait2(ep, out, 4, &bad, NULL) == -1 && errno == EINVAL, "epoll_pwait2 with a bad time");
    Drain(fd);

    /* One-shot: once, then not until MOD arms it again. */
    Add(ep, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLONESHOT, 1);
    Put(fd, "o");
    CHECK(Wait(ep, 8, 1000, got, bits) == 1 && got[0] == 1, "one-shot: once");
    CHECK(Wait(ep, 8, 50, got, bits) == 0, "one-shot: not twice");
    Add(ep, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLONESHOT, 1);
    CHECK(Wait(ep, 8, 0, got, bits) == 1 && got[0] == 1, "one-shot: armed again by MOD");
    Drain(fd);

    /* Edge-triggered: once per wake; a read that answered EAGAIN, or the
     * driver's notification while waiting, is a wake. */
    Add(ep, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLET, 1);
    CHECK(Wait(ep, 8, 0, got, bits) == 0, "edge: empty");
    Put(fd, "e1");
    CHECK(Wait(ep, 8, 1000, got, bits) == 1 && got[0] == 1, "edge: ready");
    CHECK(Wait(ep, 8, 50, got, bits) == 0, "edge: not again without a wake");
    CHECK(read(fd, &c, 1) == 1, "edge: a read");
    CHECK(Wait(ep, 8, 0, got, bits) == 0, "edge: a read that found bytes is no wake");
    pid_t writer = WriteLater(100, "e2");
    CHECK(Wait(ep, 8, 5000, got, bits) == 1 && got[0] == 1, "edge: woken by another process's write");
    Reap(writer);
    Drain(fd); /* ends with EAGAIN */
    Put(fd, "e3");
    CHECK(Wait(ep, 8, 0, got, bits) == 1 && got[0] == 1, "edge: ready after a read answered EAGAIN");
    /* Bytes left unread, and a wait longer than the wait's re-ask: the
     * next write still wakes it. */
    writer = WriteLater(600, "e4");
    CHECK(Wait(ep, 8, 10000, got, bits) == 1 && got[0] == 1, "edge: woken after a long wait beside unread bytes");
    Reap(writer);
    Drain(fd);

    /* An entry belongs to the open file: a copy keeps it, DEL ends it, and
     * the file's last close takes it away. */
    Add(ep, EPOLL_CTL_MOD, fd, EPOLLIN, 1);
    int copy = dup(fd);
    CHECK(copy >= 0, "dup");
    Put(copy, "d");
    CHECK(Wait(ep, 8, 1000, got, bits) == 1 && got[0] == 1, "entry through the copy");
    CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL) == 0, "DEL");
    CHECK(Wait(ep, 8, 0, got, bits) == 0, "nothing after DEL");
    Add(ep, EPOLL_CTL_ADD, fd, EPOLLIN, 1);
    close(fd);
    CHECK(Wait(ep, 8, 0, got, bits) == 1 && got[0] == 1, "still there while a copy is open");
    Drain(copy);
    close(copy);
    int other = OpenNode(O_RDWR);
    Put(other, "n");
    CHECK(Wait(ep, 8, 50, got, bits) == 0, "gone with the file's last close");
    Drain(other);
    close(other);

    /* A closed set: its number names no routed entries, also when a new
     * set takes it. */
    fd = OpenNode(O_RDWR);
    Add(ep, EPOLL_CTL_ADD, fd, EPOLLIN, 1);
    int number = ep;
    close(ep);
    int spare[64], spares = 0;
    for (ep = epoll_create1(0); ep >= 0 && ep != number && spares < 64; ep = epoll_create1(0)) spare[spares++] = ep;
    CHECK(ep == number, "the number again (%d, %d)", ep, number);
    while (spares > 0) close(spare[--spares]);
    Put(fd, "s");
    CHECK(Wait(ep, 8, 0, got, bits) == 0, "a new set on the number has nothing of the old");
    Drain(fd);
    close(fd);
    close(ep);
}

static void Wake(void) {
    int fd = OpenNode(O_RDWR);
    Drain(fd);
    int pipes[2];
    CHECK(pipe(pipes) == 0, "pipe");

    /* poll, for ever, woken by the node. */
    pid_t writer = WriteLater(200, "w");
    struct pollfd p[2] = {{pipes[0], POLLIN, 0}, {fd, POLLIN, 0}};
    CHECK(poll(p, 2, -1) == 1 && p[1].revents == POLLIN && p[0].revents == 0, "poll woken by the node");
    Reap(writer);
    Drain(fd);

    /* ppoll with a timeout, woken by the node. */
    writer = WriteLater(200, "w");
    struct timespec t = {10, 0};
    sigset_t mask;
    sigemptyset(&mask);
    CHECK(ppoll(p, 2, &t, &mask) == 1 && p[1].revents == POLLIN, "ppoll woken by the node");
    Reap(writer);
    Drain(fd);

    /* select, woken by the node. */
    writer = WriteLater(200, "w");
    fd_set r;
    FD_ZERO(&r);
    FD_SET(pipes[0], &r);
    FD_SET(fd, &r);
    int top = (fd > pipes[0] ? fd : pipes[0]) + 1;
    CHECK(select(top, &r, NULL, NULL, NULL) == 1 && FD_ISSET(fd, &r) && !FD_ISSET(pipes[0], &r),
          "select woken by the node");
    Reap(writer);
    Drain(fd);

    /* Two nodes' descriptors and the pipe, woken by the pipe. */
    int second = OpenNode(O_RDONLY);
    struct pollfd q[3] = {{fd, POLLIN, 0}, {second, POLLIN, 0}, {pipes[0], POLLIN, 0}};
    pid_t piper = fork();
    CHECK(piper >= 0, "fork");
    if (piper == 0) {
        struct timespec pause = {0, 200000000L};
        nanosleep(&pause, NULL);
        _exit(write(pipes[1], "p", 1) == 1 ? 0 : 1);
    }
    CHECK(poll(q, 3, -1) == 1 && q[2].revents == POLLIN && q[0].revents == 0 && q[1].revents == 0,
          "poll of two routed descriptors woken by the pipe");
    Reap(piper);
    char c;
    CHECK(read(pipes[0], &c, 1) == 1, "pipe read");
    close(second);

    /* epoll_wait, for ever, woken by the node. */
    int ep = epoll_create1(0);
    CHECK(ep >= 0, "epoll_create1");
    Add(ep, EPOLL_CTL_ADD, fd, EPOLLIN, 1);
    Add(ep, EPOLL_CTL_ADD, pipes[0], EPOLLIN, 2);
    writer = WriteLater(200, "w");
    unsigned long long got[8];
    unsigned bits[8];
    CHECK(Wait(ep, 8, -1, got, bits) == 1 && got[0] == 1, "epoll_wait woken by the node");
    Reap(writer);
    Drain(fd);
    close(ep);

    /* ppoll and pselect of the node alone, with SIGUSR1 blocked in the
     * program and let through by the call's mask: the signal interrupts
     * the wait (EINTR, its handler run), as it would a kernel device's. */
    struct sigaction on = {.sa_handler = Caught};
    sigemptyset(&on.sa_mask);
    CHECK(sigaction(SIGUSR1, &on, NULL) == 0, "sigaction");
    sigset_t blocked, through;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    CHECK(sigprocmask(SIG_BLOCK, &blocked, NULL) == 0, "sigprocmask");
    sigemptyset(&through);
    struct pollfd alone[1] = {{fd, POLLIN, 0}};
    struct timespec long_wait = {3, 0};
    pid_t signaller = SignalLater(200);
    caught = 0;
    CHECK(ppoll(alone, 1, &long_wait, &through) == -1 && errno == EINTR && caught == 1,
          "ppoll of the node alone interrupted by a signal its mask lets through");
    Reap(signaller);
    fd_set only;
    FD_ZERO(&only);
    FD_SET(fd, &only);
    signaller = SignalLater(200);
    caught = 0;
    CHECK(pselect(fd + 1, &only, NULL, NULL, &long_wait, &through) == -1 && errno == EINTR && caught == 1,
          "pselect of the node alone interrupted by a signal its mask lets through");
    Reap(signaller);
    /* With the node ready, the call reports it and the signal its mask
     * lets through stays pending, as the kernel leaves it: the handler runs
     * once the program unblocks it. */
    Put(fd, "r");
    CHECK(raise(SIGUSR1) == 0, "raise");
    caught = 0;
    CHECK(ppoll(alone, 1, &long_wait, &through) == 1 && alone[0].revents == POLLIN && caught == 0,
          "ppoll of a ready node alone reports it and leaves the signal pending");
    CHECK(sigprocmask(SIG_UNBLOCK, &blocked, NULL) == 0, "sigprocmask back");
    CHECK(caught == 1, "the pending signal's handler ran once unblocked");
    Drain(fd);
    close(fd);
}

static void Idle(void) {
    int fd = OpenNode(O_RDWR);
    Drain(fd);
    int pipes[2];
    CHECK(pipe(pipes) == 0, "pipe");
    struct pollfd p[2] = {{pipes[0], POLLIN, 0}, {fd, POLLIN, 0}};
    printf("idle start\n");
    fflush(stdout);
    CHECK(poll(p, 2, 1000) == 0, "nothing ready for a second");
    printf("idle end\n");
    fflush(stdout);
    close(fd);
}

/* Counts the compiler cannot know, so that the fortified calls check them
 * at run time: __read_chk, __poll_chk and __ppoll_chk. */
static volatile size_t readLength = 32;
static volatile nfds_t pollCount = 1;

static void Fortify(void) {
    int fd = OpenNode(O_RDWR);
    Drain(fd);
    Put(fd, "fortified");
    struct pollfd p[1] = {{fd, POLLIN, 0}};
    CHECK(poll(p, pollCount, 1000) == 1 && p[0].revents == POLLIN, "__poll_chk");
    struct timespec t = {1, 0};
    CHECK(ppoll(p, pollCount, &t, NULL) == 1 && p[0].revents == POLLIN, "__ppoll_chk");
    char buf[32];
    ssize_t n = read(fd, buf, readLength);
    CHECK(n == 9 && memcmp(buf, "fortified", 9) == 0, "__read_chk gave %zd", n);
    close(fd);
}

static void Termios(void) {
    int fd = OpenNode(O_RDWR);
    Drain(fd);
    CHECK(isatty(fd) == 1, "isatty of the node");
    struct termios t;
    CHECK(tcgetattr(fd, &t) == 0, "tcgetattr");
    CHECK((t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_cflag & CSIZE) == CS8, "the line's first settings");
    CHECK(cfgetospeed(&t) == B38400 && t.c_cc[VINTR] == 3 && t.c_cc[VMIN] == 1, "speed and control characters");

    /* Raw, at once; read back. */
    cfmakeraw(&t);
    CHECK(cfsetospeed(&t, B9600) == 0 && cfsetispeed(&t, B9600) == 0, "cfset*speed");
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    CHECK(tcsetattr(fd, TCSANOW, &t) == 0, "tcsetattr TCSANOW");
    struct termios back;
    memset(&back, 0xff, sizeof back);
    CHECK(tcgetattr(fd, &back) == 0, "tcgetattr after");
    CHECK(!(back.c_lflag & (ICANON | ECHO)) && !(back.c_oflag & OPOST), "raw settings kept");
    CHECK(cfgetospeed(&back) == B9600 && cfgetispeed(&back) == B9600, "the speed kept");
    CHECK(back.c_cc[VMIN] == 0 && back.c_cc[VTIME] == 5, "VMIN and VTIME kept");
    CHECK(back.c_cc[NCCS - 1] == _POSIX_VDISABLE, "control characters the kernel has not are disabled");

    /* TCSADRAIN keeps what is queued; TCSAFLUSH flushes it. */
    Put(fd, "q");
    CHECK(tcsetattr(fd, TCSADRAIN, &t) == 0, "tcsetattr TCSADRAIN");
    int queued = -1;
    CHECK(ioctl(fd, FIONREAD, &queued) == 0 && queued == 1, "FIONREAD after TCSADRAIN (%d)", queued);
    CHECK(tcsetattr(fd, TCSAFLUSH, &t) == 0, "tcsetattr TCSAFLUSH");
    CHECK(ioctl(fd, FIONREAD, &queued) == 0 && queued == 0, "FIONREAD after TCSAFLUSH (%d)", queued);
    CHECK(tcsetattr(fd, 99, &t) == -1 && errno == EINVAL, "tcsetattr with no such action");

    /* The driver answers the rest. */
    Put(fd, "f");
    CHECK(tcflush(fd, TCIFLUSH) == 0, "tcflush");
    CHECK(ioctl(fd, FIONREAD, &queued) == 0 && queued == 0, "flushed");
    CHECK(tcflush(fd, 99) == -1 && errno == EINVAL, "tcflush of no such queue: the driver's EINVAL");
    CHECK(tcdrain(fd) == 0, "tcdrain");
    CHECK(tcflow(fd, TCOOFF) == 0 && tcflow(fd, TCOON) == 0, "tcflow");
    CHECK(tcsendbreak(fd, 0) == 0 && tcsendbreak(fd, 250) == 0, "tcsendbreak");
    struct winsize w;
    CHECK(ioctl(fd, TIOCGWINSZ, &w) == 0 && w.ws_row == 24 && w.ws_col == 80, "TIOCGWINSZ");

    /* Not routed: the C library's own. */
    int pipes[2];
    CHECK(pipe(pipes) == 0, "pipe");
    CHECK(isatty(pipes[0]) == 0 && errno == ENOTTY, "isatty of a pipe");
    CHECK(tcgetattr(pipes[0], &t) == -1 && errno == ENOTTY, "tcgetattr of a pipe");
    close(pipes[0]);
    close(pipes[1]);
    close(fd);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: preload_stream_client epoll|wake|idle|fortify|termios NODE\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    node = argv[2];
    const char *group = argv[1];
    if (strcmp(group, "epoll") == 0) Epoll();
    else if (strcmp(group, "wake") == 0) Wake();
    else if (strcmp(group, "idle") == 0) Idle();
    else if (strcmp(group, "fortify") == 0) Fortify();
    else if (strcmp(group, "termios") == 0) Termios();
    else {
        fprintf(stderr, "preload_stream_client: no group %s\n", group);
        return 2;
    }
    printf("ok %s\n", group);
    return 0;
}

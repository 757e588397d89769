/* SPDX-License-Identifier: MIT */
/*
 * preload_bench.c - what the preload shim costs.
 *
 * Usage: qxbench_preload SHIM [--blocks B] [--iterations N]
 *
 * Runs itself again with SHIM in LD_PRELOAD, forks a server process that
 * serves one id with a 64-byte echo (qxCopyFromClient, qxCopyToClient), and
 * times in the client, in blocks of N calls:
 *   - the 64-byte _IOWR round trip as qxIoctlRequest makes it, and as an
 *     unmodified program's ioctl makes it through the shim;
 *   - open+close of /dev/null, ioctl(FIONREAD) on a pipe, close of a
 *     descriptor that is not open and an open that fails (/dev/null/none),
 *     through the shim and straight to the C library's own functions.
 * The two sides of each pair take turns at going first.  Prints the median
 * of the blocks for each, in ns per call, with the ratio or difference.  The
 * node is made in a temporary folder as root; otherwise the road is a
 * symbolic link to /dev/null (or another character device whose minor no
 * process serves).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qxtvointrfc.h"

#define ECHO _IOWR('Q', 1, unsigned char[64])
#define MAX_BLOCKS 101

static unsigned long long NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

static int Echo(int id, uint32_t cmd, uint64_t arg) {
    unsigned char buf[64];
    (void)cmd;
    if (qxCopyFromClient(id, buf, (void *)(uintptr_t)arg, 64) != 0) return -1;
    if (qxCopyToClient(id, (void *)(uintptr_t)arg, buf, 64) != 0) return -1;
    return 0;
}
static int Accept(int id) {
    (void)id;
    return 0;
}
static InterfaceOps ops = {Accept, Accept, NULL, Echo};

static int CompareDouble(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double Median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, CompareDouble);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*CloseFn)(int);
typedef int (*IoctlFn)(int, unsigned long, ...);

/* The server: registers an id and serves it until killed.  Writes the id and
 * the node's path to `out`. */
static void Serve(int out, const char *dir) {
    char path[512];
    int id = -1;
    snprintf(path, sizeof path, "%s/zelhealth-bench", dir);
    if (geteuid() == 0) {
        srand((unsigned)getpid());
        for (int i = 0; i < 500 && id < 0; i++) {
            int c = 1 + rand() % 255;
            if (qxRegisterInterface(c, &ops, REGISTER_SERVER) == 0) id = c;
        }
        if (id < 0 || qxMakeDeviceNode(path, (uint32_t)id, 0666) != 0) id = -1;
    } else {
        static const char *const devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom"};
        for (size_t i = 0; i < sizeof devices / sizeof devices[0] && id < 0; i++) {
            struct stat st;
            if (stat(devices[i], &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            int c = (int)(minor(st.st_rdev) & 0xff);
            unlink(path);
            if (symlink(devices[i], path) != 0) continue;
            if (qxRegisterInterface(c, &ops, REGISTER_SERVER) == 0) id = c;
        }
    }
    if (write(out, &id, sizeof id) != sizeof id || id < 0) _exit(1);
    if (write(out, path, sizeof path) != sizeof path) _exit(1);
    for (;;) pause();
}

enum { LIB64, SHIM64, OC_SHIM, OC_LIBC, IO_SHIM, IO_LIBC, CL_SHIM, CL_LIBC, OM_SHIM, OM_LIBC, KINDS };

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: qxbench_preload SHIM [--blocks B] [--iterations N]\n");
        return 2;
    }
    int blocks = 15, iterations = 20000;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--blocks") == 0) blocks = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--iterations") == 0) iterations = atoi(argv[i + 1]);
    }
    if (blocks < 1 || blocks > MAX_BLOCKS || iterations < 1) return 2;
    if (getenv("QXB_PRELOADED") == NULL) {
        setenv("LD_PRELOAD", argv[1], 1);
        setenv("QXB_PRELOADED", "1", 1);
        execv("/proc/self/exe", argv);
        perror("exec");
        return 1;
    }
    /* The C library's own functions, behind the shim's. */
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    OpenFn libcOpen = libc ? (OpenFn)dlsym(libc, "open") : NULL;
    CloseFn libcClose = libc ? (CloseFn)dlsym(libc, "close") : NULL;
    IoctlFn libcIoctl = libc ? (IoctlFn)dlsym(libc, "ioctl") : NULL;
    if (!libcOpen || !libcClose || !libcIoctl || (void *)libcOpen == (void *)open) {
        fprintf(stderr, "qxbench_preload: the shim is not in front of the C library\n");
        return 1;
    }

    char dir[] = "/tmp/qxbench-preload.XXXXXX";
    if (mkdtemp(dir) == NULL) return 1;
    chmod(dir, 0755);
    int pipes[2];
    if (pipe(pipes) != 0) return 1;
    pid_t server = fork();
    if (server == 0) {
        close(pipes[0]);
        Serve(pipes[1], dir);
    }
    close(pipes[1]);
    int id = -1;
    char path[512];
    if (read(pipes[0], &id, sizeof id) != sizeof id || id < 0 ||
        read(pipes[0], path, sizeof path) != sizeof path) {
        fprintf(stderr, "qxbench_preload: the server could not serve an id\n");
        kill(server, SIGKILL);
        waitpid(server, NULL, 0);
        rmdir(dir);
        return 1;
    }
    close(pipes[0]);

    /* The same id, opened both ways: the library's own, and the shim's. */
    int lib = qxOpenRequest(path, O_RDWR);
    int fd = open(path, O_RDWR);
    int data[2];
    if (lib != id || fd < 0 || pipe(data) != 0 || write(data[1], "x", 1) != 1) {
        fprintf(stderr, "qxbench_preload: opens failed (%d, %d): %s\n", lib, fd, strerror(errno));
        kill(server, SIGKILL);
        return 1;
    }

    unsigned char buf[64];
    memset(buf, 7, sizeof buf);
    static double t[KINDS][MAX_BLOCKS];
    int n = 0, bad = 0;
    /* One warm-up block, not counted. */
    for (int b = -1; b < blocks; b++) {
        for (int pass = 0; pass < 2; pass++) {
            int shim = (pass == 0) == ((b & 1) == 0);
            unsigned long long t0 = NowNs();
            if (shim) {
                for (int i = 0; i < iterations; i++) bad |= ioctl(fd, ECHO, buf);
            } else {
                for (int i = 0; i < iterations; i++) bad |= qxIoctlRequest(lib, ECHO, buf, 64);
            }
            unsigned long long t1 = NowNs();
            if (shim) {
                for (int i = 0; i < iterations; i++) bad |= close(open("/dev/null", O_RDONLY));
            } else {
                for (int i = 0; i < iterations; i++) bad |= libcClose(libcOpen("/dev/null", O_RDONLY));
            }
            unsigned long long t2 = NowNs();
            if (shim) {
                for (int i = 0; i < iterations; i++) bad |= ioctl(data[0], FIONREAD, &n) != 0;
            } else {
                for (int i = 0; i < iterations; i++) bad |= libcIoctl(data[0], FIONREAD, &n) != 0;
            }
            unsigned long long t3 = NowNs();
            if (shim) {
                for (int i = 0; i < iterations; i++) bad |= close(-1) != -1;
            } else {
                for (int i = 0; i < iterations; i++) bad |= libcClose(-1) != -1;
            }
            unsigned long long t4 = NowNs();
            if (shim) {
                for (int i = 0; i < iterations; i++) bad |= open("/dev/null/none", O_RDONLY) != -1;
            } else {
                for (int i = 0; i < iterations; i++) bad |= libcOpen("/dev/null/none", O_RDONLY) != -1;
            }
            unsigned long long t5 = NowNs();
            if (b < 0) continue;
            t[shim ? SHIM64 : LIB64][b] = (double)(t1 - t0) / iterations;
            t[shim ? OC_SHIM : OC_LIBC][b] = (double)(t2 - t1) / iterations;
            t[shim ? IO_SHIM : IO_LIBC][b] = (double)(t3 - t2) / iterations;
            t[shim ? CL_SHIM : CL_LIBC][b] = (double)(t4 - t3) / iterations;
            t[shim ? OM_SHIM : OM_LIBC][b] = (double)(t5 - t4) / iterations;
        }
    }
    close(fd);
    qxCloseRequest(lib);
    kill(server, SIGTERM);
    waitpid(server, NULL, 0);
    unlink(path);
    rmdir(dir);
    if (bad) {
        fprintf(stderr, "qxbench_preload: a call failed\n");
        return 1;
    }

    double m[KINDS];
    for (int k = 0; k < KINDS; k++) m[k] = Median(t[k], blocks);
    printf("# medians of %d blocks of %d calls, ns per call (%s road, id %d)\n", blocks, iterations,
           geteuid() == 0 ? "node" : "link", id);
    printf("ioctl_64B_IOWR qxIoctlRequest %.0f shim %.0f ratio %.3f\n", m[LIB64], m[SHIM64],
           m[SHIM64] / m[LIB64]);
    printf("open_close_unrouted shim %.1f libc %.1f extra %.1f\n", m[OC_SHIM], m[OC_LIBC],
           m[OC_SHIM] - m[OC_LIBC]);
    printf("ioctl_unrouted shim %.1f libc %.1f extra %.1f\n", m[IO_SHIM], m[IO_LIBC], m[IO_SHIM] - m[IO_LIBC]);
    printf("open_enotdir shim %.1f libc %.1f extra %.1f\n", m[OM_SHIM], m[OM_LIBC], m[OM_SHIM] - m[OM_LIBC]);
    printf("close_ebadf shim %.1f libc %.1f extra %.1f\n", m[CL_SHIM], m[CL_LIBC], m[CL_SHIM] - m[CL_LIBC]);
    return 0;
}

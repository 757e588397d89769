/* SPDX-License-Identifier: MIT */
/*
 * zelhealth_rtc.c - a real-time clock driver served from user space, for
 * the stock hwclock(8) to read and set through the preload shim:
 *
 *   qxhealthctl exec -- hwclock --show --rtc=/tmp/zelhealth-rtc
 *
 * It answers the RTC class's _IOC-encoded ioctls that hwclock makes:
 * RTC_RD_TIME (_IOR, struct rtc_time) with the system's UTC time plus the
 * clock's offset, RTC_SET_TIME (_IOW) by moving the offset, and the update
 * interrupt (RTC_UIE_ON, _IO) with -EINVAL, the kernel's answer of a clock
 * without one, so that hwclock waits for the next second by reading the
 * time.  Every other code gets -ENOTTY.  Each call is printed.
 *
 * Usage: zelhealth_rtc [--id N] [--existing-node] PATH
 *   With --existing-node, PATH already names a character device (for
 *   instance a symbolic link to /dev/null, for a user who may not make
 *   nodes); its minor is the id.  Otherwise the driver makes the node at
 *   PATH with id N (default: a free id) and removes it when it stops.
 * Stops on SIGINT or SIGTERM.  Exit status 0, 2 usage, 3 the id is served
 * already, 1 other failures.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/rtc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <qxtvointrfc.h>

static volatile long long offsetSeconds; /* the clock's time less the system's */

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("[rtc] ");
    vprintf(fmt, ap);
    printf("\n");
    fflush(stdout);
    va_end(ap);
}

static int rtc_open(int id) {
    say("open  id %d", id);
    return 0;
}

static int rtc_close(int id) {
    say("close id %d", id);
    return 0;
}

/* hwclock reads the time many times while it waits for a second to begin:
 * the reads are counted, and printed when the second changes. */
static long reads;
static time_t lastRead = -1;

static int rtc_ioctl(int id, uint32_t cmd, uint64_t arg) {
    void *client = (void *)(uintptr_t)arg;
    switch (cmd) {
    case RTC_RD_TIME: {
        time_t now = time(NULL) + (time_t)offsetSeconds;
        struct tm tm;
        gmtime_r(&now, &tm);
        struct rtc_time rtc;
        memset(&rtc, 0, sizeof rtc);
        rtc.tm_sec = tm.tm_sec;
        rtc.tm_min = tm.tm_min;
        rtc.tm_hour = tm.tm_hour;
        rtc.tm_mday = tm.tm_mday;
        rtc.tm_mon = tm.tm_mon;
        rtc.tm_year = tm.tm_year;
        rtc.tm_wday = tm.tm_wday;
        rtc.tm_yday = tm.tm_yday;
        reads++;
        if (now != lastRead) {
            say("ioctl RTC_RD_TIME (read %ld) -> %04d-%02d-%02d %02d:%02d:%02d UTC", reads, tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            lastRead = now;
        }
        return qxCopyToClient(id, client, &rtc, sizeof rtc) == 0 ? 0 : -EFAULT;
    }
    case RTC_SET_TIME: {
        struct rtc_time rtc;
        if (qxCopyFromClient(id, &rtc, client, sizeof rtc) != 0) return -EFAULT;
        struct tm tm = {.tm_sec = rtc.tm_sec,
                        .tm_min = rtc.tm_min,
                        .tm_hour = rtc.tm_hour,
                        .tm_mday = rtc.tm_mday,
                        .tm_mon = rtc.tm_mon,
                        .tm_year = rtc.tm_year};
        time_t set = timegm(&tm);
        if (set == (time_t)-1 || rtc.tm_mon < 0 || rtc.tm_mon > 11 || rtc.tm_mday < 1) return -EINVAL;
        offsetSeconds = (long long)set - (long long)time(NULL);
        say("ioctl RTC_SET_TIME %04d-%02d-%02d %02d:%02d:%02d UTC (offset %+lld s)", rtc.tm_year + 1900,
            rtc.tm_mon + 1, rtc.tm_mday, rtc.tm_hour, rtc.tm_min, rtc.tm_sec, (long long)offsetSeconds);
        lastRead = -1;
        return 0;
    }
    case RTC_UIE_ON:
    case RTC_UIE_OFF:
        say("ioctl RTC_UIE_%s -> -EINVAL (no update interrupt: the reader polls)",
            cmd == RTC_UIE_ON ? "ON" : "OFF");
        return -EINVAL;
    default:
        say("ioctl 0x%08x -> -ENOTTY", cmd);
        return -ENOTTY;
    }
}

static InterfaceOps ops = {rtc_open, rtc_close, NULL, rtc_ioctl};

static volatile sig_atomic_t stopping;
static void Stop(int sig) { stopping = sig; }

int main(int argc, char **argv) {
    long id = -1;
    int existing = 0;
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            char *end;
            id = strtol(argv[++i], &end, 10);
            if (*end != '\0' || id < 0 || id > 255) {
                fprintf(stderr, "zelhealth_rtc: --id wants 0 to 255\n");
                return 2;
            }
        } else if (strcmp(argv[i], "--existing-node") == 0) {
            existing = 1;
        } else if (path == NULL && argv[i][0] != '-') {
            path = argv[i];
        } else {
            path = NULL;
            break;
        }
    }
    if (path == NULL || strstr(path, "zelhealth") == NULL) {
        fprintf(stderr, "usage: zelhealth_rtc [--id N] [--existing-node] PATH (PATH must contain \"zelhealth\")\n");
        return 2;
    }

    if (existing) {
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
            fprintf(stderr, "zelhealth_rtc: %s is no character device\n", path);
            return 1;
        }
        id = (long)(minor(st.st_rdev) & 0xff);
        if (qxRegisterInterface((int)id, &ops, REGISTER_SERVER) != 0) return 3;
    } else if (id >= 0) {
        if (qxRegisterInterface((int)id, &ops, REGISTER_SERVER) != 0) return 3;
    } else {
        srand((unsigned)getpid() ^ (unsigned)time(NULL));
        for (int tries = 0; tries < 500 && id < 0; tries++) {
            int candidate = 1 + rand() % 255;
            if (qxRegisterInterface(candidate, &ops, REGISTER_SERVER) == 0) id = candidate;
        }
        if (id < 0) return 3;
    }
    if (!existing && qxMakeDeviceNode(path, (uint32_t)id, 0666) != 0) {
        qxUnRegisterInterface((int)id);
        return 1;
    }
    signal(SIGINT, Stop);
    signal(SIGTERM, Stop);
    say("ready: serving id %ld at %s", id, path);
    while (!stopping) pause();
    qxUnRegisterInterface((int)id);
    if (!existing) qxRemoveDeviceNode(path);
    say("stopped: %ld time reads served", reads);
    return 0;
}

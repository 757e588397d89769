/* SPDX-License-Identifier: MIT */
/*
 * zelhealth_client.c - a client of the sample zelhealth device.
 *
 * Uses the device through qxOpenRequest, qxIoctlRequest and qxCloseRequest,
 * the calls a program makes where it would call open, ioctl and close: the
 * node's path contains "zelhealth", so each call travels to the driver
 * process (zelhealth_driver) that serves the node's minor number.
 *
 * Usage: zelhealth_client PATH
 *
 * It reads and changes the settings, writes the buffer, reads it back,
 * asks for a checksum, and tries a bad setting and an unknown command to
 * show how the driver's statuses come back.  Each step prints its status
 * and payload.  Exit status: 0 when every step answered as the device
 * promises, 1 otherwise, 2 on a usage error.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qxtvointrfc.h"
#include "zelhealth_driver.h"

static int failures;

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("[client] ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    va_end(args);
}

/* Notes a step whose answer was not the one expected. */
static void expect(int ok, const char *what) {
    if (!ok) {
        failures++;
        say("         UNEXPECTED: %s", what);
    }
}

/* A status as the device returns it: 0 or a positive result, a negative
 * errno value from the driver (the kernel's convention, which the sample
 * driver follows), or -1 when the exchange itself failed (errno tells why;
 * which is why a driver does not answer -EPERM, which reads as -1). */
static const char *status_text(int status, int saved_errno) {
    static char text[160];
    if (status == 0)
        snprintf(text, sizeof text, "0 (ok)");
    else if (status == -1)
        snprintf(text, sizeof text, "-1 (the exchange failed: %s)", strerror(saved_errno));
    else if (status < 0)
        snprintf(text, sizeof text, "%d (from the driver: %s)", status, strerror(-status));
    else
        snprintf(text, sizeof text, "%d (a result)", status);
    return text;
}

/* The up to 16 first bytes, in hex. */
static void print_bytes(const char *label, const void *data, size_t n) {
    const unsigned char *p = data;
    char line[128] = "";
    int used = 0;
    size_t shown = n < 16 ? n : 16;
    /* The bytes were written by the driver's reply, which the analyzer cannot see. */
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
    for (size_t i = 0; i < shown; i++) used += snprintf(line + used, sizeof line - (size_t)used, " %02x", p[i]);
    say("         %s %zu bytes:%s%s", label, n, line, shown < n ? " ..." : "");
}

/* One ioctl with its printout: the name, the code, the bytes sent. */
static int device_ioctl(int fd, const char *name, uint32_t cmd, void *arg, uint32_t in_len) {
    say("ioctl %s (cmd 0x%08x), %u input bytes", name, cmd, in_len);
    if (in_len > 0) print_bytes("sending", arg, in_len);
    int status = qxIoctlRequest(fd, cmd, arg, in_len);
    int saved = errno;
    say("         status %s", status_text(status, saved));
    return status;
}

static void print_settings(const struct zelhealth_settings *s) {
    say("         settings: rate %u Hz, gain %u, offset %d mV, label \"%.*s\"", s->sample_rate_hz, s->gain,
        s->offset_mv, (int)sizeof s->label, s->label);
}

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: zelhealth_client PATH\n"
                        "Talks to the zelhealth driver that serves the node PATH.\n");
        return argc == 2 && strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    const char *path = argv[1];
    if (strstr(path, "zelhealth") == NULL) {
        /* Other paths go to the system's open, not to a driver. */
        fprintf(stderr, "zelhealth_client: the path must contain \"zelhealth\": %s\n", path);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* open: the node's minor number becomes the descriptor (the interface
     * id).  The library does not open the node itself; it asks the driver. */
    struct stat st;
    int expected_id = stat(path, &st) == 0 ? (int)(st.st_rdev & 0xff) : -1;
    say("opening %s", path);
    int fd = qxOpenRequest(path, O_RDWR);
    int saved = errno;
    if (fd < 0) {
        say("qxOpenRequest(\"%s\", O_RDWR) = %d: %s", path, fd, strerror(saved));
        say("is the driver running? (zelhealth_driver %s)", path);
        return 1;
    }
    if (fd != expected_id) {
        /* A driver that refuses the open has its status returned as is. */
        say("qxOpenRequest(\"%s\", O_RDWR) = %d: refused by the driver (%s)", path, fd, strerror(fd));
        return 1;
    }
    say("qxOpenRequest(\"%s\", O_RDWR) = %d (the interface id)", path, fd);

    /* GET_SETTINGS: output only.  The driver stages the bytes, the library
     * stores them here, at &settings, before the call returns. */
    struct zelhealth_settings settings;
    memset(&settings, 0xee, sizeof settings);
    int status = device_ioctl(fd, "GET_SETTINGS", ZELHEALTH_GET_SETTINGS, &settings, 0);
    expect(status == 0, "GET_SETTINGS failed");
    if (status == 0) print_settings(&settings);

    /* SET_SETTINGS: input only. */
    struct zelhealth_settings wanted = {48000, 4, -250, "zelhealth demo"};
    status = device_ioctl(fd, "SET_SETTINGS", ZELHEALTH_SET_SETTINGS, &wanted, sizeof wanted);
    expect(status == 0, "SET_SETTINGS failed");

    /* ... and read them back. */
    memset(&settings, 0, sizeof settings);
    status = device_ioctl(fd, "GET_SETTINGS", ZELHEALTH_GET_SETTINGS, &settings, 0);
    expect(status == 0 && memcmp(&settings, &wanted, sizeof wanted) == 0, "settings read back differ");
    if (status == 0) print_settings(&settings);

    /* A setting the driver refuses: its status, -EINVAL, comes back as is. */
    struct zelhealth_settings bad = wanted;
    bad.gain = 0;
    status = device_ioctl(fd, "SET_SETTINGS (gain 0)", ZELHEALTH_SET_SETTINGS, &bad, sizeof bad);
    expect(status == -EINVAL, "a gain of 0 was not refused with -EINVAL");

    /* WRITE_BUFFER: send only the message; the rest of the 4 KiB reaches
     * the driver as zeros. */
    static unsigned char buffer[ZELHEALTH_BUFFER_SIZE];
    char message[96];
    int message_len = snprintf(message, sizeof message, "Hello from zelhealth_client, pid %ld", (long)getpid());
    memcpy(buffer, message, (size_t)message_len + 1);
    status = device_ioctl(fd, "WRITE_BUFFER", ZELHEALTH_WRITE_BUFFER, buffer, (uint32_t)message_len + 1);
    expect(status == 0, "WRITE_BUFFER failed");

    /* READ_BUFFER: a full 4096-byte payload back. */
    static unsigned char readback[ZELHEALTH_BUFFER_SIZE];
    memset(readback, 0xee, sizeof readback);
    status = device_ioctl(fd, "READ_BUFFER", ZELHEALTH_READ_BUFFER, readback, 0);
    expect(status == 0 && memcmp(readback, buffer, sizeof buffer) == 0, "buffer read back differs");
    if (status == 0) {
        print_bytes("received", readback, sizeof readback);
        say("         text: \"%.*s\"", (int)strnlen((const char *)readback, 80), (const char *)readback);
    }

    /* CHECKSUM: input and output in one call. */
    struct zelhealth_checksum sum = {0, ZELHEALTH_BUFFER_SIZE, 0};
    status = device_ioctl(fd, "CHECKSUM", ZELHEALTH_CHECKSUM, &sum, sizeof sum);
    uint32_t local = zelhealth_crc32(buffer, sizeof buffer);
    expect(status == 0 && sum.crc32 == local, "checksum differs from the one computed here");
    if (status == 0)
        say("         crc32 of bytes %u..%u: %08x (computed here: %08x)", sum.offset, sum.offset + sum.length,
            sum.crc32, local);

    /* A command the device does not know: -ENOTTY, as from a kernel driver. */
    status = device_ioctl(fd, "unknown command", _IO(ZELHEALTH_IOC_MAGIC, 99), NULL, 0);
    expect(status == -ENOTTY, "an unknown command was not refused with -ENOTTY");

    /* close: the last close of the id in this process also unregisters it. */
    status = qxCloseRequest(fd);
    saved = errno;
    say("qxCloseRequest(%d) = %s", fd, status_text(status, saved));
    expect(status == 0, "close failed");

    if (failures == 0)
        say("done: every step answered as expected");
    else
        say("done: %d step(s) did not answer as expected", failures);
    return failures == 0 ? 0 : 1;
}

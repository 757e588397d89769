/* SPDX-License-Identifier: MIT */
/*
 * zelhealth_driver.c - a sample character-device driver served from user space.
 *
 * Copy this file to start your own driver.  It shows the whole life of a
 * server process:
 *
 *   1. register an interface id with its operations table (REGISTER_SERVER);
 *   2. make the device node that clients open (its path contains
 *      "zelhealth", its minor number is the id);
 *   3. answer open, close and ioctl requests on the library's receive thread,
 *      moving payload with qxCopyFromClient and qxCopyToClient;
 *   4. on SIGINT or SIGTERM: unregister the id and remove the node.
 *
 * Started by systemd as a Type=notify service, it tells the service manager
 * when it is ready, through $NOTIFY_SOCKET (docs/DEPLOY.md).
 *
 * The device holds a few settings and a 4 KiB buffer; its commands are in
 * zelhealth_driver.h, shared with the client.
 *
 * Usage: zelhealth_driver [--id N] [--mode OCTAL] [--existing-node] PATH
 *
 * Exit status: 0 after a clean shutdown, 1 on an error, 2 on a usage error,
 * 3 when another process already serves the id, 4 when the node cannot be
 * made (making device nodes needs root, or CAP_MKNOD).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxtvointrfc.h"
#include "zelhealth_driver.h"

enum { EXIT_USAGE = 2, EXIT_ID_TAKEN = 3, EXIT_NO_NODE = 4 };

/*
 * The device's state.  The operations below run on the interface's receive
 * thread, one request at a time, so they need no lock of their own; the main
 * thread never touches this state while the interface is registered.
 */
static struct {
    struct zelhealth_settings settings;
    unsigned char buffer[ZELHEALTH_BUFFER_SIZE];
    unsigned opens; /* opens not yet followed by a close, all clients */
} device = {ZELHEALTH_DEFAULT_SETTINGS, {0}, 0};

/* One line of output per step.  stdout is line-buffered (see main), so the
 * lines of the driver and of its clients appear in the order they happen. */
static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("[driver] ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    va_end(args);
}

/* "n bytes: aa bb cc ..." - the whole payload when it is short, otherwise
 * its first 16 bytes and its CRC-32. */
static void describe_bytes(char *out, size_t size, const void *data, size_t n) {
    const unsigned char *p = data;
    size_t shown = n <= 64 ? n : 16;
    int used = snprintf(out, size, "%zu bytes:", n);
    for (size_t i = 0; i < shown && used > 0 && (size_t)used < size; i++)
        used += snprintf(out + used, size - (size_t)used, " %02x", p[i]);
    if (shown < n && used > 0 && (size_t)used < size)
        snprintf(out + used, size - (size_t)used, " ... (crc32 %08x)", zelhealth_crc32(data, n));
}

static const char *command_name(uint32_t cmd) {
    switch (cmd) {
    case ZELHEALTH_SET_SETTINGS: return "SET_SETTINGS";
    case ZELHEALTH_GET_SETTINGS: return "GET_SETTINGS";
    case ZELHEALTH_WRITE_BUFFER: return "WRITE_BUFFER";
    case ZELHEALTH_READ_BUFFER: return "READ_BUFFER";
    case ZELHEALTH_CHECKSUM: return "CHECKSUM";
    default: return "unknown command";
    }
}

/* ---- the operations table ------------------------------------------------ */

static int zelhealth_open(int id) {
    device.opens++;
    say("open  id %d -> status 0 (%u open)", id, device.opens);
    return 0;
}

static int zelhealth_close(int id) {
    if (device.opens > 0) device.opens--;
    say("close id %d -> status 0 (%u open)", id, device.opens);
    return 0;
}

/* Reads the command's input from the request.  `arg` is the client's
 * address: it is only handed back to the library, never dereferenced. */
static int copy_in(int id, void *into, uint64_t arg, size_t size) {
    if (qxCopyFromClient(id, into, (const void *)(uintptr_t)arg, (uint32_t)size) != 0) return -EFAULT;
    char text[256];
    describe_bytes(text, sizeof text, into, size);
    say("      read input, %s", text);
    return 0;
}

/* Stages the command's output in the reply, for the client to store at the
 * address it passed. */
static int copy_out(int id, uint64_t arg, const void *from, size_t size) {
    if (qxCopyToClient(id, (void *)(uintptr_t)arg, from, (uint32_t)size) != 0) return -EFAULT;
    char text[256];
    describe_bytes(text, sizeof text, from, size);
    say("      staged output for client address 0x%llx, %s", (unsigned long long)arg, text);
    return 0;
}

static int valid_settings(const struct zelhealth_settings *s) {
    return s->sample_rate_hz >= 1 && s->sample_rate_hz <= 100000 && s->gain >= 1 && s->gain <= 64 &&
           memchr(s->label, 0, sizeof s->label) != NULL;
}

/* Statuses follow the kernel's convention: 0 (or a positive result) for
 * success, a negative errno for a failure.  A library client gets them as
 * they are, and a program through the preload shim gets -1 with that errno,
 * so the same driver is right for both. */
static int handle_ioctl(int id, uint32_t cmd, uint64_t arg) {
    /* Like a kernel driver, take the argument's size from the command code. */
    size_t size = _IOC_SIZE(cmd);
    int status;

    switch (cmd) {
    case ZELHEALTH_SET_SETTINGS: {
        struct zelhealth_settings s;
        if ((status = copy_in(id, &s, arg, size)) != 0) return status;
        if (!valid_settings(&s)) return -EINVAL;
        device.settings = s;
        say("      settings now: rate %u Hz, gain %u, offset %d mV, label \"%s\"", s.sample_rate_hz, s.gain,
            s.offset_mv, s.label);
        return 0;
    }
    case ZELHEALTH_GET_SETTINGS:
        return copy_out(id, arg, &device.settings, size);
    case ZELHEALTH_WRITE_BUFFER:
        /* Bytes past what the client sent arrive as zeros. */
        return copy_in(id, device.buffer, arg, size);
    case ZELHEALTH_READ_BUFFER:
        return copy_out(id, arg, device.buffer, size);
    case ZELHEALTH_CHECKSUM: {
        struct zelhealth_checksum c;
        if ((status = copy_in(id, &c, arg, size)) != 0) return status;
        if (c.offset > ZELHEALTH_BUFFER_SIZE || c.length > ZELHEALTH_BUFFER_SIZE - c.offset) return -EINVAL;
        c.crc32 = zelhealth_crc32(device.buffer + c.offset, c.length);
        say("      crc32 of bytes %u..%u is %08x", c.offset, c.offset + c.length, c.crc32);
        return copy_out(id, arg, &c, size);
    }
    default:
        return -ENOTTY; /* what a kernel driver answers for a command it does not know */
    }
}

static int zelhealth_ioctl(int id, uint32_t cmd, uint64_t arg) {
    say("ioctl id %d cmd 0x%08x (%s), client address 0x%llx", id, cmd, command_name(cmd),
        (unsigned long long)arg);
    int status = handle_ioctl(id, cmd, arg);
    say("      -> status %d%s%s", status, status < 0 ? ", " : "", status < 0 ? strerror(-status) : "");
    return status;
}

/* The library keeps a pointer to this table until unregistration. */
static InterfaceOps zelhealth_ops = {
    .open = zelhealth_open,
    .close = zelhealth_close,
    .reserved = NULL,
    .ioctl = zelhealth_ioctl,
};

/* ---- readiness, for a service manager ------------------------------------- */

/*
 * Under systemd (Type=notify), $NOTIFY_SOCKET names a datagram socket: a
 * path, or an abstract name written with a leading '@'.  One datagram of
 * "KEY=value" lines there reports the state: READY=1 once the node is made
 * and requests are served, STOPPING=1 when shutting down.  The protocol is
 * this small, so the driver speaks it itself and needs no other library.
 * Without $NOTIFY_SOCKET nothing is sent.
 */
static void notify_service_manager(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void notify_service_manager(const char *format, ...) {
    const char *name = getenv("NOTIFY_SOCKET");
    struct sockaddr_un address;
    size_t length = name != NULL ? strlen(name) : 0;
    if (length < 2 || length >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) return;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';

    char state[512];
    va_list args;
    va_start(args, format);
    int used = vsnprintf(state, sizeof state, format, args);
    va_end(args);
    if (used < 0 || (size_t)used >= sizeof state) return;

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    if (sendto(fd, state, (size_t)used, MSG_NOSIGNAL, (const struct sockaddr *)&address, size) < 0)
        fprintf(stderr, "zelhealth_driver: cannot notify the service manager at %s: %s\n", name,
                strerror(errno));
    close(fd);
}

/* ---- the process ------------------------------------------------------------ */

static void usage(FILE *to) {
    fprintf(to,
            "Usage: zelhealth_driver [--id N] [--mode OCTAL] [--existing-node] PATH\n"
            "\n"
            "Serves the sample zelhealth device as interface N (0 to 255, default %d) and\n"
            "makes its character-device node at PATH (major 255, minor N), which must\n"
            "contain \"zelhealth\".  Stops on SIGINT or SIGTERM, removing the node.\n"
            "\n"
            "  --id N           the interface id and minor number (default %d)\n"
            "  --mode OCTAL     permission bits of the node (default 0666; the umask does\n"
            "                   not take any off)\n"
            "  --existing-node  PATH already names a character device (for instance a\n"
            "                   symbolic link to one): use it instead of making a node,\n"
            "                   and leave it in place at the end.  The id is the low 8 bits\n"
            "                   of its device number.\n"
            "\n"
            "Ioctl commands:\n"
            "  SET_SETTINGS 0x%08x   GET_SETTINGS 0x%08x\n"
            "  WRITE_BUFFER 0x%08x   READ_BUFFER  0x%08x\n"
            "  CHECKSUM     0x%08x\n",
            ZELHEALTH_DEFAULT_ID, ZELHEALTH_DEFAULT_ID, (unsigned)ZELHEALTH_SET_SETTINGS,
            (unsigned)ZELHEALTH_GET_SETTINGS, (unsigned)ZELHEALTH_WRITE_BUFFER, (unsigned)ZELHEALTH_READ_BUFFER,
            (unsigned)ZELHEALTH_CHECKSUM);
}

static int parse_number(const char *text, int base, long min, long max, long *out) {
    char *end;
    errno = 0;
    long value = strtol(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return -1;
    *out = value;
    return 0;
}

int main(int argc, char **argv) {
    long id = -1;
    long mode = 0666;
    int existing = 0;
    const char *path = NULL;

    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            if (parse_number(argv[++i], 10, 0, 255, &id) != 0) {
                fprintf(stderr, "zelhealth_driver: --id wants a number from 0 to 255, not \"%s\"\n", argv[i]);
                return EXIT_USAGE;
            }
        } else if (strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            if (parse_number(argv[++i], 8, 0, 07777, &mode) != 0) {
                fprintf(stderr, "zelhealth_driver: --mode wants octal permission bits, not \"%s\"\n", argv[i]);
                return EXIT_USAGE;
            }
        } else if (strcmp(argv[i], "--existing-node") == 0) {
            existing = 1;
        } else if (argv[i][0] == '-' || path != NULL) {
            fprintf(stderr, "zelhealth_driver: unexpected argument \"%s\"\n", argv[i]);
            usage(stderr);
            return EXIT_USAGE;
        } else {
            path = argv[i];
        }
    }
    if (path == NULL) {
        usage(stderr);
        return EXIT_USAGE;
    }
    /* Clients route a path to an interface only when it contains "zelhealth". */
    if (strstr(path, "zelhealth") == NULL) {
        fprintf(stderr, "zelhealth_driver: the node's path must contain \"zelhealth\": %s\n", path);
        return EXIT_USAGE;
    }

    /* Lines appear as they are written, also when stdout is a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    if (existing) {
        /* The node is there already: its device number decides the id, just
         * as it does for the clients that open it. */
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
            fprintf(stderr, "zelhealth_driver: %s is not a character device\n", path);
            return 1;
        }
        long node_id = (long)(st.st_rdev & 0xff);
        if (id >= 0 && id != node_id) {
            fprintf(stderr, "zelhealth_driver: %s leads clients to id %ld, not %ld\n", path, node_id, id);
            return EXIT_USAGE;
        }
        id = node_id;
    } else if (id < 0) {
        id = ZELHEALTH_DEFAULT_ID;
    }

    /*
     * Block the stop signals before the library starts its receive thread:
     * the thread inherits the mask, so the signals can only reach the main
     * thread, which takes them with sigwait below.  No signal handler runs,
     * and nothing calls the library from one.
     */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &stop, NULL) != 0) {
        fprintf(stderr, "zelhealth_driver: cannot block the stop signals\n");
        return 1;
    }

    /* 1. Register the id: binds the server endpoint "qxhealths<id>" and
     *    starts the receive thread. */
    int registered = qxRegisterInterface((int)id, &zelhealth_ops, REGISTER_SERVER);
    if (registered != 0) {
        int error = errno;
        if (registered == -1 && error == EADDRINUSE)
            fprintf(stderr,
                    "zelhealth_driver: cannot register interface %ld: another endpoint serves it "
                    "(@qxhealths%ld is bound; `qxhealthctl ping %ld` names its process and user)\n",
                    id, id, id);
        else
            fprintf(stderr, "zelhealth_driver: cannot register interface %ld: %s\n", id,
                    registered == -1 ? strerror(error) : "this process has registered it already");
        return EXIT_ID_TAKEN;
    }
    say("interface %ld registered: server endpoint @qxhealths%ld, pid %ld", id, id, (long)getpid());

    /* 2. Make the node.  qxMakeDeviceNode replaces whatever is at path. */
    if (!existing) {
        int error = qxMakeDeviceNode(path, (uint32_t)id, (int)mode);
        if (error != 0) {
            fprintf(stderr, "zelhealth_driver: cannot make %s: %s%s\n", path, strerror(error),
                    error == EPERM ? " (making device nodes needs root or CAP_MKNOD; see --existing-node)" : "");
            qxUnRegisterInterface((int)id);
            return EXIT_NO_NODE;
        }
        /* mknod took the umask off the mode; the node gets the mode asked for. */
        if (chmod(path, (mode_t)mode) != 0) {
            fprintf(stderr, "zelhealth_driver: cannot set the mode of %s: %s\n", path, strerror(errno));
            qxRemoveDeviceNode(path);
            qxUnRegisterInterface((int)id);
            return EXIT_NO_NODE;
        }
    }
    struct stat st;
    if (stat(path, &st) == 0)
        say("node %s %s: char %u:%u, mode %04o", path, existing ? "in use" : "made", major(st.st_rdev),
            minor(st.st_rdev), (unsigned)(st.st_mode & 07777));

    say("ready: serving id %ld; stop with SIGINT or SIGTERM", id);
    notify_service_manager("READY=1\nSTATUS=serving id %ld at %s\nMAINPID=%ld", id, path, (long)getpid());

    /* 3. The receive thread serves requests; wait for a stop signal. */
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    say("%s received: shutting down", sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    notify_service_manager("STOPPING=1\nSTATUS=shutting down");

    /* 4. Tear down: the thread is stopped and the endpoint closed first, so
     *    no request is being served while the node goes away. */
    qxUnRegisterInterface((int)id);
    say("interface %ld unregistered: @qxhealths%ld closed", id, id);
    if (!existing) {
        qxRemoveDeviceNode(path);
        say("node %s removed", path);
    }
    return 0;
}

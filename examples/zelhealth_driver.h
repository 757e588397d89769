/* SPDX-License-Identifier: MIT */
/*
 * zelhealth_driver.h - the ioctl interface of the sample "zelhealth" device.
 *
 * Shared by the sample driver (zelhealth_driver.c) and its client
 * (zelhealth_client.c): what a kernel driver would put in its uapi header.
 *
 * The device holds a few settings and one 4 KiB data buffer.  Command codes
 * are built with the kernel's _IOR/_IOW/_IOWR macros, so each code carries
 * the direction and the size of its argument: the driver reads the size back
 * with _IOC_SIZE(cmd) to know how many bytes to copy, exactly as a kernel
 * driver does with copy_from_user/copy_to_user.
 *
 * Every argument travels inside one datagram, so no argument may exceed
 * QX_MAX_PAYLOAD (4096) bytes.
 *
 * Statuses, the kernel's convention: 0 for success, otherwise a negative
 * errno value that a library client receives unchanged as the result of
 * qxIoctlRequest (-EINVAL for a bad argument, -ENOTTY for a command the
 * device does not know), and a program through the preload shim as -1 with
 * that errno.
 */
#ifndef ZELHEALTH_DRIVER_H
#define ZELHEALTH_DRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

/* The interface id (and node minor) that the driver uses when none is
 * given on its command line. */
#define ZELHEALTH_DEFAULT_ID 42

/* Size of the device's data buffer: exactly one full payload. */
#define ZELHEALTH_BUFFER_SIZE 4096

/* The device's settings, read and written as a whole. */
struct zelhealth_settings {
    uint32_t sample_rate_hz; /* 1 to 100000 */
    uint32_t gain;           /* 1 to 64 */
    int32_t offset_mv;       /* any value */
    char label[20];          /* NUL-terminated */
};

/* CHECKSUM's argument: the client names a range of the buffer, the driver
 * answers with the same record and crc32 filled in. */
struct zelhealth_checksum {
    uint32_t offset; /* in: first byte of the range */
    uint32_t length; /* in: number of bytes; offset + length <= 4096 */
    uint32_t crc32;  /* out: CRC-32 (IEEE 802.3) of the range */
};

#define ZELHEALTH_IOC_MAGIC 'z'

/* in: struct zelhealth_settings; out: nothing */
#define ZELHEALTH_SET_SETTINGS _IOW(ZELHEALTH_IOC_MAGIC, 1, struct zelhealth_settings)
/* in: nothing; out: struct zelhealth_settings */
#define ZELHEALTH_GET_SETTINGS _IOR(ZELHEALTH_IOC_MAGIC, 2, struct zelhealth_settings)
/* in: 4096 bytes, the new buffer contents (bytes the client does not send
 * arrive as zeros); out: nothing */
#define ZELHEALTH_WRITE_BUFFER _IOW(ZELHEALTH_IOC_MAGIC, 3, char[ZELHEALTH_BUFFER_SIZE])
/* in: nothing; out: the 4096 bytes of the buffer */
#define ZELHEALTH_READ_BUFFER _IOR(ZELHEALTH_IOC_MAGIC, 4, char[ZELHEALTH_BUFFER_SIZE])
/* in and out: struct zelhealth_checksum */
#define ZELHEALTH_CHECKSUM _IOWR(ZELHEALTH_IOC_MAGIC, 5, struct zelhealth_checksum)

/* The settings a freshly started driver holds. */
#define ZELHEALTH_DEFAULT_SETTINGS {100, 1, 0, "default"}

_Static_assert(sizeof(struct zelhealth_settings) == 32, "settings travel as 32 bytes");
_Static_assert(sizeof(struct zelhealth_checksum) == 12, "checksum record travels as 12 bytes");

/* CRC-32 as zlib and Ethernet compute it; both sides use it, the driver to
 * answer CHECKSUM and the client to check the answer. */
static inline uint32_t zelhealth_crc32(const void *data, size_t length) {
    const unsigned char *p = (const unsigned char *)data;
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < length; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

#endif /* ZELHEALTH_DRIVER_H */

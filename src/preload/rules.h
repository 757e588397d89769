/* SPDX-License-Identifier: MIT */
/*
 * rules.h - the preload shim's pure decisions, kept apart from its
 * interposed calls so that they can be tested on their own: the shape of an
 * ioctl (direction and payload size, from its _IOC encoding or from a size
 * declared in QX_IOCTL_SIZES), and the check of a reply against the output
 * range that the shape allows.
 */
#ifndef QX_PRELOAD_RULES_H
#define QX_PRELOAD_RULES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directions, as the _IOC encoding has them. */
#define QXP_DIR_WRITE 1u /* the caller's bytes travel to the driver */
#define QXP_DIR_READ 2u  /* the driver's bytes come back into the caller's */

/* Largest payload one call carries: the library's QX_MAX_PAYLOAD. */
#define QXP_MAX_PAYLOAD 4096u

/* Most sizes QX_IOCTL_SIZES may declare; later entries are ignored. */
#define QXP_MAX_RULES 64

/* A size declared for a code whose encoding carries none. */
typedef struct QxpSizeRule {
    uint32_t cmd;
    uint32_t dir;  /* QXP_DIR_* bits */
    uint32_t size; /* bytes; may exceed QXP_MAX_PAYLOAD (the call then fails) */
} QxpSizeRule;

/*
 * Parses QX_IOCTL_SIZES: entries "CODE:DIRSIZE" separated by commas, where
 * CODE is a number in C notation (0x5401, 21505, 052001), DIR is r, w or rw
 * (wr is taken as rw) and SIZE a decimal number of bytes, for instance
 * "0x5401:r60,0x5402:w60".  Blanks around entries are allowed.  An entry
 * that does not parse, or that names a code whose _IOC size is not 0 (its
 * encoding is authoritative), is skipped.  Returns the number of rules
 * stored in `out` (at most `max`); a later entry for the same code replaces
 * an earlier one.  A null `text` gives 0.
 */
int QxpParseSizes(const char *text, QxpSizeRule *out, int max);

/* The direction and size of `cmd`: its _IOC fields when the size field is
 * not 0; otherwise a declared rule for it; otherwise no direction, size 0
 * (the argument is an integer).  Always fills both. */
void QxpIoctlShape(uint32_t cmd, const QxpSizeRule *rules, int count, uint32_t *dir,
                   uint32_t *size);

/* True when `length` bytes at `address` lie inside [base, base + window).
 * An empty reply (length 0) lies anywhere. */
int QxpWithin(uint64_t base, uint32_t window, uint64_t address, uint32_t length);

/*
 * The reply header as it crosses the socket (host byte order, packed):
 * type at 0, id at 4, cmd at 8, arg at 12, status at 20, len at 24, the
 * payload from 28, and one zero byte after the payload.
 */
#define QXP_WIRE_ARG 12u
#define QXP_WIRE_STATUS 20u
#define QXP_WIRE_LEN 24u
#define QXP_WIRE_HEADER 28u
/* The library's reply buffer, the largest datagram: the one size its
 * receive of a reply asks for. */
#define QXP_WIRE_MESSAGE (QXP_WIRE_HEADER + QXP_MAX_PAYLOAD + 1u)

/* What a received reply datagram says, as far as the shim needs it. */
typedef struct QxpReplyCheck {
    int wellFormed; /* the library will take it: whole header and payload */
    int outside;    /* it carried output outside the allowed range */
    int32_t status;
} QxpReplyCheck;

/*
 * Checks the datagram of `got` bytes at `datagram` (a buffer of at least
 * `capacity` bytes) against the output range [base, base + window).  A
 * reply whose output falls outside has its length field set to 0 in place,
 * so that whoever takes it writes nothing; `out` says so.
 */
void QxpCheckReply(unsigned char *datagram, size_t capacity, long got, uint64_t base,
                   uint32_t window, QxpReplyCheck *out);

/*
 * True when a datagram came from the socket that serves interface `id`:
 * `from` holds `fromlen` bytes of its source, which must be that socket's
 * whole abstract address (the family, a zero byte, "qxhealths" and the id
 * in decimal, zeros to the end).  The library takes a reply from no other
 * source, so no other datagram needs the shim's check.
 */
int QxpFromServer(const struct sockaddr *from, socklen_t fromlen, int id);

#ifdef __cplusplus
}
#endif

#endif /* QX_PRELOAD_RULES_H */

/* SPDX-License-Identifier: MIT */
/*
 * rules.h - the preload shim's pure decisions, kept apart from its
 * interposed calls so that they can be tested on their own: the shape of an
 * ioctl (direction and payload size, from its _IOC encoding or from a size
 * declared in QX_IOCTL_SIZES).  The library checks a reply against the
 * range that the shape allows (src/client/preload_entry.h).
 */
#ifndef QX_PRELOAD_RULES_H
#define QX_PRELOAD_RULES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directions, as the _IOC encoding has them. */
#define QXP_DIR_WRITE 1u /* the caller's bytes travel to the driver */
#define QXP_DIR_READ 2u  /* the driver's bytes come back into the caller's */

/* Most sizes QX_IOCTL_SIZES may declare; later entries are ignored. */
#define QXP_MAX_RULES 64

/* A size declared for a code whose encoding carries none. */
typedef struct QxpSizeRule {
    uint32_t cmd;
    uint32_t dir;  /* QXP_DIR_* bits */
    uint32_t size; /* bytes; may exceed QX_MAX_PAYLOAD (the call then fails) */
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

/* Whether QX_IOCTL_SIZES declared a shape for `cmd`. */
int QxpDeclared(uint32_t cmd, const QxpSizeRule *rules, int count);

/* The kernel terminal's own codes, which carry no size in their encoding:
 * the shape its structures give them (TCGETS reads a 36-byte struct
 * termios, TIOCGWINSZ an 8-byte struct winsize, FIONREAD an int, ...);
 * for any other code no direction and size 0.  Codes whose argument is an
 * integer (TCSBRK, TCXONC, TCFLSH) have none.  Always fills both. */
void QxpTerminalShape(uint32_t cmd, uint32_t *dir, uint32_t *size);

/* The size of the kernel's struct termios (asm/termbits.h): four flag
 * words, the line discipline and 19 control characters. */
#define QXP_KERNEL_TERMIOS_SIZE 36u

#ifdef __cplusplus
}
#endif

#endif /* QX_PRELOAD_RULES_H */

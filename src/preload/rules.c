/* SPDX-License-Identifier: MIT */
/* The preload shim's pure decisions: ioctl shapes. */
#include "rules.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The _IOC fields (asm-generic/ioctl.h, as on x86-64). */
#define IOC_SIZE(cmd) (((cmd) >> 16) & 0x3fffu)
#define IOC_DIR(cmd) (((cmd) >> 30) & 0x3u)

static const char *SkipBlanks(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

/* Parses one entry [p, end); returns 1 and fills `rule` when it is sound. */
static int ParseEntry(const char *p, const char *end, QxpSizeRule *rule) {
    /* Work on a terminated copy, since strtoull would otherwise read on past the comma. Entries of
       up to 63 characters fit, blanks included; longer ones are refused whole, not cut. */
    char text[64];
    size_t n = (size_t)(end - p);
    if (n == 0 || n >= sizeof text) return 0;
    memcpy(text, p, n);
    text[n] = '\0';

    const char *s = SkipBlanks(text);
    /* strtoull accepts a sign and negates in unsigned arithmetic, so a negative number could come
       out as a plausible code. */
    if (*s == '-' || *s == '+') return 0;
    char *after = NULL;
    errno = 0;
    unsigned long long code = strtoull(s, &after, 0);
    if (errno != 0 || after == s || code > 0xffffffffull) return 0;
    s = SkipBlanks(after);
    if (*s != ':') return 0;
    s = SkipBlanks(s + 1);

    uint32_t dir = 0;
    while (*s == 'r' || *s == 'w') {
        uint32_t bit = *s == 'r' ? QXP_DIR_READ : QXP_DIR_WRITE;
        /* A repeated letter, as in "rr60", refuses the entry; "rw" and "wr" give the same bits. */
        if (dir & bit) return 0;
        dir |= bit;
        s++;
    }
    /* Requiring a digit here keeps strtoull from skipping blanks or taking a sign, so "r 60" and
       "r-1" are refused. */
    if (dir == 0 || *s < '0' || *s > '9') return 0;
    errno = 0;
    unsigned long long size = strtoull(s, &after, 10);
    if (errno != 0 || size == 0 || size > 0xffffffffull) return 0;
    s = SkipBlanks(after);
    if (*s != '\0') return 0;
    /* 0x5401 has a zero size field and passes; 0x80045430 encodes 4 bytes and is refused, as
       QxpIoctlShape would never consult a rule for it. */
    if (IOC_SIZE((uint32_t)code) != 0) return 0;

    rule->cmd = (uint32_t)code;
    rule->dir = dir;
    rule->size = (uint32_t)size;
    return 1;
}

int QxpParseSizes(const char *text, QxpSizeRule *out, int max) {
    if (text == NULL || out == NULL || max <= 0) return 0;
    int count = 0;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        if (end == NULL) end = p + strlen(p);
        QxpSizeRule rule;
        if (ParseEntry(p, end, &rule)) {
            int i = 0;
            while (i < count && out[i].cmd != rule.cmd) i++;
            /* Replacing in place keeps codes unique and works even when the table is full; only
               new codes are dropped then. */
            if (i < count) {
                out[i] = rule;
            } else if (count < max) {
                out[count++] = rule;
            }
        }
        if (*end == '\0') break;
        p = end + 1;
    }
    return count;
}

void QxpIoctlShape(uint32_t cmd, const QxpSizeRule *rules, int count, uint32_t *dir,
                   uint32_t *size) {
    *dir = 0;
    *size = 0;
    if (IOC_SIZE(cmd) != 0) {
        /* For 0x80045430 the direction field is 2 and the size field 4: a read of 4 bytes. */
        uint32_t d = IOC_DIR(cmd);
        *dir = ((d & 1u) ? QXP_DIR_WRITE : 0) | ((d & 2u) ? QXP_DIR_READ : 0);
        /* A size with no direction moves nothing: the argument is an integer. */
        if (*dir != 0) *size = IOC_SIZE(cmd);
        return;
    }
    for (int i = 0; i < count; i++) {
        if (rules[i].cmd == cmd) {
            *dir = rules[i].dir;
            *size = rules[i].size;
            return;
        }
    }
}

int QxpDeclared(uint32_t cmd, const QxpSizeRule *rules, int count) {
    for (int i = 0; i < count; i++)
        if (rules[i].cmd == cmd) return 1;
    return 0;
}

void QxpTerminalShape(uint32_t cmd, uint32_t *dir, uint32_t *size) {
    /* The codes of asm-generic/ioctls.h, as on x86-64. */
    static const struct {
        uint32_t cmd, dir, size;
    } shapes[] = {
        {0x5401, QXP_DIR_READ, QXP_KERNEL_TERMIOS_SIZE},  /* TCGETS */
        {0x5402, QXP_DIR_WRITE, QXP_KERNEL_TERMIOS_SIZE}, /* TCSETS */
        {0x5403, QXP_DIR_WRITE, QXP_KERNEL_TERMIOS_SIZE}, /* TCSETSW */
        {0x5404, QXP_DIR_WRITE, QXP_KERNEL_TERMIOS_SIZE}, /* TCSETSF */
        {0x5405, QXP_DIR_READ, 18},                       /* TCGETA: struct termio */
        {0x5406, QXP_DIR_WRITE, 18},                      /* TCSETA */
        {0x5407, QXP_DIR_WRITE, 18},                      /* TCSETAW */
        {0x5408, QXP_DIR_WRITE, 18},                      /* TCSETAF */
        {0x540F, QXP_DIR_READ, 4},                        /* TIOCGPGRP */
        {0x5410, QXP_DIR_WRITE, 4},                       /* TIOCSPGRP */
        {0x5411, QXP_DIR_READ, 4},                        /* TIOCOUTQ */
        {0x5413, QXP_DIR_READ, 8},                        /* TIOCGWINSZ */
        {0x5414, QXP_DIR_WRITE, 8},                       /* TIOCSWINSZ */
        {0x5415, QXP_DIR_READ, 4},                        /* TIOCMGET */
        {0x5416, QXP_DIR_WRITE, 4},                       /* TIOCMBIS */
        {0x5417, QXP_DIR_WRITE, 4},                       /* TIOCMBIC */
        {0x5418, QXP_DIR_WRITE, 4},                       /* TIOCMSET */
        {0x5419, QXP_DIR_READ, 4},                        /* TIOCGSOFTCAR */
        {0x541A, QXP_DIR_WRITE, 4},                       /* TIOCSSOFTCAR */
        {0x541B, QXP_DIR_READ, 4},                        /* FIONREAD */
        {0x5429, QXP_DIR_READ, 4},                        /* TIOCGSID */
    };
    *dir = 0;
    *size = 0;
    for (size_t i = 0; i < sizeof shapes / sizeof shapes[0]; i++) {
        if (shapes[i].cmd == cmd) {
            *dir = shapes[i].dir;
            *size = shapes[i].size;
            return;
        }
    }
}

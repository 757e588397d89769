/* SPDX-License-Identifier: MIT */
/*
 * commands.h - the ioctl commands of the test driver (driver.c), shared
 * with the programs that run under the shim.  Plain <sys/ioctl.h> codes:
 * nothing here comes from the library.
 */
#ifndef QX_PRELOAD_TEST_COMMANDS_H
#define QX_PRELOAD_TEST_COMMANDS_H

#include <stdint.h>
#include <sys/ioctl.h>

#define QT_TYPE 'Q'

typedef struct QtStats {
    int32_t opens;
    int32_t closes;
    int32_t ioctls;
    int32_t lastCmdNr;
} QtStats;

/* Each answers as its comment says; "at arg" is the address the request
 * carried. */
#define QT_FILL _IOR(QT_TYPE, 1, unsigned char[64])      /* 64 bytes (i * 7 + id) at arg */
#define QT_STORE _IOW(QT_TYPE, 2, unsigned char[64])     /* keeps them; status: their sum */
#define QT_FETCH _IOR(QT_TYPE, 3, unsigned char[64])     /* the kept bytes at arg */
#define QT_REVERSE _IOWR(QT_TYPE, 4, unsigned char[64])  /* the bytes reversed at arg; 4 */
#define QT_VALUE _IO(QT_TYPE, 5)                         /* status: arg & 0x7fffffff */
#define QT_FAIL _IO(QT_TYPE, 6)                          /* status: -arg */
#define QT_AFTER _IOR(QT_TYPE, 7, unsigned char[16])     /* 16 bytes at arg + 16 */
#define QT_BEFORE _IOR(QT_TYPE, 8, unsigned char[16])    /* 16 bytes at arg - 8 */
#define QT_LONGER _IOR(QT_TYPE, 9, unsigned char[16])    /* 17 bytes at arg */
#define QT_WRITEBACK _IOW(QT_TYPE, 10, unsigned char[16]) /* 16 bytes at arg */
#define QT_INTREPLY _IO(QT_TYPE, 11)                     /* 8 bytes at arg */
#define QT_PARTIAL _IOR(QT_TYPE, 12, unsigned char[64])  /* 8 bytes 0xee at arg + 8 */
#define QT_STATS _IOR(QT_TYPE, 13, QtStats)              /* the id's counts */
#define QT_MAX _IOWR(QT_TYPE, 14, unsigned char[4096])   /* 4096 bytes, each + 1 */
#define QT_TOO_BIG _IOR(QT_TYPE, 15, unsigned char[4097]) /* never sent */
#define QT_MINUS_ONE _IO(QT_TYPE, 16)                    /* status: -1 */
#define QT_POSITIVE _IO(QT_TYPE, 17)                     /* status: 22 */
#define QT_FAR _IOWR(QT_TYPE, 18, unsigned char[64])     /* 64 bytes at arg + 1 MiB */
#define QT_ECHO _IOWR(QT_TYPE, 20, unsigned char[64])    /* the same bytes at arg; status: byte 0 */
#define QT_REFUSE _IO(QT_TYPE, 21)                      /* later opens answered with status arg (0: accepted) */
#define QT_SLOW _IOWR(QT_TYPE, 22, unsigned char[64])     /* QT_FILL's answer after arg's first byte in 10 ms */
#define QT_MIN_STATUS _IO(QT_TYPE, 23)                  /* status: INT_MIN */
#define QT_LEGACY 0x5401u                                /* sizeless: 60 bytes 0x54 at arg */

/* Byte i of QT_FILL's answer for `id`. */
static inline unsigned char QtFillByte(int id, int i) { return (unsigned char)(i * 7 + id); }

#endif

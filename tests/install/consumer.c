/* SPDX-License-Identifier: MIT */
/*
 * A C program built against an installed libqxtvointrfc64: it serves an
 * interface, asks it one ioctl from a raw datagram socket of its own, checks
 * the reply byte by byte and unregisters.  Exits 0 when all of it holds,
 * otherwise prints what went wrong and exits 1.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <qxtvointrfc.h>

/* The message as it lies on the wire. */
enum {
    MESSAGE_SIZE = 4125,
    OFF_TYPE = 0,
    OFF_ID = 4,
    OFF_CMD = 8,
    OFF_ARG = 12,
    OFF_STATUS = 20,
    OFF_LEN = 24,
    OFF_DATA = 28,
    MSG_IOCTL = 1,
    MSG_REPLY = 7,
    ADDRESS_SIZE = 110
};

#define TEST_CMD 0xc0de0001u
#define TEST_ARG UINT64_C(0x00007f1122334450)
#define TEST_STATUS 4242

static const char request_text[] = "ping from a C consumer";
static const char reply_text[] = "pong to the C consumer";

/* Written before the registration that starts the receive thread, only read
 * by the operation afterwards. */
static int served_id = -1;

static void put32(unsigned char *m, size_t off, uint32_t v) { memcpy(m + off, &v, sizeof v); }
static void put64(unsigned char *m, size_t off, uint64_t v) { memcpy(m + off, &v, sizeof v); }
static uint32_t get32(const unsigned char *m, size_t off)
{
    uint32_t v;
    memcpy(&v, m + off, sizeof v);
    return v;
}
static uint64_t get64(const unsigned char *m, size_t off)
{
    uint64_t v;
    memcpy(&v, m + off, sizeof v);
    return v;
}

/* The ioctl operation: checks what the request carried, stages the answer
 * for the client's address, and returns a status that says what it found. */
static int serve_ioctl(int id, uint32_t cmd, uint64_t arg)
{
    unsigned char in[sizeof request_text + 8];
    if (id != served_id)
        return -101;
    if (cmd != TEST_CMD)
        return -102;
    if (arg != TEST_ARG)
        return -103;
    memset(in, 0xee, sizeof in);
    if (qxCopyFromClient(id, in, (const void *)(uintptr_t)arg, sizeof in) != 0)
        return -104;
    /* The request's text, then zeros past what the client sent. */
    if (memcmp(in, request_text, sizeof request_text) != 0)
        return -105;
    for (size_t i = sizeof request_text; i < sizeof in; i++)
        if (in[i] != 0)
            return -106;
    if (qxCopyToClient(id, (void *)(uintptr_t)arg, reply_text, sizeof reply_text) != 0)
        return -107;
    return TEST_STATUS;
}

static InterfaceOps ops = {NULL, NULL, NULL, serve_ioctl};

static struct sockaddr_un abstract_address(const char *name)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    /* sun_path[0] stays 0: the abstract namespace. */
    strncpy(a.sun_path + 1, name, sizeof a.sun_path - 2);
    return a;
}

static int fail(const char *what)
{
    fprintf(stderr, "consumer.c: %s\n", what);
    return 1;
}

int main(void)
{
    char name[96];
    unsigned char req[MESSAGE_SIZE], rep[MESSAGE_SIZE];
    struct sockaddr_un server, self;
    struct pollfd pfd;
    ssize_t n;
    int fd, id = -1, rc = 0;
    uint32_t req_len = (uint32_t)sizeof request_text;

    if (sizeof(struct sockaddr_un) != ADDRESS_SIZE)
        return fail("unexpected sockaddr_un size");

    /* A free id: another process (or a test running beside this one) may
     * serve any given id, so draw until a registration succeeds. */
    srand((unsigned)time(NULL) ^ ((unsigned)getpid() << 8));
    for (int attempt = 0; attempt < 200 && id < 0; attempt++) {
        int candidate = 200000 + rand() % 700000;
        served_id = candidate;
        if (qxRegisterInterface(candidate, &ops, REGISTER_SERVER) == 0)
            id = candidate;
    }
    if (id < 0)
        return fail("no free interface id could be registered");

    /* The client: a raw socket bound to a name of its own, full length. */
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        qxUnRegisterInterface(id);
        return fail("socket failed");
    }
    snprintf(name, sizeof name, "qxinstall-c-%ld-%d", (long)getpid(), id);
    self = abstract_address(name);
    if (bind(fd, (struct sockaddr *)&self, ADDRESS_SIZE) != 0) {
        rc = fail("bind of the client socket failed");
        goto out;
    }

    memset(req, 0, sizeof req);
    put32(req, OFF_TYPE, MSG_IOCTL);
    put32(req, OFF_ID, (uint32_t)id);
    put32(req, OFF_CMD, TEST_CMD);
    put64(req, OFF_ARG, TEST_ARG);
    put32(req, OFF_LEN, req_len);
    memcpy(req + OFF_DATA, request_text, req_len);

    snprintf(name, sizeof name, "qxhealths%u", (unsigned)id);
    server = abstract_address(name);
    n = sendto(fd, req, 29 + req_len, 0, (struct sockaddr *)&server, ADDRESS_SIZE);
    if (n != (ssize_t)(29 + req_len)) {
        rc = fail("sending the request failed");
        goto out;
    }

    /* A generous bound, so that a missing reply fails instead of hanging. */
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (poll(&pfd, 1, 10000) != 1) {
        rc = fail("no reply within 10 s");
        goto out;
    }
    memset(rep, 0xa5, sizeof rep);
    n = recv(fd, rep, sizeof rep, 0);
    if (n < 0) {
        rc = fail("receiving the reply failed");
        goto out;
    }

    {
        int32_t status = (int32_t)get32(rep, OFF_STATUS);
        uint32_t len = get32(rep, OFF_LEN);
        if (get32(rep, OFF_TYPE) != MSG_REPLY)
            rc = fail("reply type is not 7");
        else if ((int32_t)get32(rep, OFF_ID) != id)
            rc = fail("reply id is not the request's id");
        else if (status != TEST_STATUS) {
            fprintf(stderr, "consumer.c: status %d, expected %d\n", (int)status, TEST_STATUS);
            rc = 1;
        } else if (get32(rep, OFF_CMD) != 0)
            rc = fail("reply cmd is not 0");
        else if (get64(rep, OFF_ARG) != TEST_ARG)
            rc = fail("reply arg is not the staged client address");
        else if (len != sizeof reply_text)
            rc = fail("reply len is not the staged length");
        else if (n != (ssize_t)(29 + len))
            rc = fail("reply datagram is not 29 + len bytes");
        else if (memcmp(rep + OFF_DATA, reply_text, len) != 0 || rep[OFF_DATA + len] != 0)
            rc = fail("reply payload differs from what was staged");
    }

out:
    if (qxUnRegisterInterface(id) != 0)
        rc = fail("qxUnRegisterInterface did not return 0");
    /* Unregistered: nothing serves the name any more. */
    else if (rc == 0 &&
             (sendto(fd, req, 29, 0, (struct sockaddr *)&server, ADDRESS_SIZE) != -1 ||
              errno != ECONNREFUSED))
        rc = fail("the server name is still bound after qxUnRegisterInterface");
    close(fd);
    if (rc == 0)
        printf("consumer.c: id %d served, answered and unregistered\n", id);
    return rc;
}

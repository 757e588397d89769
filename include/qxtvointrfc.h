/* SPDX-License-Identifier: MIT */
/*
 * qxtvointrfc.h - character-device drivers served from user space.
 *
 * A server process registers interface ids, each with a table of open,
 * close and ioctl operations, and makes a character-device node whose path
 * contains "zelhealth" and whose minor number is the id.  A client process
 * calls qxOpenRequest, qxIoctlRequest and qxCloseRequest where it would call
 * open, ioctl and close: a call on such a node travels as one datagram over
 * an abstract-namespace AF_UNIX socket to the server's receive thread and
 * back.  Every other path and descriptor goes straight to the operating
 * system.
 *
 * Conventions:
 *  - Every call returns an int: 0 for success and -1 for failure unless its
 *    comment says otherwise.  Calls that go through to the operating system
 *    return its result and leave its errno.
 *  - An operation's int result travels unchanged into the client's result.
 *    The rule that makes one driver right for library clients and for
 *    programs through the preload shim alike: an operation returns 0 or a
 *    positive result for success and a negative errno (-EINVAL, -ENOTTY...)
 *    for a failure.  A library client gets the status as it is; the shim
 *    gives a program -1 with errno = -status for a negative one, and the
 *    status as the ioctl's result otherwise.  The library's own answers are
 *    positive errnos, as the wire protocol has them: 22 (EINVAL) for an
 *    operation that the server does not provide, 13 (EACCES) for a sender
 *    the node does not admit; so a driver provides every operation.
 *  - The library writes to standard error only through perror, and only
 *    where a comment below says so.  It reads two environment variables,
 *    once each: QX_FAST_PATH=0 turns the shared-memory fast path off
 *    (docs/FAST_PATH.md); QX_RECORD_FD, which qxhealthctl record sets,
 *    has the preload shim's calls recorded (docs/RECORD.md).  It reads
 *    these files: /proc/self/mountinfo,
 *    /proc/self/cgroup and the cgroup's cpu.max, cpu.stat (or v1's
 *    cpu.cfs_quota_us and cpu.cfs_period_us), at most once a second, and
 *    /proc/thread-self/schedstat, at most every 10 ms, for the poll's
 *    budget; /proc/self/uid_map, for the trust in a peer; a request
 *    sender's /proc/PID/status (its groups), to judge it against the id's
 *    node; and the kernel's socket diagnostics (netlink), for who holds an
 *    endpoint.  It has no configuration file.
 *  - Interface ids are the non-negative ints.  Ids 0 to 255 are what a
 *    node's minor (the low 8 bits of its device number) leads a client to;
 *    a larger id is reached only by a client that registers the number
 *    itself (REGISTER_CLIENT) and calls qxIoctlRequest and qxCloseRequest
 *    on it, as tests do to keep clear of real nodes.  A negative id is
 *    refused.
 *  - All state is per process.  Every call may be made from any thread,
 *    except where a comment says otherwise.
 *  - A thread cancelled inside a call gives back every lock and hold it
 *    took; the library never changes a thread's cancellation type or state.
 *  - After fork(), the child may go on using the ids it inherited: its first
 *    device call on each gets an endpoint of its own, and the parent's are
 *    left alone.  Receive threads do not survive fork; a child does not
 *    serve the parent's ids.  fork() may come at any moment, from any
 *    thread: the child finds every lock of the library free, whatever the
 *    parent's other threads were doing in it.
 *
 * Trust:
 *  - A client sends nothing until it knows who owns the socket bound under
 *    the server's name.  It believes root, its own effective user, and the
 *    owner of the node that it opened the id through when that node has the
 *    major number that qxMakeDeviceNode gives (255) and lies on a file
 *    system that serves device nodes: such a node could only have been made
 *    with privilege.  Any other holder gets no byte; the call fails with -1
 *    and errno EPERM.  A driver that drops privilege after making its node
 *    chowns the node to its own user first.
 *  - A server that made the node of an id with qxMakeDeviceNode in this
 *    process serves a request only from a sender whom the kernel would let
 *    open that node for reading or writing, judged by the node's owner,
 *    group and mode as they are when the sender opens (root always), and
 *    the verdict kept with the sender's endpoint until its last close (an
 *    endpoint that never opened is judged at its first request).  Others
 *    are answered with 13 (EACCES) and no operation runs.  An id with
 *    no node made in this process serves every sender.
 *  - A server reports the requests it serves, with their replies, to a
 *    qxhealthctl monitor that asks, only when the monitor runs as the
 *    server's own user or as root (the kernel vouches for it); while none
 *    has asked, it sends nothing and binds nothing for it (docs/RECORD.md).
 */
#ifndef QXTVOINTRFC_H
#define QXTVOINTRFC_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calls below are the library's only exported symbols. */
#if defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

/* The library's version.  The major number is the one in the SONAME
 * (libqxtvointrfc64.so.3); the build takes its project version from here. */
#define QX_VERSION_MAJOR 3
#define QX_VERSION_MINOR 2
#define QX_VERSION_PATCH 0

/* Registration flags.  Bit value 2 selects the server role; without it the
 * role is client. */
#define REGISTER_CLIENT 1
#define REGISTER_SERVER 2

/* Largest payload, in bytes, that one request or reply carries. */
#define QX_MAX_PAYLOAD 4096

/*
 * The operations table of a server interface.  The library keeps the
 * pointer, not a copy: the table must stay valid and unchanged until
 * qxUnRegisterInterface for the interface has returned.  A null slot means
 * the operation is not provided and its requests are answered with 22.
 *
 * The operations run on the interface's receive thread, one request at a
 * time, in arrival order.  `id` is the interface's own id, whatever id the
 * request claims (an operation shared by several ids' tables is never
 * steered to another id by a sender); `arg`
 * is an address in the client's memory, to be handed to qxCopyFromClient
 * and qxCopyToClient, never dereferenced.  An operation must not unregister
 * its own interface.
 */
typedef struct InterfaceOps {
    int (*open)(int id);
    int (*close)(int id);
    void *reserved; /* never called */
    int (*ioctl)(int id, uint32_t cmd, uint64_t arg);
} InterfaceOps;

/*
 * Registers `id` in this process.  With REGISTER_SERVER in `flags` it binds
 * the server endpoint of the id and starts its receive thread, which serves
 * requests with `ops` (may be null: every request is then answered with 22),
 * and the id's offer endpoint "qxhealtho<id>", through which clients of this
 * library offer the shared-memory fast path (when another socket holds that
 * name, the id is served on datagrams alone).  Otherwise it binds a client
 * endpoint.
 * Returns 0 when registered, 17 (EEXIST) when this process has already
 * registered the id, -1 when `id` is negative (errno EINVAL), no memory,
 * the endpoint cannot be bound (for a server: errno EADDRINUSE, another
 * endpoint, in this or another process, serves the id; `qxhealthctl ping ID`
 * names its process and user) or the receive thread cannot be started
 * (errno from pthread_create; nothing stays bound).  A client registration keeps a second descriptor, for the
 * kernel's socket diagnostics.
 */
QX_API int qxRegisterInterface(int id, InterfaceOps *ops, int flags);

/*
 * Unregisters `id`: waits until no other thread is using the interface,
 * stops its receive thread, closes its endpoint and frees it.  Returns 0,
 * also when the id was not registered.  An operation of `id` may not
 * unregister `id` (the unregistration would wait for the thread it runs
 * on): there it returns -1 with errno EDEADLK and changes nothing; the
 * interface goes on serving.  An operation may unregister another id.
 */
QX_API int qxUnRegisterInterface(int id);

/*
 * Opens `path`.  A path that contains "zelhealth" and names a character
 * device (symbolic links followed) that grants the access of flags'
 * O_ACCMODE is opened as an interface: the low 8 bits of its device number
 * are the id, and the server's open operation is asked.
 * Returns, for such a path: the id (0 to 255) on success; -1 when the path
 * is not a character device (errno left as it was, as for a null path),
 * stat or access fails (their errno) or the exchange failed (errno as for
 * qxIoctlRequest); the server's nonzero open status, unchanged (13 when the
 * server refuses this process's user).  For any other path: what
 * open(path, flags, 0666) returns.  A null path returns -1 and leaves errno
 * as it was.
 *
 * An id that this process serves cannot be used as a client: device calls
 * on it (this one, qxIoctlRequest and qxCloseRequest) return -1 with errno
 * EBUSY and change nothing.
 */
QX_API int qxOpenRequest(const char *path, int flags);

/*
 * Makes an ioctl.  While `fd` is a registered interface id, the first `len`
 * bytes at `arg` travel to the server's ioctl operation, and the output that
 * the operation stages is stored in this process at the address it names
 * before the call returns.  The output's size is the reply's, up to
 * QX_MAX_PAYLOAD, not `len`: a buffer of `len` bytes is enough only for a
 * command whose output is no larger, so a client sizes its buffer for what
 * the command declares (as _IOR/_IOWR codes carry it), and trusts its
 * server with the rest of its memory as it would a kernel driver.
 * Returns, for an interface: the status of the server's operation; -1 when
 * the exchange failed, with errno EINVAL (len above QX_MAX_PAYLOAD), EFAULT
 * (null arg with nonzero len), ECONNREFUSED (no server), ETIMEDOUT (the
 * server went away while the call waited; perror prints
 * "WaitForResponse() error:  "), EBADMSG (malformed reply), EBUSY (an id
 * this process serves) or EPERM (the server's name is held by a user this
 * client does not believe; nothing was sent).
 * Otherwise: what ioctl(fd, cmd, arg) returns.
 */
QX_API int qxIoctlRequest(int fd, uint32_t cmd, void *arg, uint32_t len);

/*
 * Closes `fd`.  For an interface the server's close operation is asked, and
 * the last close of the id unregisters it.
 * Returns, for an interface: the status of the server's operation, or -1
 * when the exchange failed (the close is counted all the same).  Otherwise:
 * what close(fd) returns.
 */
QX_API int qxCloseRequest(int fd);

/*
 * Payload copies, made by an operation on the receive thread that runs it.
 * `id` is the id the operation was called with.
 *
 * qxCopyFromClient copies the first `length` bytes of the request's payload
 * into `buffer` (bytes past what the client sent read as zeros).
 * qxCopyToClient stages `length` bytes from `buffer` in the reply, for the
 * client to store at `clientAddress`; a second call replaces the first.
 *
 * Both return 0, or -1 when a pointer is null, `length` is above
 * QX_MAX_PAYLOAD, or the id is not registered.  Made outside an operation,
 * the calls never race with a receive thread: on an interface that has a
 * receive thread they are refused with -1; on one without (a client
 * registration) they wait for the interface's exchange in progress and act
 * on its buffers as they stand.
 */
QX_API int qxCopyFromClient(int id, void *buffer, const void *clientAddress, uint32_t length);
QX_API int qxCopyToClient(int id, void *clientAddress, const void *buffer, uint32_t length);

/*
 * Who sent the request that the calling operation serves, as the kernel
 * vouches for it: the sender's user, group and process ids (the real ids,
 * or ids of its own that it chose to pass, which the kernel checks).  Each
 * pointer may be null.  Made by an operation, on its receive thread, for
 * the id it was called with.
 * Returns 0, or -1 outside an operation or for another id.
 */
QX_API int qxGetRequester(int id, uid_t *uid, gid_t *gid, pid_t *pid);

/*
 * Read, write and poll, for drivers whose devices are read, written and
 * waited on (serial ports, input events, sensors), as an extension that only
 * servers of this library see: a client sends these requests only to a
 * server whose process also binds the offer endpoint of the id beside its
 * server endpoint, which a server that speaks only open, ioctl and close
 * never does.  Against such a server the three client calls fail with
 * EINVAL, and it never receives a byte it would not have received before.
 *
 * The server's table, set with qxSetStreamOps after
 * qxRegisterInterface(id, ..., REGISTER_SERVER).  Its slots run on the
 * interface's receive thread, like every operation, with the id's own id:
 *  - read stages up to `length` bytes for `clientAddress` with
 *    qxCopyToClient and returns how many (0: end of file), or -errno
 *    (-EAGAIN: nothing to read now);
 *  - write takes up to `length` bytes with qxCopyFromClient and returns how
 *    many it took, or -errno (-EAGAIN: full);
 *  - poll returns the readiness now: POLLIN, POLLOUT, POLLERR, POLLHUP.
 * `flags` are the flags of the caller's open (O_NONBLOCK, the access mode).
 * A null slot makes its call fail with EINVAL.  `size` is
 * sizeof(InterfaceStreamOps) in the caller's build, so that the table can
 * grow; the library copies the table (the slots it knows of).
 */
typedef struct InterfaceStreamOps {
    uint32_t size;
    int (*read)(int id, uint64_t clientAddress, uint32_t length, int flags);
    int (*write)(int id, uint64_t clientAddress, uint32_t length, int flags);
    int (*poll)(int id);
} InterfaceStreamOps;

/* Sets (or, with a null table, takes away) the stream operations of the
 * server id `id`.  Returns 0, or -1 with errno ENOENT (this process serves
 * no such id) or EINVAL (a size smaller than the first slot's end). */
QX_API int qxSetStreamOps(int id, const InterfaceStreamOps *ops);

/* Tells the clients that wait on `id` (a blocked read or write, a poll with
 * a timeout) that its readiness may have changed: each is sent one
 * notification, and asks again.  Nothing is sent when nobody waits.  Any
 * thread may call it, an operation of the id included.  Returns 0, or -1
 * with errno ENOENT (no server id). */
QX_API int qxNotifyReady(int id);

/* read(2), write(2) and poll(2) on a descriptor that qxOpenRequest gave.
 * One call moves at most QX_MAX_PAYLOAD bytes (a longer one is a short
 * count).  The flags are those of the first open that made the descriptor,
 * until its last close: a read or write that the driver answers -EAGAIN
 * waits, unless they hold O_NONBLOCK, until the driver calls qxNotifyReady
 * and then asks again (and, should a notification be lost, asks again at
 * least every 250 ms); with O_NONBLOCK it fails with EAGAIN.
 * Return a count (0 at end of file), or -1 with errno: the driver's -errno;
 * EFAULT for a null buffer; EBADF when the open's access mode forbids the
 * call; EINVAL for a driver without the operation, or a server that does
 * not know these requests; ETIMEDOUT when the server went away while the
 * call waited; otherwise as for qxIoctlRequest.  A number that is not an
 * interface id goes to the operating system's read, write or poll.
 *
 * qxPollRequest waits up to `timeoutMs` (-1: forever, 0: not at all) for
 * one of `events` (POLLERR and POLLHUP always count) and returns the ready
 * events, 0 at the timeout, or -1 with errno. */
QX_API long qxReadRequest(int fd, void *buffer, uint32_t length);
QX_API long qxWriteRequest(int fd, const void *buffer, uint32_t length);
QX_API int qxPollRequest(int fd, int events, int timeoutMs);

/*
 * Makes the character-device node `path` with device number
 * (minor | 0xff00) and mode (mode | S_IFCHR), less the process's umask (as
 * mknod(2) applies it: chmod the node afterwards for an exact mode), first
 * removing whatever is at path.  Needs the privilege to make device nodes.
 * The folder part of path is walked one component at a time, and a symbolic
 * link in it is followed only when it is owned by root or by the caller's
 * effective uid and lies in a folder owned by one of them that neither its
 * group nor others may write (so /var/run still leads to /run, and no link
 * in /tmp is followed); ".." goes to the parent of the folder reached.  A
 * symbolic link at path itself is replaced, never followed.
 * Returns 0, or the positive errno of the failed step (never -1), after
 * printing "qxMakeDeviceNode() mknod" through perror: 40 (ELOOP) for a
 * refused link in the folder part, which then is left untouched; otherwise
 * the errno of the walk or of the mknod; 14 (EFAULT) for a null path.
 *
 * The node made is remembered for the id (minor & 0xff): from then on the
 * server of that id in this process serves only senders who may open it
 * (see Trust above), as its owner, group and mode are when the sender
 * opens (and the verdict is kept until its last close: a chown or chmod
 * after an open revokes nothing, as on a kernel device; the next open is
 * judged by it).  The process keeps one
 * descriptor (O_PATH) per id with a node made; qxRemoveDeviceNode closes it,
 * and the node's last owner, group and mode go on judging the id.
 */
QX_API int qxMakeDeviceNode(const char *path, uint32_t minor, int mode);

/* Removes whatever is at `path` (file, node or empty directory), finding
 * its folder as qxMakeDeviceNode does: behind a refused link nothing is
 * removed.  Returns 0, also when nothing could be removed; -1 with errno
 * EFAULT for a null path. */
QX_API int qxRemoveDeviceNode(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* QXTVOINTRFC_H */

/* SPDX-License-Identifier: MIT */
/*
 * preload.c - libqxtvointrfc64-preload.so: unmodified programs reach a
 * driver served from user space.
 *
 * Loaded with LD_PRELOAD, the shim takes the C library's entry points that a
 * program uses to open, control and close a device, and the calls that copy
 * a descriptor.  An open of a path that contains "zelhealth" and names a
 * character device becomes the library's qxOpenRequest; everything else goes
 * to the C library untouched.
 *
 * A routed open hands the program a real descriptor: the node opened with
 * O_PATH, so that fstat tells the truth about it and read, write and poll
 * fail on it (EBADF, POLLNVAL) instead of reaching some other device.  A map
 * from descriptor to an open "file" (the interface id, a reference count,
 * the process that opened it) decides which ioctl and close calls go to the
 * driver.  Descriptors copied with dup, dup2, dup3 and fcntl(F_DUPFD) share
 * their file, as the kernel's do: the driver sees one open, and one close
 * when the last descriptor of the file is closed (or, when an ioctl is still
 * running on it then, when that ioctl returns).
 *
 * The library calls the C library through the same names, so the shim's
 * own calls into it are marked on the thread (`t_call`): while it is set the
 * interposed calls go straight to the C library, and the reply that the
 * library receives is checked against the output range of the ioctl in
 * progress before the library can act on it (see recvfrom below).
 *
 * docs/PRELOAD.md describes the road, its limits and what it protects.
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "qxtvointrfc.h"
#include "rules.h"

#define EXPORT __attribute__((visibility("default")))
#define TLS __thread __attribute__((tls_model("initial-exec")))

/* The fortified entry points that _FORTIFY_SOURCE builds call. */
EXPORT int __open_2(const char *path, int flags);
EXPORT int __open64_2(const char *path, int flags);
EXPORT int __openat_2(int dirfd, const char *path, int flags);
EXPORT int __openat64_2(int dirfd, const char *path, int flags);
EXPORT int fcntl64(int fd, int cmd, ...);
EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, struct sockaddr *from,
                              socklen_t *fromlen);

/* ---- the C library's own functions ------------------------------------ */

enum Real {
    R_OPEN,
    R_OPEN64,
    R_OPENAT,
    R_OPENAT64,
    R_OPEN_2,
    R_OPEN64_2,
    R_OPENAT_2,
    R_OPENAT64_2,
    R_IOCTL,
    R_CLOSE,
    R_DUP,
    R_DUP2,
    R_DUP3,
    R_FCNTL,
    R_FCNTL64,
    R_RECVFROM,
    R_RECVFROM_CHK,
    R_FCLOSE,
    R_CLOSE_RANGE,
    R_CLOSEFROM,
    R_COUNT
};

static const char *const realNames[R_COUNT] = {
    "open",   "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
    "ioctl",  "close",  "dup",    "dup2",     "dup3",     "fcntl",      "fcntl64",    "recvfrom",
    "__recvfrom_chk", "fclose", "close_range", "closefrom",
};

static void *realFns[R_COUNT];

/* Set while this thread looks a name up: a lookup that comes back here
 * (an allocator that opens a file on its first call, say) is given the
 * system call instead. */
static TLS int t_resolving;

/* The next definition of the name, looked up on first use by whichever
 * thread gets there first (every thread finds the same one); null when
 * there is none or the lookup is under way on this thread. */
static void *Real(enum Real which) {
    void *fn = __atomic_load_n(&realFns[which], __ATOMIC_ACQUIRE);
    if (fn != NULL || t_resolving) return fn;
    t_resolving = 1;
    fn = dlsym(RTLD_NEXT, realNames[which]);
    t_resolving = 0;
    if (fn != NULL) __atomic_store_n(&realFns[which], fn, __ATOMIC_RELEASE);
    return fn;
}

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*OpenatFn)(int, const char *, int, ...);
typedef int (*Open2Fn)(const char *, int);
typedef int (*Openat2Fn)(int, const char *, int);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*CloseFn)(int);
typedef int (*DupFn)(int);
typedef int (*Dup2Fn)(int, int);
typedef int (*Dup3Fn)(int, int, int);
typedef int (*FcntlFn)(int, int, ...);
typedef ssize_t (*RecvfromFn)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
typedef ssize_t (*RecvfromChkFn)(int, void *, size_t, size_t, int, struct sockaddr *, socklen_t *);
typedef int (*FcloseFn)(FILE *);
typedef int (*CloseRangeFn)(unsigned, unsigned, int);
typedef void (*ClosefromFn)(int);

static int RealOpenat(int dirfd, const char *path, int flags, mode_t mode) {
    OpenatFn fn = (OpenatFn)Real(R_OPENAT);
    if (fn != NULL) return fn(dirfd, path, flags, mode);
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

static int RealIoctl(int fd, unsigned long request, void *arg) {
    IoctlFn fn = (IoctlFn)Real(R_IOCTL);
    if (fn != NULL) return fn(fd, request, arg);
    return (int)syscall(SYS_ioctl, fd, request, arg);
}

static int RealClose(int fd) {
    CloseFn fn = (CloseFn)Real(R_CLOSE);
    if (fn != NULL) return fn(fd);
    return (int)syscall(SYS_close, fd);
}

static int RealDup(int fd) {
    DupFn fn = (DupFn)Real(R_DUP);
    if (fn != NULL) return fn(fd);
    return (int)syscall(SYS_dup, fd);
}

static int RealDup3(int oldfd, int newfd, int flags, int two) {
    if (two) {
        Dup2Fn fn = (Dup2Fn)Real(R_DUP2);
        if (fn != NULL) return fn(oldfd, newfd);
        return (int)syscall(SYS_dup2, oldfd, newfd);
    }
    Dup3Fn fn = (Dup3Fn)Real(R_DUP3);
    if (fn != NULL) return fn(oldfd, newfd, flags);
    return (int)syscall(SYS_dup3, oldfd, newfd, flags);
}

static int RealFcntl(enum Real which, int fd, int cmd, void *arg) {
    FcntlFn fn = (FcntlFn)Real(which);
    if (fn == NULL && which == R_FCNTL64) fn = (FcntlFn)Real(R_FCNTL);
    if (fn != NULL) return fn(fd, cmd, arg);
    return (int)syscall(SYS_fcntl, fd, cmd, arg);
}

/* The open-family call that the program made, passed on as it was made. */
static int PassOpen(enum Real which, int dirfd, const char *path, int flags, mode_t mode) {
    void *fn = Real(which);
    if (fn != NULL) {
        switch (which) {
        case R_OPEN:
        case R_OPEN64:
            return ((OpenFn)fn)(path, flags, mode);
        case R_OPENAT:
        case R_OPENAT64:
            return ((OpenatFn)fn)(dirfd, path, flags, mode);
        case R_OPEN_2:
        case R_OPEN64_2:
            return ((Open2Fn)fn)(path, flags);
        case R_OPENAT_2:
        case R_OPENAT64_2:
            return ((Openat2Fn)fn)(dirfd, path, flags);
        default:
            break;
        }
    }
    return RealOpenat(dirfd, path, flags, mode);
}

/* ---- the shim's calls into the library ---------------------------------- */

enum Op { OP_OPEN = 1, OP_IOCTL, OP_CLOSE, OP_REGISTER };

/* One call into the library made by the shim, on this thread. */
typedef struct Call {
    enum Op op;
    int id;
    uint32_t cmd;
    void *arg;
    uint64_t base;    /* output allowed in [base, base + window) */
    uint32_t window;
    int seen;         /* the last receive took a datagram; check says what */
    QxpReplyCheck check;
    int fellThrough;  /* the library passed the ioctl on to the system */
} Call;

static TLS Call *t_call;

static void LeaveLibrary(void *previous) { t_call = (Call *)previous; }

/* ---- the descriptor map -------------------------------------------------- */

/* An open of a routed node: what the kernel calls an open file description.
 * refs counts the map slots that name it and the calls running on it. */
typedef struct File {
    int id;
    int refs;     /* under mapLock */
    pid_t owner;  /* the process whose qxOpenRequest opened it */
    dev_t dev;    /* the node the descriptor was opened on */
    ino_t ino;
    dev_t rdev;
} File;

#define CHUNK_BITS 10
#define CHUNK_SIZE (1 << CHUNK_BITS)
#define CHUNKS 1024
#define MAX_FDS (CHUNKS * CHUNK_SIZE) /* the kernel's default ceiling, nr_open */

/* Slots are read without the lock (a routed descriptor is rare, and every
 * call of the program looks), and changed under it; a chunk, once there,
 * stays.  A pointer read without the lock is only a hint: a file is taken
 * with Hold, under the lock. */
static File **chunks[CHUNKS];
static pthread_mutex_t mapLock = PTHREAD_MUTEX_INITIALIZER;

/* Per id: serialises this process's opens and closes of the id, so that the
 * registration checks around them hold; counts the files it has open.  (A
 * zero-filled mutex is an initialised one in the GNU C library, so they are
 * ready before any constructor has run.) */
static pthread_mutex_t idLocks[256];
static int idFiles[256];

static pid_t shimPid;

static pid_t ShimPid(void) {
    pid_t pid = __atomic_load_n(&shimPid, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = getpid();
        __atomic_store_n(&shimPid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

static File *Peek(int fd) {
    if (fd < 0 || fd >= MAX_FDS) return NULL;
    File **chunk = __atomic_load_n(&chunks[fd >> CHUNK_BITS], __ATOMIC_ACQUIRE);
    if (chunk == NULL) return NULL;
    return __atomic_load_n(&chunk[fd & (CHUNK_SIZE - 1)], __ATOMIC_ACQUIRE);
}

/* Under mapLock: makes sure fd's chunk is there.  0, or -1 without memory. */
static int ChunkFor(int fd) {
    File ***slot = &chunks[fd >> CHUNK_BITS];
    if (*slot != NULL) return 0;
    File **chunk = calloc(CHUNK_SIZE, sizeof *chunk);
    if (chunk == NULL) return -1;
    __atomic_store_n(slot, chunk, __ATOMIC_RELEASE);
    return 0;
}

/* Under mapLock, fd's chunk present: puts `f` in fd's slot and returns the
 * reference that was there. */
static File *Swap(int fd, File *f) {
    File **chunk = chunks[fd >> CHUNK_BITS];
    File *old = chunk[fd & (CHUNK_SIZE - 1)];
    __atomic_store_n(&chunk[fd & (CHUNK_SIZE - 1)], f, __ATOMIC_RELEASE);
    return old;
}

static void LockMap(void) { pthread_mutex_lock(&mapLock); }
static void UnlockMap(void) { pthread_mutex_unlock(&mapLock); }

/* A counted reference to fd's file, or null. */
static File *Hold(int fd) {
    if (Peek(fd) == NULL) return NULL;
    LockMap();
    File *f = Peek(fd);
    if (f != NULL) f->refs++;
    UnlockMap();
    return f;
}

/* Takes fd's slot out of the map, with its reference; null when empty. */
static File *Take(int fd) {
    if (Peek(fd) == NULL) return NULL;
    LockMap();
    File *f = Peek(fd) != NULL ? Swap(fd, NULL) : NULL;
    UnlockMap();
    return f;
}

static int MapStatus(int status, int err, const Call *c);
static int CloseFile(File *f);

/* Gives back one reference.  The last one closes the file: the process that
 * opened it sends the driver's close (its result in *status, when asked);
 * a forked child, which inherited it, only forgets it.  Returns 1 when a
 * close was sent.  Keeps errno when no close was sent. */
static int Put(File *f, int *status) {
    if (f == NULL) return 0;
    LockMap();
    int last = --f->refs == 0;
    UnlockMap();
    if (!last) return 0;
    if (f->owner != ShimPid()) {
        free(f);
        return 0;
    }
    int result = CloseFile(f);
    if (status != NULL) *status = result;
    return 1;
}

static void PutCleanup(void *f) {
    int saved = errno;
    Put((File *)f, NULL);
    errno = saved;
}

static void PutKeepingErrno(File *f) { PutCleanup(f); }

/* Whether fd still refers to the node that f was opened on.  A descriptor
 * closed where the shim does not see it (a raw system call) leaves its slot
 * behind, and the number may since name another file.  Checked where it is
 * cheap beside the call (close, the copies); an ioctl is not checked, as
 * the check is a system call that would cost as much as a tenth of the
 * round trip: the C library's closes that do not go through close (fclose,
 * close_range, closefrom) are taken over for that. */
static int Matches(int fd, const File *f) {
    struct stat st;
    /* The system call itself: the shim's own look at the descriptor is
     * nobody else's business (a sanitizer's fstat, called from inside the
     * close it has already counted, would take it for a race). */
#ifdef SYS_fstat
    if (syscall(SYS_fstat, fd, &st) != 0) return 0;
#else
    if (syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) != 0) return 0;
#endif
    return S_ISCHR(st.st_mode) && st.st_dev == f->dev && st.st_ino == f->ino &&
           st.st_rdev == f->rdev;
}

/* Forgets fd's slot if it still holds f (the slot was found stale). */
static void Forget(int fd, File *f) {
    LockMap();
    File *old = Peek(fd) == f ? Swap(fd, NULL) : NULL;
    UnlockMap();
    PutKeepingErrno(old);
}

/* A counted reference to fd's file when fd is routed and still names the
 * node; a stale slot is forgotten. */
static File *HoldChecked(int fd) {
    File *f = Hold(fd);
    if (f == NULL) return NULL;
    if (Matches(fd, f)) return f;
    Forget(fd, f);
    PutKeepingErrno(f);
    return NULL;
}

/* A descriptor that the system has just handed out names no routed file:
 * a slot left for its number is stale. */
static inline void Fresh(int fd) {
    if (Peek(fd) == NULL) return;
    PutKeepingErrno(Take(fd));
}

/* Puts the reference `f` in fd's slot (fd was just made a copy of f's
 * descriptor); a file that was there before is given back.  Returns fd, or
 * -1 with EMFILE when fd is beyond what the map holds (fd is then closed). */
static int Adopt(int fd, File *f) {
    if (fd >= MAX_FDS) {
        RealClose(fd);
        PutKeepingErrno(f);
        errno = EMFILE;
        return -1;
    }
    LockMap();
    File *old = NULL;
    int ok = ChunkFor(fd) == 0;
    if (ok) old = Swap(fd, f);
    UnlockMap();
    if (!ok) {
        RealClose(fd);
        PutKeepingErrno(f);
        errno = ENOMEM;
        return -1;
    }
    PutKeepingErrno(old);
    return fd;
}

/* ---- ioctl sizes declared in QX_IOCTL_SIZES --------------------------------- */

static QxpSizeRule sizeRules[QXP_MAX_RULES];
static int sizeRuleCount;
static pthread_once_t sizesOnce = PTHREAD_ONCE_INIT;

static void ReadSizes(void) {
    sizeRuleCount = QxpParseSizes(getenv("QX_IOCTL_SIZES"), sizeRules, QXP_MAX_RULES);
}

/* ---- fork ---------------------------------------------------------------- */

/* The map is consistent in a child: the lock is held across the fork.  The
 * id locks may be held by threads that the child does not have (their
 * exchanges are the parent's), so the child starts them afresh, with no
 * file of its own. */
static void BeforeFork(void) { LockMap(); }
static void AfterForkParent(void) { UnlockMap(); }
static void AfterForkChild(void) {
    pthread_mutex_init(&mapLock, NULL);
    for (int i = 0; i < 256; i++) {
        pthread_mutex_init(&idLocks[i], NULL);
        idFiles[i] = 0;
    }
    __atomic_store_n(&shimPid, getpid(), __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void Start(void) {
    ShimPid();
    pthread_once(&sizesOnce, ReadSizes);
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
}

/* ---- results --------------------------------------------------------------- */

/*
 * The library's result as an unmodified program expects it, the kernel's
 * way: a status >= 0 is the result; -E (E up to 4095) is -1 with errno E;
 * a failed exchange is -1 with the library's errno.  The library answers -1
 * both for a failed exchange and for a driver's status of -1 (-EPERM); the
 * reply the shim saw tells them apart.
 */
static int MapStatus(int status, int err, const Call *c) {
    if (status == -1 &&
        !(c->seen && c->check.wellFormed && c->check.status == -1)) {
        errno = err != 0 ? err : EIO;
        return -1;
    }
    if (status < 0 && status >= -4095) {
        errno = -status;
        return -1;
    }
    return status;
}


/* Under the id's lock, inside the library: makes sure the id is registered
 * in this process, as every routed call needs.  The library unregisters an
 * id when an open of it fails, whatever other opens there are; the shim's
 * other files of the id then register it again before their next call.
 * Returns 0 when it was registered already, 1 when it has been registered
 * now, -1 when it cannot be. */
static int Registered(int id) {
    int r = qxRegisterInterface(id, NULL, REGISTER_CLIENT);
    if (r == 0) return 1;
    if (r == EEXIST) return 0;
    return -1;
}

/* ---- open ------------------------------------------------------------------- */

/* Whether an open may be routed: the library routes paths that contain
 * "zelhealth"; an O_PATH, O_DIRECTORY or O_TMPFILE open, or O_CREAT with
 * O_EXCL (which fails on any existing node), is the system's business. */
static int Candidate(const char *path, int flags, int fortified) {
    if (path == NULL || strstr(path, "zelhealth") == NULL) return 0;
    if (flags & (O_PATH | O_DIRECTORY)) return 0;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return 0;
    if (fortified && (flags & O_CREAT)) return 0; /* the C library's own verdict */
    return strnlen(path, PATH_MAX) < PATH_MAX;
}

/* Appends text to a bounded buffer; 0, or -1 when it does not fit. */
static int Append(char *buf, size_t size, size_t *used, const char *text) {
    size_t n = strlen(text);
    if (*used + n >= size) return -1;
    memcpy(buf + *used, text, n + 1);
    *used += n;
    return 0;
}

/* The path the library is to open: the program's, or for a relative path
 * under a directory descriptor, the same file through /proc/self/fd. */
static const char *LibraryPath(int dirfd, const char *path, char *buf, size_t size) {
    if (path[0] == '/' || dirfd == AT_FDCWD) return path;
    char number[16];
    snprintf(number, sizeof number, "%d/", dirfd);
    size_t used = 0;
    buf[0] = '\0';
    if (Append(buf, size, &used, "/proc/self/fd/") != 0 || Append(buf, size, &used, number) != 0 ||
        Append(buf, size, &used, path) != 0) {
        return NULL;
    }
    return buf;
}

typedef struct OpenState {
    int pathFd;
    File *file;
    pthread_mutex_t *idLock;
    int locked;
} OpenState;

/* A cancelled open gives back what it took. */
static void OpenCleanup(void *p) {
    OpenState *s = p;
    int saved = errno;
    if (s->locked) pthread_mutex_unlock(s->idLock);
    if (s->pathFd >= 0) RealClose(s->pathFd);
    free(s->file);
    errno = saved;
}

static void SayUnchecked(void) {
    static const char text[] =
        "libqxtvointrfc64-preload: the library's replies do not come through this shim "
        "(another recvfrom ahead of it in LD_PRELOAD, or a library of another build): "
        "routed opens fail with EIO\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
}

/* Said once per process, when an open is refused because the library's
 * receive does not come through the shim. */
static void Unchecked(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, SayUnchecked);
}

/* The routed open, made by the library, for a descriptor of the node at
 * pathFd.  Returns pathFd (now routed), -1 with errno, or -2 when the
 * library no longer takes the path for a node (the program's call is then
 * passed on). */
static int OpenThroughLibrary(OpenState *s, const char *libPath, int flags, const struct stat *st) {
    int id = (int)(st->st_rdev & 0xff);
    Call c = {.op = OP_OPEN, .id = id};
    int result, err, reg = 0;

    s->idLock = &idLocks[id];
    pthread_mutex_lock(s->idLock);
    s->locked = 1;
    Call *previous = t_call;
    pthread_cleanup_push(LeaveLibrary, previous);
    t_call = &c;
    errno = 0;
    result = qxOpenRequest(libPath, flags & O_ACCMODE);
    err = errno;
    if (result == id && !c.seen) {
        /* The driver's answer reached the library without passing this
         * shim: its receive goes elsewhere (another recvfrom ahead of the
         * shim in LD_PRELOAD, or a library of another build), and no later
         * reply would be checked against its ioctl's range either.  The
         * open is undone and refused. */
        (void)qxCloseRequest(id);
        Unchecked();
        result = -1;
        err = EIO;
    }
    /* An open that succeeds keeps the id registered; a failed one has had
     * it unregistered, also when the driver's status happened to equal the
     * id.  The registration tells them apart, and is made again for the
     * files of the id that this process still has. */
    if (result == id) {
        reg = Registered(id);
        if (reg == 1 && id != 0 && idFiles[id] == 0) qxUnRegisterInterface(id);
    }
    pthread_cleanup_pop(1);

    int routed = -1;
    if (result == id && (reg == 0 || id == 0)) {
        s->file->id = id;
        s->file->refs = 1;
        s->file->owner = ShimPid();
        s->file->dev = st->st_dev;
        s->file->ino = st->st_ino;
        s->file->rdev = st->st_rdev;
        idFiles[id]++;
        routed = s->pathFd;
    } else if (result == id) {
        errno = reg < 0 ? ENOMEM : (result > 0 && result <= 4095 ? result : EIO);
    } else if (result == -1 && err == 0 && !c.seen) {
        routed = -2;
    } else if (result > 0) {
        /* A driver's positive open status is no descriptor. */
        errno = result <= 4095 ? result : EIO;
    } else if (result == 0 || result < -4095) {
        errno = EIO; /* neither a descriptor nor an errno */
    } else {
        MapStatus(result, err, &c); /* -1 or -E: errno */
    }
    s->locked = 0;
    pthread_mutex_unlock(s->idLock);
    return routed;
}

/* A path that may be routed: the rest of the open, out of the common way. */
__attribute__((noinline)) static int OpenRouted(enum Real which, int dirfd, const char *path,
                                                int flags, mode_t mode) {
    /* The node itself, as the program asked for it (following links or
     * not, kept across exec or not), for a descriptor that cannot move
     * data. */
    int pathFd = RealOpenat(dirfd, path, O_PATH | (flags & (O_CLOEXEC | O_NOFOLLOW)), 0);
    struct stat st;
    if (pathFd < 0 || fstat(pathFd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        if (pathFd >= 0) RealClose(pathFd);
        int fd = PassOpen(which, dirfd, path, flags, mode);
        if (fd >= 0) Fresh(fd);
        return fd;
    }
    if (pathFd >= MAX_FDS) {
        RealClose(pathFd);
        errno = EMFILE;
        return -1;
    }

    char buf[PATH_MAX];
    const char *libPath = LibraryPath(dirfd, path, buf, sizeof buf);
    if (libPath == NULL) {
        RealClose(pathFd);
        errno = ENAMETOOLONG;
        return -1;
    }

    OpenState s = {.pathFd = pathFd};
    int result = -1;
    pthread_cleanup_push(OpenCleanup, &s);
    s.file = calloc(1, sizeof *s.file);
    LockMap();
    int ok = s.file != NULL && ChunkFor(pathFd) == 0;
    UnlockMap();
    if (!ok) {
        errno = ENOMEM;
    } else {
        result = OpenThroughLibrary(&s, libPath, flags, &st);
    }
    if (result >= 0) {
        File *file = s.file;
        s.file = NULL;
        s.pathFd = -1;
        LockMap();
        File *old = Swap(result, file);
        UnlockMap();
        PutKeepingErrno(old);
    }
    pthread_cleanup_pop(1);

    if (result == -2) {
        int fd = PassOpen(which, dirfd, path, flags, mode);
        if (fd >= 0) Fresh(fd);
        return fd;
    }
    return result;
}

static inline int OpenCommon(enum Real which, int dirfd, const char *path, int flags, mode_t mode) {
    /* The C library declares the path of open and its kin never null, and
     * an optimising compiler drops the test for null that Candidate makes
     * in a definition of those names; a program may pass null all the same
     * (the kernel answers EFAULT).  The empty asm hides where the pointer
     * came from. */
    __asm__("" : "+r"(path));
    int fortified = which == R_OPEN_2 || which == R_OPEN64_2 || which == R_OPENAT_2 ||
                    which == R_OPENAT64_2;
    if (t_call == NULL && Candidate(path, flags, fortified)) {
        return OpenRouted(which, dirfd, path, flags, mode);
    }
    int fd = PassOpen(which, dirfd, path, flags, mode);
    if (fd >= 0 && t_call == NULL) Fresh(fd);
    return fd;
}

/* The mode argument is there when the flags ask for it, as the C library
 * reads it. */
#define MODE_ARG(flags, last)                                                  \
    mode_t mode = 0;                                                           \
    if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {      \
        va_list ap;                                                            \
        va_start(ap, last);                                                    \
        mode = (mode_t)va_arg(ap, int);                                        \
        va_end(ap);                                                            \
    }

EXPORT int open(const char *path, int flags, ...) {
    MODE_ARG(flags, flags);
    return OpenCommon(R_OPEN, AT_FDCWD, path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...) {
    MODE_ARG(flags, flags);
    return OpenCommon(R_OPEN64, AT_FDCWD, path, flags, mode);
}

EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags, flags);
    return OpenCommon(R_OPENAT, dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags, flags);
    return OpenCommon(R_OPENAT64, dirfd, path, flags, mode);
}

EXPORT int __open_2(const char *path, int flags) {
    return OpenCommon(R_OPEN_2, AT_FDCWD, path, flags, 0);
}

EXPORT int __open64_2(const char *path, int flags) {
    return OpenCommon(R_OPEN64_2, AT_FDCWD, path, flags, 0);
}

EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    return OpenCommon(R_OPENAT_2, dirfd, path, flags, 0);
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    return OpenCommon(R_OPENAT64_2, dirfd, path, flags, 0);
}

/* ---- close ------------------------------------------------------------------ */

typedef struct CloseState {
    File *file;
    pthread_mutex_t *idLock;
    int locked;
    int counted;
} CloseState;

static void CloseCleanup(void *p) {
    CloseState *s = p;
    if (!s->counted) idFiles[s->file->id]--;
    if (s->locked) pthread_mutex_unlock(s->idLock);
    free(s->file);
}

/* Sends the driver's close for a file that nothing refers to any more, and
 * frees it.  Returns the result as the program's close gives it. */
static int CloseFile(File *f) {
    int id = f->id;
    Call c = {.op = OP_CLOSE, .id = id};
    CloseState s = {.file = f, .idLock = &idLocks[id]};
    int result = 0, err = 0, reg;

    pthread_cleanup_push(CloseCleanup, &s);
    pthread_mutex_lock(s.idLock);
    s.locked = 1;
    Call *previous = t_call;
    pthread_cleanup_push(LeaveLibrary, previous);
    t_call = &c;
    /* Never a close of a number that is not registered: the library would
     * pass it on to the system, closing whatever the process has there. */
    reg = Registered(id);
    if (reg >= 0) {
        errno = 0;
        result = qxCloseRequest(id);
        err = errno;
    } else {
        result = -1;
        err = errno != 0 ? errno : ENOMEM;
    }
    pthread_cleanup_pop(1);
    idFiles[id]--;
    s.counted = 1;
    pthread_cleanup_pop(1);

    return MapStatus(result, err, &c);
}

typedef struct ClosingFd {
    File *file;
} ClosingFd;

static void ClosingCleanup(void *p) { PutCleanup(((ClosingFd *)p)->file); }

/* A child made by vfork shares this memory, the map included, but has a
 * descriptor table of its own: its closes and copies leave the map as it
 * is (the parent's).  Asked only of routed descriptors: getpid is a system
 * call. */
static int SharedWithParent(void) { return getpid() != ShimPid(); }

EXPORT int close(int fd) {
    if (t_call != NULL || Peek(fd) == NULL || SharedWithParent()) return RealClose(fd);
    File *f = Take(fd);
    if (f == NULL) return RealClose(fd);

    /* The slot goes first: once the number is released, the system may hand
     * it out again at once, to a file that is not routed. */
    int live = Matches(fd, f);
    int result, err, status = 0, sent;
    ClosingFd closing = {f};
    pthread_cleanup_push(ClosingCleanup, &closing);
    result = RealClose(fd);
    err = errno;
    pthread_cleanup_pop(0);
    sent = Put(f, &status);
    if (!live || result != 0 || !sent) {
        errno = err;
        return result;
    }
    return status;
}

/* ---- ioctl ------------------------------------------------------------------ */

static int RoutedIoctl(File *f, unsigned long request, void *arg) {
    uint32_t cmd = (uint32_t)request;
    uint32_t dir, size;
    pthread_once(&sizesOnce, ReadSizes);
    QxpIoctlShape(cmd, sizeRules, sizeRuleCount, &dir, &size);
    if (size > QXP_MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    if (size != 0 && arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    uint32_t sent = (dir & QXP_DIR_WRITE) ? size : 0;
    uint32_t window = (dir & QXP_DIR_READ) ? size : 0;

    for (int attempt = 0;; attempt++) {
        Call c = {.op = OP_IOCTL, .id = f->id, .cmd = cmd, .arg = arg,
                  .base = (uint64_t)(uintptr_t)arg, .window = window};
        int result, err, reg = 0;
        Call *previous = t_call;
        pthread_cleanup_push(LeaveLibrary, previous);
        t_call = &c;
        errno = 0;
        result = qxIoctlRequest(f->id, cmd, arg, sent);
        err = errno;
        if (c.fellThrough && attempt == 0) reg = Registered(f->id);
        pthread_cleanup_pop(1);

        if (c.fellThrough) {
            if (attempt == 0 && reg >= 0) continue;
            errno = ENODEV;
            return -1;
        }
        if (result == -1 && err != 0 && !(c.seen && c.check.wellFormed)) {
            errno = err;
            return -1;
        }
        if (!c.seen) {
            /* An answer the shim did not see, so did not check (see
             * OpenThroughLibrary): whatever it carried, the call fails. */
            errno = EIO;
            return -1;
        }
        if (c.check.outside) {
            errno = EFAULT;
            return -1;
        }
        return MapStatus(result, err, &c);
    }
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    Call *c = t_call;
    if (c != NULL && c->op == OP_IOCTL && fd == c->id && (uint32_t)request == c->cmd &&
        arg == c->arg) {
        /* The library passes an ioctl on to the system only when the id it
         * was given is not registered: never on the program's descriptor of
         * the same number. */
        c->fellThrough = 1;
        errno = EBADF;
        return -1;
    }
    if (c != NULL || Peek(fd) == NULL) return RealIoctl(fd, request, arg);
    File *f = Hold(fd);
    if (f == NULL) return RealIoctl(fd, request, arg);

    int result;
    pthread_cleanup_push(PutCleanup, f);
    result = RoutedIoctl(f, request, arg);
    pthread_cleanup_pop(0);
    PutKeepingErrno(f);
    return result;
}

/*
 * The library's receive of a reply, while the shim is inside the library on
 * this thread.  The library stores a reply's output wherever the reply
 * names; here the reply is checked before the library sees it, and output
 * outside the range that the ioctl's encoding allows ([arg, arg + size) for
 * _IOC_READ, nothing otherwise) is taken out of it, so that nothing is
 * written; the shim then fails the call with EFAULT.  The library receives
 * a reply into a buffer of QXP_WIRE_MESSAGE bytes and takes it only from the
 * socket that serves the id: any other receive on this thread meanwhile (a
 * signal handler's own) goes on untouched, and leaves the verdict on the
 * library's last receive as it was.
 */
static ssize_t Received(void *buf, size_t len, ssize_t got, const struct sockaddr *from,
                        const socklen_t *fromlen) {
    Call *c = t_call;
    if (c == NULL || len != QXP_WIRE_MESSAGE || got < 0 || fromlen == NULL ||
        !QxpFromServer(from, *fromlen, c->id)) {
        return got;
    }
    QxpCheckReply((unsigned char *)buf, len, (long)got, c->base, c->window, &c->check);
    c->seen = 1;
    return got;
}

EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen) {
    RecvfromFn fn = (RecvfromFn)Real(R_RECVFROM);
    ssize_t got = fn != NULL ? fn(fd, buf, len, flags, from, fromlen)
                             : syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen);
    return Received(buf, len, got, from, fromlen);
}

/* What a _FORTIFY_SOURCE build of the library calls instead. */
EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, struct sockaddr *from,
                              socklen_t *fromlen) {
    RecvfromChkFn fn = (RecvfromChkFn)Real(R_RECVFROM_CHK);
    if (fn == NULL && len > buflen) abort();
    ssize_t got = fn != NULL ? fn(fd, buf, len, buflen, flags, from, fromlen)
                             : syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen);
    return Received(buf, len, got, from, fromlen);
}

/* ---- dup, dup2, dup3, fcntl ------------------------------------------------- */

/* `made`, a copy of a descriptor (dup, dup2, dup3, fcntl's F_DUPFD) or -1,
 * shares the file `f` held for the original (NULL: not one of ours), or
 * starts fresh; a failed copy gives the hold back. */
static int CopyOf(int made, File *f) {
    if (made < 0) {
        PutKeepingErrno(f);
        return made;
    }
    if (f == NULL) {
        Fresh(made);
        return made;
    }
    return Adopt(made, f);
}

EXPORT int dup(int fd) {
    if (t_call != NULL || (Peek(fd) != NULL && SharedWithParent())) return RealDup(fd);
    File *f = Peek(fd) != NULL ? HoldChecked(fd) : NULL;
    return CopyOf(RealDup(fd), f);
}

/* dup2 and dup3: newfd names oldfd's file afterwards, and whatever newfd
 * named before is closed. */
static int Dup3Common(int oldfd, int newfd, int flags, int two) {
    if (t_call != NULL || (Peek(oldfd) == NULL && Peek(newfd) == NULL) || oldfd == newfd ||
        SharedWithParent()) {
        return RealDup3(oldfd, newfd, flags, two);
    }
    File *f = Peek(oldfd) != NULL ? HoldChecked(oldfd) : NULL;
    return CopyOf(RealDup3(oldfd, newfd, flags, two), f);
}

EXPORT int dup2(int oldfd, int newfd) { return Dup3Common(oldfd, newfd, 0, 1); }

EXPORT int dup3(int oldfd, int newfd, int flags) { return Dup3Common(oldfd, newfd, flags, 0); }

static int FcntlCommon(enum Real which, int fd, int cmd, void *arg) {
    if ((cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) || t_call != NULL ||
        (Peek(fd) != NULL && SharedWithParent())) {
        return RealFcntl(which, fd, cmd, arg);
    }
    File *f = Peek(fd) != NULL ? HoldChecked(fd) : NULL;
    return CopyOf(RealFcntl(which, fd, cmd, arg), f);
}

EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return FcntlCommon(R_FCNTL, fd, cmd, arg);
}

EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return FcntlCommon(R_FCNTL64, fd, cmd, arg);
}

/* ---- the C library's other closes ----------------------------------------- */

/* References taken out of the map, to be given back. */
typedef struct Taken {
    File *files[64];
    int count;
} Taken;

static void GiveBack(Taken *t) {
    for (int i = 0; i < t->count; i++) PutKeepingErrno(t->files[i]);
    t->count = 0;
}

/* Takes routed slots from `first` to `last` into `t`, up to its size;
 * returns the number where it stopped (last + 1 when done). */
static unsigned TakeRange(unsigned first, unsigned last, Taken *t) {
    if (last >= MAX_FDS) last = MAX_FDS - 1;
    unsigned fd = first;
    LockMap();
    for (; fd <= last && t->count < (int)(sizeof t->files / sizeof t->files[0]); fd++) {
        File **chunk = chunks[fd >> CHUNK_BITS];
        if (chunk == NULL) {
            fd |= CHUNK_SIZE - 1; /* the chunk's last slot; the loop steps past it */
            continue;
        }
        File *f = Swap((int)fd, NULL);
        if (f != NULL) t->files[t->count++] = f;
    }
    UnlockMap();
    return fd <= last ? fd : last + 1;
}

/* A stream's close closes its descriptor inside the C library. */
EXPORT int fclose(FILE *stream) {
    FcloseFn fn = (FcloseFn)Real(R_FCLOSE);
    if (fn == NULL) {
        errno = ENOSYS;
        return EOF;
    }
    int fd = stream != NULL && t_call == NULL ? fileno(stream) : -1;
    if (fd < 0 || Peek(fd) == NULL || SharedWithParent()) return fn(stream);
    File *f = Take(fd);
    int result = fn(stream);
    PutKeepingErrno(f);
    return result;
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
    CloseRangeFn fn = (CloseRangeFn)Real(R_CLOSE_RANGE);
    int closes = (flags & CLOSE_RANGE_CLOEXEC) == 0;
    if (fn == NULL || t_call != NULL || !closes || first > last || first >= MAX_FDS ||
        (flags & ~(CLOSE_RANGE_CLOEXEC | CLOSE_RANGE_UNSHARE)) != 0 || SharedWithParent()) {
        if (fn != NULL) return fn(first, last, flags);
        return (int)syscall(SYS_close_range, first, last, flags);
    }
    /* The routed files are closed first, while the library's endpoints,
     * which the range may hold too, are still there. */
    for (unsigned from = first;;) {
        Taken t = {.count = 0};
        unsigned to = TakeRange(from, last, &t);
        GiveBack(&t);
        if (to > last || to >= MAX_FDS) break;
        from = to;
    }
    return fn(first, last, flags);
}

EXPORT void closefrom(int lowfd) {
    ClosefromFn fn = (ClosefromFn)Real(R_CLOSEFROM);
    if (lowfd < 0) lowfd = 0;
    if (fn == NULL || t_call != NULL || SharedWithParent()) {
        if (fn != NULL) fn(lowfd);
        return;
    }
    for (unsigned from = (unsigned)lowfd; from < MAX_FDS;) {
        Taken t = {.count = 0};
        from = TakeRange(from, MAX_FDS - 1, &t);
        GiveBack(&t);
    }
    fn(lowfd);
}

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
 * O_PATH, so that fstat tells the truth about it and no data call reaches
 * some other device (read, write and poll go to the driver: stream.c).  A map
 * from descriptor to an open "file" (the interface id, a reference count,
 * the process that opened it) decides which ioctl and close calls go to the
 * driver.  Descriptors copied with dup, dup2, dup3 and fcntl(F_DUPFD) share
 * their file, as the kernel's do: the driver sees one open, and one close
 * when the last descriptor of the file is closed (or, when an ioctl is still
 * running on it then, when that ioctl returns).
 *
 * The shim reaches the driver through the library's private entry points
 * (src/client/preload_entry.h), which take the range an ioctl may write and
 * check every reply against it before anything is stored, on the datagrams
 * and through the shared region alike.  A library without them is not used:
 * routed opens then fail (see FindEntries).  The library calls the C
 * library through the same names, so the shim's own calls into it are
 * marked on the thread (`t_inside`): while it is set the interposed calls go
 * straight to the C library.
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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "client/preload_entry.h"
#include "qxtvointrfc.h"
#include "rules.h"
#include "shim.h"

#define EXPORT __attribute__((visibility("default")))
#define TLS __thread __attribute__((tls_model("initial-exec")))

/* The fortified entry points that _FORTIFY_SOURCE builds call. */
EXPORT int __open_2(const char *path, int flags);
EXPORT int __open64_2(const char *path, int flags);
EXPORT int __openat_2(int dirfd, const char *path, int flags);
EXPORT int __openat64_2(int dirfd, const char *path, int flags);
/* The C library declares it too; declared here again for EXPORT. */
EXPORT int fcntl64(int fd, int cmd, ...); /* NOLINT(readability-redundant-declaration) */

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
    R_FCLOSE,
    R_CLOSE_RANGE,
    R_CLOSEFROM,
    R_COUNT
};

static const char *const realNames[R_COUNT] = {
    "open",   "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
    "ioctl",  "close",  "dup",    "dup2",     "dup3",     "fcntl",      "fcntl64",    "fclose",
    "close_range", "closefrom",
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

/* Set while this thread is inside the library for the shim: the library's
 * own open, close and ioctl calls then go straight to the C library. */
static TLS int t_inside;

static void LeaveLibrary(void *previous) { t_inside = (int)(intptr_t)previous; }

/* Brackets a call into the library; a cancelled caller's unwinding leaves
 * the library too. */
#define ENTER_LIBRARY()                                                        \
    pthread_cleanup_push(LeaveLibrary, (void *)(intptr_t)t_inside);            \
    t_inside = 1
#define LEAVE_LIBRARY() pthread_cleanup_pop(1)

/* The library's entry points for the shim, found once by name and version
 * node; null when the library has none (one of an older build), and the
 * shim then routes nothing: without them a reply's output would go where
 * the reply names. */
static QxPreloadOpenFn entryOpen;
static QxPreloadIoctlFn entryIoctl;
static QxPreloadCloseFn entryClose;
static pthread_once_t entryOnce = PTHREAD_ONCE_INIT;

static void FindEntries(void) {
    void *o = dlvsym(RTLD_DEFAULT, "qxPreloadOpen", QX_PRELOAD_NODE);
    void *i = dlvsym(RTLD_DEFAULT, "qxPreloadIoctl", QX_PRELOAD_NODE);
    void *c = dlvsym(RTLD_DEFAULT, "qxPreloadClose", QX_PRELOAD_NODE);
    if (o == NULL || i == NULL || c == NULL) return;
    entryOpen = (QxPreloadOpenFn)o;
    entryIoctl = (QxPreloadIoctlFn)i;
    entryClose = (QxPreloadCloseFn)c;
}

static void SayNoEntries(void) {
    static const char text[] =
        "libqxtvointrfc64-preload: the library loaded has no " QX_PRELOAD_NODE
        " entry points (a library of another build): nothing is routed, and opens of "
        "zelhealth devices fail with ENXIO\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
}

/* Whether the library has the shim's entry points; said once per process
 * on standard error when it has not. */
static int HaveEntries(void) {
    pthread_once(&entryOnce, FindEntries);
    if (entryOpen != NULL) return 1;
    static pthread_once_t said = PTHREAD_ONCE_INIT;
    pthread_once(&said, SayNoEntries);
    return 0;
}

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
    int flags;    /* the open's flags, as fcntl F_GETFL gives them and F_SETFL changes them */
    unsigned again; /* reads and writes answered EAGAIN (epoll.c's edge-triggered waits) */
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
    File **chunk = calloc(CHUNK_SIZE, sizeof *chunk); /* NOLINT(bugprone-sizeof-expression): an array of pointers */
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

static int CloseFile(File *f);

/* Gives back one reference.  The last one closes the file: the process that
 * opened it sends the driver's close (its result in *status, when asked);
 * a forked child, which inherited it, only forgets it.  Returns 1 when a
 * close was sent.  Keeps errno when no close was sent. */
static int Put(File *f, int *status) {
    if (f == NULL) return 0;
    LockMap();
    int last = f->refs == 1;
    if (!last) f->refs--;
    UnlockMap();
    if (!last) return 0;
    /* Maybe the last: the file leaves the epoll sets in the same step, so
     * that no epoll_wait takes it up again. */
    QxpSetsLock();
    LockMap();
    last = --f->refs == 0;
    UnlockMap();
    if (last) QxpSetsForgetFile(f);
    QxpSetsUnlock();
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
static void BeforeFork(void) {
    QxpSetsLock();
    LockMap();
}
static void AfterForkParent(void) {
    UnlockMap();
    QxpSetsUnlock();
}
static void AfterForkChild(void) {
    /* The child's one thread is the one that took the map's lock: it gives
     * it back, as the parent does (a lock made afresh would still look held
     * to a checker of lock order, which then saw every later lock taken
     * under it). */
    UnlockMap();
    QxpSetsUnlock();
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

/* A driver's status as the program's call gives it, by the drivers' rule
 * (an operation returns 0 or a positive result for success, -errno for a
 * failure): a status >= 0 is the call's result, a negative one is -1 with
 * errno = -status (INT_MIN, which has no positive, is EIO). */
static int Result(int status) {
    if (status >= 0) return status;
    errno = status == INT_MIN ? EIO : -status;
    return -1;
}

/* What an entry point's answer becomes for the program: the driver's status
 * as above, or -1 with the library's errno (EIO when it left none). */
static int Outcome(int answer, int status, int err) {
    if (answer == QX_PRELOAD_ANSWERED) return Result(status);
    errno = err != 0 ? err : EIO;
    return -1;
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

/* The routed open, made by the library, for a descriptor of the node at
 * pathFd.  Returns pathFd (now routed), -1 with errno, or -2 when the
 * library no longer takes the path for a node (the program's call is then
 * passed on). */
static int OpenThroughLibrary(OpenState *s, const char *libPath, int flags, const struct stat *st) {
    int id = (int)(st->st_rdev & 0xff);
    int opened = -1, status = 0, answer, err;

    s->idLock = &idLocks[id];
    pthread_mutex_lock(s->idLock);
    s->locked = 1;
    ENTER_LIBRARY();
    errno = 0;
    answer = entryOpen(libPath, flags & O_ACCMODE, &opened, &status);
    err = errno;
    if (answer == QX_PRELOAD_ANSWERED && status == 0 && opened != id) {
        /* The path names another node by now: not the file the program's
         * descriptor is of. */
        int ignored;
        (void)entryClose(opened, &ignored);
        answer = QX_PRELOAD_FAILED;
        err = EIO;
    }
    LEAVE_LIBRARY();

    int routed = -1;
    if (answer == QX_PRELOAD_ANSWERED && status == 0) {
        s->file->id = id;
        s->file->refs = 1;
        s->file->owner = ShimPid();
        s->file->dev = st->st_dev;
        s->file->ino = st->st_ino;
        s->file->rdev = st->st_rdev;
        s->file->flags = flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC);
        idFiles[id]++;
        routed = s->pathFd;
    } else if (answer != QX_PRELOAD_ANSWERED && err == 0) {
        routed = -2; /* no character device there any more */
    } else if (answer == QX_PRELOAD_ANSWERED && status > 0) {
        /* A positive open status is no descriptor, and the library has
         * counted no open for it: the library's own 22 for a missing open
         * operation, or a driver's errno given the wrong way round. */
        errno = status <= 4095 ? status : EIO;
    } else {
        (void)Outcome(answer, status, err); /* -E, or the library's errno */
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
    if (!HaveEntries()) {
        /* Not routed unchecked, nor passed on to whatever kernel driver
         * the node's number may name. */
        RealClose(pathFd);
        errno = ENXIO;
        return -1;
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
    pthread_cleanup_pop(1); /* NOLINT(clang-analyzer-unix.Malloc): the handler frees it */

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
    if (!t_inside && Candidate(path, flags, fortified)) {
        return OpenRouted(which, dirfd, path, flags, mode);
    }
    int fd = PassOpen(which, dirfd, path, flags, mode);
    if (fd >= 0 && !t_inside) Fresh(fd);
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
    CloseState s = {.file = f, .idLock = &idLocks[id]};
    int answer, status = 0, err;

    pthread_cleanup_push(CloseCleanup, &s);
    pthread_mutex_lock(s.idLock);
    s.locked = 1;
    ENTER_LIBRARY();
    errno = 0;
    answer = entryClose(id, &status);
    /* An id that the library has forgotten (see Registered) is registered
     * again, so that the driver hears the close of the open it saw. */
    if (answer == QX_PRELOAD_UNKNOWN) {
        answer = Registered(id) >= 0 ? entryClose(id, &status) : QX_PRELOAD_FAILED;
        if (answer == QX_PRELOAD_UNKNOWN) answer = QX_PRELOAD_FAILED;
    }
    err = errno;
    LEAVE_LIBRARY();
    idFiles[id]--;
    s.counted = 1;
    pthread_cleanup_pop(1);

    return Outcome(answer, status, err);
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
    /* (A child made by vfork shares the sets with its parent.) */
    if (!t_inside && QxpSetsExist() && !SharedWithParent()) QxpSetsClosed(fd);
    if (t_inside || Peek(fd) == NULL || SharedWithParent()) return RealClose(fd);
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

static int ShapedIoctl(File *f, uint32_t cmd, void *arg, uint32_t dir, uint32_t size);

static int RoutedIoctl(File *f, unsigned long request, void *arg) {
    uint32_t cmd = (uint32_t)request;
    uint32_t dir, size;
    pthread_once(&sizesOnce, ReadSizes);
    QxpIoctlShape(cmd, sizeRules, sizeRuleCount, &dir, &size);
    /* The terminal's own codes carry no size; the kernel's structures give
     * theirs, unless QX_IOCTL_SIZES declares another. */
    if (dir == 0 && size == 0 && !QxpDeclared(cmd, sizeRules, sizeRuleCount)) QxpTerminalShape(cmd, &dir, &size);
    return ShapedIoctl(f, cmd, arg, dir, size);
}

/* An ioctl of the routed file f: `size` bytes at arg travel as `dir` says. */
static int ShapedIoctl(File *f, uint32_t cmd, void *arg, uint32_t dir, uint32_t size) {
    if (size > QX_MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    if (size != 0 && arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    uint32_t sent = (dir & QXP_DIR_WRITE) ? size : 0;
    uint32_t window = (dir & QXP_DIR_READ) ? size : 0;
    int answer, status = 0, err;

    ENTER_LIBRARY();
    errno = 0;
    answer = entryIoctl(f->id, cmd, arg, sent, window, &status);
    /* An id that the library has forgotten: registered again, and asked
     * once more. */
    if (answer == QX_PRELOAD_UNKNOWN) {
        answer = Registered(f->id) >= 0 ? entryIoctl(f->id, cmd, arg, sent, window, &status)
                                        : QX_PRELOAD_FAILED;
        if (answer == QX_PRELOAD_UNKNOWN) {
            answer = QX_PRELOAD_FAILED;
            errno = ENODEV;
        }
    }
    err = errno;
    LEAVE_LIBRARY();
    return Outcome(answer, status, err);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (t_inside || Peek(fd) == NULL) return RealIoctl(fd, request, arg);
    File *f = Hold(fd);
    if (f == NULL) return RealIoctl(fd, request, arg);

    /* FIONBIO is the kernel's, not a driver's: it sets the descriptor's
     * O_NONBLOCK, which read and write then see. */
    if (request == FIONBIO) {
        int on = 0;
        int ok = arg != NULL;
        if (ok) {
            memcpy(&on, arg, sizeof on);
            LockMap();
            f->flags = on ? (f->flags | O_NONBLOCK) : (f->flags & ~O_NONBLOCK);
            UnlockMap();
        }
        PutKeepingErrno(f);
        if (!ok) errno = EFAULT;
        return ok ? 0 : -1;
    }
    int result;
    pthread_cleanup_push(PutCleanup, f);
    result = RoutedIoctl(f, request, arg);
    pthread_cleanup_pop(0);
    PutKeepingErrno(f);
    return result;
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
    if (t_inside || (Peek(fd) != NULL && SharedWithParent())) return RealDup(fd);
    File *f = Peek(fd) != NULL ? HoldChecked(fd) : NULL;
    return CopyOf(RealDup(fd), f);
}

/* dup2 and dup3: newfd names oldfd's file afterwards, and whatever newfd
 * named before is closed. */
static int Dup3Common(int oldfd, int newfd, int flags, int two) {
    if (t_inside || (Peek(oldfd) == NULL && Peek(newfd) == NULL) || oldfd == newfd ||
        SharedWithParent()) {
        return RealDup3(oldfd, newfd, flags, two);
    }
    File *f = Peek(oldfd) != NULL ? HoldChecked(oldfd) : NULL;
    return CopyOf(RealDup3(oldfd, newfd, flags, two), f);
}

EXPORT int dup2(int oldfd, int newfd) { return Dup3Common(oldfd, newfd, 0, 1); }

EXPORT int dup3(int oldfd, int newfd, int flags) { return Dup3Common(oldfd, newfd, flags, 0); }

static int FcntlCommon(enum Real which, int fd, int cmd, void *arg) {
    /* The flags of a routed descriptor are its file's (its placeholder is
     * an O_PATH descriptor, which has none of them): O_NONBLOCK and
     * O_APPEND change, as on a kernel device. */
    if ((cmd == F_GETFL || cmd == F_SETFL) && !t_inside && Peek(fd) != NULL) {
        File *f = HoldChecked(fd);
        if (f != NULL) {
            const int changeable = O_NONBLOCK | O_APPEND;
            LockMap();
            if (cmd == F_SETFL) f->flags = (f->flags & ~changeable) | ((int)(intptr_t)arg & changeable);
            int flags = f->flags;
            UnlockMap();
            PutKeepingErrno(f);
            return cmd == F_GETFL ? flags : 0;
        }
    }
    if ((cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) || t_inside ||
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
    int fd = stream != NULL && !t_inside ? fileno(stream) : -1;
    if (fd < 0 || Peek(fd) == NULL || SharedWithParent()) return fn(stream);
    File *f = Take(fd);
    int result = fn(stream);
    PutKeepingErrno(f);
    return result;
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
    CloseRangeFn fn = (CloseRangeFn)Real(R_CLOSE_RANGE);
    int closes = (flags & CLOSE_RANGE_CLOEXEC) == 0;
    if (fn == NULL || t_inside || !closes || first > last || first >= MAX_FDS ||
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
    if (fn == NULL || t_inside || SharedWithParent()) {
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

/* ---- for read, write and poll (stream.c) --------------------------------------- */

void *QxpHoldRouted(int fd, int *id, int *flags) {
    if (t_inside || Peek(fd) == NULL) return NULL;
    File *f = Hold(fd);
    if (f == NULL) return NULL;
    LockMap();
    *id = f->id;
    *flags = f->flags;
    UnlockMap();
    return f;
}

void QxpRelease(void *file) { PutKeepingErrno((File *)file); }

int QxpMaybeRouted(int fd) { return !t_inside && Peek(fd) != NULL; }

int QxpEnterLibrary(void) {
    int previous = t_inside;
    t_inside = 1;
    return previous;
}

void QxpLeaveLibrary(void *previous) { LeaveLibrary(previous); }

int QxpRegisteredAgain(int id) { return Registered(id); }

void QxpNoteAgain(void *file) {
    File *f = file;
    __atomic_add_fetch(&f->again, 1, __ATOMIC_RELAXED);
}

unsigned QxpAgainCount(void *file) { return __atomic_load_n(&((File *)file)->again, __ATOMIC_RELAXED); }

int QxpFileId(void *file) {
    LockMap();
    int id = ((File *)file)->id;
    UnlockMap();
    return id;
}

void QxpRetain(void *file) {
    LockMap();
    ((File *)file)->refs++;
    UnlockMap();
}

int QxpIoctl(int fd, uint32_t cmd, void *arg, uint32_t dir, uint32_t size, int *routed) {
    *routed = 0;
    if (t_inside || Peek(fd) == NULL) return -1;
    File *f = Hold(fd);
    if (f == NULL) return -1;
    *routed = 1;
    int result;
    pthread_cleanup_push(PutCleanup, f);
    result = ShapedIoctl(f, cmd, arg, dir, size);
    pthread_cleanup_pop(0);
    PutKeepingErrno(f);
    return result;
}

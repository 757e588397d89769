// SPDX-License-Identifier: MIT
#include "disposer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/fork.h"

namespace qx {
namespace {

// The queue: a ring of descriptors under one lock, and the thread that
// empties it, which waits on the condition with the lock.
pthread_cond_t queued = PTHREAD_COND_INITIALIZER;   // the ring is no longer empty
int ring[DISPOSER_ROOM] GUARDED_BY(disposerLock);
std::size_t head GUARDED_BY(disposerLock) = 0;       // the next to close
std::size_t count GUARDED_BY(disposerLock) = 0;      // queued, not yet taken by the thread
bool running GUARDED_BY(disposerLock) = false; // the thread exists in this process

void *Closer(void *) {
    disposerLock.Lock();
    for (;;) {
        while (count == 0) disposerLock.Wait(&queued);
        const int fd = ring[head];
        head = (head + 1) % DISPOSER_ROOM;
        count--;
        disposerLock.Unlock();
        // The close that may block for as long as a peer likes.  Nothing
        // cancels this thread.
        (void)close(fd);
        disposerLock.Lock();
    }
}

// Under disposerLock: the thread is running, or could not be started (the
// descriptors wait for the next try).
void StartCloser() REQUIRES(disposerLock) {
    if (running) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A thread of the library's own takes no signal meant for the program.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    running = pthread_create(&thread, &attr, Closer, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
}

// In a child (disposerLock is set up afresh by the fork list): the condition
// too, and the thread is the parent's.  The child's copies still queued
// are closed once its own thread starts, at the next hand-over.
void ChildAfterFork() noexcept NO_THREAD_SAFETY_ANALYSIS {
    pthread_cond_t freshQueued = PTHREAD_COND_INITIALIZER;
    queued = freshQueued;
    running = false;
}
constinit ForkHook disposerFork{ChildAfterFork};

} // namespace

bool DisposerHasRoom(std::size_t more) noexcept {
    MutexLock hold(disposerLock);
    return count + more <= DISPOSER_ROOM;
}

bool DisposeOf(int fd) noexcept {
    if (fd < 0) return false;
    disposerFork.List();
    MutexLock hold(disposerLock);
    if (count >= DISPOSER_ROOM) return false;
    ring[(head + count) % DISPOSER_ROOM] = fd;
    count++;
    StartCloser();
    pthread_cond_signal(&queued);
    return true;
}

void DisposeOrClose(int fd) noexcept(QX_QUIET_CLOSE) {
    if (!DisposeOf(fd)) CloseNoCancel(&fd);
}

std::size_t TakePassed(const cmsghdr *c, int *first) noexcept(QX_QUIET_CLOSE) {
    if (c->cmsg_len < CMSG_LEN(0)) return 0;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char *data = CMSG_DATA(c);
    for (std::size_t k = 0; k < count; k++) {
        int fd = -1;
        std::memcpy(&fd, data + k * sizeof(int), sizeof(int));
        if (k == 0 && first != nullptr) {
            *first = fd;
        } else {
            DisposeOrClose(fd);
        }
    }
    return count;
}

} // namespace qx

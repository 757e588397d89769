// SPDX-License-Identifier: MIT
#include "disposer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>


namespace qx {
namespace {

// The queue: a ring of descriptors under one lock, and the thread that
// empties it.  A pthread mutex and condition of their own, not Mutex: the
// thread waits on the condition with the mutex.
pthread_mutex_t queueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queued = PTHREAD_COND_INITIALIZER;   // the ring is no longer empty
int ring[DISPOSER_ROOM];
std::size_t head = 0;       // the next to close
std::size_t count = 0;      // queued, not yet taken by the thread
bool running = false;       // the thread exists in this process

void *Closer(void *) {
    pthread_mutex_lock(&queueLock);
    for (;;) {
        while (count == 0) pthread_cond_wait(&queued, &queueLock);
        const int fd = ring[head];
        head = (head + 1) % DISPOSER_ROOM;
        count--;
        pthread_mutex_unlock(&queueLock);
        // The close that may block for as long as a peer likes.  Nothing
        // cancels this thread.
        (void)close(fd);
        pthread_mutex_lock(&queueLock);
    }
}

// Under queueLock: the thread is running, or could not be started (the
// descriptors wait for the next try).
void StartCloser() {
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

void PrepareFork() { pthread_mutex_lock(&queueLock); }
void ParentAfterFork() { pthread_mutex_unlock(&queueLock); }
void ChildAfterFork() {
    pthread_mutex_t freshLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t freshQueued = PTHREAD_COND_INITIALIZER;
    queueLock = freshLock;
    queued = freshQueued;
    running = false;
    // The child's copies still queued are closed once its own thread
    // starts, at the next hand-over.
}

void WatchForks() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork); });
}

} // namespace

bool DisposerHasRoom(std::size_t more) noexcept {
    pthread_mutex_lock(&queueLock);
    const bool room = count + more <= DISPOSER_ROOM;
    pthread_mutex_unlock(&queueLock);
    return room;
}

bool DisposeOf(int fd) noexcept {
    if (fd < 0) return false;
    WatchForks();
    pthread_mutex_lock(&queueLock);
    const bool taken = count < DISPOSER_ROOM;
    if (taken) {
        ring[(head + count) % DISPOSER_ROOM] = fd;
        count++;
        StartCloser();
        pthread_cond_signal(&queued);
    }
    pthread_mutex_unlock(&queueLock);
    return taken;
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

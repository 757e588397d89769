// SPDX-License-Identifier: MIT
#include "registry.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "endpoint.h"
#include "keep_errno.h"
#include "server/server_thread.h"
#include "shm/fast_path.h"

namespace qx {

Mutex registryLock;

namespace {

InterfaceRecord *registryHead GUARDED_BY(registryLock) = nullptr;

// Registrations between their duplicate check and their append: they count
// as taken ids and keep the wake signal's handler installed, so that two
// registrations of one id, or two first registrations, cannot both pass.
InterfaceRecord *pendingHead GUARDED_BY(registryLock) = nullptr;

struct sigaction savedWakeHandler GUARDED_BY(registryLock);

// Unregistrations that have taken their record out of the list and are
// still stopping its thread, which they wake with the signal: the handler
// must stay installed, and must not be saved again, until they are done.
int unregistrationsInFlight GUARDED_BY(registryLock) = 0;

extern "C" void IgnoreWakeSignal(int) {}

bool RegistryEmpty() REQUIRES(registryLock) {
    return registryHead == nullptr && pendingHead == nullptr && unregistrationsInFlight == 0;
}

// The whole sigaction is saved and put back, so that a previous handler
// installed with SA_SIGINFO or a mask of its own comes back as it was.
void InstallWakeHandler() REQUIRES(registryLock) {
    struct sigaction ours {};
    ours.sa_handler = IgnoreWakeSignal;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    sigaction(WakeSignal(), &ours, &savedWakeHandler);
}

void RestoreWakeHandler() REQUIRES(registryLock) {
    sigaction(WakeSignal(), &savedWakeHandler, nullptr);
}

bool Pending(int id) REQUIRES(registryLock) {
    for (InterfaceRecord *r = pendingHead; r != nullptr; r = r->next)
        if (r->id == id) return true;
    return false;
}

void Unlink(InterfaceRecord **head, InterfaceRecord *record) REQUIRES(registryLock) {
    for (InterfaceRecord **link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            record->next = nullptr;
            return;
        }
    }
}

void Append(InterfaceRecord *record) REQUIRES(registryLock) {
    InterfaceRecord **link = &registryHead;
    while (*link != nullptr) link = &(*link)->next;
    *link = record;
    record->linked = true;
}

// Gives a failed registration's record back, and the wake signal's handler
// with it when nothing else is registered.
void DiscardPending(InterfaceRecord *record) {
    {
        MutexLock hold(registryLock);
        Unlink(&pendingHead, record);
        if (RegistryEmpty()) RestoreWakeHandler();
    }
    record->lock.Destroy();
    delete record;
}

// Gives a registration's pending record back unless the registration keeps
// it: on a failure, and on a cancelled caller's unwinding.
class PendingGuard {
  public:
    explicit PendingGuard(InterfaceRecord *record) noexcept : record_(record) {}
    ~PendingGuard() {
        if (record_ != nullptr) DiscardPending(record_);
    }
    PendingGuard(const PendingGuard &) = delete;
    PendingGuard &operator=(const PendingGuard &) = delete;
    void Keep() noexcept { record_ = nullptr; }

  private:
    InterfaceRecord *record_;
};

// Undoes an unregistration's claim on its record when the unregistering
// thread is cancelled while it waits for the other holds.
class UnregisterClaim {
  public:
    explicit UnregisterClaim(InterfaceRecord *record) noexcept : record_(record) {}
    ~UnregisterClaim() {
        if (record_ == nullptr) return;
        MutexLock hold(registryLock);
        record_->unregistering = false;
        record_->busy--;
    }
    UnregisterClaim(const UnregisterClaim &) = delete;
    UnregisterClaim &operator=(const UnregisterClaim &) = delete;
    void Commit() noexcept { record_ = nullptr; }

  private:
    InterfaceRecord *record_;
};

// Counts an unregistration from the unlinking of its record to its end, a
// cancelled one's unwinding included; the last one out puts the wake
// signal's previous handler back when nothing is registered.
class InFlight {
  public:
    InFlight() REQUIRES(registryLock) { unregistrationsInFlight++; }
    ~InFlight() {
        MutexLock hold(registryLock);
        unregistrationsInFlight--;
        if (RegistryEmpty()) RestoreWakeHandler();
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// Finishes an unregistration once its record is out of the list: stops the
// receive thread and frees the record with its descriptors, each step once.
// pthread_join and close are cancellation points: an unregistration
// cancelled in one of them finishes the rest in the destructor as its caller
// unwinds (cancellation points no longer act then), so that no thread,
// record or bound name is left behind.  Not noexcept, for the same reason as
// Descriptor.
class Teardown {
  public:
    explicit Teardown(InterfaceRecord *record) noexcept : record_(record) {}
    ~Teardown() noexcept(false) {
        if (record_ != nullptr) Finish();
    }
    Teardown(const Teardown &) = delete;
    Teardown &operator=(const Teardown &) = delete;

    void Finish() {
        InterfaceRecord *record = record_;
        if (record->thread != NO_THREAD) {
            if (!woken_) {
                woken_ = true;
                pthread_cancel(record->thread);
                pthread_kill(record->thread, WakeSignal());
            }
            pthread_join(record->thread, nullptr);
            record->thread = NO_THREAD;
        }
        ShmRelease(record); // fast path: after the thread, before the endpoint
        CloseOnce(&record->sock);
        CloseOnce(&record->diag);
        record_ = nullptr;
        pthread_attr_destroy(&record->threadAttr);
        record->lock.Destroy();
        delete record;
    }

  private:
    InterfaceRecord *record_;
    bool woken_ = false;
};

// fork() copies the registry as it stands, and only the forking thread goes
// on in the child.  The registry lock is taken around the copy, so that the
// child's list is whole; in the child, the locks and holds of threads that do
// not exist there are given back, registrations and unregistrations that
// were under way on them are forgotten, no receive thread exists, and every
// client record is marked, since its descriptors are the parent's too.
void PrepareFork() NO_THREAD_SAFETY_ANALYSIS { registryLock.Lock(); }
void ParentAfterFork() NO_THREAD_SAFETY_ANALYSIS { registryLock.Unlock(); }
void ChildAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    registryLock.ResetInChild();
    EndpointsResetInChild();
    bool wasEmpty = RegistryEmpty();
    pendingHead = nullptr;
    unregistrationsInFlight = 0;
    for (InterfaceRecord *r = registryHead; r != nullptr; r = r->next) {
        r->lock.ResetInChild();
        r->busy = 0;
        r->unregistering = false;
        r->thread = NO_THREAD;
        r->forked = true;
        ShmForgetInChild(r); // fast path: regions are not mapped in the child
    }
    if (!wasEmpty && RegistryEmpty()) RestoreWakeHandler();
}

void WatchForks() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork); });
}

// Takes a registration's record out of the list again when its receive
// thread cannot be started.
void Withdraw(InterfaceRecord *record) {
    {
        MutexLock hold(registryLock);
        Unlink(&registryHead, record);
        record->linked = false;
    }
    Teardown(record).Finish(); // no thread to stop: its descriptors and memory
    MutexLock hold(registryLock);
    if (RegistryEmpty()) RestoreWakeHandler();
}

} // namespace

int WakeSignal() noexcept { return SIGRTMIN + 10; }

InterfaceRecord *FirstWithId(int id) {
    InterfaceRecord *r = registryHead;
    while (r != nullptr && r->id != id) r = r->next;
    return r;
}

InterfaceRecord *FindInterface(int id) noexcept {
    MutexLock hold(registryLock);
    InterfaceRecord *r = FirstWithId(id);
    if (r != nullptr) r->busy++;
    return r;
}

void ReleaseInterface(int id) noexcept {
    MutexLock hold(registryLock);
    for (InterfaceRecord *r = registryHead; r != nullptr; r = r->next)
        if (r->id == id && r->busy != 0) r->busy--;
}

} // namespace qx

using namespace qx;

extern "C" int qxRegisterInterface(int id, InterfaceOps *ops, int flags) {
    // Another registration of the id that is still binding is waited for:
    // once it is in the list this one gets 17, and if it fails this one
    // goes on.  Answering 17 at once would send a concurrent first open of
    // the id on to find no record.  (The wait sleeps, a cancellation point,
    // so nothing is allocated before it.)
    WatchForks();
    registryLock.Lock();
    while (FirstWithId(id) == nullptr && Pending(id)) {
        registryLock.Unlock();
        usleep(10);
        registryLock.Lock();
    }
    if (FirstWithId(id) != nullptr) {
        registryLock.Unlock();
        return EEXIST;
    }
    auto *record = new (std::nothrow) InterfaceRecord();
    if (record == nullptr) {
        registryLock.Unlock();
        return -1;
    }
    record->id = id;
    record->ops = ops;
    record->flags = flags;
    record->thread = NO_THREAD;
    record->sock = -1;
    record->diag = -1;
    record->nodeOwner = NO_UID;
    if (RegistryEmpty()) InstallWakeHandler();
    record->next = pendingHead;
    pendingHead = record;
    registryLock.Unlock();

    // The endpoint is bound without registryLock: bind is a system call, and
    // the pending entry keeps the id from being taken meanwhile.  A caller
    // cancelled on the way gives the pending entry back.
    PendingGuard pending(record);
    record->sock = CreateEndpoint(id, record->IsServer() ? Role::Server : Role::Client, 0);
    if (record->sock < 0) return -1;
    // A client judges its server through the socket diagnostics, and must
    // be able to at the descriptor limit too: the socket is kept from here.
    if (!record->IsServer()) {
        record->diag = OpenSocketDiag();
        if (record->diag < 0) {
            KeepErrnoAcross([&] { CloseOnce(&record->sock); });
            return -1;
        }
    }
    pending.Keep();

    {
        // The registration keeps a hold until the thread handle is stored, so
        // that an unregistration racing with it waits instead of freeing a
        // record whose thread is about to start.
        MutexLock hold(registryLock);
        Unlink(&pendingHead, record);
        Append(record);
        record->busy++;
    }

    pthread_attr_init(&record->threadAttr);
    pthread_attr_setschedpolicy(&record->threadAttr, SCHED_OTHER);
    record->schedParam.sched_priority = 0;
    pthread_attr_setschedparam(&record->threadAttr, &record->schedParam);
    if (record->IsServer()) {
        // A server whose thread cannot start would leave its name bound
        // with nobody to answer: the registration fails instead.
        pthread_t thread;
        int error = pthread_create(&thread, &record->threadAttr, ServerThread, record);
        if (error != 0) {
            {
                MutexLock hold(registryLock);
                record->busy--;
                // An unregistration may have claimed the record meanwhile;
                // it finds nothing to stop and frees it.
                if (record->unregistering) {
                    errno = error;
                    return -1;
                }
            }
            Withdraw(record);
            errno = error;
            return -1;
        }
        record->thread = thread;
    }

    ReleaseInterface(id);
    return 0;
}

extern "C" int qxUnRegisterInterface(int id) {
    InterfaceRecord *record = nullptr;
    {
        MutexLock hold(registryLock);
        record = FirstWithId(id);
        // A second unregistration of the id while the first waits would wait
        // on the first's hold forever; the first does the work.
        if (record == nullptr || record->unregistering) return 0;
        record->unregistering = true;
        record->busy++;
    }

    UnregisterClaim claim(record);
    registryLock.Lock();
    while (record->busy > 1) {
        registryLock.Unlock();
        usleep(10);
        registryLock.Lock();
    }
    Unlink(&registryHead, record);
    record->linked = false;
    InFlight inFlight;
    registryLock.Unlock();
    claim.Commit();

    Teardown teardown(record);
    teardown.Finish();
    return 0;
}

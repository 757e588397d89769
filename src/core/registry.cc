// SPDX-License-Identifier: MIT
#include "registry.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "endpoint.h"
#include "keep_errno.h"
#include "scope_guard.h"

namespace qx {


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

// Stops the receive thread of a record that is out of the list and frees
// the record with its descriptors.  pthread_join and close are cancellation
// points: a teardown cancelled in one of them runs again as its caller
// unwinds (cancellation points no longer act then), from the step it was
// cut short in, so that no thread, record or bound name is left behind.
void TearDown(InterfaceRecord *record) {
    ScopeGuard finish([record] {
        if (record->role != nullptr && record->role->stop != nullptr) record->role->stop(record);
        CloseOnce(&record->sock);
        record->lock.Destroy();
        delete record;
    });
    finish.RunNow();
}

// Waits until `done` holds, giving registryLock back while it sleeps.  The
// sleep is a cancellation point, and a cancelled caller unwinds without
// the lock.
template <typename Done> void WaitForRegistry(Done done) REQUIRES(registryLock) {
    while (!done()) {
        registryLock.Unlock();
        usleep(10);
        registryLock.Lock();
    }
}

// fork() copies the registry as it stands, and only the forking thread goes
// on in the child.  registryLock is taken around the copy (fork.h), so that
// the child's list is whole; in the child, the records' locks and holds of
// threads that do not exist there are given back, registrations and
// unregistrations that were under way on them are forgotten, no receive
// thread exists, and every client record is marked, since its descriptors
// are the parent's too.
void ChildAfterFork() noexcept NO_THREAD_SAFETY_ANALYSIS {
    bool wasEmpty = RegistryEmpty();
    pendingHead = nullptr;
    unregistrationsInFlight = 0;
    for (InterfaceRecord *r = registryHead; r != nullptr; r = r->next) {
        r->lock.ResetInChild();
        r->busy = 0;
        r->unregistering = false;
        r->forked = true;
    }
    if (!wasEmpty && RegistryEmpty()) RestoreWakeHandler();
}

constinit ForkHook registryFork{ChildAfterFork};

// Takes a registration's record out of the list again when its receive
// thread cannot be started.
void Withdraw(InterfaceRecord *record) {
    {
        MutexLock hold(registryLock);
        Unlink(&registryHead, record);
        record->linked = false;
    }
    TearDown(record); // no thread to stop: its descriptors and memory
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

int RegisterInterface(int id, InterfaceOps *ops, int flags, const RoleHooks *role) {
    // An id is a non-negative number.  A negative one would bind the name of
    // its unsigned value, and as a client shadow a descriptor that no call
    // ever returns.
    if (id < 0) {
        errno = EINVAL;
        return -1;
    }
    // Another registration of the id that is still binding is waited for:
    // once it is in the list this one gets 17, and if it fails this one
    // goes on.  Answering 17 at once would send a concurrent first open of
    // the id on to find no record.  (The wait sleeps, a cancellation point,
    // so nothing is allocated before it.)
    registryFork.List();
    registryLock.Lock();
    WaitForRegistry([&]() REQUIRES(registryLock) { return FirstWithId(id) != nullptr || !Pending(id); });
    if (FirstWithId(id) != nullptr) {
        registryLock.Unlock();
        return EEXIST;
    }
    auto *record = new (std::nothrow) InterfaceRecord(id, ops, flags, role);
    if (record == nullptr) {
        registryLock.Unlock();
        return -1;
    }
    if (RegistryEmpty()) InstallWakeHandler();
    record->next = pendingHead;
    pendingHead = record;
    registryLock.Unlock();

    // The endpoint is bound without registryLock: bind is a system call, and
    // the pending entry keeps the id from being taken meanwhile.  A caller
    // cancelled on the way gives the pending entry back.
    ScopeGuard pending([record] { DiscardPending(record); });
    record->sock = CreateEndpoint(id, record->IsServer() ? Role::Server : Role::Client, 0);
    if (record->sock < 0) return -1;
    if (role != nullptr && role->prepare != nullptr && role->prepare(record) != 0) {
        KeepErrnoAcross([&] { CloseOnce(&record->sock); });
        return -1;
    }
    pending.Dismiss();

    {
        // The registration keeps a hold until the thread handle is stored, so
        // that an unregistration racing with it waits instead of freeing a
        // record whose thread is about to start.
        MutexLock hold(registryLock);
        Unlink(&pendingHead, record);
        Append(record);
        record->busy++;
    }

    if (role != nullptr && role->start != nullptr) {
        // A server whose thread cannot start would leave its name bound
        // with nobody to answer: the registration fails instead.
        int error = role->start(record);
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
    }

    ReleaseInterface(id);
    return 0;
}

int UnregisterInterface(int id) {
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

    // A caller cancelled while it waits for the other holds gives its claim
    // back as it unwinds.
    ScopeGuard claim([record] {
        MutexLock hold(registryLock);
        record->unregistering = false;
        record->busy--;
    });
    registryLock.Lock();
    WaitForRegistry([&]() REQUIRES(registryLock) { return record->busy <= 1; });
    Unlink(&registryHead, record);
    record->linked = false;
    // Counted from the unlinking to the end, a cancelled caller's unwinding
    // included; the last one out puts the wake signal's previous handler
    // back when nothing is registered.
    unregistrationsInFlight++;
    registryLock.Unlock();
    claim.Dismiss();
    ScopeGuard inFlight([] {
        MutexLock hold(registryLock);
        unregistrationsInFlight--;
        if (RegistryEmpty()) RestoreWakeHandler();
    });

    TearDown(record);
    return 0;
}

} // namespace qx

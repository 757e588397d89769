// SPDX-License-Identifier: MIT
// The per-process registry of interfaces: their records, the lock over the
// list, the holds that keep a record alive, and the wake signal's handler.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "message.h"
#include "mutex.h"
#include "spin.h"
#include "qxtvointrfc.h"

namespace qx {

struct ShmClient; // fast path (src/shm/fast_path.h)
struct ShmServer;

// One process-wide mutex over the list, every record's busy, openCount and
// list flags, and the saved handler of the wake signal.  Held only for
// short steps, and never together with a record's lock.
extern Mutex registryLock;

inline const pthread_t NO_THREAD = static_cast<pthread_t>(-1);
inline const uid_t NO_UID = static_cast<uid_t>(-1);

// One registered interface.  Allocated zero-filled by registration and
// freed only by unregistration, once every other hold is given back.
struct InterfaceRecord {
    InterfaceRecord *next GUARDED_BY(registryLock);
    int id;                            // never changes
    unsigned busy GUARDED_BY(registryLock);  // FindInterface holds not yet released
    int openCount GUARDED_BY(registryLock);  // successful opens not yet closed
    int reconnects;                    // client endpoint replacements; under lock
    InterfaceOps *ops;                 // the server's table, used by reference
    int sock;                          // the endpoint; replaced only under lock
    pthread_t thread;                  // the receive thread, or NO_THREAD
    pthread_attr_t threadAttr;
    sched_param schedParam;
    int flags;                         // as registered; the role is read from it
    Mutex lock;                        // serialises this interface's exchanges

    // The client's message buffers belong to the exchange that holds `lock`;
    // a server's belong to its receive thread.
    InterfaceMessage request;
    InterfaceMessage reply;

    bool linked GUARDED_BY(registryLock);         // in the list
    bool unregistering GUARDED_BY(registryLock);  // an unregistration has begun

    // Client side, under `lock`.  `stale` marks an endpoint on which the
    // reply of an exchange that ended without it may still arrive; the next
    // exchange replaces the endpoint first.  `connected`: the endpoint is
    // connected to the socket bound under the server's name, whose owner has
    // been found trustworthy, so that it takes datagrams from that socket
    // alone and a wait can ask whether that socket still exists.
    // `nodeOwner` is the owner of the device node that the id was opened
    // through, when that owner may be believed (NO_UID otherwise).  `diag`
    // asks the kernel's socket diagnostics, kept from registration on.
    // `forked`: this is a child process that inherited the record,
    // and every descriptor above is shared with the parent; the child's next
    // exchange gives it descriptors of its own first.
    bool stale;
    bool connected;
    bool forked;
    uid_t nodeOwner;
    int diag;

    // The poll before each blocking receive: the client's under `lock`, the
    // server's on its receive thread only.
    ReceiveSpin clientSpin GUARDED_BY(lock);
    ReceiveSpin serverSpin;

    // Server side, on its receive thread only: the sender of the request
    // being served, as the kernel vouches for it.
    ucred requester;

    // Fast path (src/shm): the client's region under `lock`; the server's
    // regions on its receive thread, freed by unregistration.
    ShmClient *shmClient;
    ShmServer *shmServer;

    bool IsServer() const { return (flags & REGISTER_SERVER) != 0; }
};

// The real-time signal SIGRTMIN+10, read at run time.
int WakeSignal() noexcept;

// The first record in the list with `id`, or null.  Walks from the head.
InterfaceRecord *FirstWithId(int id) REQUIRES(registryLock);

// Under registryLock: the first record with `id`, with one hold added to
// its busy; or null.
InterfaceRecord *FindInterface(int id) noexcept EXCLUDES(registryLock);

// Under registryLock: takes one hold from every record with `id` that has one.
void ReleaseInterface(int id) noexcept EXCLUDES(registryLock);

// A hold taken by FindInterface for the length of a scope; a cancelled
// caller gives it back on the way out.
class InterfaceHold {
  public:
    explicit InterfaceHold(int id) noexcept : id_(id), record_(FindInterface(id)) {}
    ~InterfaceHold() {
        if (record_ != nullptr) ReleaseInterface(id_);
    }
    InterfaceHold(const InterfaceHold &) = delete;
    InterfaceHold &operator=(const InterfaceHold &) = delete;

    InterfaceRecord *get() const { return record_; }

  private:
    int id_;
    InterfaceRecord *record_;
};

} // namespace qx

// SPDX-License-Identifier: MIT
// The per-process registry of interfaces: their records, the lock over the
// list, the holds that keep a record alive, and the wake signal's handler.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "fork.h"
#include "message.h"
#include "mutex.h"
#include "qxtvointrfc.h"

namespace qx {

// registryLock (fork.h) is the one process-wide mutex over the list, every
// record's busy, openCount and list flags, and the saved handler of the
// wake signal.  Held only for short steps, and never together with a
// record's lock.

inline const uid_t NO_UID = static_cast<uid_t>(-1);

// What each role keeps for an interface, owned by src/server and src/client.
struct ServerState;
struct ClientState;
struct RoleHooks;

// One registered interface.  Allocated by registration and freed only by
// unregistration, once every other hold is given back.
struct InterfaceRecord {
    InterfaceRecord *next GUARDED_BY(registryLock) = nullptr;
    const int id;                                     // never changes
    InterfaceOps *const ops;                          // the server's table, used by reference
    const int flags;                                  // as registered; the role is read from it
    unsigned busy GUARDED_BY(registryLock) = 0;       // FindInterface holds not yet released
    int openCount GUARDED_BY(registryLock) = 0;       // successful opens not yet closed
    int openFlags GUARDED_BY(registryLock) = 2;       // of the open that made the descriptor (O_RDWR before one)
    bool linked GUARDED_BY(registryLock) = false;     // in the list
    bool unregistering GUARDED_BY(registryLock) = false; // an unregistration has begun

    // Serialises this interface's exchanges (a client's) and the copy calls
    // made outside a receive thread.
    Mutex lock;

    // The endpoint.  A client replaces it under `lock`; a server's is the
    // receive thread's.
    int sock = -1;

    // The message buffers: a client's belong to the exchange that holds
    // `lock`, a server's to its receive thread.
    InterfaceMessage request{};
    InterfaceMessage reply{};

    // This record was inherited by a child of fork(), where every
    // descriptor above is shared with the parent and no receive thread
    // exists; set in the child only.  A client clears it under `lock` once
    // it has descriptors of its own.
    bool forked = false;

    // The role's own state: one of the two is set by registration, before
    // the record is in the list, and freed by its teardown.  A server's is
    // its receive thread's; every use of a client's holds `lock`.
    ServerState *server = nullptr;
    ClientState *client PT_GUARDED_BY(lock) = nullptr;
    // The hooks that set the role's state up and tear it down.
    const RoleHooks *const role;

    InterfaceRecord(int id_, InterfaceOps *ops_, int flags_, const RoleHooks *role_) noexcept
        : id(id_), ops(ops_), flags(flags_), role(role_) {}
    InterfaceRecord(const InterfaceRecord &) = delete;
    InterfaceRecord &operator=(const InterfaceRecord &) = delete;

    bool IsServer() const { return (flags & REGISTER_SERVER) != 0; }
};

// A role's part of registration and teardown.  The registry knows no role:
// whoever registers (src/api) hands it the role's hooks, and the registry
// calls nothing else of the role's.  Any hook may be null.
struct RoleHooks {
    // On a record with its endpoint that is not yet visible to other
    // threads: 0, or -1 with errno, with nothing left behind.
    int (*prepare)(InterfaceRecord *record);
    // Once the record is in the list, while the registration still holds
    // it: 0, or the error number of a failure, with nothing left behind.
    int (*start)(InterfaceRecord *record);
    // On a record that no other thread holds any more, before its endpoint
    // is closed: gives back what prepare and start set up.  A caller
    // cancelled in it calls it again as it unwinds.
    void (*stop)(InterfaceRecord *record);
};

// Registers `id` with `ops` and `flags`, in the role that `role` sets up
// (it must outlive the registration).  0; 17 (EEXIST) when the id is
// registered in this process; -1 with errno when the endpoint cannot be
// bound or a hook fails.
int RegisterInterface(int id, InterfaceOps *ops, int flags, const RoleHooks *role);

// Takes `id` out of the registry once no other thread holds it, stops its
// role and frees it.  0, also when the id is not registered.
int UnregisterInterface(int id);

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

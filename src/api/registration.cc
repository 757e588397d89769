// SPDX-License-Identifier: MIT
// Registration as a program sees it: the registry (src/core) with the role
// that the flags choose, the server's receive thread or the client's state.
// The one place that knows both the registry and the roles.
#include <cerrno>

#include "client/exchange.h"
#include "core/registry.h"
#include "qxtvointrfc.h"
#include "server/server_thread.h"

namespace qx {
namespace {

void StopServer(InterfaceRecord *record) {
    if (record->server != nullptr) StopServerThread(record);
}

constexpr RoleHooks SERVER_ROLE{nullptr, StartServerThread, StopServer};
constexpr RoleHooks CLIENT_ROLE{OpenClient, nullptr, CloseClient};

} // namespace
} // namespace qx

using namespace qx;

extern "C" int qxRegisterInterface(int id, InterfaceOps *ops, int flags) {
    return RegisterInterface(id, ops, flags, (flags & REGISTER_SERVER) != 0 ? &SERVER_ROLE : &CLIENT_ROLE);
}

extern "C" int qxUnRegisterInterface(int id) {
    // An operation of the id runs on the receive thread that unregistering
    // joins, with the request, the reply and the region it is serving from
    // in use: it may not unregister its own id.  (In the child of an
    // operation that forked, the thread is no one's to join: it may.)
    const InterfaceRecord *serving = ServingRecord();
    if (serving != nullptr && serving->id == id && !serving->forked) {
        errno = EDEADLK;
        return -1;
    }
    return UnregisterInterface(id);
}

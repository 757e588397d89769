// SPDX-License-Identifier: MIT
// Payload copies made by a server's operation: the input bytes that came
// with the request, and the output bytes staged in the reply.
#include <cstring>

#include "core/registry.h"
#include "server_thread.h"

namespace qx {
namespace {

// The record whose request the calling operation serves, when `id` is its
// interface's own id (the one operations are called with); null on any
// other thread, for any other id, and once unregistration has taken the
// interface out of the list while its operation still runs.
InterfaceRecord *ServedAs(int id) {
    InterfaceRecord *serving = ServingRecord();
    if (serving == nullptr) return nullptr;
    MutexLock hold(registryLock);
    return serving->linked && id == serving->id ? serving : nullptr;
}

// Runs `copy` on the message buffers that the call may use, or returns -1.
// On a receive thread these are the buffers of the request being served.
// Elsewhere, a server interface's buffers belong to its receive thread and
// are refused; a client interface's are used under its lock, between its
// exchanges.
template <typename Copy>
int WithBuffers(int id, Copy copy) {
    if (ServingRecord() != nullptr) {
        InterfaceRecord *serving = ServedAs(id);
        if (serving == nullptr) return -1;
        copy(*serving);
        return 0;
    }

    InterfaceHold hold(id);
    InterfaceRecord *record = hold.get();
    if (record == nullptr || record->IsServer()) return -1;
    MutexLock exchange(record->lock);
    copy(*record);
    return 0;
}

} // namespace
} // namespace qx

using namespace qx;

extern "C" int qxCopyFromClient(int id, void *buffer, const void *clientAddress,
                                std::uint32_t length) {
    if (buffer == nullptr || clientAddress == nullptr || length > MAX_PAYLOAD) return -1;
    return WithBuffers(id, [&](InterfaceRecord &record) {
        std::memcpy(buffer, record.request.data, length);
    });
}

extern "C" int qxGetRequester(int id, uid_t *uid, gid_t *gid, pid_t *pid) {
    // Only an operation has a request, and only on its receive thread.
    InterfaceRecord *serving = ServedAs(id);
    if (serving == nullptr) return -1;
    if (uid != nullptr) *uid = serving->server->requester.uid;
    if (gid != nullptr) *gid = serving->server->requester.gid;
    if (pid != nullptr) *pid = serving->server->requester.pid;
    return 0;
}

extern "C" int qxCopyToClient(int id, void *clientAddress, const void *buffer,
                              std::uint32_t length) {
    if (clientAddress == nullptr || buffer == nullptr || length > MAX_PAYLOAD) return -1;
    return WithBuffers(id, [&](InterfaceRecord &record) {
        InterfaceMessage &reply = record.reply;
        // On a receive thread only the datagram of what is staged ever
        // leaves (its header, its payload and the zero after it): every
        // byte of that is written here, whatever an earlier staging of the
        // same operation left past it, and nothing else is cleared (a pass
        // over 4 KiB per large reply).  A client's reply buffer holds
        // whatever its last reply brought, whatever length that claimed:
        // all of it.
        std::memset(&reply, 0, record.IsServer() ? HEADER_SIZE : MESSAGE_SIZE);
        reply.arg = reinterpret_cast<std::uintptr_t>(clientAddress);
        reply.len = length;
        std::memcpy(reply.data, buffer, length);
        reply.data[length] = 0;
    });
}

// SPDX-License-Identifier: MIT
#include "server_thread.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/endpoint.h"
#include "core/registry.h"

namespace qx {
namespace {

thread_local InterfaceRecord *servingRecord = nullptr;

constexpr std::int32_t STATUS_NOT_PROVIDED = EINVAL;

int Dispatch(InterfaceRecord *record) {
    const InterfaceOps *ops = record->ops;
    const InterfaceMessage &request = record->request;
    if (ops == nullptr) return STATUS_NOT_PROVIDED;
    switch (request.type) {
    case MSG_OPEN:
        return ops->open != nullptr ? ops->open(request.id) : STATUS_NOT_PROVIDED;
    case MSG_CLOSE:
        return ops->close != nullptr ? ops->close(request.id) : STATUS_NOT_PROVIDED;
    case MSG_IOCTL:
        return ops->ioctl != nullptr ? ops->ioctl(request.id, request.cmd, request.arg)
                                     : STATUS_NOT_PROVIDED;
    default:
        return STATUS_NOT_PROVIDED;
    }
}

} // namespace

InterfaceRecord *ServingRecord() noexcept { return servingRecord; }

// Not noexcept, and nothing here catches: unregistration cancels this
// thread, and the cancellation unwinds through these frames.
void *ServerThread(void *arg) {
    auto *record = static_cast<InterfaceRecord *>(arg);
    if (record == nullptr) return nullptr;
    servingRecord = record;

    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);

    sockaddr_un sender;
    socklen_t senderLen;
    for (;;) {
        senderLen = ADDRESS_SIZE;
        std::memset(&sender, 0, sizeof(sender));
        std::memset(&record->request, 0, MESSAGE_SIZE);
        std::memset(&record->reply, 0, MESSAGE_SIZE);

        pthread_testcancel();
        ssize_t got = record->serverSpin([&](int flags) {
            senderLen = ADDRESS_SIZE;
            return recvfrom(record->sock, &record->request, MESSAGE_SIZE, flags,
                            reinterpret_cast<sockaddr *>(&sender), &senderLen);
        });
        pthread_testcancel();
        if (got < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }

        // Nothing about the datagram is examined first: a short one reads as
        // zeros, and any type but the three requests is answered with 22.
        std::int32_t status = Dispatch(record);

        InterfaceMessage &reply = record->reply;
        reply.status = status;
        reply.type = MSG_REPLY;
        reply.id = record->request.id;

        // Replies go to the full 110-byte address, as every endpoint of this
        // protocol is bound.  A sender bound with any other length cannot be
        // answered: the padded address names another endpoint, perhaps a
        // client whose name the sender copied, which would then store the
        // payload at an address of the sender's choosing.  An unnamed
        // sender's address reads as the all-zero name, with the same danger.
        if (senderLen != ADDRESS_SIZE) continue;

        // Never waits for room at the client: a peer that sends requests and
        // never reads its replies loses its own reply once its queue is full,
        // instead of stalling this interface for every other client.
        sendto(record->sock, &reply, DatagramSize(reply.len), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr *>(&sender), ADDRESS_SIZE);
    }
}

} // namespace qx

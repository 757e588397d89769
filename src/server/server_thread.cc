// SPDX-License-Identifier: MIT
#include "server_thread.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/endpoint.h"
#include "core/probes.h"
#include "core/registry.h"
#include "admission.h"
#include "core/stream_wire.h"
#include "datagram_source.h"
#include "disposer.h"
#include "reply_budget.h"
#include "request_source.h"
#include "stream.h"
#include "region_source.h"

namespace qx {
namespace {

thread_local InterfaceRecord *servingRecord = nullptr;

constexpr std::int32_t STATUS_NOT_PROVIDED = EINVAL;
constexpr std::int32_t STATUS_REFUSED = EACCES;

// The operations are called with the interface's own id, whatever id the
// request claims: a sender of another id's requests must not steer an
// operation that serves several ids with one table to the one it names.
// The reply still carries the request's id.
// `sender`: where the reply goes, or null where none can be answered.
int Dispatch(InterfaceRecord *record, const sockaddr_un *sender) {
    const InterfaceOps *ops = record->ops;
    const InterfaceMessage &request = record->request;
    const int id = record->id;
    if (IsStreamRequest(request.type)) return StreamDispatch(record, sender);
    if (ops == nullptr) return STATUS_NOT_PROVIDED;
    switch (request.type) {
    case MSG_OPEN:
        return ops->open != nullptr ? ops->open(id) : STATUS_NOT_PROVIDED;
    case MSG_CLOSE:
        return ops->close != nullptr ? ops->close(id) : STATUS_NOT_PROVIDED;
    case MSG_IOCTL:
        return ops->ioctl != nullptr ? ops->ioctl(id, request.cmd, request.arg) : STATUS_NOT_PROVIDED;
    case MSG_SHM_OFFER:
        return ShmServerAccept(record);
    case MSG_MONITOR:
        return record->server->monitors.Handle(record);
    default:
        return STATUS_NOT_PROVIDED;
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define QX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ADDRESS_SANITIZER 1
#endif
#endif

// The next request.  Under AddressSanitizer, from a frame of clean stack:
// unregistration cancels this thread in a receive, and the unwinding leaves
// the frames it passes with their redzones and out-of-scope slots still
// marked on the shadow stack; the sanitizer's handler of the landing pad
// below (GCC's, at least) then writes its own locals there before it clears
// them, and reports stack-use-after-scope in a place where the stack is
// free.  Where that stale marking falls moves with every change of a frame
// on the way (stress.faults.flood and a fair-share test met it in turn); a
// frame of 4 KiB that is never marked keeps the handler's locals off it.
#if defined(QX_ADDRESS_SANITIZER)
[[gnu::noinline]] __attribute__((no_sanitize_address)) RequestSource *NextRequest(Requests &requests) {
    volatile unsigned char clean[4096];
    clean[0] = 0;
    RequestSource *road = requests.Next();
    clean[sizeof(clean) - 1] = clean[0];
    return road;
}
#else
inline RequestSource *NextRequest(Requests &requests) { return requests.Next(); }
#endif

// Not noexcept, and nothing here catches: unregistration cancels this
// thread, and the cancellation unwinds through these frames.
void *ServerThread(void *arg) {
    auto *record = static_cast<InterfaceRecord *>(arg);
    ServerState &state = *record->server;
    servingRecord = record;

    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);

    ReplyBudget budget(record->sock);
    DatagramSource datagrams(record, budget);
    Requests requests(record, datagrams);
    for (;;) {
        // In the child of an operation that forked, this thread goes on
        // alone: it must not take the parent's requests.
        if (record->forked) return nullptr;
        // Only the reply's datagram without a payload is cleared: only the
        // datagram of what is staged ever leaves (by datagram, or into a
        // region), and qxCopyToClient writes every byte of that.  Clearing
        // the last 4 KiB payload, which the next operation stages again,
        // cost every large round trip a pass over its memory.
        std::memset(&record->reply, 0, DatagramSize(0));

        RequestSource *road = NextRequest(requests);
        if (road == nullptr) {
            // EAGAIN: the receive timeout of a sleep with regions attached.
            if (errno == EINTR || errno == EAGAIN) continue;
            return nullptr;
        }

        // Nothing else about the request is examined first: a short one
        // reads as zeros, and any type but the three requests is answered
        // with 22.  A sender who may not use the interface runs nothing and
        // is answered 13.
        QX_PROBE5(request, record->id, record->request.type, record->request.cmd, record->request.len,
                  state.requester.uid);
        // A region's requests were judged with its offer; a datagram by the
        // verdict its endpoint earned when it opened (admission.h).
        const std::int32_t type = record->request.type;
        const sockaddr_un *answerable = road->Answerable();
        const bool admitted = road->Judged() || state.admissions.Admit(record, type, *state.sender,
                                                                       answerable != nullptr, state.requester);
        std::int32_t status = admitted ? Dispatch(record, answerable) : STATUS_REFUSED;
        // A refused nudge's offer is not left for a later nudge to find.
        if (!admitted && type == MSG_SHM_OFFER) ShmServerDropOffer(record);
        if (!road->Judged()) state.admissions.Settle(type, status);
        // An operation that forked, in its child: the reply is the parent's.
        if (record->forked) return nullptr;

        InterfaceMessage &reply = record->reply;
        reply.status = status;
        reply.type = MSG_REPLY;
        reply.id = record->request.id;
        if (state.monitors.Active()) [[unlikely]]
            state.monitors.Report(record, road->Kind() == RequestSource::Road::Region, !admitted);
        road->Reply(record);
    }
}

} // namespace

InterfaceRecord *ServingRecord() noexcept { return servingRecord; }

namespace {

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// The server endpoint takes no descriptors: the kernel refuses a datagram
// that carries any (the sender's sendmsg fails with EPERM), so that no
// descriptor of a peer's can ever be released on the receive thread.  A
// kernel without the option (ENOPROTOOPT) still delivers them; the receive
// thread then hands them to the disposer.
void RefuseDescriptors(int sock) noexcept {
    int off = 0;
    (void)setsockopt(sock, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof(off));
}

// The offer endpoint of `id`, in this process beside its server endpoint:
// non-blocking, with the sender's credentials on every datagram.  Its
// existence is what tells a client that offers are taken.  -1 when the name
// is taken or no socket can be had: the interface then serves by datagrams
// only.
int BindOfferEndpoint(int id) noexcept {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_un addr;
    OfferAddress(&addr, id);
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), ADDRESS_SIZE) != 0) {
        CloseNoCancel(&fd); // nothing was ever queued on it
        return -1;
    }
    return fd;
}

// The offer endpoint is closed with nothing queued on it: a queued offer's
// descriptor would be released by the close, on the closing thread.  Its
// reading is shut down first, so that nothing more can come (a sender gets
// EPIPE), and what came before is read out, the descriptors to the
// disposer.  In a child after fork the socket is the parent's too: only the
// child's descriptor of it is closed.
void ReleaseOfferEndpoint(ServerState *state, bool forked) {
    if (state->offerSock < 0) return;
    if (!forked && shutdown(state->offerSock, SHUT_RD) == 0) {
        for (;;) {
            unsigned char byte;
            iovec iov{&byte, sizeof(byte)};
            alignas(cmsghdr) char control[CMSG_SPACE(MAX_PASSED_FDS * sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            ssize_t n = recvmsg(state->offerSock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) DisposeOfPassed(c);
        }
    }
    CloseNoCancel(&state->offerSock);
}

} // namespace

int StartServerThread(InterfaceRecord *record) {
    auto *state = new (std::nothrow) ServerState();
    if (state == nullptr) return ENOMEM;
    record->server = state;
    RefuseDescriptors(record->sock);
    if (record->id >= 0) state->offerSock = BindOfferEndpoint(record->id);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param param{};
    pthread_attr_setschedparam(&attr, &param);
    int error = pthread_create(&state->thread, &attr, ServerThread, record);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        record->server = nullptr;
        ReleaseOfferEndpoint(state, false);
        delete state;
    }
    return error;
}

void StopServerThread(InterfaceRecord *record) {
    ServerState *state = record->server;
    // In a child of fork() the thread is the parent's (or, in the child of
    // an operation that forked, the caller itself): nothing to stop.
    if (!record->forked && !state->joined) {
        if (!state->woken) {
            state->woken = true;
            pthread_cancel(state->thread);
            pthread_kill(state->thread, WakeSignal());
        }
        pthread_join(state->thread, nullptr);
        state->joined = true;
    }
    ShmServerClose(state, record->forked);
    ReleaseOfferEndpoint(state, record->forked);
    StreamServerFree(state);
    record->server = nullptr;
    delete state;
}

} // namespace qx

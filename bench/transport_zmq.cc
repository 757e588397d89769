// SPDX-License-Identifier: MIT
// What a user would pick instead, the messaging way: ZeroMQ REQ/REP over
// ipc://, each message as large as the library's datagram (29 + payload
// bytes), echoed back by a REP socket on one thread.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness.h"

#if QXB_HAVE_ZMQ
#include <pthread.h>
#include <zmq.h>
#endif

namespace qxb {
namespace {

#if QXB_HAVE_ZMQ

void Endpoint(char *out, std::size_t size, int base, int index) {
    std::snprintf(out, size, "ipc:///tmp/qxbench-zmq-%d-%d.ipc", base, index);
}

// Each thread is the sole user of its REP socket once started, since ZeroMQ sockets must not be
// shared between threads without synchronization.
void *Echo(void *socket) {
    alignas(16) static thread_local unsigned char buffer[MAX_DATAGRAM];
    for (;;) {
        int got = zmq_recv(socket, buffer, sizeof(buffer), 0);
        if (got < 0) {
            // An interrupted receive leaves the socket still waiting for a request, so it is
            // simply retried; any other error ends the thread.
            if (zmq_errno() == EINTR) continue;
            return nullptr;
        }
        // REP alternates strictly between receive and send, so this reply has to go out before the
        // next zmq_recv can succeed.
        zmq_send(socket, buffer, static_cast<std::size_t>(got), 0);
    }
}

class ZmqServer : public Server {
  public:
    bool Start(int count, ServerInfo *info, std::string *why) override {
        info->base = getpid();
        context_ = zmq_ctx_new();
        for (int k = 0; k < count; k++) {
            void *rep = zmq_socket(context_, ZMQ_REP);
            char where[128];
            Endpoint(where, sizeof(where), info->base, k);
            if (rep == nullptr || zmq_bind(rep, where) != 0) {
                *why = std::string("zmq_bind: ") + zmq_strerror(zmq_errno());
                return false;
            }
            // Counted as soon as the bind succeeds, so Stop covers a partial Start: if the bind
            // for k = 2 fails, count_ is 2 and files 0 and 1 are removed.
            count_ = k + 1;
            base_ = info->base;
            pthread_t t;
            if (pthread_create(&t, nullptr, Echo, rep) != 0) {
                *why = "pthread_create";
                return false;
            }
            pthread_detach(t);
        }
        return true;
    }
    void Stop() override {
        for (int k = 0; k < count_; k++) {
            char where[128];
            Endpoint(where, sizeof(where), base_, k);
            // unlink wants a file system path, so the pointer skips the six characters of the
            // scheme.
            unlink(where + std::strlen("ipc://"));
        }
    }

  private:
    void *context_ = nullptr;
    int base_ = 0;
    int count_ = 0;
};

class ZmqClient : public Client {
  public:
    bool Connect(const ServerInfo &info, int index, std::string *why) override {
        context_ = zmq_ctx_new();
        socket_ = zmq_socket(context_, ZMQ_REQ);
        char where[128];
        Endpoint(where, sizeof(where), info.base, index);
        // zmq_connect completes in the background, so success here does not prove that a server is
        // listening.
        if (socket_ == nullptr || zmq_connect(socket_, where) != 0) {
            *why = std::string("zmq_connect: ") + zmq_strerror(zmq_errno());
            return false;
        }
        std::memset(buffer_, 0x5a, sizeof(buffer_));
        return true;
    }
    bool RoundTrip(std::uint32_t payload, std::string *why) override {
        std::size_t size = HEADER_BYTES + payload;
        // REQ requires send, then receive; the || skips the receive when the send fails. With a
        // payload of 100 both calls must return 129.
        if (zmq_send(socket_, buffer_, size, 0) != static_cast<int>(size) ||
            zmq_recv(socket_, buffer_, sizeof(buffer_), 0) != static_cast<int>(size)) {
            *why = std::string("zmq: ") + zmq_strerror(zmq_errno());
            return false;
        }
        return true;
    }

  private:
    void *context_ = nullptr;
    void *socket_ = nullptr;
    alignas(16) unsigned char buffer_[MAX_DATAGRAM];
};

#endif

} // namespace

const Transport &ZmqTransport() {
#if QXB_HAVE_ZMQ
    static const Transport t{"zmq", "ZeroMQ REQ/REP ipc://", [] { return std::make_unique<ZmqServer>(); },
                             [] { return std::make_unique<ZmqClient>(); }, [] { return std::string(); }};
#else
    // The transport stays listed without the library, but its factories yield null pointers, so
    // the reason string must be consulted before either is used.
    static const Transport t{"zmq", "ZeroMQ REQ/REP ipc://", [] { return std::unique_ptr<Server>(); },
                             [] { return std::unique_ptr<Client>(); },
                             [] { return std::string("built without libzmq3-dev"); }};
#endif
    return t;
}

} // namespace qxb

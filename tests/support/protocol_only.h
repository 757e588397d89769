// SPDX-License-Identifier: MIT
// A server that speaks only the protocol's datagrams, posed by a raw socket
// bound to the server name of an id, for the tests that check what such a
// peer is sent.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "wire.h"

namespace qxtest {

// A server that speaks only the protocol's datagrams: answers every
// request with status 0, and notes each type it sees and every descriptor
// that comes with one.
class ProtocolOnlyServer {
  public:
    explicit ProtocolOnlyServer(int id) : socket_(ServerName(id)) {
        if (socket_.ok()) thread_ = std::thread([this] { Serve(); });
    }
    ~ProtocolOnlyServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return socket_.ok(); }
    std::vector<std::int32_t> Types() {
        std::lock_guard<std::mutex> g(lock_);
        return types_;
    }
    int Descriptors() const { return descriptors_; }

  private:
    void Serve() {
        timeval slice{0, 20000};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
        while (!stop_) {
            Wire w;
            sockaddr_un from{};
            iovec iov{w.bytes, kMessageSize};
            alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            if (recvmsg(socket_.fd(), &msg, MSG_CMSG_CLOEXEC) < 0) continue;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; i++) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    close(fd);
                    descriptors_++;
                }
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                types_.push_back(w.type());
            }
            Wire reply;
            reply.type(kReply).id(w.id()).status(0);
            sendto(socket_.fd(), reply.bytes, kHeaderSize + 1, 0, reinterpret_cast<sockaddr *>(&from), kAddressSize);
        }
    }

    RawSocket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> descriptors_{0};
    std::mutex lock_;
    std::vector<std::int32_t> types_;
};

} // namespace qxtest

// SPDX-License-Identifier: MIT
#include "request_source.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "core/registry.h"
#include "datagram_source.h"
#include "region_source.h"
#include "server_thread.h"

namespace qx {

RequestSource *Requests::Next() {
    InterfaceRecord *record = record_;
    ServerState &state = *record->server;
    for (;;) {
        pthread_testcancel();
        const ssize_t got = state.spin([&](int spinFlags) {
            return ShmServerReceive(record, spinFlags, [&](int flags) { return datagrams_.Receive(flags); });
        });
        pthread_testcancel();
        if (got < 0) return nullptr;
        // A receive writes what it returns and nothing after it; what the
        // last request wrote beyond that is cleared.
        const auto size = static_cast<std::size_t>(got);
        if (size < used_) std::memset(reinterpret_cast<unsigned char *>(&record->request) + size, 0, used_ - size);
        used_ = size;

        if (RequestSource *region = ShmServerTaken(record)) return region;
        if (ShmServerDoorbell(record, datagrams_.Read())) {
            // The request it rang for is next: the wait goes on.
            state.spin.ContinueWait();
            if (record->forked) return nullptr;
            continue;
        }
        return &datagrams_;
    }
}

} // namespace qx

// SPDX-License-Identifier: MIT
// The device requests' common steps, shared by the public calls (device.cc)
// and the preload shim's entry points (preload_entry.cc).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/registry.h"
#include "exchange.h"

namespace qx {

// One device request: what goes into the record's request, and where its
// reply's output may go (null: wherever the reply names, as the public
// calls have it).  After the exchange `bounds->answered` says whether a
// reply was taken, and `bounds->status` what it said.
struct Request {
    std::int32_t type;
    std::uint32_t cmd = 0;
    std::uint64_t arg = 0;
    std::uint32_t len = 0;
    ReplyBounds *bounds = nullptr;
    std::int32_t status = 0; // a read request's count (core/stream_wire.h)
};

// The steps every device request shares once it holds the record: lock the
// record, clear and fill the request, exchange it.
int Exchange(InterfaceRecord *record, const Request &r, const uid_t *nodeOwner = nullptr);
// The same, for a caller that holds the record's lock.
int ExchangeLocked(InterfaceRecord *record, const Request &r, const uid_t *nodeOwner = nullptr)
    REQUIRES(record->lock);

// Whether the record is an id this process serves, which it cannot use as
// a client (errno EBUSY then).
bool ServedHere(const InterfaceRecord *record);

// qxOpenRequest, with the bounds of its reply.
int OpenRequest(const char *path, int flags, ReplyBounds *bounds);

// After a close exchange on `id`: the close counted, and the id
// unregistered when it was the last.
void CountClose(int id);

} // namespace qx

// SPDX-License-Identifier: MIT
// The client's side of the transport seam: the road that one record's
// requests travel by.  Two roads implement it, datagrams through the
// record's endpoint (datagram_road.cc) and the shared region that the
// server has taken (region_road.cc); the exchange (exchange.cc) chooses one
// per request and keeps everything else above it once: the request's
// checks, the reply's checks, the store of its payload and its bounds, what
// a server that went away means to the caller.
#pragma once

#include <cstddef>

#include "core/registry.h"

namespace qx {

// What a road brought back for one request.
enum class Carried {
    Reply,  // record->reply holds what the road's server answered, `*got` bytes of it
    Gone,   // the server went away during the wait; the road has let go of it
    Failed, // no reply can come (nothing left, or the receive failed); errno says why
};

class ClientRoad {
  public:
    ClientRoad(const ClientRoad &) = delete;
    ClientRoad &operator=(const ClientRoad &) = delete;

    // Carries the record's request (filled, checked, its payload copied in
    // and its id stamped by the exchange) to the server, and waits for the
    // reply.  Only a road knows where its replies come from: one that is
    // not the server's never comes back as a Reply.
    virtual Carried Carry(InterfaceRecord *record, std::size_t *got) REQUIRES(record->lock) = 0;
    // Whether the next exchange travels this road after one that came back
    // with a reply (the datagram road offers the region here).
    virtual void AfterReply(InterfaceRecord *record) REQUIRES(record->lock) = 0;

  protected:
    ClientRoad() = default;
    ~ClientRoad() = default;
};

ClientRoad &DatagramRoad() noexcept;
ClientRoad &RegionRoad() noexcept;

} // namespace qx

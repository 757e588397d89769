// SPDX-License-Identifier: MIT
// Where a server's requests come from, as its receive loop sees them.
//
// A request comes by one of two roads: the server endpoint's datagrams
// (datagram_source.h: taken in turn per user, fair_share.h) or a client's
// shared region (region_source.h).  Each road is a RequestSource; Requests
// chooses, per request, the road whose request came first, and hands the
// loop the request in record->request with its sender's credentials in the
// server's requester, and the road it came by, which takes its reply.  The
// loop judges (admission.h), dispatches and replies above both, once, and
// asks the road only what it needs to know of it: whether its sender was
// judged when the road was set up, and where a reply by datagram goes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

#include "core/message.h"

namespace qx {

struct InterfaceRecord;
class DatagramSource;

class RequestSource {
  public:
    RequestSource(const RequestSource &) = delete;
    RequestSource &operator=(const RequestSource &) = delete;

    enum class Road { Datagrams, Region };
    // Which road this is, as a monitor's report names it.
    Road Kind() const noexcept { return road_; }
    // The sender of the request given last was judged when this road was
    // set up for it (a region, with its offer): it needs no verdict of its
    // endpoint.
    bool Judged() const noexcept { return road_ == Road::Region; }

    // The 110-byte address that a reply by datagram to the request given
    // last goes to, or null where none can go (a sender bound with another
    // length, or a client answered through its region).
    virtual const sockaddr_un *Answerable() const noexcept = 0;

    // Sends the reply staged in record->reply, to the request given last,
    // back by this road.  Never waits for room.  Not noexcept: a send is a
    // cancellation point, and a cancelled thread unwinds through here.
    virtual void Reply(InterfaceRecord *record) = 0;

  protected:
    explicit RequestSource(Road road) noexcept : road_(road) {}
    ~RequestSource() = default;

  private:
    const Road road_;
};

// The receive thread's one receive over both roads.
class Requests {
  public:
    Requests(InterfaceRecord *record, DatagramSource &datagrams) noexcept
        : record_(record), datagrams_(datagrams) {}
    Requests(const Requests &) = delete;
    Requests &operator=(const Requests &) = delete;

    // The next request, whichever road it came by first, in
    // record->request (zeros after what came), its sender's credentials as
    // the server's requester: the road it came by.  A doorbell (word that a
    // region request waits) is taken here and never given.  Null with errno
    // when the receive failed: EINTR and EAGAIN (a sleep's timeout) are to
    // be tried again, anything else ends the thread.  A cancellation point.
    RequestSource *Next();

  private:
    InterfaceRecord *record_;
    DatagramSource &datagrams_;
    std::size_t used_ = MESSAGE_SIZE; // bytes of the request a receive may have written
};

} // namespace qx

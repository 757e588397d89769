// SPDX-License-Identifier: MIT
// The client's half of the protocol: one request out, its reply back.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "core/registry.h"
#include "core/spin.h"
#include "peer.h"

namespace qx {

struct ShmClient;
struct StreamClient;

// Where a reply's output may be stored, for a caller that says so (the
// preload shim's calls, preload_entry.h): inside [base, base + size), and
// nowhere when size is 0.  A reply outside them stores nothing and fails
// the exchange with EFAULT.  Unlimited for the public calls, which store a
// reply's output wherever it names.  `answered`: a reply was taken and
// stored, and `status` is its status (the exchange's result, also when that
// is -1); `storedAt` and `storedLen`, where its output went (a recording of
// the call reads it back from there, record_tap.h).
struct ReplyBounds {
    bool limited = false;
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    bool answered = false;
    std::int32_t status = 0;
    std::uint64_t storedAt = 0;
    std::uint32_t storedLen = 0;
    std::uint32_t cmd = 0; // the taken reply's cmd
};

// What a client keeps for its interface, beside the record's endpoint and
// buffers.  Every use holds the record's lock (the record's pointer to it
// is PT_GUARDED_BY that lock).
struct ClientState {
    // The address of the server endpoint of the id, filled once.
    sockaddr_un server{};
    // The endpoint (the record's sock) as it was made: a number that no
    // longer refers to it is the program's, and is neither used nor closed.
    SocketIdentity self;
    // The kernel's socket diagnostics, asked through this netlink socket,
    // kept from registration on so that a wait can ask them at the
    // descriptor limit too; and its identity, taken as it was made.
    int diag = -1;
    SocketIdentity diagSelf;
    // Endpoint replacements; the next name carries the count.
    int reconnects = 0;
    // The endpoint may still receive the reply of an exchange that ended
    // without it: the next exchange replaces the endpoint first.
    bool stale = false;
    // The endpoint is connected to the socket bound under the server's
    // name, whose owner has been found trustworthy, so that it takes
    // datagrams from that socket alone and a wait can ask whether that
    // socket still exists.
    bool connected = false;
    // The socket that was judged when the endpoint connected (its inode):
    // the server is there while the endpoint is connected to this very
    // socket, and gone otherwise, whoever holds its name now.
    std::uint32_t judged = 0;
    // ... and its owner.
    uid_t judgedOwner = NO_UID;
    // Exchanges made on this connection: a region is offered only once a
    // few have been (see ShmClientAfterExchange).
    unsigned exchanges = 0;
    // The owner of the device node that the id was opened through, when
    // that owner may be believed (NO_UID otherwise).
    uid_t nodeOwner = NO_UID;
    // The poll before each blocking receive.
    ReceiveSpin spin;
    // The shared region that requests travel through once the server has
    // taken it (region_road.h), or null.
    ShmClient *shm = nullptr;
    // The bounds of the exchange in progress, set before each one.
    ReplyBounds bounds;
    // What read, write and poll keep (stream.h), or null.
    StreamClient *stream = nullptr;
};

// Marks the endpoint stale when an exchange (or a region offer) ends
// without taking its reply, returns included and a cancelled caller's
// unwinding; the next exchange then replaces it before it sends.
class StaleUnlessAnswered {
  public:
    explicit StaleUnlessAnswered(ClientState *client) noexcept : client_(client) {}
    ~StaleUnlessAnswered() {
        if (client_ != nullptr) client_->stale = true;
    }
    StaleUnlessAnswered(const StaleUnlessAnswered &) = delete;
    StaleUnlessAnswered &operator=(const StaleUnlessAnswered &) = delete;
    void Answered() noexcept { client_ = nullptr; }

  private:
    ClientState *client_;
};

// The client role's part of registration (src/api hands them to the
// registry).  OpenClient: the client's state, with the descriptors it keeps
// beside the endpoint; 0, or -1 with errno.  CloseClient gives them back.
int OpenClient(InterfaceRecord *record);
void CloseClient(InterfaceRecord *record);

// Closes the record's client endpoint (where it is still the client's) and
// binds a new one; the region goes with it.  The new endpoint is connected
// and its server judged before the next request leaves.
void ReplaceEndpoint(InterfaceRecord *record) REQUIRES(record->lock);

// The diagnostics socket, opened (again) where the client has none, or the
// number it had no longer refers to it.  False when none can be had.
bool DiagReady(ClientState &client);

class ClientRoad;

// The exchange above the roads (road.h): the request carried by `road`, the
// reply checked and its payload stored within the caller's bounds; its
// status, or -1 with errno (ETIMEDOUT when the server went away, EBADMSG
// for a reply that does not hold what it claims).
int ExchangeThrough(InterfaceRecord *record, ClientRoad &road) REQUIRES(record->lock);

// Sends the record's request to the server endpoint of its id and waits for
// the reply, by the record's road: its region where the server has taken
// one, its endpoint otherwise.  The caller holds a hold on the record and its lock, and has
// cleared and filled the request (type; for an ioctl cmd, arg and len).
// Returns the reply's status, or -1 with errno set when no reply was taken.
int SendRequest(InterfaceRecord *record) REQUIRES(record->lock);

// What a client makes of a datagram of `got` bytes that came from `from`
// (`fromLen` bytes of it) while it waited for the reply of the server at
// `server`: Take it (its payload, if any, then goes where its arg names),
// Ignore it (not from the server), or refuse it as Malformed (it does not
// carry the whole payload it claims, claims more than the largest, or
// names no place for it).  Looks at nothing else, and changes nothing.
enum class ReplyCheck { Take, Ignore, Malformed };
ReplyCheck CheckReply(const InterfaceMessage &reply, std::size_t got, const sockaddr_un &from,
                      socklen_t fromLen, const sockaddr_un &server) noexcept;
// The same without the source, for a reply whose source is known (one
// copied out of the region of the server): Take or Malformed.
ReplyCheck CheckReplyBody(const InterfaceMessage &reply, std::size_t got) noexcept;

// A taken reply: its payload stored where its arg names, its status; or,
// when its output lies outside `bounds`, nothing stored and -1 with EFAULT.
int StoreReply(const InterfaceMessage &reply, ReplyBounds &bounds) noexcept;

// Whether the server that the record's endpoint talks to has gone away, as
// a wait slice that ended with nothing asks it: the endpoint is no longer
// connected to the very socket that was judged at connect (peer.h), or
// that cannot be learned.
bool ServerGone(InterfaceRecord *record) REQUIRES(record->lock);

// Makes the endpoint ready and connected to a judged server, as the next
// exchange would, without sending anything: 0, or -1 with errno as for
// SendRequest.  A request that only the judged server may see (a stream
// request) is then never sent on another connection: should the kernel
// refuse it, SendRequest fails with ECONNREFUSED instead of connecting anew.
int ConnectForRequest(InterfaceRecord *record) REQUIRES(record->lock);

// How often a request is tried while the kernel refuses it (nothing bound
// under the server's name, or a socket that was has been closed).
constexpr int SEND_ATTEMPTS = 5;

// Connects the endpoint to the socket bound under the server's name and
// judges that socket's owner, before a byte is sent to it.  Once connected,
// the endpoint takes datagrams from that socket alone, so the question is
// asked once per connection, not per exchange.  Returns 0, or -1 with errno
// ECONNREFUSED (nothing bound, or the socket went away while it was
// judged), EPERM (it belongs to a user this client does not believe, or its
// owner cannot be learned) or what connect left.
int ConnectToServer(InterfaceRecord *record) REQUIRES(record->lock);

} // namespace qx

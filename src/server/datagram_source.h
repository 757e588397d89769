// SPDX-License-Identifier: MIT
// The server endpoint's datagrams as a request road: requests taken in
// turn per user (fair_share.h), each answered by a datagram to its
// sender's address, within the reply budget (reply_budget.h).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>

#include "fair_share.h"
#include "request_source.h"

namespace qx {

class ReplyBudget;

// A receive that blocks after one that waited for its datagram, and after a
// short turn of the thread's own, takes one datagram and learns nothing of
// the queue behind it, but every LOOK_BEHIND_EVERY-th.
constexpr unsigned LOOK_BEHIND_EVERY = 16;
class Replier;

class DatagramSource final : public RequestSource {
  public:
    // On the receive thread's stack, for its record; `budget` shares the
    // endpoint's send buffer among the users answered.
    DatagramSource(InterfaceRecord *record, ReplyBudget &budget) noexcept;
    // The replier, if one was started, sends what it was handed and ends.
    ~DatagramSource();
    DatagramSource(const DatagramSource &) = delete;
    DatagramSource &operator=(const DatagramSource &) = delete;

    // One receive into record->request, as recvmsg(flags) would make it,
    // the users served in turn.  A cancellation point.
    ssize_t Receive(int flags);

    // The datagram just received: the kernel's word on its sender becomes
    // the server's requester (nobody without it), any descriptor goes to
    // the disposer (only a kernel without SO_PASSRIGHTS lets them reach the
    // endpoint), and the send time stamp comes back, or 0.
    std::uint64_t Read();

    const sockaddr_un *Answerable() const noexcept override {
        // Replies go to the full 110-byte address, as every endpoint of
        // this protocol is bound.  A sender bound with any other length
        // cannot be answered: the padded address names another endpoint,
        // perhaps a client whose name the sender copied, which would then
        // store the payload at an address of the sender's choosing.  An
        // unnamed sender's address reads as the all-zero name, with the
        // same danger.
        return senderLen_ == sizeof(sender_) ? &sender_ : nullptr;
    }
    // While requests wait in the backlog, the reply is handed to the
    // replier (replier.h), and the receive thread goes on with the next.
    void Reply(InterfaceRecord *record) override;

  private:
    InterfaceRecord *record_;
    ReplyBudget &budget_;
    FairShare &share_;
    sockaddr_un sender_{};
    socklen_t senderLen_ = 0;
    Replier *replier_ = nullptr;
    bool sentOwn_ = false;      // this thread has sent a reply (the budget's tables are its own)
    bool noReplier_ = false;    // none could be started: this thread sends all
    bool replierPays_ = false;  // what ReplierPays found ...
    std::int64_t paysAt_ = 0;   // ... at this time (CLOCK_MONOTONIC ns), 0: never
    bool ReplierPays() noexcept;
    unsigned tries_ = 0;        // receives since the last one that took a datagram
    bool atOnce_ = true;        // that one found its datagram there, without a wait
    std::int64_t tookAt_ = 0;   // when it returned (CLOCK_MONOTONIC ns)
    unsigned blocked_ = 0;      // receives that blocked, counted round
    msghdr msg_{};
    // Credentials, a time stamp, and room for every descriptor one datagram
    // can carry, where the kernel still lets a peer pass them here: a
    // descriptor that does not fit is released by the kernel on this thread.
    alignas(cmsghdr) char control_[RECEIVE_CONTROL_SPACE];
};

} // namespace qx

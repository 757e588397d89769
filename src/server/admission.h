// SPDX-License-Identifier: MIT
// Who may use a server interface, judged as the kernel judges a device:
// once, at the open, and kept with what was opened until its close.
//
// A server that made the node of its id in this process serves only those
// whom the kernel would let open that node (access.h), and it judges them
// when they open: a request to open (MSG_OPEN) and an offer's nudge are
// judged against the node as it is then; every other request from the same
// client endpoint (the sender's 110-byte address and the pid, uid and gid
// the kernel vouches for) gets the verdict that endpoint earned, with no
// system call and no lock.  So a chmod or chown after an open does not
// revoke what was opened, as on a kernel device; the next open is judged by
// the new mode.
//
// - An endpoint that never opened (a raw sender, or a client whose server
//   restarted since its open) is judged at its first request, and keeps
//   that verdict, as though it had opened then.
// - A refused open leaves earlier opens of the same endpoint as they were.
// - The verdict goes with the endpoint's last close (opens counted by the
//   opens the operation answered 0, closes by every close served).
// - A request that comes with other credentials than the verdict's (a
//   process that changed user, or another process bound to a dead
//   client's name) is another endpoint's: it is judged afresh.
// - A sender without a full-length name is judged at every request (it
//   cannot be answered, but its request runs, as for anyone).
// - The table holds ADMISSION_ROOM endpoints; when it is full, the one
//   used longest ago goes (those that never opened first), and that
//   endpoint is judged again at its next request.
// - An id without a node made here serves everyone, and the verdict is
//   kept the same way: a node made later judges the opens that follow.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

namespace qx {

struct InterfaceRecord;
struct AdmissionTable;

constexpr int ADMISSION_ROOM = 128;

// One per server interface, on its receive thread; the table is made at
// the first request and freed with the server's state.
class Admissions {
  public:
    Admissions() = default;
    ~Admissions();
    Admissions(const Admissions &) = delete;
    Admissions &operator=(const Admissions &) = delete;

    // Whether the request of `type` from `sender` (`full`: bound with the
    // full 110-byte length), with the kernel's `creds`, may run.
    bool Admit(const InterfaceRecord *record, std::int32_t type, const sockaddr_un &sender, bool full,
               const ucred &creds);
    // After the request that Admit judged was answered `status`: an open
    // answered 0 counts, and the endpoint's verdict goes with its last
    // close (a refused close closes all the same, as the client counts it).
    void Settle(std::int32_t type, std::int32_t status) noexcept;

  private:
    AdmissionTable *table_ = nullptr;
    int current_ = -1; // the entry of the request being served, or -1
};

// The kernel's verdict now: whether `creds` may open the node of the
// interface, or true when no node of its id was made in this process.
bool JudgeByNode(const InterfaceRecord *record, const ucred &creds);

} // namespace qx

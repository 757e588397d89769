// SPDX-License-Identifier: MIT
// The receive loop behind every server interface.
#pragma once

namespace qx {

struct InterfaceRecord;

// Thread entry: serves requests on the record's endpoint until cancelled or
// until a receive fails.  `arg` is the InterfaceRecord.
void *ServerThread(void *arg);

// The record whose receive thread is the calling thread, or null on any
// other thread.  The payload copy calls use it to act on the request being
// served.
InterfaceRecord *ServingRecord() noexcept;

} // namespace qx

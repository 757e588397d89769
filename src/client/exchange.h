// SPDX-License-Identifier: MIT
// The client's half of the protocol: one request out, its reply back.
#pragma once

#include "core/registry.h"

namespace qx {

// Sends the record's request to the server endpoint of its id and waits for
// the reply.  The caller holds a hold on the record and its lock, and has
// cleared and filled the request (type; for an ioctl cmd, arg and len).
// Returns the reply's status, or -1 with errno set when no reply was taken.
int SendRequest(InterfaceRecord *record) REQUIRES(record->lock);

} // namespace qx

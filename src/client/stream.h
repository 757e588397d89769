// SPDX-License-Identifier: MIT
// read, write and poll for clients: requests that only servers of this
// library are sent, a wait for the driver's notification when the device is
// not ready, and the descriptor's flags.
#pragma once

#include <cstdint>

#include "core/registry.h"

namespace qx {

struct ClientState;

// The calls on a registered client id, with the descriptor's `flags` (the
// open's: O_NONBLOCK and the access mode).  A count, the ready events, or
// -1 with errno, as qxReadRequest, qxWriteRequest and qxPollRequest.
long StreamRead(InterfaceRecord *record, void *buffer, std::uint32_t length, int flags);
long StreamWrite(InterfaceRecord *record, const void *buffer, std::uint32_t length, int flags);
int StreamPoll(InterfaceRecord *record, int events, int timeoutMs);

// The flags of the open that made the id's descriptor.
int DescriptorFlags(const InterfaceRecord *record) EXCLUDES(registryLock);

// The client's teardown: what read, write and poll kept, closed.
void StreamClientClose(ClientState *client);

} // namespace qx

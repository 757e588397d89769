// SPDX-License-Identifier: MIT
// The device node calls' hook into the rest of the library.
#pragma once

#include <cstdint>

namespace qx {

// Called by qxMakeDeviceNode right after its mknodat succeeded, once per node
// made.  `folderFd` is an O_PATH descriptor of the folder that holds the
// node, open only for the length of the call (dup it to keep it); `name` is
// the node's name in that folder (one component, never containing '/');
// `minor` is the value the caller passed.  It must not fail the call it is
// made from: qxMakeDeviceNode returns 0 whatever happens here.  It remembers
// the node for the server of id minor & 0xff (see nodes.h).
void NodeMade(int folderFd, const char *name, std::uint32_t minor);

} // namespace qx

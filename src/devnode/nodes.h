// SPDX-License-Identifier: MIT
// The device nodes that this process has made, one per client id: a server
// judges who may use an id by the node that leads clients to it.
#pragma once

#include <sys/stat.h>

namespace qx {

// Remembers `node`, a descriptor opened with O_PATH on the node just made
// with device number `device` for client id `id` (0 to 255), in place of an
// earlier one; takes it over.  A descriptor that is not of that node (the
// name was taken by another file in between) is not believed: the id then
// serves root alone.  Not noexcept: close is a cancellation point.
void RememberNode(unsigned id, int node, dev_t device);

// Called before the node `name` in the folder `folder` is removed: a node
// remembered there is read one last time and its descriptor closed.  Its
// owner, group and mode as they were then go on judging the id.
void ForgetNodeAt(int folder, const char *name);

// The owner, group and mode of the node made here for `id`: as they are
// now, read through the descriptor kept of it (so a chown or chmod made
// after the node counts, and the path no longer matters), or as they were
// when it was removed.  False when no node was ever made here for `id`.
bool NodeMadeHere(unsigned id, struct stat *st) noexcept;

} // namespace qx

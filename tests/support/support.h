// SPDX-License-Identifier: MIT
// Everything a suite uses: the wire and raw sockets (wire.h), peers and the
// machine (peers.h), and the GoogleTest fixtures (fixtures.h).
#pragma once

#include "fixtures.h"
#include "peers.h"
#include "wire.h"

// SPDX-License-Identifier: MIT
// The message that crosses the socket: one packed record that is both the
// wire format and the in-memory buffer, sent straight from its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxtvointrfc.h"

namespace qx {

constexpr std::size_t MESSAGE_SIZE = 4125;
constexpr std::size_t HEADER_SIZE = 28;
constexpr std::uint32_t MAX_PAYLOAD = QX_MAX_PAYLOAD;

// Message types.  No other value is ever sent.
constexpr std::int32_t MSG_IOCTL = 1;
constexpr std::int32_t MSG_OPEN = 2;
constexpr std::int32_t MSG_CLOSE = 3;
constexpr std::int32_t MSG_REPLY = 7;

// Every integer is in host byte order: both ends run on the same host.
struct __attribute__((packed)) InterfaceMessage {
    std::int32_t type;    // MSG_IOCTL, MSG_OPEN, MSG_CLOSE or MSG_REPLY
    std::int32_t id;      // interface id of the request (echoed in the reply)
    std::uint32_t cmd;    // ioctl request code; 0 otherwise
    std::uint64_t arg;    // address in the client's memory
    std::int32_t status;  // reply: the result of the server's operation
    std::uint32_t len;    // payload bytes in data, at most MAX_PAYLOAD
    unsigned char data[MAX_PAYLOAD + 1];
};

static_assert(sizeof(InterfaceMessage) == MESSAGE_SIZE);
static_assert(offsetof(InterfaceMessage, type) == 0);
static_assert(offsetof(InterfaceMessage, id) == 4);
static_assert(offsetof(InterfaceMessage, cmd) == 8);
static_assert(offsetof(InterfaceMessage, arg) == 12);
static_assert(offsetof(InterfaceMessage, status) == 20);
static_assert(offsetof(InterfaceMessage, len) == 24);
static_assert(offsetof(InterfaceMessage, data) == HEADER_SIZE);

// A message goes out as its header, its payload and the one zero byte after
// the payload.  `len` must already be at most MAX_PAYLOAD.
constexpr std::size_t DatagramSize(std::uint32_t len) { return HEADER_SIZE + 1 + len; }

} // namespace qx

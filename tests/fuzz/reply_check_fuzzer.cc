// SPDX-License-Identifier: MIT
// The client's check of a datagram that came while it waited for a reply,
// without sockets.  Byte 0 picks where the datagram came from (the server's
// full address, the same text with a short length, another name); the rest
// is the datagram, received over what the buffer held before (a pattern, as
// a previous reply would have left).  A datagram the check takes must
// carry, inside the bytes received, the whole payload it names: the store is
// made from a copy of exactly those bytes, so that ASan sees any read past
// them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/exchange.h"
#include "core/endpoint.h"

namespace {

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "reply_check_fuzzer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t source = data[0] % 3;
    data++;
    size--;
    const std::size_t got = size < qx::MESSAGE_SIZE ? size : qx::MESSAGE_SIZE;

    sockaddr_un server;
    qx::ServerAddress(&server, 7);
    sockaddr_un from = server;
    socklen_t fromLen = qx::ADDRESS_SIZE;
    if (source == 1) fromLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(server.sun_path + 1));
    if (source == 2) qx::ServerAddress(&from, 8);

    qx::InterfaceMessage reply;
    std::memset(&reply, 0xa5, sizeof(reply));
    std::memcpy(&reply, data, got);

    const qx::ReplyCheck check = qx::CheckReply(reply, got, from, fromLen, server);
    if (source != 0 && check != qx::ReplyCheck::Ignore) Fail("a datagram from elsewhere was not ignored");
    if (check != qx::ReplyCheck::Take) return 0;

    const std::uint32_t len = reply.len;
    if (len > qx::MAX_PAYLOAD) Fail("a reply over the largest payload was taken");
    if (len != 0 && reply.arg == 0) Fail("a payload with nowhere to go was taken");
    const std::vector<std::uint8_t> received(data, data + got);
    std::vector<std::uint8_t> destination(len);
    if (len != 0) std::memcpy(destination.data(), received.data() + offsetof(qx::InterfaceMessage, data), len);
    return 0;
}

// SPDX-License-Identifier: MIT
// Every datagram either side sends is its header, its payload and zeros up
// to its end, whatever the message before it held: the request and reply
// buffers are reused, and only what the last message used is cleared.  A
// larger message followed by a smaller one is the case that shows it.
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>

#include "support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// The bytes after the payload, up to the end of a datagram of `size`, are
// zero, and the datagram is as long as its length field says.
void ExpectTail(const Wire &w, ssize_t size) {
    ASSERT_EQ(size, static_cast<ssize_t>(kHeaderSize + 1 + w.len()));
    EXPECT_EQ(w.data()[w.len()], 0);
}

// Sizes of consecutive messages: each smaller one after a larger one.
constexpr std::uint32_t kSizes[] = {4096, 3, 0, 64, 4096, 1, 4095, 0};

// ---- the server's replies, to a raw socket posing as a client ----

constexpr std::uint32_t kStageLargeFirst = 1u << 13; // stage 4096 bytes of 0xee, then the size asked
std::atomic<bool> inputTailZero{true}; // what the operation read past the request's payload was zero

int StagingIoctl(int id, std::uint32_t cmd, std::uint64_t argValue) {
    void *arg = reinterpret_cast<void *>(argValue);
    unsigned char in[QX_MAX_PAYLOAD] = {};
    if (qxCopyFromClient(id, in, arg, QX_MAX_PAYLOAD) != 0) return -1;
    const std::uint32_t len = cmd & 0x1fff;
    const std::uint32_t requestLen = cmd >> 14;
    for (std::uint32_t i = requestLen; i < QX_MAX_PAYLOAD; i++)
        if (in[i] != 0) inputTailZero = false;
    unsigned char out[QX_MAX_PAYLOAD];
    if ((cmd & kStageLargeFirst) != 0) {
        std::memset(out, 0xee, sizeof(out));
        if (qxCopyToClient(id, arg, out, QX_MAX_PAYLOAD) != 0) return -1;
    }
    std::memset(out, 0x5a, sizeof(out));
    if (qxCopyToClient(id, arg, out, len) != 0) return -1;
    return 0;
}

InterfaceOps stagingOps{nullptr, nullptr, nullptr, StagingIoctl};

TEST(WireBytes, RepliesCarryTheirPayloadAndZerosWhateverWasStagedBefore) {
    const int id = RegisterFreeServer(&stagingOps);
    ASSERT_GE(id, 0);
    RawSocket client("qxtest-wirebytes-" + std::to_string(getpid()));
    ASSERT_TRUE(client.ok());
    inputTailZero = true;
    for (bool largeFirst : {false, true}) {
        for (std::uint32_t i = 0; i < std::size(kSizes); i++) {
            const std::uint32_t len = kSizes[i];
            const std::uint32_t requestLen = kSizes[(i + 3) % std::size(kSizes)];
            SCOPED_TRACE(std::to_string(len) + " B out, " + std::to_string(requestLen) + " B in" +
                         (largeFirst ? ", 4096 B staged first" : ""));
            Wire request;
            request.type(kIoctl).id(id).cmd(len | (largeFirst ? kStageLargeFirst : 0) | requestLen << 14);
            request.arg(0x1000).len(requestLen);
            std::memset(request.data(), 0x33, requestLen);
            ASSERT_GE(client.SendTo(ServerName(id), request, kHeaderSize + 1 + requestLen), 0);
            Wire reply;
            std::string from;
            const ssize_t got = client.Receive(reply, 10s, &from);
            ASSERT_EQ(from, ServerName(id));
            EXPECT_EQ(reply.type(), kReply);
            EXPECT_EQ(reply.id(), id);
            EXPECT_EQ(reply.cmd(), 0u);
            EXPECT_EQ(reply.status(), 0);
            EXPECT_EQ(reply.arg(), 0x1000u);
            EXPECT_EQ(reply.len(), len);
            ExpectTail(reply, got);
            for (std::uint32_t k = 0; k < len; k++) ASSERT_EQ(reply.data()[k], 0x5a) << k;
        }
    }
    EXPECT_TRUE(inputTailZero);
    qxUnRegisterInterface(id);
}

// ---- the client's requests, to a raw socket posing as the server ----

TEST(WireBytes, RequestsCarryTheirPayloadAndZerosWhateverWentBefore) {
    int id = -1;
    std::unique_ptr<RawSocket> server = PoseAsServer(&id);
    ASSERT_TRUE(server) << "no free server name";
    ASSERT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
    static unsigned char input[QX_MAX_PAYLOAD];
    for (std::uint32_t len : kSizes) {
        SCOPED_TRACE(std::to_string(len) + " B");
        std::memset(input, static_cast<int>(0x41 + len % 7), sizeof(input));
        std::future<int> call = std::async(std::launch::async, [=] { return qxIoctlRequest(id, 0x77, input, len); });
        Wire request;
        std::string from;
        const ssize_t got = server->Receive(request, 10s, &from);
        EXPECT_EQ(request.type(), kIoctl);
        EXPECT_EQ(request.id(), id);
        EXPECT_EQ(request.cmd(), 0x77u);
        EXPECT_EQ(request.arg(), reinterpret_cast<std::uintptr_t>(input));
        EXPECT_EQ(request.status(), 0);
        EXPECT_EQ(request.len(), len);
        ExpectTail(request, got);
        EXPECT_EQ(std::memcmp(request.data(), input, len), 0);
        Wire reply;
        reply.type(kReply).id(id);
        server->SendTo(from, reply, kHeaderSize + 1);
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(call.get(), 0);
    }
    qxUnRegisterInterface(id);
}

} // namespace

// SPDX-License-Identifier: MIT
// The preload shim's pure decisions: ioctl shapes from the _IOC encoding and
// from QX_IOCTL_SIZES, the output range check, and the reply check against
// the library's own wire format (which the shim reads to keep replies
// inside the range).
#include <sys/ioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/endpoint.h"
#include "core/message.h"
#include "preload/rules.h"

namespace {

// A field that moves in the library's message struct changes its offset here, so the shim's fixed
// byte positions fail this test before they misread a real reply.
TEST(PreloadWire, HeaderOffsetsAreTheLibrarys) {
    EXPECT_EQ(QXP_WIRE_ARG, offsetof(qx::InterfaceMessage, arg));
    EXPECT_EQ(QXP_WIRE_STATUS, offsetof(qx::InterfaceMessage, status));
    EXPECT_EQ(QXP_WIRE_LEN, offsetof(qx::InterfaceMessage, len));
    EXPECT_EQ(QXP_WIRE_HEADER, qx::HEADER_SIZE);
    EXPECT_EQ(QXP_MAX_PAYLOAD, qx::MAX_PAYLOAD);
    // A datagram is one byte longer than its header and payload together, so 10 payload bytes need
    // the header size plus 11.
    EXPECT_EQ(QXP_WIRE_HEADER + 1 + 10, qx::DatagramSize(10));
    EXPECT_EQ(QXP_WIRE_MESSAGE, qx::MESSAGE_SIZE);
}

struct ShapeCase {
    const char *what;
    std::uint32_t cmd;
    std::uint32_t dir;
    std::uint32_t size;
};

// No rules are passed, so only the command's own bits decide. Direction and size count only as a
// pair: either one alone gives 0 and 0. The size is not cut to the payload limit, so 4097 and
// 0x3fff come back as encoded.
TEST(PreloadShape, FromTheEncoding) {
    const ShapeCase cases[] = {
        {"_IOR", static_cast<std::uint32_t>(_IOR('Q', 1, char[64])), QXP_DIR_READ, 64},
        {"_IOW", static_cast<std::uint32_t>(_IOW('Q', 2, int)), QXP_DIR_WRITE, 4},
        {"_IOWR", static_cast<std::uint32_t>(_IOWR('Q', 3, char[4096])), QXP_DIR_READ | QXP_DIR_WRITE, 4096},
        {"_IOR above the payload limit", static_cast<std::uint32_t>(_IOR('Q', 4, char[4097])), QXP_DIR_READ,
         4097},
        {"the largest size field", static_cast<std::uint32_t>(_IOC(_IOC_READ, 'Q', 5, 0x3fff)), QXP_DIR_READ,
         0x3fff},
        {"_IO", static_cast<std::uint32_t>(_IO('Q', 6)), 0, 0},
        {"a legacy code", 0x5401, 0, 0},
        {"a size with no direction", static_cast<std::uint32_t>(_IOC(_IOC_NONE, 'Q', 7, 8)), 0, 0},
        {"a direction with no size", static_cast<std::uint32_t>(_IOC(_IOC_READ, 'Q', 8, 0)), 0, 0},
    };
    for (const auto &c : cases) {
        // 99 is no case's answer, so an output that the call leaves unwritten fails the
        // comparison.
        std::uint32_t dir = 99, size = 99;
        QxpIoctlShape(c.cmd, nullptr, 0, &dir, &size);
        EXPECT_EQ(dir, c.dir) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
    }
}

// The rules are listed in the order in which they must land in the output array; an empty list
// means that the text yields no rule.
struct ParseCase {
    const char *text;
    std::vector<QxpSizeRule> rules;
};

// A bad entry is dropped alone and its neighbours survive. Codes are read in C notation: 21506 is
// 0x5402 and octal 052001 is 0x5401. Blanks around the parts are accepted, a repeated code keeps
// its last rule, and a size above the payload limit, such as 5000, is kept.
TEST(PreloadSizes, Parse) {
    const std::uint32_t encoded = static_cast<std::uint32_t>(_IOR('Q', 1, int));
    // Spells the code in hex and asks for 8 bytes, although its encoding already carries the 4 of
    // an int.
    const std::string withEncoded = "0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", encoded);
        return std::string(b);
    }() + ":r8";
    const ParseCase cases[] = {
        {"0x5401:r60", {{0x5401, QXP_DIR_READ, 60}}},
        {"0x5401:r60,0x5402:w8", {{0x5401, QXP_DIR_READ, 60}, {0x5402, QXP_DIR_WRITE, 8}}},
        {" 0x5401 : rw12 , 21506:wr4 ", {{0x5401, QXP_DIR_READ | QXP_DIR_WRITE, 12}, {21506, 3, 4}}},
        {"052001:r1", {{052001, QXP_DIR_READ, 1}}},
        {"0x5401:r60,0x5401:w2", {{0x5401, QXP_DIR_WRITE, 2}}},
        {"0x5401:r5000", {{0x5401, QXP_DIR_READ, 5000}}},
        {"", {}},
        {",,,", {}},
        {"0x5401", {}},
        {"0x5401:", {}},
        {"0x5401:60", {}},
        {"0x5401:r", {}},
        {"0x5401:r0", {}},
        {"0x5401:x4", {}},
        {"0x5401:rr4", {}},
        {"0x5401:r4x", {}},
        {"-1:r4", {}},
        {"0x100000000:r4", {}},
        {"0x5401:r99999999999", {}},
        {"junk,0x5402:r3,more junk", {{0x5402, QXP_DIR_READ, 3}}},
    };
    for (const auto &c : cases) {
        QxpSizeRule out[QXP_MAX_RULES];
        int n = QxpParseSizes(c.text, out, QXP_MAX_RULES);
        // This must stop the test on a mismatch, because the loop below indexes the expected rules
        // up to n and a larger count would read past their end.
        ASSERT_EQ(n, static_cast<int>(c.rules.size())) << '"' << c.text << '"';
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i].cmd, c.rules[i].cmd) << c.text;
            EXPECT_EQ(out[i].dir, c.rules[i].dir) << c.text;
            EXPECT_EQ(out[i].size, c.rules[i].size) << c.text;
        }
    }
    QxpSizeRule out[4];
    EXPECT_EQ(QxpParseSizes(withEncoded.c_str(), out, 4), 0) << "an encoded code keeps its encoding";
    EXPECT_EQ(QxpParseSizes(nullptr, out, 4), 0);
    // Five valid entries meet room for four: the count returned stops at the room given and does
    // not report how many entries the text held.
    EXPECT_EQ(QxpParseSizes("1:r1,2:r1,3:r1,4:r1,5:r1", out, 4), 4) << "at most max rules";
}

TEST(PreloadSizes, DeclaredShapeAppliesToSizelessCodesOnly) {
    QxpSizeRule rules[QXP_MAX_RULES];
    int n = QxpParseSizes("0x5401:r60,0x5402:rw8", rules, QXP_MAX_RULES);
    // Both variables are reused without a reset, so each call has to write both. For 0x5403, which
    // has no rule, a call that wrote nothing would leave the previous shape of 3 and 8.
    std::uint32_t dir, size;
    QxpIoctlShape(0x5401, rules, n, &dir, &size);
    EXPECT_EQ(dir, QXP_DIR_READ);
    EXPECT_EQ(size, 60u);
    QxpIoctlShape(0x5402, rules, n, &dir, &size);
    EXPECT_EQ(dir, QXP_DIR_READ | QXP_DIR_WRITE);
    EXPECT_EQ(size, 8u);
    QxpIoctlShape(0x5403, rules, n, &dir, &size);
    EXPECT_EQ(dir, 0u);
    EXPECT_EQ(size, 0u);
}

// The allowed range runs from base up to, but not including, base + window; address and length
// describe the output tested against it.
struct WithinCase {
    std::uint64_t base;
    std::uint32_t window;
    std::uint64_t address;
    std::uint32_t length;
    bool within;
};

// With base 1000 and window 64 the last byte allowed is 1063, so one byte at 1064 is out, and so
// are 16 bytes at 1056. Zero bytes fit anywhere, even in an empty window. The cases near the top
// guard against wrapping sums: top + 64 wraps to 63, which a plain comparison with 1064 would
// accept.
TEST(PreloadRange, Within) {
    const std::uint64_t top = ~std::uint64_t{0};
    const WithinCase cases[] = {
        {1000, 64, 1000, 64, true},    {1000, 64, 1000, 1, true},      {1000, 64, 1063, 1, true},
        {1000, 64, 1008, 8, true},     {1000, 64, 1000, 65, false},    {1000, 64, 1064, 1, false},
        {1000, 64, 999, 1, false},     {1000, 64, 992, 16, false},     {1000, 64, 1056, 16, false},
        {1000, 0, 1000, 1, false},     {1000, 0, 5, 0, true},          {1000, 64, 0, 0, true},
        {top - 63, 64, top - 63, 64, true}, {top - 63, 64, top, 1, true}, {top - 63, 64, top, 2, false},
        {1000, 64, top, 64, false},    {1000, 4096, 1000 + 4095, 1, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QxpWithin(c.base, c.window, c.address, c.length) != 0, c.within)
            << c.base << "+" << c.window << " vs " << c.address << "+" << c.length;
    }
}

// A reply datagram as the library's receive gets it.
struct Datagram {
    qx::InterfaceMessage m{};
    long got;
    Datagram(std::uint64_t arg, std::uint32_t len, std::int32_t status, long size = -1) {
        m.type = qx::MSG_REPLY;
        m.arg = arg;
        m.len = len;
        m.status = status;
        // A length above 4096 is sized as an empty payload, which keeps DatagramSize within the
        // payload limit; a case can give its own size instead.
        got = size >= 0 ? size : static_cast<long>(qx::DatagramSize(len <= 4096 ? len : 0));
    }
    // The check works on this view of m itself, so a change it makes to the raw bytes can be read
    // back through the fields.
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(&m); }
};

// The two results are separate: a malformed reply is never expected to be reported as outside as
// well.
struct ReplyCase {
    const char *what;
    std::uint64_t arg;
    std::uint32_t len;
    long got; // -1: the full datagram
    bool wellFormed;
    bool outside;
};

// The range is 64 bytes from 0x10000. A payload at base + 16 ends 16 bytes too late, and one at
// base - 8 starts 8 bytes too early. A payload without an address, or one that the received bytes
// cannot hold, is malformed, and its length stays as it was.
TEST(PreloadReply, CheckedAgainstTheRange) {
    const std::uint64_t base = 0x10000;
    const ReplyCase cases[] = {
        {"inside", base, 64, -1, true, false},
        {"inside, part", base + 8, 8, -1, true, false},
        {"empty, anywhere", 0x999, 0, -1, true, false},
        {"after", base + 16, 64, -1, true, true},
        {"before", base - 8, 16, -1, true, true},
        {"longer", base, 65, -1, true, true},
        {"far", base + (1u << 20), 64, -1, true, true},
        {"no address, with payload", 0, 8, -1, false, false},
        {"payload above the limit", base, 4097, 29, false, false},
        {"shorter than its payload", base, 64, 40, false, false},
        {"shorter than a header", base, 64, 20, false, false},
    };
    for (const auto &c : cases) {
        Datagram d(c.arg, c.len, -7, c.got);
        QxpReplyCheck check;
        QxpCheckReply(d.bytes(), sizeof d.m, d.got, base, 64, &check);
        EXPECT_EQ(check.wellFormed != 0, c.wellFormed) << c.what;
        EXPECT_EQ(check.outside != 0, c.outside) << c.what;
        // The status is compared only for well-formed replies, since nothing is promised about it
        // otherwise.
        if (check.wellFormed) {
            EXPECT_EQ(check.status, -7) << c.what;
        }
        // Output outside is taken out: the library then stores nothing.
        EXPECT_EQ(d.m.len, c.outside ? 0u : c.len) << c.what;
        // Only the length may be changed: the address and the driver's status survive even when
        // the output is dropped.
        EXPECT_EQ(d.m.arg, c.arg) << c.what;
        EXPECT_EQ(d.m.status, -7) << c.what;
    }
    QxpReplyCheck check;
    // The byte count of 100 exceeds the room of 0 behind a null buffer, so the call has to refuse
    // before it reads a header.
    QxpCheckReply(nullptr, 0, 100, base, 64, &check);
    EXPECT_FALSE(check.wellFormed);
    // The message itself is good, so the receive result of -1 alone must cause the refusal.
    Datagram d(base, 8, 0);
    QxpCheckReply(d.bytes(), sizeof d.m, -1, base, 64, &check);
    EXPECT_FALSE(check.wellFormed) << "a failed receive";
}

// The shim checks only datagrams from the socket the library takes replies
// from: the server's address as the library makes it, and nothing like it.
TEST(PreloadReply, OnlyTheServersDatagramsAreTheLibrarys) {
    auto as = [](const sockaddr_un &a) { return reinterpret_cast<const sockaddr *>(&a); };
    for (int id : {0, 7, 42, 255, 4095, 123456}) {
        sockaddr_un server;
        qx::ServerAddress(&server, id);
        EXPECT_TRUE(QxpFromServer(as(server), sizeof server, id)) << id;
        EXPECT_FALSE(QxpFromServer(as(server), sizeof server, id + 1)) << id;
        // For 7 this asks about 71, whose name begins with the whole name of 7; a comparison that
        // stopped at the shorter name would accept it.
        EXPECT_FALSE(QxpFromServer(as(server), sizeof server, id * 10 + 1)) << "a longer id " << id;
        EXPECT_FALSE(QxpFromServer(as(server), sizeof server - 1, id)) << "a shorter address " << id;
    }
    // The refused addresses below are tested against id 7, and several are copies of its true
    // address with a single change, so each shows that one part is really compared.
    sockaddr_un seven;
    qx::ServerAddress(&seven, 7);
    struct Case {
        const char *what;
        sockaddr_un from;
        socklen_t len;
    };
    std::vector<Case> cases;
    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    cases.push_back({"an unnamed socket", unnamed, sizeof(sa_family_t)});
    cases.push_back({"an unnamed socket, whole length", unnamed, sizeof unnamed});
    sockaddr_un seventy;
    qx::ServerAddress(&seventy, 70);
    cases.push_back({"the server of 70", seventy, sizeof seventy});
    sockaddr_un path = seven;
    path.sun_path[0] = '/';
    cases.push_back({"a path, not an abstract name", path, sizeof path});
    sockaddr_un tail = seven;
    // In an abstract name every byte within the address length counts, so this is another socket
    // although its text still reads the same up to the first zero.
    tail.sun_path[sizeof tail.sun_path - 1] = 'x';
    cases.push_back({"the name with more after it", tail, sizeof tail});
    sockaddr_un family = seven;
    family.sun_family = AF_INET;
    cases.push_back({"another family", family, sizeof family});
    for (const auto &c : cases) EXPECT_FALSE(QxpFromServer(as(c.from), c.len, 7)) << c.what;
    // A receive that asks for no source address leaves nothing to compare, and that must count as
    // no match.
    EXPECT_FALSE(QxpFromServer(nullptr, sizeof seven, 7)) << "no source asked for";
    EXPECT_FALSE(QxpFromServer(as(seven), sizeof seven, -1)) << "no id";
}

} // namespace

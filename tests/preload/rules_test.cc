// SPDX-License-Identifier: MIT
// The preload shim's pure decisions: ioctl shapes from the _IOC encoding and
// from QX_IOCTL_SIZES; and the library's check of a reply against the range
// that the shim's entry points give it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/exchange.h"
#include "core/message.h"
#include "preload/rules.h"

namespace {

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

// The kernel terminal's sizeless codes get the sizes of its structures; the
// codes whose argument is an integer, and every other sizeless code, none.
TEST(PreloadShape, TerminalCodes) {
    const ShapeCase cases[] = {
        {"TCGETS", TCGETS, QXP_DIR_READ, 36},
        {"TCSETS", TCSETS, QXP_DIR_WRITE, 36},
        {"TCSETSW", TCSETSW, QXP_DIR_WRITE, 36},
        {"TCSETSF", TCSETSF, QXP_DIR_WRITE, 36},
        {"TIOCGWINSZ", TIOCGWINSZ, QXP_DIR_READ, sizeof(winsize)},
        {"TIOCSWINSZ", TIOCSWINSZ, QXP_DIR_WRITE, sizeof(winsize)},
        {"FIONREAD", FIONREAD, QXP_DIR_READ, sizeof(int)},
        {"TIOCMGET", TIOCMGET, QXP_DIR_READ, sizeof(int)},
        {"TCSBRK (an integer)", TCSBRK, 0, 0},
        {"TCXONC (an integer)", TCXONC, 0, 0},
        {"TCFLSH (an integer)", TCFLSH, 0, 0},
        {"FIONBIO (the kernel's)", FIONBIO, 0, 0},
        {"another sizeless code", 0x4b3a, 0, 0},
    };
    for (const auto &c : cases) {
        std::uint32_t dir = 99, size = 99;
        QxpTerminalShape(c.cmd, &dir, &size);
        EXPECT_EQ(dir, c.dir) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
    }
    EXPECT_EQ(QXP_KERNEL_TERMIOS_SIZE, sizeof(struct termios)); // the kernel's, asm/termbits.h
    // A declared size is the program's word over the built-in one.
    QxpSizeRule rules[QXP_MAX_RULES];
    const int n = QxpParseSizes("0x5401:r60", rules, QXP_MAX_RULES);
    EXPECT_TRUE(QxpDeclared(0x5401, rules, n));
    EXPECT_FALSE(QxpDeclared(0x5402, rules, n));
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

// The library's side of the shim's range: a reply is stored only inside the
// bounds that the shim's entry points give, and a reply outside them writes
// nothing at all.
struct BoundsCase {
    std::uint64_t offset; // of the reply's arg from the range's start
    std::uint32_t length;
    bool within;
};

TEST(PreloadBounds, ReplyStoredOnlyInside) {
    constexpr std::uint32_t WINDOW = 64;
    constexpr std::size_t GUARD = 128;
    const BoundsCase cases[] = {
        {0, 64, true},  {0, 1, true},    {63, 1, true},  {8, 8, true},   {0, 0, true},
        {0, 65, false}, {64, 1, false},  {16, 64, false}, {48, 17, false},
        {static_cast<std::uint64_t>(-1), 1, false}, {static_cast<std::uint64_t>(-8), 16, false},
        {static_cast<std::uint64_t>(-64), 64, false}, {1u << 20, 64, false},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> memory(GUARD + WINDOW + GUARD, 0xaa);
        const std::uint64_t base = reinterpret_cast<std::uintptr_t>(memory.data() + GUARD);
        qx::InterfaceMessage reply{};
        reply.type = qx::MSG_REPLY;
        reply.arg = base + c.offset;
        reply.len = c.length;
        reply.status = -7;
        std::memset(reply.data, 0x55, sizeof reply.data);
        qx::ReplyBounds bounds;
        bounds.limited = true;
        bounds.base = base;
        bounds.size = WINDOW;
        errno = 0;
        const int result = qx::StoreReply(reply, bounds);
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.length);
        EXPECT_EQ(bounds.answered, c.within) << what;
        if (c.within) {
            EXPECT_EQ(result, -7) << what;
            EXPECT_EQ(bounds.status, -7) << what;
        } else {
            EXPECT_EQ(result, -1) << what;
            EXPECT_EQ(errno, EFAULT) << what;
        }
        std::size_t changed = 0;
        for (unsigned char b : memory) changed += b != 0xaa;
        EXPECT_EQ(changed, c.within ? c.length : 0u) << what;
        for (std::size_t i = 0; i < GUARD; i++) {
            EXPECT_EQ(memory[i], 0xaa) << what << " before the range";
            EXPECT_EQ(memory[GUARD + WINDOW + i], 0xaa) << what << " after the range";
        }
    }
}

TEST(PreloadBounds, NowhereTakesOnlyEmptyReplies) {
    unsigned char target[16] = {};
    qx::InterfaceMessage reply{};
    reply.arg = reinterpret_cast<std::uintptr_t>(target);
    reply.status = 3;
    qx::ReplyBounds nowhere;
    nowhere.limited = true;
    EXPECT_EQ(qx::StoreReply(reply, nowhere), 3) << "an empty reply lies anywhere";
    EXPECT_TRUE(nowhere.answered);
    reply.len = 1;
    reply.data[0] = 9;
    nowhere = qx::ReplyBounds{};
    nowhere.limited = true;
    EXPECT_EQ(qx::StoreReply(reply, nowhere), -1);
    EXPECT_FALSE(nowhere.answered);
    EXPECT_EQ(target[0], 0);
    // The public calls' bounds: wherever the reply names.
    qx::ReplyBounds unlimited;
    EXPECT_EQ(qx::StoreReply(reply, unlimited), 3);
    EXPECT_EQ(target[0], 9);
}

} // namespace

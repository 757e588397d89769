// SPDX-License-Identifier: MIT
// The recording's line parser (tools/recording.cc): what the library's tap
// writes is read back, and every other line, however made, is refused with
// a reason and never read past its end.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "recording.h"

namespace {

const std::string kIoctl =
    R"({"time":1798675861.831726,"pid":1342,"path":"/tmp/a\u0001\u00ff\"\\b/zelhealth-rtc","id":120,)"
    R"("call":"ioctl","code":"0x8040510c","arg":"0x7fff1345c710","input":"0a0B","status":-22,"errno":0,)"
    R"("offset":8,"output":"eeee"})";

TEST(RecordParse, ReadsWhatTheTapWrites) {
    std::string problem;
    auto r = ParseRecord(kIoctl, problem);
    ASSERT_TRUE(r) << problem;
    EXPECT_EQ(r->call, CallKind::kIoctl);
    EXPECT_EQ(r->id, 120);
    EXPECT_EQ(r->code, 0x8040510cu);
    EXPECT_EQ(r->arg, 0x7fff1345c710u);
    EXPECT_EQ(r->input, (std::vector<unsigned char>{0x0a, 0x0b}));
    ASSERT_TRUE(r->status);
    EXPECT_EQ(*r->status, -22);
    EXPECT_EQ(r->offset, 8u);
    EXPECT_EQ(r->output, (std::vector<unsigned char>{0xee, 0xee}));
    EXPECT_EQ(r->path, std::string("/tmp/a\x01\xff\"\\b/zelhealth-rtc"));
    EXPECT_EQ(r->pid, 1342);
    EXPECT_EQ(r->time, "1798675861.831726");
}

TEST(RecordParse, AnUnansweredCallAndUnknownKeys) {
    std::string problem;
    auto r = ParseRecord(R"( { "call" : "close", "id" : 3, "code" : "0x0", "input" : "", "status" : null,)"
                         R"( "errno" : 110, "output" : "", "later" : [1] } )",
                         problem);
    EXPECT_FALSE(r) << "an array is nested";
    r = ParseRecord(R"({"call":"close","id":3,"code":"0x0","input":"","status":null,"errno":110,"output":"",)"
                    R"("later":true,"note":"\u263a"})",
                    problem);
    ASSERT_TRUE(r) << problem;
    EXPECT_FALSE(r->status);
    EXPECT_EQ(r->error, 110);
}

TEST(RecordParse, RefusesEveryMalformedLine) {
    const std::string head = R"({"call":"ioctl","id":1,"code":"0x1","input":"",)";
    struct Case {
        std::string line;
        const char *why;
    } cases[] = {
        {"", "empty"},
        {"[]", "not an object"},
        {"{", "no end"},
        {R"({"call":"ioctl"})", "no id"},
        {head + R"("status":0})", "no output"},
        {head + R"("status":0,"output":""} x)", "text after"},
        {head + R"("status":0,"output":"","id":2})", "a key twice"},
        {head + R"("status":-0x1,"output":""})", "hex status"},
        {head + R"("status":1.5,"output":""})", "fractional status"},
        {head + R"("status":-2147483649,"output":""})", "status below int32"},
        {head + R"("status":00,"output":""})", "leading zero"},
        {head + R"("status":0,"output":"0"})", "odd hex"},
        {head + R"("status":0,"output":"0g"})", "not hex"},
        {head + R"("status":0,"output":")" + std::string(8194, 'a') + R"("})", "output above 4096"},
        {head + R"("status":0,"offset":4097,"output":""})", "offset above 4096"},
        {head + R"("status":0,"offset":4095,"output":"0000"})", "output past 4096"},
        {head + R"("status":null,"output":""})", "no answer and no errno"},
        {head + R"("status":0,"errno":4096,"output":""})", "errno too large"},
        {head + R"("status":0,"output":"","path":"\ud800"})", "a surrogate"},
        {head + R"("status":0,"output":"","path":"\x"})", "a bad escape"},
        {head + "\"status\":0,\"output\":\"\",\"path\":\"a\nb\"}", "a raw newline"},
        {head + R"("status":0,"output":"","path":7})", "a number for a path"},
        {R"({"call":"open","id":1,"code":"0x1","input":"","status":0,"output":""})", "an open with a code"},
        {R"({"call":"close","id":1,"code":"0x0","input":"00","status":0,"output":""})", "a close with input"},
        {R"({"call":"seek","id":1,"code":"0x0","input":"","status":0,"output":""})", "an unknown call"},
        {R"({"call":"read","id":1,"code":"0x1","input":"","status":2,"output":"0000"})", "a read's output past its length"},
        {R"({"call":"read","id":1,"code":"0x4","input":"00","status":0,"output":""})", "a read with input"},
        {R"({"call":"write","id":1,"code":"0x0","input":"00","status":1,"output":"00"})", "a write with output"},
        {R"({"call":"write","id":1,"code":"0x4","input":"00","status":1,"output":""})", "a write with a code"},
        {R"({"call":"poll","id":1,"code":"0x1","input":"00","status":1,"output":""})", "a poll with input"},
        {R"({"call":"ioctl","id":2147483648,"code":"0x1","input":"","status":0,"output":""})", "id too large"},
        {R"({"call":"ioctl","id":1,"code":"0x","input":"","status":0,"output":""})", "an empty code"},
        {R"({"call":"ioctl","id":1,"code":"12","input":"","status":0,"output":""})", "a decimal code"},
        {std::string(kMaxRecordLine + 1, ' '), "too long"},
    };
    for (const Case &c : cases) {
        std::string problem;
        EXPECT_FALSE(ParseRecord(c.line, problem)) << c.why;
        EXPECT_FALSE(problem.empty()) << c.why;
    }
}

// Every prefix of a good line, and random bytes flipped in it, are either
// refused or read; none is read past the line.
TEST(RecordParse, PrefixesAndFlippedBytes) {
    for (std::size_t n = 0; n < kIoctl.size(); n++) {
        std::string problem;
        EXPECT_FALSE(ParseRecord(std::string_view(kIoctl.data(), n), problem)) << n;
    }
    std::mt19937 random(7);
    for (int round = 0; round < 20000; round++) {
        std::string line = kIoctl;
        for (int k = 0; k < 3; k++) line[random() % line.size()] = static_cast<char>(random() & 0xff);
        std::string problem;
        (void)ParseRecord(line, problem);
    }
}

} // namespace

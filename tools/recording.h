// SPDX-License-Identifier: MIT
// One line of a recording (qxhealthctl record, replay): a routed device
// call and its answer, as one flat JSON object.  docs/RECORD.md and
// qxhealthctl(1) define the line; the library's tap writes it
// (src/client/record_tap.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A read's code is the length asked, a poll's the events asked; a write's
// input is the bytes written, a read's output the bytes read.
enum class CallKind { kOpen, kIoctl, kClose, kRead, kWrite, kPoll };

struct CallRecord {
    std::string time; // as written: seconds since the epoch
    long long pid = 0;
    std::string path; // bytes (\u00NN is the byte NN)
    long long id = 0;
    CallKind call = CallKind::kIoctl;
    std::uint32_t code = 0;
    std::uint64_t arg = 0;
    std::vector<unsigned char> input;
    std::optional<std::int32_t> status; // none: the exchange got no answer
    int error = 0;                      // its errno then
    std::uint32_t offset = 0;           // where in the argument the output goes
    std::vector<unsigned char> output;
};

// Longer than the longest line a call makes (both payloads full, a long
// path): a longer line is refused without being looked at.
constexpr std::size_t kMaxRecordLine = 1 << 16;

// Parses one line (without its newline).  The line comes from outside: any
// byte sequence is either a well-formed record or refused with a reason in
// `problem`.
std::optional<CallRecord> ParseRecord(std::string_view line, std::string &problem);

const char *CallName(CallKind call);
// A JSON string of the bytes: printable ASCII as it is (quote and backslash
// escaped), every other byte as \u00NN, which names the byte NN.
std::string JsonString(const std::string &bytes);
std::string HexText(const std::vector<unsigned char> &bytes);

// "ioctl 0x80247009 input 0a0b", "open", "ioctl 0x00007001 arg 0x1": the
// request as a person reads it.
std::string RequestText(CallKind call, std::uint32_t code, const std::vector<unsigned char> &input,
                        std::optional<std::uint64_t> arg);

// Whether the argument of an ioctl is the integer itself, which the driver
// sees and a replay compares: a code without a size whose call carried no
// bytes either way.
bool ArgumentIsValue(std::uint32_t code, const CallRecord &record);

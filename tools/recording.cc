// SPDX-License-Identifier: MIT
// A strict parser of the recording's flat JSON lines (recording.h): one
// object whose values are strings, numbers, booleans or null, nothing
// nested, every key once.  No dependency; bounded by the line.
#include "recording.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

constexpr std::size_t kMaxPayload = 4096;

struct Value {
    enum Kind { kString, kNumber, kNull, kBool } kind = kNull;
    std::string text; // a string's bytes, or a number as written
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void PutUtf8(std::string &out, unsigned cp) {
    if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool Object(std::map<std::string, Value> &fields, std::string &problem) {
        if (!Eat('{')) {
            problem = "a line must be one JSON object";
            return false;
        }
        if (!Eat('}')) {
            for (;;) {
                std::string key;
                if (!String(key, problem)) return false;
                if (!Eat(':')) {
                    problem = "a ':' was expected after a key";
                    return false;
                }
                Value v;
                if (!Scalar(v)) {
                    problem = "the value of \"" + key + "\" is not a string, number, boolean or null";
                    if (!problem_.empty()) problem += " (" + problem_ + ")";
                    return false;
                }
                if (!fields.emplace(key, std::move(v)).second) {
                    problem = "the key \"" + key + "\" comes twice";
                    return false;
                }
                if (Eat(',')) continue;
                if (Eat('}')) break;
                problem = "a ',' or '}' was expected";
                return false;
            }
        }
        Blank();
        if (i_ != s_.size()) {
            problem = "text after the object";
            return false;
        }
        return true;
    }

  private:
    void Blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) i_++;
    }
    bool Eat(char c) {
        Blank();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    bool Word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool Scalar(Value &v) {
        Blank();
        if (i_ < s_.size() && s_[i_] == '"') {
            v.kind = Value::kString;
            return String(v.text, problem_);
        }
        if (Word("null")) {
            v.kind = Value::kNull;
            return true;
        }
        if (Word("true") || Word("false")) {
            v.kind = Value::kBool;
            return true;
        }
        v.kind = Value::kNumber;
        return Number(v.text);
    }

    bool String(std::string &out, std::string &problem) {
        Blank();
        if (i_ >= s_.size() || s_[i_] != '"') {
            problem = "a string was expected";
            return false;
        }
        i_++;
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) {
                problem = "a control character inside a string";
                return false;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) break;
            char e = s_[i_++];
            switch (e) {
            case '"':
            case '\\':
            case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                for (int k = 0; k < 4; k++) {
                    int d = i_ < s_.size() ? HexDigit(s_[i_]) : -1;
                    if (d < 0) {
                        problem = "a bad \\u escape";
                        return false;
                    }
                    cp = cp << 4 | static_cast<unsigned>(d);
                    i_++;
                }
                if (cp >= 0xd800 && cp <= 0xdfff) {
                    problem = "a surrogate in a \\u escape";
                    return false;
                }
                // \u0000 to \u00ff are the bytes themselves: how a path's
                // bytes outside printable ASCII are written.
                if (cp <= 0xff) out += static_cast<char>(cp);
                else PutUtf8(out, cp);
                break;
            }
            default:
                problem = "a bad escape in a string";
                return false;
            }
        }
        problem = "a string without its end";
        return false;
    }

    bool Number(std::string &out) {
        std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') i_++;
        auto digits = [&] {
            std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
            return i_ - from;
        };
        std::size_t intStart = i_;
        std::size_t n = digits();
        if (n == 0 || (n > 1 && s_[intStart] == '0')) return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            i_++;
            if (digits() == 0) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            i_++;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
            if (digits() == 0) return false;
        }
        out.assign(s_.substr(start, i_ - start));
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string problem_;
};

std::optional<long long> Integer(const Value &v, long long min, long long max) {
    if (v.kind != Value::kNumber || v.text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(v.text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < min || n > max) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> HexNumber(const Value &v, std::uint64_t max) {
    const std::string &t = v.text;
    if (v.kind != Value::kString || t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
        return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t k = 2; k < t.size(); k++) {
        int d = HexDigit(t[k]);
        if (d < 0) return std::nullopt;
        n = n << 4 | static_cast<unsigned>(d);
    }
    if (n > max) return std::nullopt;
    return n;
}

std::optional<std::vector<unsigned char>> HexBytes(const Value &v, std::size_t max) {
    const std::string &t = v.text;
    if (v.kind != Value::kString || t.size() % 2 != 0 || t.size() / 2 > max) return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(t.size() / 2);
    for (std::size_t k = 0; k < t.size(); k += 2) {
        int hi = HexDigit(t[k]), lo = HexDigit(t[k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return bytes;
}

} // namespace

const char *CallName(CallKind call) {
    switch (call) {
    case CallKind::kOpen: return "open";
    case CallKind::kClose: return "close";
    case CallKind::kRead: return "read";
    case CallKind::kWrite: return "write";
    case CallKind::kPoll: return "poll";
    case CallKind::kIoctl: break;
    }
    return "ioctl";
}

std::string JsonString(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "\"";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            text += '\\';
            text += c;
        } else if (b >= 0x20 && b < 0x7f) {
            text += c;
        } else {
            text += "\\u00";
            text += digits[b >> 4];
            text += digits[b & 0xf];
        }
    }
    return text + "\"";
}

std::string HexText(const std::vector<unsigned char> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

std::string RequestText(CallKind call, std::uint32_t code, const std::vector<unsigned char> &input,
                        std::optional<std::uint64_t> arg) {
    char text[64];
    if (call == CallKind::kRead || call == CallKind::kPoll) {
        std::snprintf(text, sizeof text, call == CallKind::kRead ? "read %" PRIu32 : "poll 0x%04" PRIx32, code);
        return text;
    }
    if (call == CallKind::kWrite) return input.empty() ? "write none" : "write " + HexText(input);
    if (call != CallKind::kIoctl) return CallName(call);
    std::snprintf(text, sizeof text, "ioctl 0x%08" PRIx32, code);
    std::string shown = text;
    if (arg) {
        std::snprintf(text, sizeof text, " arg 0x%" PRIx64, *arg);
        shown += text;
    }
    shown += input.empty() ? " input none" : " input " + HexText(input);
    return shown;
}

bool ArgumentIsValue(std::uint32_t code, const CallRecord &record) {
    return _IOC_SIZE(code) == 0 && record.input.empty() && record.output.empty();
}

std::optional<CallRecord> ParseRecord(std::string_view line, std::string &problem) {
    if (line.size() > kMaxRecordLine) {
        problem = "the line is longer than any call makes";
        return std::nullopt;
    }
    std::map<std::string, Value> f;
    if (!Reader(line).Object(f, problem)) return std::nullopt;
    CallRecord r;
    auto field = [&](const char *key, bool required) -> const Value * {
        auto it = f.find(key);
        if (it != f.end()) return &it->second;
        if (required) problem = std::string("no \"") + key + "\"";
        return nullptr;
    };
    auto bad = [&](const char *key, const char *what) -> std::optional<CallRecord> {
        problem = std::string("\"") + key + "\" must be " + what;
        return std::nullopt;
    };
    const Value *v;
    if ((v = field("call", true)) == nullptr) return std::nullopt;
    if (v->kind == Value::kString && v->text == "open") r.call = CallKind::kOpen;
    else if (v->kind == Value::kString && v->text == "ioctl") r.call = CallKind::kIoctl;
    else if (v->kind == Value::kString && v->text == "close") r.call = CallKind::kClose;
    else if (v->kind == Value::kString && v->text == "read") r.call = CallKind::kRead;
    else if (v->kind == Value::kString && v->text == "write") r.call = CallKind::kWrite;
    else if (v->kind == Value::kString && v->text == "poll") r.call = CallKind::kPoll;
    else return bad("call", "\"open\", \"ioctl\" or \"close\"");
    if ((v = field("id", true)) == nullptr) return std::nullopt;
    auto id = Integer(*v, 0, INT_MAX);
    if (!id) return bad("id", "an interface id (0 or more)");
    r.id = *id;
    if ((v = field("code", true)) == nullptr) return std::nullopt;
    auto code = HexNumber(*v, UINT32_MAX);
    if (!code) return bad("code", "a 32-bit code in hex, \"0x80247009\"");
    r.code = static_cast<std::uint32_t>(*code);
    if ((v = field("input", true)) == nullptr) return std::nullopt;
    auto input = HexBytes(*v, kMaxPayload);
    if (!input) return bad("input", "hex bytes, at most 4096");
    r.input = std::move(*input);
    if ((v = field("status", true)) == nullptr) return std::nullopt;
    if (v->kind != Value::kNull) {
        auto status = Integer(*v, INT32_MIN, INT32_MAX);
        if (!status) return bad("status", "a 32-bit integer or null");
        r.status = static_cast<std::int32_t>(*status);
    }
    if ((v = field("output", true)) == nullptr) return std::nullopt;
    auto output = HexBytes(*v, kMaxPayload);
    if (!output) return bad("output", "hex bytes, at most 4096");
    r.output = std::move(*output);
    if ((v = field("offset", false)) != nullptr) {
        auto offset = Integer(*v, 0, static_cast<long long>(kMaxPayload));
        if (!offset) return bad("offset", "a byte offset from 0 to 4096");
        r.offset = static_cast<std::uint32_t>(*offset);
    }
    if (r.offset + r.output.size() > kMaxPayload) return bad("offset", "such that the output ends within 4096 bytes");
    if ((r.call == CallKind::kOpen || r.call == CallKind::kClose) &&
        (!r.input.empty() || !r.output.empty() || r.code != 0))
        return bad("call", "an ioctl to carry a code, input or output");
    if (r.call == CallKind::kRead && (!r.input.empty() || r.offset != 0 || r.output.size() > r.code))
        return bad("call", "a read to carry no input and at most the length asked as output");
    if (r.call == CallKind::kWrite && (r.code != 0 || !r.output.empty()))
        return bad("call", "a write to carry only input");
    if (r.call == CallKind::kPoll && (!r.input.empty() || !r.output.empty()))
        return bad("call", "a poll to carry only the events asked");
    if ((v = field("errno", false)) != nullptr) {
        auto error = Integer(*v, 0, 4095);
        if (!error) return bad("errno", "an error number from 0 to 4095");
        r.error = static_cast<int>(*error);
    }
    if (!r.status && r.error == 0) return bad("errno", "the error of a call without a status");
    if ((v = field("arg", false)) != nullptr) {
        auto arg = HexNumber(*v, UINT64_MAX);
        if (!arg) return bad("arg", "a 64-bit number in hex");
        r.arg = *arg;
    }
    if ((v = field("pid", false)) != nullptr) {
        auto pid = Integer(*v, 0, INT_MAX);
        if (!pid) return bad("pid", "a process id");
        r.pid = *pid;
    }
    if ((v = field("path", false)) != nullptr) {
        if (v->kind != Value::kString) return bad("path", "a string");
        r.path = v->text;
    }
    if ((v = field("time", false)) != nullptr) {
        if (v->kind != Value::kNumber) return bad("time", "a number of seconds");
        r.time = v->text;
    }
    return r;
}

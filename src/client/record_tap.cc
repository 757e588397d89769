// SPDX-License-Identifier: MIT
// The recording tap (record_tap.h): one JSON line per routed call.
#include "record_tap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/keep_errno.h"
#include "core/message.h"
#include "core/fork.h"

namespace qx {

namespace {

// The descriptor, and the file it must still be at each line.
struct Sink {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// QX_RECORD_FD is "FD:DEV:INO": the descriptor, and the device and inode
// numbers of the file it was when qxhealthctl record started the program.
// A program that closed it and got the number back for a file of its own
// must never find our lines in that file, whenever it did so.
Sink ReadSink() {
    KeepErrno keep;
    Sink sink;
    const char *value = secure_getenv("QX_RECORD_FD");
    if (value == nullptr) return sink;
    unsigned long long numbers[3];
    const char *p = value;
    for (int k = 0; k < 3; k++) {
        if (*p < '0' || *p > '9') return sink;
        char *end = nullptr;
        errno = 0;
        numbers[k] = std::strtoull(p, &end, 10);
        if (errno != 0 || *end != (k < 2 ? ':' : '\0')) return sink;
        p = end + (k < 2 ? 1 : 0);
    }
    if (numbers[0] > 1 << 20) return sink;
    const int fd = static_cast<int>(numbers[0]);
    int flags = fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0) return sink;
    if ((!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) || st.st_dev != numbers[1] || st.st_ino != numbers[2])
        return sink;
    sink.fd = fd;
    sink.dev = st.st_dev;
    sink.ino = st.st_ino;
    return sink;
}

const Sink &TheSink() {
    static const Sink sink = ReadSink();
    return sink;
}

// The path each open id was last opened through, for its ioctl and close
// lines.  Ids reached through a node are 0 to 255.
constexpr int kPathIds = 256;
std::array<std::string, kPathIds> paths GUARDED_BY(tapPathsLock);

std::string PathOf(int id) {
    if (id < 0 || id >= kPathIds) return {};
    MutexLock lock(tapPathsLock);
    return paths[static_cast<std::size_t>(id)];
}

void RememberPath(int id, const std::string &path) {
    if (id < 0 || id >= kPathIds) return;
    MutexLock lock(tapPathsLock);
    paths[static_cast<std::size_t>(id)] = path;
}

void AppendHex(std::string &line, const unsigned char *bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; i++) {
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0xf];
    }
}

// A JSON string of the bytes: printable ASCII as it is (quote and backslash
// escaped), every other byte as \u00NN, which names the byte NN.
void AppendString(std::string &line, const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    line += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            line += '\\';
            line += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            line += c;
        } else {
            line += "\\u00";
            line += digits[byte >> 4];
            line += digits[byte & 0xf];
        }
    }
    line += '"';
}

// Writes the whole line, or gives up; never a cancellation-free frame: the
// write is a cancellation point of the calling thread, as the call's own
// exchange is.
void WriteLine(const std::string &line) {
    const Sink &sink = TheSink();
    struct stat st {};
    if (fstat(sink.fd, &st) != 0 || st.st_dev != sink.dev || st.st_ino != sink.ino) return;
    const char *p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(sink.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

int ReadRecordDescriptor() { return TheSink().fd; }

RecordedCall::RecordedCall(Kind kind, int id, std::uint32_t cmd, const void *arg, std::uint32_t inLen)
    : kind_(kind), id_(id), cmd_(cmd), arg_(reinterpret_cast<std::uintptr_t>(arg)) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    sec_ = now.tv_sec;
    usec_ = now.tv_nsec / 1000;
    if ((kind == kIoctl || kind == kWrite) && arg != nullptr && inLen != 0 && inLen <= MAX_PAYLOAD)
        input_.assign(static_cast<const char *>(arg), inLen);
}

void RecordedCall::SetPath(const char *path) {
    path_ = path != nullptr ? path : "";
    pathGiven_ = true;
}

void RecordedCall::Start(std::string &line) const {
    const std::string path = pathGiven_ ? path_ : PathOf(id_);
    static const char *const names[] = {"open", "ioctl", "close", "read", "write", "poll"};
    char number[96];
    std::snprintf(number, sizeof number, "{\"time\":%lld.%06ld,\"pid\":%ld,\"path\":", static_cast<long long>(sec_),
                  usec_, static_cast<long>(getpid()));
    line += number;
    AppendString(line, path);
    std::snprintf(number, sizeof number, ",\"id\":%d,\"call\":\"%s\",\"code\":\"0x%08x\",\"arg\":\"0x%llx\",\"input\":\"",
                  id_, names[kind_], cmd_, static_cast<unsigned long long>(kind_ == kIoctl ? arg_ : 0));
    line += number;
    AppendHex(line, reinterpret_cast<const unsigned char *>(input_.data()), input_.size());
}

void RecordedCall::DoneStream(long result, const void *buffer, int error) {
    KeepErrno keep;
    const std::size_t out = kind_ == kRead && result > 0 && buffer != nullptr && result <= static_cast<long>(cmd_)
                                ? static_cast<std::size_t>(result)
                                : 0;
    std::string line;
    line.reserve(256 + 2 * (input_.size() + out));
    Start(line);
    char number[96];
    std::snprintf(number, sizeof number, "\",\"status\":%ld,\"errno\":%d,\"offset\":0,\"output\":\"",
                  result >= 0 ? result : -static_cast<long>(error), result >= 0 ? 0 : error);
    line += number;
    AppendHex(line, static_cast<const unsigned char *>(buffer), out);
    line += "\"}\n";
    WriteLine(line);
}

void RecordedCall::Done(int id, const ReplyBounds &bounds, int error) {
    KeepErrno keep;
    if (id >= 0) id_ = id;
    struct stat node {};
    if (kind_ == kOpen && id_ < 0 && stat(path_.c_str(), &node) == 0 && S_ISCHR(node.st_mode))
        id_ = static_cast<int>(node.st_rdev & 0xff); // the id that a refused open went to
    if (kind_ == kOpen && bounds.answered && bounds.status == 0) RememberPath(id_, path_);
    std::string line;
    line.reserve(256 + 2 * (input_.size() + bounds.storedLen));
    Start(line);
    char number[96];
    if (bounds.answered) {
        std::snprintf(number, sizeof number, "\",\"status\":%d,\"errno\":0", bounds.status);
    } else {
        std::snprintf(number, sizeof number, "\",\"status\":null,\"errno\":%d", error);
    }
    line += number;
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
    if (bounds.answered && bounds.storedLen != 0 && bounds.storedAt >= arg_) {
        offset = bounds.storedAt - arg_;
        stored = bounds.storedLen;
    }
    std::snprintf(number, sizeof number, ",\"offset\":%llu,\"output\":\"", static_cast<unsigned long long>(offset));
    line += number;
    if (stored != 0)
        AppendHex(line, reinterpret_cast<const unsigned char *>(static_cast<std::uintptr_t>(bounds.storedAt)), stored);
    line += "\"}\n";
    WriteLine(line);
}

} // namespace qx

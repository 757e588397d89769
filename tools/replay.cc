// SPDX-License-Identifier: MIT
// qxhealthctl replay FILE --node PATH: a driver that serves a recording.
// qxhealthctl replay FILE --against PATH: the recorded requests asked of a
// live driver, and each answer that differs from the recorded one shown.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/preload_entry.h"
#include "client/stream_preload.h"
#include "qxtvointrfc.h"
#include "record_commands.h"
#include "recording.h"
#include "visible.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPayload = QX_MAX_PAYLOAD;
// How long replay goes on answering once the recording is used up (or a
// request did not match), for the program's last requests to find it; a
// request in this time that was not recorded is a mismatch.
constexpr auto kQuiet = std::chrono::milliseconds(300);

void PrintUsage(std::FILE *to) {
    std::fputs("Usage: qxhealthctl replay FILE --node PATH [--id N] [--mode OCTAL]\n"
               "       qxhealthctl replay FILE --against PATH [--id N]\n"
               "With --node, serves the recording FILE (from qxhealthctl record) as the driver of\n"
               "its id at the node PATH, made with mode OCTAL (default 0600): a request that is\n"
               "the next recorded one (call, code and input) gets the recorded status and output.\n"
               "The first one that is not fails in the program with EIO, and replay names it.\n"
               "Replay ends when the recording is used up, or after a mismatch, once no request\n"
               "has come for 0.3 s; or on SIGINT or SIGTERM.\n"
               "With --against, makes the recorded requests of a live driver at PATH and shows\n"
               "each answer that is not the recorded one.\n"
               "--id N takes the calls of id N from a recording of several (default: the id of\n"
               "the first line).\n"
               "Exit status: 0 every request matched (every answer was the recorded one), 1 a\n"
               "mismatch, a differing answer, or a failure; 2 usage.\n",
               to);
}

int Usage(const std::string &message) {
    std::fprintf(stderr, "qxhealthctl: %s\n", Visible(message).c_str());
    PrintUsage(stderr);
    return 2;
}

struct Recording {
    std::vector<CallRecord> calls;
    std::vector<std::size_t> lines; // each call's line number in the file
};

// Reads FILE, keeping the calls of `id` (of the first line when none is
// given).  False, with the reason printed, for a file that is not a
// recording.
bool Load(const std::string &file, std::optional<long long> id, Recording &out) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qxhealthctl: replay: %s: %s\n", Visible(file).c_str(),
                     fd < 0 || errno != 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) close(fd);
        return false;
    }
    std::FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);
        return false;
    }
    std::string line;
    std::size_t number = 0;
    bool ok = true;
    for (;;) {
        line.clear();
        int c;
        bool any = false;
        while ((c = std::getc(in)) != EOF) {
            any = true;
            if (c == '\n') break;
            if (line.size() <= kMaxRecordLine) line += static_cast<char>(c);
        }
        if (!any) break;
        number++;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string problem;
        std::optional<CallRecord> record = ParseRecord(line, problem);
        if (!record) {
            std::fprintf(stderr, "qxhealthctl: replay: %s, line %zu: %s\n", Visible(file).c_str(), number,
                         Visible(problem).c_str());
            ok = false;
            break;
        }
        if (!id) id = record->id;
        if (record->id != *id) continue;
        out.calls.push_back(std::move(*record));
        out.lines.push_back(number);
    }
    std::fclose(in);
    if (ok && out.calls.empty()) {
        std::fprintf(stderr, "qxhealthctl: replay: %s holds no call%s\n", Visible(file).c_str(),
                     id ? (" of id " + std::to_string(*id)).c_str() : "");
        ok = false;
    }
    return ok;
}

// ---- serving a recording ----------------------------------------------------

struct Served {
    Recording recording;
    std::string file;
    int id = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;
    bool failed = false;
    std::string mismatch;
    Clock::time_point last = Clock::now();
};
Served *served = nullptr;

// Whether `came` (a whole payload, zeros past what the client sent) is the
// recorded input: the same bytes, and only zeros after them.
bool SameInput(const std::vector<unsigned char> &recorded, const unsigned char *came) {
    if (!std::equal(recorded.begin(), recorded.end(), came)) return false;
    return std::all_of(came + recorded.size(), came + kMaxPayload, [](unsigned char b) { return b == 0; });
}

// The bytes that came, up to the last that is not zero, and at least as
// many as the code declares it sends.  (A server sees zeros past what a
// client sent: trailing zeros cannot be told from none.)
std::vector<unsigned char> CameInput(const unsigned char *came, std::uint32_t cmd) {
    std::size_t least = (_IOC_DIR(cmd) & _IOC_WRITE) != 0 ? _IOC_SIZE(cmd) : 0;
    std::size_t n = kMaxPayload;
    while (n > least && came[n - 1] == 0) n--;
    return {came, came + n};
}

// `cmd` is a read's or write's length; a write's bytes are taken whole.
int Serve(CallKind call, int id, std::uint32_t cmd, std::uint64_t arg) {
    // One receive thread serves the id: the buffer is its own.
    static unsigned char came[kMaxPayload];
    std::memset(came, 0, sizeof came);
    if (call == CallKind::kIoctl) {
        unsigned char none = 0;
        qxCopyFromClient(id, came, arg != 0 ? reinterpret_cast<void *>(arg) : &none, kMaxPayload);
    }
    std::vector<unsigned char> written;
    if (call == CallKind::kWrite) {
        cmd = std::min<std::uint32_t>(cmd, kMaxPayload);
        if (cmd != 0 && qxCopyFromClient(id, came, reinterpret_cast<void *>(arg), cmd) != 0) return -EFAULT;
        written.assign(came, came + cmd);
    }
    Served &s = *served;
    std::lock_guard<std::mutex> hold(s.lock);
    s.last = Clock::now();
    if (s.failed) return -EIO;
    const std::size_t index = s.next;
    std::string recordedText = "nothing more (the recording ends)";
    bool same = false;
    if (index < s.recording.calls.size()) {
        const CallRecord &r = s.recording.calls[index];
        const bool value = call == CallKind::kIoctl && ArgumentIsValue(r.code, r);
        same = r.call == call &&
               (call != CallKind::kIoctl || (r.code == cmd && SameInput(r.input, came) && (!value || r.arg == arg))) &&
               (call != CallKind::kRead || r.code == cmd) && (call != CallKind::kWrite || r.input == written);
        recordedText = RequestText(r.call, r.code, r.input, value ? std::optional<std::uint64_t>(r.arg) : std::nullopt);
        if (same) {
            s.next++;
            if (!r.output.empty()) {
                qxCopyToClient(id, reinterpret_cast<void *>(static_cast<std::uintptr_t>(arg + r.offset)),
                               r.output.data(), static_cast<std::uint32_t>(r.output.size()));
            }
            s.changed.notify_all();
            return r.status ? *r.status : -r.error;
        }
    }
    const bool value = call == CallKind::kIoctl && _IOC_SIZE(cmd) == 0 &&
                       std::all_of(came, came + kMaxPayload, [](unsigned char b) { return b == 0; });
    std::string cameText = RequestText(call, cmd, call == CallKind::kWrite ? written : CameInput(came, cmd),
                                       value ? std::optional<std::uint64_t>(arg) : std::nullopt);
    s.failed = true;
    s.mismatch = "request " + std::to_string(index + 1);
    if (index < s.recording.lines.size())
        s.mismatch += " (line " + std::to_string(s.recording.lines[index]) + " of " + s.file + ")";
    s.mismatch += ": recorded " + recordedText + "; came " + cameText;
    s.changed.notify_all();
    return -EIO;
}

int ReplayOpen(int id) { return Serve(CallKind::kOpen, id, 0, 0); }
int ReplayClose(int id) { return Serve(CallKind::kClose, id, 0, 0); }
int ReplayIoctl(int id, std::uint32_t cmd, std::uint64_t arg) { return Serve(CallKind::kIoctl, id, cmd, arg); }

InterfaceOps replayOps = {ReplayOpen, ReplayClose, nullptr, ReplayIoctl};

// A recorded read, write or poll is answered as recorded; the events a
// poll asked are not sent to a server, so a poll matches any poll.
int ReplayRead(int id, std::uint64_t address, std::uint32_t length, int) {
    return Serve(CallKind::kRead, id, length, address);
}
int ReplayWrite(int id, std::uint64_t address, std::uint32_t length, int) {
    return Serve(CallKind::kWrite, id, length, address);
}
int ReplayPoll(int id) { return Serve(CallKind::kPoll, id, 0, 0); }

InterfaceStreamOps replayStreamOps = {sizeof(InterfaceStreamOps), ReplayRead, ReplayWrite, ReplayPoll};

int ServeRecording(Served &s, const std::string &node, int mode) {
    if (s.recording.calls.front().id > 255) {
        std::fprintf(stderr, "qxhealthctl: replay: id %d cannot be reached through a node (0 to 255)\n", s.id);
        return 1;
    }
    // SIGINT and SIGTERM are taken by this thread alone, and the receive
    // thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    served = &s;
    int registered = qxRegisterInterface(s.id, &replayOps, REGISTER_SERVER);
    if (registered != 0) {
        std::fprintf(stderr, "qxhealthctl: replay: cannot serve id %d: %s\n", s.id,
                     registered == 17 || errno == EADDRINUSE ? "another endpoint serves it" : std::strerror(errno));
        return 1;
    }
    if (qxSetStreamOps(s.id, &replayStreamOps) != 0) {
        std::fprintf(stderr, "qxhealthctl: replay: cannot serve reads and writes of id %d: %s\n", s.id,
                     std::strerror(errno));
        qxUnRegisterInterface(s.id);
        return 1;
    }
    int made = qxMakeDeviceNode(node.c_str(), static_cast<std::uint32_t>(s.id), mode);
    if (made != 0 || chmod(node.c_str(), static_cast<mode_t>(mode)) != 0) {
        std::fprintf(stderr, "qxhealthctl: replay: cannot make the node %s: %s\n", Visible(node).c_str(),
                     std::strerror(made != 0 ? made : errno));
        qxUnRegisterInterface(s.id);
        if (made == 0) qxRemoveDeviceNode(node.c_str());
        return 1;
    }
    std::printf("replay: serving %zu recorded requests of id %d at %s\n", s.recording.calls.size(), s.id,
                Visible(node).c_str());
    std::fflush(stdout);

    bool interrupted = false;
    for (;;) {
        timespec slice{0, 50L * 1000 * 1000};
        int sig = sigtimedwait(&stop, nullptr, &slice);
        if (sig == SIGINT || sig == SIGTERM) {
            interrupted = true;
            break;
        }
        std::lock_guard<std::mutex> hold(s.lock);
        if ((s.failed || s.next == s.recording.calls.size()) && Clock::now() - s.last >= kQuiet) break;
    }
    qxUnRegisterInterface(s.id);
    qxRemoveDeviceNode(node.c_str());

    std::lock_guard<std::mutex> hold(s.lock);
    if (s.failed) {
        std::fprintf(stderr, "qxhealthctl: replay: %s\n", Visible(s.mismatch).c_str());
        return 1;
    }
    if (s.next < s.recording.calls.size()) {
        std::fprintf(stderr, "qxhealthctl: replay: %s after %zu of %zu recorded requests\n",
                     interrupted ? "stopped" : "ended", s.next, s.recording.calls.size());
        return 1;
    }
    std::printf("replay: all %zu recorded requests came, in order\n", s.recording.calls.size());
    return 0;
}

// ---- asking a live driver -----------------------------------------------------

std::string AnswerText(int result, int status, int error, const std::vector<unsigned char> *output) {
    std::string text;
    if (result == QX_PRELOAD_ANSWERED) text = "status " + std::to_string(status);
    else if (result == QX_PRELOAD_UNKNOWN) text = "no answer (nothing is open)";
    else text = std::string("no answer (") + std::strerror(error) + ")";
    if (output != nullptr && result == QX_PRELOAD_ANSWERED)
        text += output->empty() ? ", no output" : ", output " + HexText(*output);
    return text;
}

int Against(const Recording &recording, const std::string &file, const std::string &path) {
    int open = 0;
    int id = -1;
    std::size_t differ = 0;
    static unsigned char buffer[kMaxPayload];
    for (std::size_t k = 0; k < recording.calls.size(); k++) {
        const CallRecord &r = recording.calls[k];
        int status = 0;
        int result = QX_PRELOAD_UNKNOWN;
        bool same = true;
        std::vector<unsigned char> expected, got;
        bool withOutput = false;
        errno = 0;
        switch (r.call) {
        case CallKind::kOpen: {
            int opened = -1;
            result = qxPreloadOpen(path.c_str(), O_RDWR, &opened, &status);
            if (result == QX_PRELOAD_ANSWERED && status == 0) {
                id = opened;
                open++;
            }
            break;
        }
        case CallKind::kClose:
            if (id >= 0) result = qxPreloadClose(id, &status);
            if (id >= 0 && --open == 0) id = -1;
            break;
        case CallKind::kIoctl: {
            if (id < 0) break;
            // The argument as the program had it: the input, then zeros,
            // over the range that the code declares for output (or the
            // recorded output reaches).
            const bool value = ArgumentIsValue(r.code, r);
            std::size_t range = (_IOC_DIR(r.code) & _IOC_READ) != 0 ? _IOC_SIZE(r.code) : 0;
            range = std::min(kMaxPayload, std::max({range, r.offset + r.output.size(), r.input.size()}));
            std::memset(buffer, 0, sizeof buffer);
            std::copy(r.input.begin(), r.input.end(), buffer);
            expected.assign(buffer, buffer + range);
            std::copy(r.output.begin(), r.output.end(), expected.begin() + r.offset);
            void *arg = value ? reinterpret_cast<void *>(static_cast<std::uintptr_t>(r.arg)) : buffer;
            result = qxPreloadIoctl(id, r.code, arg, value ? 0 : static_cast<std::uint32_t>(r.input.size()),
                                    value ? 0 : static_cast<std::uint32_t>(range), &status);
            got.assign(buffer, buffer + range);
            withOutput = !value;
            break;
        }
        case CallKind::kRead:
        case CallKind::kWrite:
        case CallKind::kPoll: {
            if (id < 0) break;
            long n = 0;
            if (r.call == CallKind::kRead) {
                n = qxPreloadRead(id, buffer, std::min<std::uint32_t>(r.code, kMaxPayload), O_RDWR);
                expected = r.output;
                if (n > 0) got.assign(buffer, buffer + n);
                withOutput = true;
            } else if (r.call == CallKind::kWrite) {
                n = qxPreloadWrite(id, r.input.data(), static_cast<std::uint32_t>(r.input.size()), O_RDWR);
            } else {
                n = qxPreloadPoll(id, static_cast<int>(r.code), 1000);
            }
            if (n == QX_PRELOAD_NOT_REGISTERED) break;
            result = QX_PRELOAD_ANSWERED;
            status = n >= 0 ? static_cast<int>(n) : -errno;
            break;
        }
        }
        int error = errno;
        if (r.status) same = result == QX_PRELOAD_ANSWERED && status == *r.status;
        else same = result != QX_PRELOAD_ANSWERED && error == r.error;
        if (withOutput && result == QX_PRELOAD_ANSWERED) same = same && got == expected;
        if (same) continue;
        differ++;
        std::string recordedText = r.status ? "status " + std::to_string(*r.status)
                                            : std::string("no answer (") + std::strerror(r.error) + ")";
        if (withOutput && r.status) recordedText += expected.empty() ? ", no output" : ", output " + HexText(expected);
        std::string shown = "request " + std::to_string(k + 1);
        shown += " (line " + std::to_string(recording.lines[k]) + " of " + file + "), ";
        shown += RequestText(r.call, r.code, r.input,
                             r.call == CallKind::kIoctl && ArgumentIsValue(r.code, r)
                                 ? std::optional<std::uint64_t>(r.arg)
                                 : std::nullopt);
        shown += ": recorded " + recordedText + "; answered ";
        shown += AnswerText(result, status, error, withOutput ? &got : nullptr);
        std::printf("%s\n", Visible(shown).c_str());
    }
    while (id >= 0 && open-- > 0) {
        int status = 0;
        qxPreloadClose(id, &status);
    }
    std::printf("replay: %zu recorded requests, %zu answers differ\n", recording.calls.size(), differ);
    return differ == 0 ? 0 : 1;
}

} // namespace

int QxhealthctlReplay(int argc, char **argv) {
    std::string file, node, against;
    std::optional<long long> id;
    int mode = 0600;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) return nullptr;
            (void)what;
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == "--node" || a == "--against") {
            const char *v = value(a.c_str());
            if (v == nullptr || *v == '\0') return Usage(a + " wants a PATH");
            (a == "--node" ? node : against) = v;
        } else if (a == "--id") {
            const char *v = value("--id");
            char *end = nullptr;
            errno = 0;
            long long n = v != nullptr ? std::strtoll(v, &end, 10) : -1;
            if (v == nullptr || *v < '0' || *v > '9' || errno != 0 || *end != '\0' || n > INT_MAX)
                return Usage("--id wants an interface id (0 or more)");
            id = n;
        } else if (a == "--mode") {
            const char *v = value("--mode");
            char *end = nullptr;
            long n = v != nullptr ? std::strtol(v, &end, 8) : -1;
            if (v == nullptr || *v < '0' || *v > '7' || *end != '\0' || n < 0 || n > 07777)
                return Usage("--mode wants an octal mode, such as 0660");
            mode = static_cast<int>(n);
        } else if (file.empty() && !a.empty() && a[0] != '-') {
            file = a;
        } else {
            return Usage("replay: unexpected argument '" + a + "'");
        }
    }
    if (file.empty()) return Usage("replay wants a FILE");
    if (node.empty() == against.empty()) return Usage("replay wants one of --node PATH and --against PATH");
    if (!against.empty() && against.find("zelhealth") == std::string::npos)
        return Usage("--against wants the path of a zelhealth node");

    Served s;
    if (!Load(file, id, s.recording)) return 1;
    s.file = file;
    s.id = static_cast<int>(s.recording.calls.front().id);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!against.empty()) return Against(s.recording, file, against);
    return ServeRecording(s, node, mode);
}

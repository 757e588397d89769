// SPDX-License-Identifier: MIT
// Test fixtures shared by the suites: peers that are this test binary run
// again in another process, raw sockets posing as a peer of the protocol,
// device nodes in a private folder, and checks that nothing leaked.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qxtvointrfc.h"

namespace qxtest {

// ---- the wire, as a peer sees it --------------------------------------

constexpr std::size_t kMessageSize = 4125;
constexpr std::size_t kHeaderSize = 28;
constexpr socklen_t kAddressSize = 110;

enum : std::int32_t { kIoctl = 1, kOpen = 2, kClose = 3, kReply = 7 };

// A message as bytes, with the header fields at their wire offsets.
struct Wire {
    unsigned char bytes[kMessageSize] = {};

    std::int32_t type() const { return Get<std::int32_t>(0); }
    std::int32_t id() const { return Get<std::int32_t>(4); }
    std::uint32_t cmd() const { return Get<std::uint32_t>(8); }
    std::uint64_t arg() const { return Get<std::uint64_t>(12); }
    std::int32_t status() const { return Get<std::int32_t>(20); }
    std::uint32_t len() const { return Get<std::uint32_t>(24); }
    unsigned char *data() { return bytes + kHeaderSize; }
    const unsigned char *data() const { return bytes + kHeaderSize; }

    Wire &type(std::int32_t v) { return Set(0, v); }
    Wire &id(std::int32_t v) { return Set(4, v); }
    Wire &cmd(std::uint32_t v) { return Set(8, v); }
    Wire &arg(std::uint64_t v) { return Set(12, v); }
    Wire &status(std::int32_t v) { return Set(20, v); }
    Wire &len(std::uint32_t v) { return Set(24, v); }

    template <typename T> T Get(std::size_t off) const {
        T v;
        std::memcpy(&v, bytes + off, sizeof(T));
        return v;
    }
    template <typename T> Wire &Set(std::size_t off, T v) {
        std::memcpy(bytes + off, &v, sizeof(T));
        return *this;
    }
};

// The zero-filled 110-byte abstract address of `name`.
sockaddr_un AbstractAddress(const std::string &name);
std::string ServerName(int id); // "qxhealths<id>"

// A datagram socket, bound to an abstract name with the full length (or
// left unbound), for posing as a client or a server.
class RawSocket {
  public:
    RawSocket();                              // unbound
    explicit RawSocket(const std::string &name); // bound; check ok()
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &name() const { return name_; }

    // Sends `size` bytes of `w` to `to` (a name, given with length 110).
    ssize_t SendTo(const std::string &to, const void *bytes, std::size_t size);
    ssize_t SendTo(const std::string &to, const Wire &w, std::size_t size) {
        return SendTo(to, w.bytes, size);
    }
    // Receives one datagram into `w` within `timeout`; -1 on time-out.
    // `from` gets the sender's name text (empty when unnamed).
    ssize_t Receive(Wire &w, std::chrono::milliseconds timeout, std::string *from = nullptr);

  private:
    int fd_ = -1;
    std::string name_;
};

// True while some socket is bound to the server name of `id`.
bool ServerNameBound(int id);

// ---- ids that nobody else uses -----------------------------------------

// Registers `ops` as a server on a random id in [lo, hi] that no process on
// the machine serves; returns the id, or -1 after many tries.
int RegisterFreeServer(InterfaceOps *ops, int lo = 0, int hi = 255);

// An id in [lo, hi] whose server name is unbound right now (for a raw
// socket to bind next; bind it at once and retry on failure).
int FreeId(int lo = 0, int hi = 255);

// ---- peers: this binary, run again as another process ----------------

// A peer is a named function that runs in a child process started from
// /proc/self/exe.  It talks to the test through Report() lines.
using PeerMain = std::function<int(const std::vector<std::string> &args)>;

struct PeerRegistrar {
    PeerRegistrar(const char *name, PeerMain main);
};
#define QX_PEER(name)                                                        \
    static int name##_peer(const std::vector<std::string> &args);           \
    static ::qxtest::PeerRegistrar name##_registrar(#name, name##_peer);    \
    static int name##_peer([[maybe_unused]] const std::vector<std::string> &args)

// In a peer: writes one line to the test.
void Report(const std::string &line);

// Runs the peer main for argv if it names one; returns true then and sets
// *status.  Called by main before GoogleTest.
bool RunPeerIfAsked(int argc, char **argv, int *status);

class Peer {
  public:
    Peer() = default;
    Peer(const std::string &name, const std::vector<std::string> &args = {});
    ~Peer(); // kills and reaps the process if it is still running
    Peer(Peer &&other) noexcept;
    Peer &operator=(Peer &&other) noexcept;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    pid_t pid() const { return pid_; }
    // The next line the peer reported, or "" on time-out or end.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes a line to the peer's standard input.
    void WriteLine(const std::string &line);
    void Kill(int sig = SIGKILL);
    // Waits for the peer to end; returns its exit status, or -1 on time-out.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    pid_t pid_ = -1;
    int fromPeer_ = -1;
    int toPeer_ = -1;
    std::string buffered_;
};

// In a peer: the next line from the test on standard input, "" at end.
std::string ReadCommand();

// ---- device nodes ------------------------------------------------------

bool IsRoot();

// GCC's AddressSanitizer runtime reports a false stack-buffer-overflow when a
// cancelled thread unwinds through instrumented frames: __asan_handle_no_return
// unpoisons the stack through the intercepted sigaltstack, whose result lies
// in the redzones of the frames just unwound.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#define SKIP_CANCELLATION_UNDER_ASAN() \
    GTEST_SKIP() << "GCC's AddressSanitizer cannot follow a cancelled thread's unwinding"
#else
#define SKIP_CANCELLATION_UNDER_ASAN() (void)0
#endif

// A call's result and the errno it left.
struct Result {
    int value;
    int err;
};

// Runs `call` on a thread of its own, so that a call that never returns
// fails the test instead of hanging it.
std::future<Result> Async(const std::function<int()> &call);

// Catches what is written to standard error until Finish.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture() { Finish(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string Finish();

  private:
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

// A private temporary folder, removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes a character-device node (major 255) at `path` with minor `id` as
// root; returns false without root.
bool MakeNode(const std::string &path, int id, mode_t mode = 0666);

// ---- leak checks -------------------------------------------------------

int OpenDescriptorCount();

// A fixture that asserts at teardown that the test left no descriptor open
// and no server name bound among the ids it noted.
class LeakCheckedTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void NoteId(int id) { ids_.push_back(id); }

  private:
    int descriptors_ = 0;
    std::vector<int> ids_;
};

// Polls `cond` every millisecond until it holds or `timeout` passes.
bool Eventually(const std::function<bool()> &cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace qxtest

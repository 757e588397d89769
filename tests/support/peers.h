// SPDX-License-Identifier: MIT
// Peers and the machine around them, with no test framework: peers that are
// the running program started again as another process, servers on ids
// nobody else serves, device nodes in a private folder, descriptor counts,
// and calls watched from a thread of their own.  The suites and the stress
// programs share these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "qxtvointrfc.h"
#include "wire.h"

namespace qxtest {

// ---- ids that nobody else uses -----------------------------------------

// Registers `ops` as a server on a random id in [lo, hi] that no process on
// the machine serves; returns the id, or -1 after many tries.  Inline, so
// that the call into the library is the program's own and links against
// whichever library the program brings, wherever it stands on the line.
inline int RegisterFreeServer(InterfaceOps *ops, int lo = 0, int hi = 255) {
    for (int attempt = 0; attempt < 2000; attempt++) {
        int id = FreeId(lo, hi);
        if (id < 0) return -1;
        if (qxRegisterInterface(id, ops, REGISTER_SERVER) == 0) return id;
    }
    return -1;
}

// ---- peers: this program, run again as another process -----------------

// A peer is a named function that runs in a child process started from
// /proc/self/exe.  It talks to its parent through Report() lines.
using PeerMain = std::function<int(const std::vector<std::string> &args)>;

struct PeerRegistrar {
    PeerRegistrar(const char *name, PeerMain main);
};
#define QX_PEER(name)                                                        \
    static int name##_peer(const std::vector<std::string> &args);           \
    static ::qxtest::PeerRegistrar name##_registrar(#name, name##_peer);    \
    static int name##_peer([[maybe_unused]] const std::vector<std::string> &args)

// In a peer: writes one line to the parent.
void Report(const std::string &line);

// In a peer: the next line from the parent on standard input, "" at end.
std::string ReadCommand();

// Runs the peer main for argv if it names one; returns true then and sets
// *status.  Called by main before anything else.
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

// ---- the machine -------------------------------------------------------

bool IsRoot();

// GCC's AddressSanitizer runtime reports a false stack-buffer-overflow when a
// cancelled thread unwinds through instrumented frames: __asan_handle_no_return
// unpoisons the stack through the intercepted sigaltstack, whose result lies
// in the redzones of the frames just unwound.  Cancellation is left out there.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
inline constexpr bool kCancellationTestable = false;
#else
inline constexpr bool kCancellationTestable = true;
#endif

// A call's result and the errno it left.
struct Result {
    int value;
    int err;
};

// Runs `call` on a thread of its own, so that a call that never returns
// can be given up on instead of hanging the caller.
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

int OpenDescriptorCount();

// The mappings of a fast-path region in process `pid` ("self": this one).
int RegionsMapped(const std::string &pid = "self");

// In a peer: becomes user nobody (65534) and binds the abstract name
// `name` (full length), reports "bound" (or why not), then for each
// "count" line reports how many datagrams have reached it so far; returns
// at the end of its commands.  A squatter of a name that a client must
// never send to.
int SquatAsNobody(const std::string &name);

// Polls `cond` every millisecond until it holds or `timeout` passes.
bool Eventually(const std::function<bool()> &cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace qxtest

// SPDX-License-Identifier: MIT
#include "peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

namespace qxtest {

// ---- peers -------------------------------------------------------------

namespace {
constexpr int kReportFd = 3;
constexpr const char *kPeerFlag = "--qx-peer";

// Registrars run during static initialisation, in no fixed order across source files. A
// function-local static is built at first use, so the map exists whichever registrar comes first.
std::map<std::string, PeerMain> &Peers() {
    static std::map<std::string, PeerMain> peers;
    return peers;
}
} // namespace

PeerRegistrar::PeerRegistrar(const char *name, PeerMain main) { Peers()[name] = std::move(main); }

void Report(const std::string &line) {
    std::string out = line + "\n";
    ssize_t ignored = write(kReportFd, out.data(), out.size());
    (void)ignored;
}

std::string ReadCommand() {
    std::string line;
    char c;
    // One byte at a time, because nothing keeps text read past the newline for the next call. An
    // empty line and the end of input both give "".
    while (read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

bool RunPeerIfAsked(int argc, char **argv, int *status) {
    if (argc < 3 || std::strcmp(argv[1], kPeerFlag) != 0) return false;
    auto it = Peers().find(argv[2]);
    // An unknown name still counts as handled, so the caller exits with 127 instead of going on as
    // an ordinary run.
    if (it == Peers().end()) {
        std::fprintf(stderr, "no peer named %s\n", argv[2]);
        *status = 127;
        return true;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    *status = it->second(args);
    return true;
}

Peer::Peer(const std::string &name, const std::vector<std::string> &args) {
    int report[2];
    int command[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(command, O_CLOEXEC) != 0) return;
    // Allocation is done before fork: if another thread held the allocator's lock at that moment,
    // allocating in the child could hang.
    std::vector<std::string> argvStrings{"/proc/self/exe", kPeerFlag, name};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = 0;

    pid_ = fork();
    if (pid_ == 0) {
        // The copies dup2 makes lack close-on-exec, so they outlive execv, while the pipe
        // descriptors opened with O_CLOEXEC do not.
        dup2(report[1], kReportFd);
        dup2(command[0], STDIN_FILENO);
        execv(exe, argv.data());
        _exit(126);
    }
    // While the parent held this write end, ReadLine would not see end of file after the peer
    // exits.
    close(report[1]);
    close(command[0]);
    fromPeer_ = report[0];
    toPeer_ = command[1];
}

Peer::~Peer() {
    // pid_ is -1 before a start and after Wait has reaped the process. Passing -1 to kill would
    // signal every process this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fromPeer_ >= 0) close(fromPeer_);
    if (toPeer_ >= 0) close(toPeer_);
}

Peer::Peer(Peer &&other) noexcept { *this = std::move(other); }

// Swapping hands the old process and descriptors to `other`, whose destructor ends them. The move
// constructor swaps in its -1 defaults, which leaves `other` empty.
Peer &Peer::operator=(Peer &&other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(fromPeer_, other.fromPeer_);
    std::swap(toPeer_, other.toPeer_);
    std::swap(buffered_, other.buffered_);
    return *this;
}

std::string Peer::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is searched before the clock is read, so one read that brings two lines
        // serves two calls, the second without polling. On time-out a partial line stays in
        // buffered_ for a later call.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fromPeer_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
        char buf[512];
        ssize_t got = read(fromPeer_, buf, sizeof(buf));
        if (got <= 0) return "";
        buffered_.append(buf, static_cast<std::size_t>(got));
    }
}

void Peer::WriteLine(const std::string &line) {
    std::string out = line + "\n";
    ssize_t ignored = write(toPeer_, out.data(), out.size());
    (void)ignored;
}

void Peer::Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// Returns the status word as waitpid stores it: a peer that exits with 1 gives 256, which
// WEXITSTATUS turns back into 1. A time-out leaves pid_ set, so Wait can be called again.
int Peer::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- nodes -------------------------------------------------------------

// Root with root's powers: uid 0 in the machine's own user namespace.  In a
// user namespace (unshare -rn, as the suite may run as another user) uid 0
// may neither make device nodes nor become another user, and tests that
// need those skip.
bool IsRoot() {
    if (geteuid() != 0) return false;
    FILE *map = std::fopen("/proc/self/uid_map", "r");
    if (map == nullptr) return true;
    unsigned long inside = 1, outside = 1, count = 0;
    int fields = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    std::fclose(map);
    // The initial namespace maps the full range onto itself, "0 0 4294967295". After unshare -r by
    // uid 1000 the line is "0 1000 1", and outside == 0 fails.
    return fields == 3 && inside == 0 && outside == 0 && count == 4294967295UL;
}

TempDir::TempDir() {
    char templ[] = "/tmp/qxtest-XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

bool MakeNode(const std::string &path, int id, mode_t mode) {
    if (!IsRoot()) return false;
    unlink(path.c_str());
    return mknod(path.c_str(), S_IFCHR | mode, makedev(255, static_cast<unsigned>(id))) == 0;
}

// ---- descriptors -------------------------------------------------------------

int OpenDescriptorCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

int RegionsMapped(const std::string &pid) {
    FILE *maps = std::fopen(("/proc/" + pid + "/maps").c_str(), "r");
    if (maps == nullptr) return -1;
    // Counts lines of maps, so a region mapped in parts with different protections counts once for
    // each part.
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof(line), maps) != nullptr)
        if (std::strstr(line, "qxtvointrfc-region") != nullptr) n++;
    std::fclose(maps);
    return n;
}

int SquatAsNobody(const std::string &name) {
    // Groups and gids change before the uid, because giving up uid 0 takes away the right to
    // change them. The socket is created afterwards, so it belongs to nobody.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
        Report("no setuid");
        return 1;
    }
    RawSocket squat(name);
    if (!squat.ok()) {
        Report("taken");
        return 1;
    }
    Report("bound");
    int received = 0;
    while (ReadCommand() == "count") {
        Wire w;
        while (squat.Receive(w, std::chrono::milliseconds(0)) >= 0) received++;
        Report(std::to_string(received));
    }
    return 0;
}

bool Eventually(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero
    // time-out.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::future<Result> Async(const std::function<int()> &call) {
    // The task is shared because the detached thread may outlive this function and the caller's
    // future. `call` is copied, but whatever it refers to must live as long as the thread.
    auto task = std::make_shared<std::packaged_task<Result()>>([call] {
        // errno is per thread, so it is cleared and read on the thread that makes the call.
        errno = 0;
        int value = call();
        return Result{value, errno};
    });
    std::future<Result> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return result;
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/qxtest-stderr-XXXXXX";
    file_ = mkostemp(path, O_CLOEXEC);
    unlink(path);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(file_, STDERR_FILENO);
}

std::string StderrCapture::Finish() {
    // A negative saved_ marks a finished capture, so the destructor can follow an explicit Finish.
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    char buf[4096];
    ssize_t n;
    // Descriptors joined by dup2 share one file offset, which the captured writes left at the end.
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buf, sizeof(buf))) > 0) text_.append(buf, static_cast<std::size_t>(n));
    close(file_);
    return text_;
}

} // namespace qxtest

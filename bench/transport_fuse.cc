// SPDX-License-Identifier: MIT
// What a user would pick instead, the kernel's own path: an ioctl on a file
// of a FUSE mount, answered by a libfuse3 low-level daemon on one thread
// (the request path that CUSE devices use).  The ioctls are restricted ones:
// the kernel takes the in and out sizes from the code's _IOC size field, so
// a payload of N bytes is _IOC(_IOC_READ | _IOC_WRITE, 'q', 1, N), and the
// daemon copies the input and replies with the same number of bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness.h"

#if QXB_HAVE_FUSE
// Has to come before fuse_lowlevel.h, which reads it to choose the API it declares; at 35 the
// ioctl handler takes its command as unsigned int, as Ioctl below does.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif

namespace qxb {
namespace {

#if QXB_HAVE_FUSE

// Must differ from FUSE_ROOT_ID, which is 1, because the handlers tell the directory from the file
// by inode number alone.
constexpr fuse_ino_t FILE_INO = 2;
constexpr const char *FILE_NAME = "dev";

// Shared by Lookup and Getattr so that both report the same attributes for an inode. Anything but
// the root is described as the regular file, with size 0 from the memset.
void Attributes(fuse_ino_t ino, struct stat *st) {
    std::memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
    }
}

// A request gets exactly one reply, so the error branch must return before the entry is filled in.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, FILE_NAME) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = FILE_INO;
    // Timeouts are in seconds: the kernel may cache the name and attributes for an hour instead of
    // asking the daemon again.
    e.attr_timeout = 3600;
    e.entry_timeout = 3600;
    Attributes(FILE_INO, &e.attr);
    fuse_reply_entry(req, &e);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    Attributes(ino, &st);
    fuse_reply_attr(req, &st, 3600);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != FILE_INO) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

// Echoes the input. The static buffer needs no lock because one Loop thread runs the handlers one
// at a time. With a payload of 64 both sizes are 64 and the same bytes go back; with 0 both are 0
// and the reply carries no data.
void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned flags,
           const void *in, size_t inSize, size_t outSize) {
    alignas(16) static unsigned char buffer[MAX_PAYLOAD];
    // The size checks must precede the memcpy, since both lengths come from the caller's command
    // code.
    if ((flags & FUSE_IOCTL_COMPAT) != 0 || _IOC_TYPE(cmd) != 'q' || inSize > sizeof(buffer) ||
        outSize > sizeof(buffer)) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    if (inSize != 0) std::memcpy(buffer, in, inSize);
    fuse_reply_ioctl(req, 0, outSize != 0 ? buffer : nullptr, outSize);
}

void *Loop(void *se) {
    fuse_session_loop(static_cast<fuse_session *>(se));
    return nullptr;
}

class FuseServer : public Server {
  public:
    // The endpoint count is ignored: all clients open the same file.
    bool Start(int, ServerInfo *info, std::string *why) override {
        char dir[] = "/tmp/qxbench-fuse-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            *why = "mkdtemp";
            return false;
        }
        // Recorded before the steps that can fail, so that Stop can remove the directory after a
        // partial start.
        dir_ = dir;
        fuse_lowlevel_ops ops{};
        ops.lookup = Lookup;
        ops.getattr = Getattr;
        ops.open = Open;
        ops.ioctl = Ioctl;
        char prog[] = "qxbench";
        char *argv[] = {prog, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        se_ = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
        if (se_ == nullptr) {
            *why = "fuse_session_new failed";
            return false;
        }
        if (fuse_session_mount(se_, dir_.c_str()) != 0) {
            *why = "fuse_session_mount failed (no /dev/fuse or no mount privilege)";
            fuse_session_destroy(se_);
            se_ = nullptr;
            return false;
        }
        // Set before the thread is created, so that Stop still unmounts if pthread_create fails.
        mounted_ = true;
        pthread_t t;
        if (pthread_create(&t, nullptr, Loop, se_) != 0) {
            *why = "pthread_create";
            return false;
        }
        pthread_detach(t);
        std::snprintf(info->where, sizeof(info->where), "%s/%s", dir_.c_str(), FILE_NAME);
        return true;
    }
    // The order matters: the exit flag is set first, then the unmount wakes the loop, and rmdir
    // comes last because a mount point cannot be removed.
    void Stop() override {
        if (mounted_) {
            fuse_session_exit(se_);
            // Detaching ends the loop's read with ENODEV; the process then
            // exits without waiting for it.
            umount2(dir_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

  private:
    std::string dir_;
    fuse_session *se_ = nullptr;
    bool mounted_ = false;
};

class FuseClient : public Client {
  public:
    ~FuseClient() override {
        if (fd_ >= 0) close(fd_);
    }
    bool Connect(const ServerInfo &info, int, std::string *why) override {
        fd_ = open(info.where, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            *why = std::string("open ") + info.where + ": " + std::strerror(errno);
            return false;
        }
        // Writes the whole buffer, so its pages are already touched before the first round trip.
        std::memset(buffer_, 0x5a, sizeof(buffer_));
        return true;
    }
    // The payload must not exceed MAX_PAYLOAD: the kernel copies as many bytes as the code's size
    // field says out of buffer_ and back into it.
    bool RoundTrip(std::uint32_t payload, std::string *why) override {
        unsigned long cmd = payload == 0 ? _IO('q', 1) : _IOC(_IOC_READ | _IOC_WRITE, 'q', 1, payload);
        if (ioctl(fd_, cmd, buffer_) != 0) {
            *why = std::string("ioctl: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

  private:
    int fd_ = -1;
    alignas(16) unsigned char buffer_[MAX_PAYLOAD];
};

// An empty string means usable. A mount can still fail after these checks, and Start then reports
// the reason.
std::string FuseUnavailable() {
    if (!Root()) return "needs root to mount";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    return "";
}

#endif

} // namespace

const Transport &FuseTransport() {
#if QXB_HAVE_FUSE
    static const Transport t{"fuse", "FUSE ioctl (libfuse3 low-level)", [] { return std::make_unique<FuseServer>(); },
                             [] { return std::make_unique<FuseClient>(); }, FuseUnavailable};
#else
    // The factories return null, but StartPair asks for the reason first and stops on a non-empty
    // one, so it never calls them.
    static const Transport t{"fuse", "FUSE ioctl (libfuse3 low-level)", [] { return std::unique_ptr<Server>(); },
                             [] { return std::unique_ptr<Client>(); },
                             [] { return std::string("built without libfuse3-dev"); }};
#endif
    return t;
}

} // namespace qxb

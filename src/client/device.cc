// SPDX-License-Identifier: MIT
// open, ioctl and close for clients: calls on a "zelhealth" character-device
// node become requests to its server; everything else goes to the system.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/registry.h"
#include "exchange.h"

namespace qx {
namespace {

// Keeps errno across clean-up that follows a failure, so the caller sees
// what the failing step left.
class KeepErrno {
  public:
    KeepErrno() noexcept : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

  private:
    int saved_;
};

void UnregisterKeepingErrno(int id) {
    KeepErrno keep;
    qxUnRegisterInterface(id);
}

struct Request {
    std::int32_t type;
    std::uint32_t cmd = 0;
    std::uint64_t arg = 0;
    std::uint32_t len = 0;
};

// The steps every device request shares once it holds the record: lock the
// record, clear and fill the request, exchange it.  The lock is given back on
// every way out, a cancelled caller's unwinding included.
int Exchange(InterfaceRecord *record, const Request &r, const uid_t *nodeOwner = nullptr) {
    MutexLock exchange(record->lock);
    InterfaceMessage &request = record->request;
    std::memset(&request, 0, MESSAGE_SIZE);
    request.type = r.type;
    request.cmd = r.cmd;
    request.arg = r.arg;
    request.len = r.len;
    if (nodeOwner != nullptr) record->trustedUid = *nodeOwner;
    return SendRequest(record);
}

// An id that this process serves is not a device it can open, ioctl or
// close as a client: the exchange would run on the server's own endpoint,
// beside its receive thread and in its buffers.  Such calls are refused
// with EBUSY, and change nothing: no request, count or unregistration.
bool ServedHere(const InterfaceRecord *record) {
    if (!record->IsServer()) return false;
    errno = EBUSY;
    return true;
}

int AccessFor(int flags) {
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return R_OK;
    case O_WRONLY:
        return W_OK;
    default:
        return R_OK | W_OK;
    }
}

} // namespace
} // namespace qx

using namespace qx;

extern "C" int qxOpenRequest(const char *path, int flags) {
    if (path == nullptr) return -1;
    // Created files get the mode that fopen gives them: 0666 less the umask.
    if (std::strstr(path, "zelhealth") == nullptr) return open(path, flags, 0666);

    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if ((st.st_mode & S_IFMT) != S_IFCHR) return -1;
    if (faccessat(AT_FDCWD, path, AccessFor(flags), AT_EACCESS) != 0) return -1;

    int id = static_cast<int>(st.st_rdev & 0xff);
    // Not consulted: an id that is already registered is used as it stands.
    qxRegisterInterface(id, nullptr, REGISTER_CLIENT);

    int result;
    {
        InterfaceHold hold(id);
        if (hold.get() == nullptr) {
            UnregisterKeepingErrno(id);
            return -1;
        }
        if (ServedHere(hold.get())) return -1;
        result = Exchange(hold.get(), Request{MSG_OPEN}, &st.st_uid);
    }
    if (result != 0) {
        UnregisterKeepingErrno(id);
        return result;
    }

    // Another thread may have unregistered the id since: nothing is counted
    // then, and the id is returned all the same.
    MutexLock hold(registryLock);
    if (InterfaceRecord *r = FirstWithId(id)) r->openCount++;
    return id;
}

extern "C" int qxIoctlRequest(int fd, std::uint32_t cmd, void *arg, std::uint32_t len) {
    InterfaceHold hold(fd);
    if (hold.get() == nullptr) return ioctl(fd, static_cast<unsigned long>(cmd), arg);
    if (ServedHere(hold.get())) return -1;
    return Exchange(hold.get(),
                    Request{MSG_IOCTL, cmd, reinterpret_cast<std::uintptr_t>(arg), len});
}

extern "C" int qxCloseRequest(int fd) {
    int result;
    {
        InterfaceHold hold(fd);
        if (hold.get() == nullptr) return close(fd);
        if (ServedHere(hold.get())) return -1;
        result = Exchange(hold.get(), Request{MSG_CLOSE});
    }

    // Counted whatever the exchange's result: a refused or failed close
    // closes all the same.
    bool last = true;
    {
        MutexLock hold(registryLock);
        if (InterfaceRecord *r = FirstWithId(fd)) last = --r->openCount <= 0;
    }
    if (last) UnregisterKeepingErrno(fd);
    return result;
}

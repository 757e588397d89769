// SPDX-License-Identifier: MIT
// The preload shim's entry points (preload_entry.h): the device calls with
// the caller's bounds on a reply's output, and the driver's status apart
// from the call's own result.
#include "preload_entry.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "qxtvointrfc.h"

#include "core/message.h"
#include "core/registry.h"
#include "device.h"
#include "exchange.h"
#include "record_tap.h"

using namespace qx;

namespace {

// The call's result from what the exchange left in `bounds`.
int Answer(const ReplyBounds &bounds, int *status) {
    if (!bounds.answered) return QX_PRELOAD_FAILED;
    *status = bounds.status;
    return QX_PRELOAD_ANSWERED;
}

// Bounds that let no output through.
ReplyBounds Nowhere() {
    ReplyBounds bounds;
    bounds.limited = true;
    return bounds;
}

} // namespace

extern "C" QX_API int qxPreloadOpen(const char *path, int flags, int *id, int *status) {
    if (path == nullptr || std::strstr(path, "zelhealth") == nullptr) {
        errno = EINVAL;
        return QX_PRELOAD_FAILED;
    }
    std::optional<RecordedCall> recorded;
    if (RecordDescriptor() != -1) [[unlikely]] {
        recorded.emplace(RecordedCall::kOpen, -1, 0, nullptr, 0);
        recorded->SetPath(path);
    }
    ReplyBounds bounds = Nowhere();
    const int result = OpenRequest(path, flags, &bounds);
    if (recorded) recorded->Done(bounds.answered && bounds.status == 0 ? result : -1, bounds, errno);
    if (Answer(bounds, status) != QX_PRELOAD_ANSWERED) return QX_PRELOAD_FAILED;
    if (*status == 0) *id = result;
    return QX_PRELOAD_ANSWERED;
}

extern "C" QX_API int qxPreloadIoctl(int id, std::uint32_t cmd, void *arg, std::uint32_t inLen,
                                     std::uint32_t outLen, int *status) {
    ReplyBounds bounds;
    bounds.limited = true;
    bounds.base = reinterpret_cast<std::uintptr_t>(arg);
    bounds.size = outLen;
    InterfaceHold hold(id);
    if (hold.get() == nullptr) return QX_PRELOAD_UNKNOWN;
    if (ServedHere(hold.get())) return QX_PRELOAD_FAILED;
    std::optional<RecordedCall> recorded;
    if (RecordDescriptor() != -1) [[unlikely]]
        recorded.emplace(RecordedCall::kIoctl, id, cmd, arg, inLen);
    (void)Exchange(hold.get(), Request{MSG_IOCTL, cmd, reinterpret_cast<std::uintptr_t>(arg), inLen, &bounds});
    if (recorded) recorded->Done(id, bounds, errno);
    return Answer(bounds, status);
}

extern "C" QX_API int qxPreloadClose(int id, int *status) {
    ReplyBounds bounds = Nowhere();
    {
        InterfaceHold hold(id);
        if (hold.get() == nullptr) return QX_PRELOAD_UNKNOWN;
        if (ServedHere(hold.get())) return QX_PRELOAD_FAILED;
        std::optional<RecordedCall> recorded;
        if (RecordDescriptor() != -1) [[unlikely]]
            recorded.emplace(RecordedCall::kClose, id, 0, nullptr, 0);
        (void)Exchange(hold.get(), Request{MSG_CLOSE, 0, 0, 0, &bounds});
        if (recorded) recorded->Done(id, bounds, errno);
    }
    CountClose(id);
    return Answer(bounds, status);
}

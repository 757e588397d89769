// SPDX-License-Identifier: MIT
// Which ids can be registered: every non-negative int, in either role (0 to
// 255 reach a server through a node's minor; larger ones through a client
// that registers the number itself); a negative id is refused with EINVAL
// and leaves nothing behind: no endpoint bound under the name its unsigned
// value would give, no wake handler, no shadowed descriptor.
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <string>

#include "support.h"

using namespace qxtest;

namespace {

class RegistryIds : public LeakCheckedTest {};

void *WakeHandlerNow() {
    struct sigaction now = {};
    sigaction(SIGRTMIN + 10, nullptr, &now);
    return reinterpret_cast<void *>(now.sa_sigaction);
}

TEST_F(RegistryIds, ANegativeIdIsRefusedWithEinvalAndLeavesNothing) {
    void *handler = WakeHandlerNow();
    for (int id : {-1, -2, -255, -256, INT_MIN}) {
        for (int flags : {REGISTER_SERVER, REGISTER_CLIENT, REGISTER_SERVER | REGISTER_CLIENT}) {
            SCOPED_TRACE("id " + std::to_string(id) + ", flags " + std::to_string(flags));
            InterfaceOps ops = {};
            errno = 0;
            EXPECT_EQ(qxRegisterInterface(id, &ops, flags), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_FALSE(ServerNameBound(id)) << "bound as qxhealths" << static_cast<unsigned>(id);
            EXPECT_EQ(WakeHandlerNow(), handler) << "the wake handler was installed";
            // Not registered, so the number is the operating system's.
            errno = 0;
            EXPECT_EQ(qxIoctlRequest(id, 1, nullptr, 0), -1);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(qxUnRegisterInterface(id), 0);
        }
    }
}

TEST_F(RegistryIds, IdsAboveTheNodeRangeStayRegistrableInBothRoles) {
    for (int lo : {256, 100000}) {
        int id = FreeId(lo, lo + 100000);
        ASSERT_GE(id, 0);
        NoteId(id);
        SCOPED_TRACE("id " + std::to_string(id));
        EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), 0);
        EXPECT_TRUE(ServerNameBound(id));
        EXPECT_EQ(qxUnRegisterInterface(id), 0);
        EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_CLIENT), 0);
        EXPECT_EQ(qxUnRegisterInterface(id), 0);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include "qxtvointrfc.h"

namespace qxtest {

Result Get(std::future<Result> &call, std::chrono::milliseconds limit) {
    if (call.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
        return Result{-99, 0};
    }
    return call.get();
}

void LeakCheckedTest::SetUp() { descriptors_ = OpenDescriptorCount(); }

void LeakCheckedTest::TearDown() {
    // A registration of a noted id that the test left behind shows as 17.
    for (int id : ids_) {
        int r = qxRegisterInterface(id, nullptr, REGISTER_CLIENT);
        EXPECT_NE(r, 17) << "interface " << id << " is still registered";
        qxUnRegisterInterface(id);
    }
    // A descriptor open for a moment on another thread (the disposer's
    // queue, a look at /proc or a cgroup file) is not a leak: it is let go
    // within the wait, and one that leaked is still open at its end.
    Eventually([&] { return OpenDescriptorCount() == descriptors_; }, std::chrono::seconds(2));
    EXPECT_EQ(OpenDescriptorCount(), descriptors_) << "a descriptor leaked";
}

} // namespace qxtest

// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include "qxtvointrfc.h"

namespace qxtest {

void LeakCheckedTest::SetUp() { descriptors_ = OpenDescriptorCount(); }

void LeakCheckedTest::TearDown() {
    // A registration of a noted id that the test left behind shows as 17.
    for (int id : ids_) {
        int r = qxRegisterInterface(id, nullptr, REGISTER_CLIENT);
        EXPECT_NE(r, 17) << "interface " << id << " is still registered";
        qxUnRegisterInterface(id);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors_) << "a descriptor leaked";
}

} // namespace qxtest

// Registration and unregistration as a process sees them from outside:
// endpoints bound under the right names, ids refused, the wake signal's
// handler held while anything is registered.
#include <signal.h>

#include "support.h"

using namespace qxtest;

namespace {

class Registry : public LeakCheckedTest {};

TEST_F(Registry, ServerRegistrationBindsItsNameUntilUnregistered) {
    int id = RegisterFreeServer(nullptr);
    ASSERT_GE(id, 0);
    NoteId(id);
    EXPECT_TRUE(ServerNameBound(id));
    EXPECT_EQ(qxRegisterInterface(id, nullptr, REGISTER_SERVER), 17);
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
    EXPECT_FALSE(ServerNameBound(id));
    EXPECT_EQ(qxUnRegisterInterface(id), 0);
}

} // namespace

// SPDX-License-Identifier: MIT
// GoogleTest fixtures shared by the suites: a check that a test leaked no
// descriptor and left none of its ids registered, and skips for what needs
// root or a build that can follow a cancelled thread.
#pragma once

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "wire.h"

namespace qxtest {

// Skips the test, saying what needs root, unless it runs as root with
// root's powers (IsRoot); CI runs the suites as root.
#define QX_SKIP_UNLESS_ROOT(why)                                                       \
    do {                                                                               \
        if (!::qxtest::IsRoot()) GTEST_SKIP() << "needs root: " << (why); \
    } while (0)

#define SKIP_CANCELLATION_UNDER_ASAN()                                                           \
    do {                                                                                         \
        if (!::qxtest::kCancellationTestable)                                                    \
            GTEST_SKIP() << "GCC's AddressSanitizer cannot follow a cancelled thread's unwinding"; \
    } while (0)

// The result of a call started with Async, waited for up to `limit`; a call
// that has not returned by then fails the test and gives {-99, 0}.
Result Get(std::future<Result> &call, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fixture that asserts at teardown that the test left no descriptor open
// and none of the ids it noted registered.
class LeakCheckedTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void NoteId(int id) { ids_.push_back(id); }

  private:
    int descriptors_ = 0;
    std::vector<int> ids_;
};

} // namespace qxtest

// SPDX-License-Identifier: MIT
// The test binaries' main: runs a named peer when started as one, otherwise
// the tests.
#include <gtest/gtest.h>

#include "fixtures.h"

int main(int argc, char **argv) {
    int status = 0;
    if (qxtest::RunPeerIfAsked(argc, argv, &status)) return status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

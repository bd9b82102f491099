/*
 * Drives one complete program run from command line to exit, then looks for the requested track
 * range in both the DOS output and the screen contents.
 */
#include <gtest/gtest.h>

#include "harness.h"

TEST(Harness, RunsTheProgramInAFreshMachine) {
    harness::Outcome o = harness::RunVessiko("3-7");
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_NE(o.dosOut.find("\r\ntracks 3-7\r\n"), std::string::npos) << o.dosOut;
    EXPECT_NE(o.screen.find("tracks 3-7"), std::string::npos);
}

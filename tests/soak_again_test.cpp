// A soak cell's again.sh runs the cell by hand, on either build, and leaves
// what the soak kept.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "fixtures.h"
#include "harness.h"

TEST(SoakAgain, RunsTheCellWithoutTouchingTheReportAndScreenTheSoakKept) {
    std::string dir = harness::TempDir();
    std::string soak = std::string(VESSIKO_BUILD_DIR) + "/vessiko_soak --cells 0 --program " + harness::ExePath() +
                       " --keep " + dir + " > /dev/null";
    ASSERT_EQ(system(soak.c_str()), 0);
    for (const char* build : {"host", "exe"}) {
        std::string cell = dir + "/" + build + "/cell0";
        std::string report = harness::ReadFile(cell + "/report.json"), screen = harness::ReadFile(cell + "/screen.txt");
        ASSERT_NE(report, "") << build;
        ASSERT_NE(screen, "") << build;
        // Marked, so that a run writing the same again would still show.
        fixtures::WriteFile(cell + "/report.json", report + "kept\n");
        fixtures::WriteFile(cell + "/screen.txt", screen + "kept\n");
        int status = system(("sh " + cell + "/again.sh > /dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << build;
        EXPECT_EQ(harness::ReadFile(cell + "/report.json"), report + "kept\n") << build;
        EXPECT_EQ(harness::ReadFile(cell + "/screen.txt"), screen + "kept\n") << build;
        // The run by hand has its own, the same as the soak's run.
        EXPECT_EQ(harness::ReadFile(cell + "/again-report.json"), report) << build;
        EXPECT_EQ(harness::ReadFile(cell + "/again-screen.txt"), screen) << build;
    }
}

// make fuzz runs every target even when one fails, and fails at the end.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "fixtures.h"
#include "harness.h"

TEST(MakeFuzz, RunsEveryTargetAndFailsAtTheEndWhenOneFailed) {
    // Stand-ins for the fuzz programs: the first finds a failing input, the
    // second notes that it ran.
    std::string dir = harness::TempDir();
    fixtures::WriteFile(dir + "/fuzz_first", "#!/bin/sh\necho 'property broken: x' >&2\nexit 1\n");
    fixtures::WriteFile(dir + "/fuzz_second",
                       "#!/bin/sh\necho ran > " + dir + "/second.ran\necho stat::number_of_executed_units: 7 >&2\n");
    chmod((dir + "/fuzz_first").c_str(), 0755);
    chmod((dir + "/fuzz_second").c_str(), 0755);
    std::string command = "make -C " VESSIKO_SOURCE_DIR " --no-print-directory fuzz-run FUZZ_BUILD=" + dir +
                          " FUZZ_TARGETS='first second' FUZZ_TIME=1 > " + dir + "/out.txt 2>&1";
    int status = system(command.c_str());
    std::string out = harness::ReadFile(dir + "/out.txt");
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(harness::ReadFile(dir + "/second.ran"), "ran\n") << out;
    EXPECT_NE(out.find("property broken: x"), std::string::npos) << out;
    EXPECT_NE(out.find("stat::number_of_executed_units: 7"), std::string::npos) << out;
    EXPECT_NE(out.find("fuzz: failed: first (inputs in " + dir + "/found/)"), std::string::npos) << out;
    EXPECT_EQ(out.find("second (inputs"), std::string::npos) << out;
}

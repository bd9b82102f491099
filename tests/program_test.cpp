// The whole program on both of its platforms: the native system and the real
// VESSIKO.EXE run by the machine's emulated CPU. Both meet the same machine,
// so what they print, show and play must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

using harness::Target;

namespace {

class Program : public ::testing::TestWithParam<Target> {};

INSTANTIATE_TEST_SUITE_P(Both, Program, ::testing::Values(Target::Native, Target::Exe),
                         [](const ::testing::TestParamInfo<Target>& info) { return harness::TargetName(info.param); });

struct Played {
    harness::Outcome outcome;
    std::vector<uint8_t> audio;
};

Played Play(Target target, const fixtures::Disc& disc, const std::string& args, harness::Env env = {}) {
    std::string wav = harness::TempDir() + "/out.wav";
    env.push_back({"VPC_CD", disc.cue});
    env.push_back({"VPC_AUDIO", "wav:" + wav});
    Played p;
    p.outcome = harness::RunVessiko(args, env, target);
    p.audio = fixtures::WavData(wav);
    return p;
}

}  // namespace

TEST_P(Program, WithoutMscdexTheBannerAndTheErrorLineAndExitCodeOne) {
    harness::Outcome o = harness::RunVessiko("3", {{"VPC_MSCDEX", "absent"}}, GetParam());
    EXPECT_EQ(o.exitCode, 1) << o.errors;
    EXPECT_EQ(o.dosOut, "\r\n=== Vessiko v1.0i - digital audio CD player ===\r\nError - MSCDEX is not found - install it.\r\n");
    EXPECT_EQ(o.errors, "");
}

TEST_P(Program, PlaysARangeBitExactAndCountsItsInstructions) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{true, 150}, {false, 400}, {false, 275}});
    Played p = Play(GetParam(), disc, "2-3");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> expected = disc.Tracks(2, 3);
    ASSERT_EQ(p.audio.size(), expected.size());
    EXPECT_TRUE(p.audio == expected);
    EXPECT_NE(p.outcome.console.find("\r\ntracks 2-3\r\n"), std::string::npos);
    EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos);
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_underruns"), 0);
    long long instructions = harness::ReportNumber(p.outcome.report, "cpu_instructions");
    if (GetParam() == Target::Exe)
        EXPECT_GT(instructions, 1000000);
    else
        EXPECT_EQ(instructions, -1);  // no CPU: the system runs as host code
}

// The machine's fast paths (VPC_FAST_PATHS) only save host time: with them
// on and off the same run prints, shows, plays and reports the same, byte for
// byte, on both of the program's platforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

using harness::Target;

namespace {

class FastPaths : public ::testing::TestWithParam<Target> {};

INSTANTIATE_TEST_SUITE_P(Both, FastPaths, ::testing::Values(Target::Native, Target::Exe),
                         [](const ::testing::TestParamInfo<Target>& info) { return harness::TargetName(info.param); });

struct Seen {
    harness::Outcome outcome;
    std::string wav;  // the whole file, header included
};

Seen RunWith(Target target, const fixtures::Disc& disc, const std::string& args, harness::Env env, const char* fast) {
    std::string wav = harness::TempDir() + "/out.wav";
    env.push_back({"VPC_CD", disc.cue});
    env.push_back({"VPC_AUDIO", "wav:" + wav});
    env.push_back({"VPC_FAST_PATHS", fast});
    Seen s;
    s.outcome = harness::RunVessiko(args, env, target);
    s.wav = harness::ReadFile(wav);
    return s;
}

}  // namespace

TEST_P(FastPaths, ChangeNothingTheProgramOrTheListenerSees) {
    struct Case {
        const char* name;
        std::string args;
        harness::Env env;
        const char* mustShow;  // a report key that must be above 0, so that the case does what it names
        bool plays = true;     // false: the card never moves, and the run ends on the stall
    };
    const std::vector<Case> cases = {
        {"16-bit card, two tracks", "", {}, "sb_irqs_raised"},
        {"16-bit output through the byte channel 1", "", {{"VPC_BLASTER", "A220 I5 D1 H1"}, {"VPC_SB_DMAS", "1"}}, "sb_irqs_raised"},
        {"slow drive: the card replays stale halves", "", {{"VPC_CD_SPEED", "0.5"}}, "sb_stale_bytes"},
        {"displaced reads through the drive's buffer",
         "/CCM=0",
         {{"VPC_CD_JITTER", "2348"}, {"VPC_CD_BUFFER", "32"}, {"VPC_SEED", "7"}},
         "cd_buffer_seams"},
        {"function keys while it plays", "", {{"VPC_KEYS", "0.5=F3,1=Shift+F3,1.5=F1,2=F11,3=F2"}}, "keys_pushed"},
        // Idle passes skipped: keys between them, a Windows box whose time
        // slice is the pass's end, a drive that keeps the cache from filling.
        {"mixer keys during idle passes", "", {{"VPC_KEYS", "2.05=F1,2.3=F1,2.31=Shift+F1,4.2=F12"}}, "keys_pushed"},
        {"a Windows box", "", {{"VPC_WINDOWS", "1"}, {"VPC_WINDOWS_SLICE", "2"}}, "windows_slice_releases"},
        {"slow drive with the idle passes between reads", "", {{"VPC_CD_SPEED", "0.9"}}, "sb_irqs_raised"},
        // The passes read the tick count, which the stall check goes by:
        // passes skipped on either side of a tick must still see the stall
        // at the tick where it is due.
        {"a card that never moves", "", {{"VPC_SB_DSP", "3.02"}}, "timer_ticks", false},
    };
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 250}, {false, 150}});
    for (const Case& c : cases) {
        Seen on = RunWith(GetParam(), disc, c.args, c.env, "1");
        Seen off = RunWith(GetParam(), disc, c.args, c.env, "0");
        ASSERT_EQ(on.outcome.exitCode, 0) << c.name << on.outcome.errors;
        EXPECT_GT(harness::ReportNumber(on.outcome.report, c.mustShow), 0) << c.name << on.outcome.report;
        if (c.plays)
            EXPECT_GT(on.wav.size(), 44u + 250 * 2352) << c.name;
        else
            EXPECT_NE(on.outcome.dosOut.find("Sound output does not move"), std::string::npos) << c.name;
        EXPECT_EQ(on.outcome.exitCode, off.outcome.exitCode) << c.name;
        EXPECT_EQ(on.outcome.console, off.outcome.console) << c.name;
        EXPECT_EQ(on.outcome.screen, off.outcome.screen) << c.name;
        EXPECT_EQ(on.outcome.report, off.outcome.report) << c.name;
        EXPECT_TRUE(fixtures::SameAudio(on.wav, off.wav)) << c.name;
    }
}

// Whole play runs on cards and drives that users have: keys while the cache
// fills, BLASTER lines that belong to the system, transfers that never move.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace {

struct Played {
    harness::Outcome outcome;
    std::vector<uint8_t> audio;
};

Played Play(const fixtures::Disc& disc, const std::string& args, harness::Env env = {}) {
    std::string wav = harness::TempDir() + "/out.wav";
    env.push_back({"VPC_CD", disc.cue});
    env.push_back({"VPC_AUDIO", "wav:" + wav});
    Played p;
    p.outcome = harness::RunVessiko(args, env);
    p.audio = fixtures::WavData(wav);
    return p;
}

// The machine's virtual time at exit, in seconds.
double VirtualSeconds(const std::string& report) {
    size_t at = report.find("\"virtual_seconds\": ");
    return at == std::string::npos ? -1 : strtod(report.c_str() + at + 19, nullptr);
}

size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

bool EndsWith(const std::vector<uint8_t>& a, const std::vector<uint8_t>& tail) {
    return a.size() >= tail.size() && std::equal(tail.begin(), tail.end(), a.end() - (long)tail.size());
}

}  // namespace

// A drive slower than the card never fills the cache; a stop key is taken
// on the next pass all the same, not when the whole range has been read.
TEST(CardFaults, StopKeyIsTakenWhileTheCacheFills) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 3000}});
    Played p = Play(disc, "", {{"VPC_CD_SPEED", "0.5"}, {"VPC_KEYS", "10=Esc"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    double seconds = VirtualSeconds(p.outcome.report);
    EXPECT_GT(seconds, 10.0);
    EXPECT_LT(seconds, 11.5) << p.outcome.report;
    EXPECT_GT(p.audio.size(), 0u);
    EXPECT_EQ(Count(p.outcome.console, " done\r\n"), 1u);
    // a function key is taken by the mixer panel at once as well, and the
    // range plays on
    Played f = Play(disc, "", {{"VPC_CD_SPEED", "0.5"}, {"VPC_KEYS", "10=F2"}});
    ASSERT_EQ(f.outcome.exitCode, 0) << f.outcome.errors;
    EXPECT_GT(VirtualSeconds(f.outcome.report), 40.0);
    EXPECT_NE(f.outcome.screen.find("F2(Mic)"), std::string::npos) << f.outcome.screen;
}

// A stop key ends a run whose card plays nothing (a DSP 3.xx does not know
// the 16-bit commands) at once; the next argument starts.
TEST(CardFaults, StopKeyEndsARunWhoseCardDoesNotMove) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 2000}});
    Played p = Play(disc, "1", {{"VPC_SB_DSP", "3.02"}, {"VPC_KEYS", "3=q"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_LT(VirtualSeconds(p.outcome.report), 3.5) << p.outcome.report;
    EXPECT_NE(p.outcome.console.find("Warning - DSP version 3.xx may not support 16bit files."), std::string::npos);
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_bytes_played"), 0);
}

// BLASTER naming the timer's or the keyboard's line: the card's interrupt
// is not hooked there (the BIOS tick and the keys go on), the timer tick
// alone serves the card, and the range plays exactly; the key still stops
// the first run and the second plays to its end.
TEST(CardFaults, SystemInterruptLinesAreNotHooked) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 900}, {false, 640}});
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"0", "Error - IRQ 0 is the system timer's line: the card's interrupt is not used. Check the BLASTER variable.\r\n"},
        {"1", "Error - IRQ 1 is the keyboard's line: the card's interrupt is not used. Check the BLASTER variable.\r\n"},
    };
    for (const Case& c : cases) {
        std::string blaster = std::string("A220 I") + c.line + " D1 H5 T6";
        Played whole = Play(disc, "1-1 2", {{"VPC_BLASTER", blaster}});
        ASSERT_EQ(whole.outcome.exitCode, 0) << c.line << whole.outcome.errors;
        EXPECT_TRUE(whole.audio == disc.Tracks(1, 2)) << c.line << ": " << whole.audio.size();
        EXPECT_EQ(Count(whole.outcome.dosOut, c.message), 2u) << whole.outcome.dosOut;
        EXPECT_EQ(Count(whole.outcome.report, "\"exact\": true"), 2u) << whole.outcome.report;
        EXPECT_EQ(Count(whole.outcome.console, " done\r\n"), 2u);

        Played stopped = Play(disc, "1-1 2", {{"VPC_BLASTER", blaster}, {"VPC_KEYS", "3=q"}});
        ASSERT_EQ(stopped.outcome.exitCode, 0) << c.line << stopped.outcome.errors;
        std::vector<uint8_t> second = disc.Tracks(2, 2);
        EXPECT_LT(stopped.audio.size(), disc.Tracks(1, 2).size());
        EXPECT_TRUE(EndsWith(stopped.audio, second)) << c.line << ": " << stopped.audio.size();
    }
}

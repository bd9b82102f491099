// Whole play runs on cards and drives that users have: keys while the cache
// fills, BLASTER lines that belong to the system, transfers that never move.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "tools/driverimage.h"

namespace {

using harness::Played;

const char kStuckLine[] = "\r\nError - Sound output does not move. Check the BLASTER variable.\r\n";
const char kInvalid16Line[] = "Error - Invalid DMA 16 bit set for Sound Blaster. Check the BLASTER variable.\r\n";

using harness::Play;

Played Play(const fixtures::Disc& disc, const std::string& args, harness::Env env = {}) {
    return Play(disc.cue, args, env);
}

// The machine's virtual time at exit, in seconds.
double VirtualSeconds(const std::string& report) {
    size_t at = report.find("\"virtual_seconds\": ");
    return at == std::string::npos ? -1 : strtod(report.c_str() + at + 19, nullptr);
}

using harness::Count;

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

// On the demo disc, a card that plays nothing: a DSP 3.xx does not know the
// 16-bit commands. Left alone, the run ends by itself once nothing has moved
// for the stall time, long before a key typed at 3 s; a stop key typed while
// the run waits on the card ends it at once, with " done" and no error.
TEST(CardFaults, StopKeyEndsARunWhoseCardDoesNotMove) {
    Played left = Play("demo", "6-6", {{"VPC_SB_DSP", "3.02"}, {"VPC_KEYS", "3=q"}});
    ASSERT_EQ(left.outcome.exitCode, 0) << left.outcome.errors;
    EXPECT_NE(left.outcome.dosOut.find("Warning - DSP version 3.xx may not support 16bit files."), std::string::npos);
    EXPECT_EQ(Count(left.outcome.dosOut, kStuckLine), 1u) << left.outcome.dosOut;
    EXPECT_EQ(left.outcome.console.find(" done"), std::string::npos);
    EXPECT_LT(VirtualSeconds(left.outcome.report), 2.0) << left.outcome.report;
    EXPECT_EQ(harness::ReportNumber(left.outcome.report, "keys_pushed"), 0);
    EXPECT_EQ(harness::ReportNumber(left.outcome.report, "sb_bytes_played"), 0);

    Played stopped = Play("demo", "6-6", {{"VPC_SB_DSP", "3.02"}, {"VPC_KEYS", "1.2=q"}});
    ASSERT_EQ(stopped.outcome.exitCode, 0) << stopped.outcome.errors;
    EXPECT_EQ(Count(stopped.outcome.dosOut, kStuckLine), 0u) << stopped.outcome.dosOut;
    EXPECT_EQ(Count(stopped.outcome.console, " done\r\n"), 1u) << stopped.outcome.console;
    double seconds = VirtualSeconds(stopped.outcome.report);
    EXPECT_GT(seconds, 1.2);
    EXPECT_LT(seconds, 1.3) << stopped.outcome.report;
}

// On the demo disc, a BLASTER H channel the card does not use: each run
// says so, plays nothing, ends by itself with the error line, and the next
// argument plays; the program ends normally.
TEST(CardFaults, UnusedSixteenBitChannelEndsEachRunOfTheDemoDisc) {
    Played p = Play("demo", "6-6 7-7", {{"VPC_BLASTER", "A220 I5 D1 H6 T6"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    const std::string& out = p.outcome.dosOut;
    size_t second = out.find("tracks 7-7");
    ASSERT_NE(second, std::string::npos) << out;
    for (const std::string& run : {out.substr(0, second), out.substr(second)}) {
        EXPECT_EQ(Count(run, kInvalid16Line), 1u) << run;
        EXPECT_EQ(Count(run, kStuckLine), 1u) << run;
    }
    EXPECT_EQ(p.outcome.console.find(" done"), std::string::npos);
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_bytes_played"), 0);
    EXPECT_LT(VirtualSeconds(p.outcome.report), 4.0) << p.outcome.report;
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
        EXPECT_TRUE(fixtures::SameAudio(whole.audio, disc, 1, 2)) << c.line;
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

// The card's transfer never moves: a DSP that does not know the 16-bit
// commands, a 16-bit channel the card does not use (it transfers on its own,
// which the program never programmed), H equal to D or missing on a card
// that has a 16-bit channel. A DSP 4 card says in each run that H is wrong;
// each run ends by itself with the error line once nothing has moved, the
// next argument starts, and the program ends normally.
TEST(CardFaults, TransferThatNeverMovesEndsEachRun) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 2000}, {false, 900}, {false, 10}});
    struct Case {
        const char* name;
        harness::Env env;
        size_t invalid16;  // runs that print the DMA 16 error
    } cases[] = {
        {"DSP 3.02", {{"VPC_SB_DSP", "3.02"}}, 0},
        {"DSP 2.01", {{"VPC_SB_DSP", "2.01"}}, 0},
        {"H6 on a card using 5", {{"VPC_BLASTER", "A220 I5 D1 H6 T6"}}, 3},
        {"H equal to D on a card using 5", {{"VPC_BLASTER", "A220 I5 D1 H1 T6"}}, 3},
        {"no H on a card using 5", {{"VPC_BLASTER", "A220 I5 D1 T6"}}, 3},
    };
    for (const Case& c : cases) {
        Played p = Play(disc, "1-1 2 3", c.env);
        ASSERT_EQ(p.outcome.exitCode, 0) << c.name << p.outcome.errors;
        const std::string& out = p.outcome.dosOut;
        EXPECT_EQ(Count(out, kInvalid16Line), c.invalid16) << c.name << "\n" << out;
        // the long runs after their status line, the short one (single
        // cycle, no status line) after its header table
        EXPECT_EQ(Count(out, kStuckLine), 3u) << c.name << "\n" << out;
        EXPECT_NE(out.find("tracks 3-end"), std::string::npos) << c.name;
        EXPECT_EQ(p.outcome.console.find(" done"), std::string::npos) << c.name;
        EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_bytes_played"), 0) << c.name;
        // about a second for each run (twice the stall time), not a hang
        EXPECT_LT(VirtualSeconds(p.outcome.report), 8.0) << c.name << p.outcome.report;
    }
}

// H equal to D is right on a card without a 16-bit channel (DOSBox with
// hdma=-1): the 16-bit data goes over the 8-bit channel, no error is
// printed, and the range plays exactly. A card with a 16-bit channel, H
// naming it, plays exactly too.
TEST(CardFaults, SixteenBitDataOverTheEightBitChannelOnlyWithoutASixteenBitChannel) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}});
    struct Case {
        const char* blaster;
        const char* dmas;
    } cases[] = {{"A220 I5 D1 H1 T6", "1"}, {"A220 I5 D3 T6", "3"}, {"A220 I5 D1 H7 T6", "1,7"}};
    for (const Case& c : cases) {
        Played p = Play(disc, "", {{"VPC_BLASTER", c.blaster}, {"VPC_SB_DMAS", c.dmas}});
        ASSERT_EQ(p.outcome.exitCode, 0) << c.blaster << p.outcome.errors;
        EXPECT_EQ(Count(p.outcome.dosOut, "Error"), 0u) << c.blaster << p.outcome.dosOut;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1)) << c.blaster;
        EXPECT_EQ(Count(p.outcome.console, " done\r\n"), 1u) << c.blaster;
    }
}

namespace {

using Files = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Plays args through a driver: the files in the program's directory, the
// configuration lines in its VESKO.CFG.
Played PlayThroughDriver(const fixtures::Disc& disc, const std::string& args, const std::string& config,
                         const std::string& params) {
    std::string dir = harness::TempDir();
    driverimage::Ail3Spec ail;
    ail.defaults = {0x220, 5, 1, 5};
    ail.params = params;
    Files files = {{"VESKO.CFG", Bytes(config)},
                   {"DIG.INI", Bytes("DRIVER SB16.DIG\n")},
                   {"SB16.DIG", driverimage::Ail3(ail)},
                   {"SOUNDRV.COM", driverimage::DigPak(params)}};
    for (auto& f : files) EXPECT_TRUE(driverimage::Save(dir + "/" + f.first, f.second));
    return Play(disc, args, {{"VPC_PROGRAM_DIR", dir}, {"VPC_DRIVE_C", harness::TempDir()}, {"VPC_PATH", "C:\\NOWHERE"}});
}

bool AllZero(const std::vector<uint8_t>& a, size_t from) {
    return std::all_of(a.begin() + (long)from, a.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// A driver whose transfer stops moving after a number of bytes from each
// start: stopped in the middle of the range, the run ends by itself with the
// error line; stopped in the last block, the drain after it ends too: where
// the driver reports only the half it plays, by the wait's limit and the
// error line; where it has a DMA count, the stall rule reports the end of
// the block as for any transfer that stops. The next argument plays,
// exactly, once the driver has been stopped and started again.
TEST(CardFaults, DriverThatStopsMovingEndsTheRun) {
    const uint32_t stall = 400000;
    // track 1 stops half-way, track 2 in its last block, track 3 is shorter
    // than the stall
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 2000}, {false, 180}, {false, 120}});
    struct Case {
        const char* name;
        const char* config;
        std::string drainEnd;  // what follows the last block's note in the second run
    } cases[] = {
        {"DigPak back-fill", "USEDIGPAK=1\n", " done\r\n"},
        {"DigPak post-pending", "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", kStuckLine},
        {"AIL 3", "USEDIGPAK=2\n", kStuckLine},
    };
    for (const Case& c : cases) {
        Played p = PlayThroughDriver(disc, "1-1 2-2 3", c.config, "stall=" + std::to_string(stall));
        ASSERT_EQ(p.outcome.exitCode, 0) << c.name << p.outcome.errors;
        const std::string& out = p.outcome.dosOut;
        size_t second = out.find("tracks 2-2"), third = out.find("tracks 3-end");
        ASSERT_TRUE(second != std::string::npos && third != std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(Count(out.substr(0, second), kStuckLine), 1u) << c.name << "\n" << out;
        std::string secondRun = p.outcome.console.substr(p.outcome.console.find("tracks 2-2"));
        secondRun = secondRun.substr(0, secondRun.find("tracks 3-end"));
        size_t note = secondRun.find(" bytes...");
        ASSERT_NE(note, std::string::npos) << c.name << secondRun;
        EXPECT_EQ(secondRun.substr(note + 9, c.drainEnd.size()), c.drainEnd) << c.name << secondRun;
        EXPECT_EQ(Count(out.substr(third), kStuckLine), 0u) << c.name << "\n" << out;
        EXPECT_NE(p.outcome.console.find(" done\r\n", p.outcome.console.find("tracks 3-end")), std::string::npos);
        std::vector<uint8_t> one = disc.Tracks(1, 1), two = disc.Tracks(2, 2), three = disc.Tracks(3, 3);
        ASSERT_GE(p.audio.size(), 2 * stall + three.size()) << c.name;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, one.data(), (size_t)stall)) << c.name;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, (size_t)stall, two.data(), (size_t)stall)) << c.name;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 2 * (size_t)stall, three.data(), three.size())) << c.name;
        EXPECT_TRUE(AllZero(p.audio, 2 * stall + three.size())) << c.name;
        EXPECT_LT(VirtualSeconds(p.outcome.report), 15.0) << c.name << p.outcome.report;
    }
}

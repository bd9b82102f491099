// The whole program on both of its platforms: the native system and the real
// VESSIKO.EXE run by the machine's emulated CPU. Both meet the same machine,
// so what they print, show and play must agree. Where a run does not depend
// on the CPU's speed (the drive's faults follow the requests, not the time),
// the EXE's audio must also be the native build's byte for byte.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "tools/driverimage.h"

using harness::Target;

namespace {

class Program : public ::testing::TestWithParam<Target> {};

INSTANTIATE_TEST_SUITE_P(Both, Program, ::testing::Values(Target::Native, Target::Exe),
                         [](const ::testing::TestParamInfo<Target>& info) { return harness::TargetName(info.param); });

using harness::Played;

Played Play(Target target, const fixtures::Disc& disc, const std::string& args, harness::Env env = {}) {
    return harness::Play(disc.cue, args, env, target);
}

// On the EXE: the same run on the native build, whose audio the EXE's must be.
void ExpectSameAsNative(Target target, const Played& p, const fixtures::Disc& disc, const std::string& args,
                        const harness::Env& env = {}) {
    if (target != Target::Exe) return;
    Played native = Play(Target::Native, disc, args, env);
    ASSERT_EQ(native.outcome.exitCode, 0) << native.outcome.errors;
    EXPECT_EQ(p.audio.size(), native.audio.size()) << args;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, native.audio)) << args;
}

using harness::Count;

// The raw text of a field of the first play run of the report.
std::string FirstRunField(const std::string& report, const std::string& key) {
    size_t at = report.find("\"play_runs\": [");
    if (at == std::string::npos || (at = report.find('{', at)) == std::string::npos) return "";
    std::string run = report.substr(at, report.find('}', at) - at);
    size_t k = run.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    k += key.size() + 4;
    return run.substr(k, run.find_first_of(",}", k) - k);
}

using harness::ErrorsColumn;

bool AllZero(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::all_of(v.begin() + (long)from, v.begin() + (long)(from + n), [](uint8_t b) { return b == 0; });
}

constexpr size_t kSector = 2352;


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
    EXPECT_TRUE(fixtures::SameAudio(p.audio, expected));
    EXPECT_NE(p.outcome.console.find("\r\ntracks 2-3\r\n"), std::string::npos);
    EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos);
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_underruns"), 0);
    EXPECT_NE(p.outcome.report.find("\"exact\": true"), std::string::npos);
    long long instructions = harness::ReportNumber(p.outcome.report, "cpu_instructions");
    if (GetParam() == Target::Exe)
        EXPECT_GT(instructions, 1000000);
    else
        EXPECT_EQ(instructions, -1);  // no CPU: the system runs as host code
}

// The card as DOSBox 0.74's default configuration has it (IRQ 7, DMA 1 and
// 5, a new command taking over at once): a range of many halves plays to its
// end and the next range after it, and the 16-bit ring never reaches the last
// word of its 128 KB page, which DOSBox's DMA cannot read.
TEST_P(Program, DosBoxDefaultCardPlaysRangesToTheirEnd) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{true, 150}, {false, 400}, {false, 22}});
    harness::Env env = {{"VPC_BLASTER", "A220 I7 D1 H5 T6"}, {"VPC_SB_IRQS", "7"}, {"VPC_SB_NEW_BLOCK", "now"}};
    Played p = Play(GetParam(), disc, "2-2 3-3", env);
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> expected = disc.Tracks(2, 2), second = disc.Tracks(3, 3);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(p.audio.size(), expected.size());
    EXPECT_TRUE(fixtures::SameAudio(p.audio, expected));
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "dma_page_top_words"), 0);
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_underruns"), 0);
    EXPECT_EQ(p.outcome.report.find("\"exact\": false"), std::string::npos);
    EXPECT_EQ(Count(p.outcome.report, "\"exact\": true"), 2u);
    EXPECT_NE(p.outcome.screen.find("Playing last " + std::to_string(400 * kSector % 65520) + " bytes... done"),
              std::string::npos)
        << p.outcome.screen;
}

// Reads displaced within the overlap's reach join exactly: the stream is the
// disc's, displaced by the first block's displacement, and "Errors" stays 0.
// Past the reach some joins cannot be found, and each is counted there.
TEST_P(Program, DisplacedReadsWithinAndBeyondTheOverlapsReach) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}, {false, 900}});
    const size_t start = 100 * kSector;
    struct Case {
        const char* jitter;
        const char* seed;
        bool withinReach;
    } cases[] = {{"2348", "7", true}, {"2348", "2", true}, {"4700", "3", false}};
    for (const Case& c : cases) {
        harness::Env env = {{"VPC_CD_JITTER", c.jitter}, {"VPC_SEED", c.seed}};
        Played p = Play(GetParam(), disc, "2", env);
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        const std::string& r = p.outcome.report;
        EXPECT_GT(harness::ReportNumber(r, "cd_displaced_reads"), 10) << c.seed;
        std::string errors = ErrorsColumn(p.outcome.screen);
        if (c.withinReach) {
            EXPECT_EQ(FirstRunField(r, "exact_after_shift"), "true") << c.seed << r;
            EXPECT_EQ(errors, "0") << p.outcome.screen;
            long shift = std::stol(FirstRunField(r, "shift"));
            size_t n = std::min(p.audio.size(), (size_t)((long)disc.image.size() - (long)start - shift));
            EXPECT_GT(n, 900 * kSector - 2 * 2348);
            EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, disc.image.data() + start + shift, n)) << c.seed;
        } else {
            EXPECT_EQ(FirstRunField(r, "exact_after_shift"), "false") << r;
            EXPECT_NE(errors, "0") << p.outcome.screen;
            EXPECT_NE(errors, "?") << p.outcome.screen;
        }
        ExpectSameAsNative(GetParam(), p, disc, "2", env);
    }
}

// An unreadable sector in a block after the first. ACTONCDREADERROR=1: the
// slots from the first failed request up to the bad sector play silence and
// the block goes on; 0: the block plays what its buffer held from the bad
// sector on. Before and after that block the stream is the disc's.
TEST_P(Program, BadSectorUnderBothReadErrorRules) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 600}});
    const size_t bad = 305;  // slot 5 of its block
    const std::vector<uint8_t> track = disc.Tracks(1, 1);
    for (const char* rule : {"1", "0"}) {
        std::string args = std::string("-ACTONCDREADERROR=") + rule;  // also a run of the whole disc
        harness::Env env = {{"VPC_CD_BAD", std::to_string(bad)}};
        Played p = Play(GetParam(), disc, args, env);
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        ASSERT_EQ(p.audio.size(), track.size()) << rule << p.outcome.report;
        const size_t before = (bad - 30) * kSector, after = (bad + 30) * kSector;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, track.data(), before)) << rule;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, after, track.data() + after, track.size() - after)) << rule;
        EXPECT_FALSE(std::equal(p.audio.begin() + (long)(bad * kSector), p.audio.begin() + (long)((bad + 1) * kSector),
                                track.begin() + (long)(bad * kSector)))
            << rule;
        if (*rule == '1') EXPECT_TRUE(AllZero(p.audio, bad * kSector, kSector));
        EXPECT_EQ(FirstRunField(p.outcome.report, "exact"), "false");
        EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos);
        ExpectSameAsNative(GetParam(), p, disc, args, env);
    }
}

// A drive at half the speed of the card, on each path that cycles through
// the ring: where the feeder had nothing for a half, it plays as silence,
// never the audio it held before; every byte of the range still plays, in
// order, between such silences (a driver's last half is padded with them).
TEST_P(Program, SlowDriveUnderrunsButEndsCleanly) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 700}});
    const std::vector<uint8_t> track = disc.Tracks(1, 1);
    for (const char* config : {"", "USEDIGPAK=1\n", "USEDIGPAK=2\n"}) {
        harness::Env env = fixtures::DriverEnv(config);
        env.push_back({"VPC_CD_SPEED", "0.5"});
        Played p = Play(GetParam(), disc, "", env);
        ASSERT_EQ(p.outcome.exitCode, 0) << config << p.outcome.errors;
        size_t silences = 0;
        std::vector<uint8_t> kept = fixtures::WithoutSilence(p.audio, 4096, silences);
        EXPECT_GT(silences, 0u) << config;
        ASSERT_GE(kept.size(), track.size()) << config;
        EXPECT_TRUE(fixtures::SameAudioAt(kept, 0, track.data(), track.size())) << config;
        EXPECT_TRUE(AllZero(kept, track.size(), kept.size() - track.size())) << config;
        EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos) << config;
        // The stream ran on past the lead-out; the report still judges it.
        EXPECT_EQ(FirstRunField(p.outcome.report, "exact"), "false") << config << p.outcome.report;
        EXPECT_EQ(FirstRunField(p.outcome.report, "disc_crc32").size(), 10u) << config << p.outcome.report;
    }
}

// The image ends 1000 bytes into its last sector, and the drive fails that
// sector's read after transferring them, handing over the rest of its
// buffer as it held it (older audio), as DOSBox does. Each range that ends
// there ends in silence, never in older audio: every sample played is the
// disc's at its place or silence, and the failed block is silence. Where
// the failure sticks (DOSBox 0.74), the later runs read nothing: each ends
// with one error line, and the program goes on with the next argument.
TEST_P(Program, ARangeEndingInAPartialSectorEndsInSilence) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 200}, {false, 100}});
    ASSERT_EQ(truncate((dir + "/disc.bin").c_str(), (off_t)(disc.image.size() - kSector + 1000)), 0);
    const char kUnreadable[] = "\r\nError - CD cannot be read: every read of this range failed.\r\n";
    const char kProbe[] = "\r\nError - CD does not support Read Long in Raw Data Mode command.\r\n";
    struct Case {
        const char* sticks;
        const char* act;
        std::vector<std::pair<int, int>> played;  // each run's tracks; {0, 0}: the run reads nothing
    } cases[] = {
        {"0", "0", {{1, 2}, {2, 2}, {1, 2}}},
        {"0", "1", {{1, 2}, {2, 2}, {1, 2}}},
        {"1", "0", {{1, 2}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        const std::string args = "1-2 2 1";
        harness::Env env = fixtures::DriverEnv(std::string("ACTONCDREADERROR=") + c.act + "\n");
        env.insert(env.end(), {{"VPC_CD_PARTIAL_SECTOR", "fail"}, {"VPC_CD_FAILED_TRANSFER", "stale"},
                               {"VPC_CD_FAIL_STICKS", c.sticks}});
        Played p = Play(GetParam(), disc, args, env);
        std::string what = std::string("sticks ") + c.sticks + " act " + c.act;
        ASSERT_EQ(p.outcome.exitCode, 0) << what << p.outcome.errors;
        size_t at = 0, plays = 0, unreadable = 0;
        for (auto& r : c.played) {
            if (r.first == 0) {
                unreadable++;
                continue;
            }
            plays++;
            std::vector<uint8_t> range = disc.Tracks(r.first, r.second);
            ASSERT_GE(p.audio.size(), at + range.size()) << what;
            bool toPartial = r.second == 2;
            size_t exact = toPartial ? range.size() - 27 * kSector : range.size();
            EXPECT_TRUE(fixtures::SameAudioAt(p.audio, at, range.data(), exact)) << what;
            size_t foreign = 0;
            for (size_t i = exact; i < range.size(); i += 4)
                if (memcmp(&p.audio[at + i], &range[i], 4) != 0 && !AllZero(p.audio, at + i, 4)) foreign++;
            EXPECT_EQ(foreign, 0u) << what << " tracks " << r.first << "-" << r.second;
            if (toPartial) EXPECT_TRUE(AllZero(p.audio, at + range.size() - kSector, kSector)) << what;
            at += range.size();
        }
        EXPECT_EQ(p.audio.size(), at) << what;
        const std::string& out = p.outcome.dosOut;
        EXPECT_EQ(Count(p.outcome.console, " done\r\n"), plays) << what;
        EXPECT_EQ(Count(out, kUnreadable), unreadable) << what << out;
        // The probe of the last sector of track 2 fails with it.
        EXPECT_EQ(Count(out, kProbe), *c.sticks == '1' ? 2u : 1u) << what << out;
        ExpectSameAsNative(GetParam(), p, disc, args, env);
    }
}

// A range of one sector: one read of one sector (and the probe of the same
// sector) places it on the disc, and the report judges it.
TEST_P(Program, OneSectorRangeIsReported) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}, {false, 1}});
    Played p = Play(GetParam(), disc, "2");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 2, 2));
    const std::string& r = p.outcome.report;
    EXPECT_EQ(FirstRunField(r, "first_sector"), "100") << r;
    EXPECT_EQ(FirstRunField(r, "exact"), "true") << r;
    EXPECT_EQ(FirstRunField(r, "disc_crc32"), FirstRunField(r, "played_crc32")) << r;
    EXPECT_EQ(FirstRunField(r, "exact_after_shift"), "true") << r;
}

// Any key stops a run and the next argument still plays; function keys go
// to the mixer panel: F2 and Shift+F11 select controls, Shift+F1 takes the
// DAC one step down (-4 dB) from then on.
TEST_P(Program, StopKeyAndFunctionKeysOnTheMixerPanel) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 2000}, {false, 100}});
    std::vector<uint8_t> first = disc.Tracks(1, 1), second = disc.Tracks(2, 2);
    Played stopped = Play(GetParam(), disc, "1-1 2", {{"VPC_KEYS", "3=q"}});
    ASSERT_EQ(stopped.outcome.exitCode, 0) << stopped.outcome.errors;
    ASSERT_GT(stopped.audio.size(), second.size());
    EXPECT_LT(stopped.audio.size(), first.size() / 2);
    EXPECT_GT(stopped.audio.size(), 2 * 176400u);
    size_t tail = stopped.audio.size() - second.size();
    EXPECT_TRUE(fixtures::SameAudioAt(stopped.audio, tail, second.data(), second.size()));
    EXPECT_EQ(Count(stopped.outcome.console, " done\r\n"), 2u);
    // each key through the keyboard controller: make and break codes on IRQ 1
    EXPECT_EQ(harness::InterruptsOnLine(stopped.outcome.report, 1), 2) << stopped.outcome.report;
    EXPECT_EQ(harness::ReportNumber(stopped.outcome.report, "keys_pushed"), 1);

    Played fkey = Play(GetParam(), disc, "1-1", {{"VPC_KEYS", "3=F2,4=Shift+F11"}});
    EXPECT_TRUE(fixtures::SameAudio(fkey.audio, first));
    EXPECT_EQ(harness::InterruptsOnLine(fkey.outcome.report, 1), 2 + 4) << fkey.outcome.report;
    EXPECT_NE(fkey.outcome.screen.find("F11(Bass) "), std::string::npos) << fkey.outcome.screen;

    Played dac = Play(GetParam(), disc, "2", {{"VPC_KEYS", "0.5=Shift+F1"}});
    ASSERT_EQ(dac.outcome.exitCode, 0) << dac.outcome.errors;
    ASSERT_EQ(dac.audio.size(), second.size());
    size_t change = 0;
    while (change < second.size() && dac.audio[change] == second[change]) change++;
    change &= ~(size_t)1;
    EXPECT_GT(change, 0u);
    EXPECT_LT(change, 176400u);
    const double gain = pow(10.0, -4.0 / 20.0);
    size_t off = 0;
    for (size_t i = change; i + 1 < second.size(); i += 2) {
        int disc16 = (int16_t)(second[i] | second[i + 1] << 8);
        int out16 = (int16_t)(dac.audio[i] | dac.audio[i + 1] << 8);
        if (fabs(out16 - disc16 * gain) > 1.0) off++;
    }
    EXPECT_EQ(off, 0u);
    // the stream the card took from memory is still the disc's
    EXPECT_NE(dac.outcome.report.find("\"exact\": true"), std::string::npos) << dac.outcome.report;
    EXPECT_EQ(dac.outcome.report.find("\"exact\": false"), std::string::npos);
    EXPECT_NE(dac.outcome.screen.find("F1(DAC)   14x14"), std::string::npos) << dac.outcome.screen;
}

// The sound driver paths: the DigPak driver (back-fill and post-pending)
// and the AIL 3 driver play the disc's audio exactly, followed at most by
// the silent rest of the last half, through the card: its DMA takes it all.
TEST_P(Program, DigPakAndAil3DriversPlayTheDiscExactly) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}, {false, 151}});
    std::vector<uint8_t> expected = disc.Tracks(1, 2);
    struct Case {
        const char* config;
        const char* counter;
    } cases[] = {
        {"USEDIGPAK=1\n", "digpak_bytes_played"},
        {"USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", "digpak_bytes_played"},
        {"USEDIGPAK=2\n", "ail3_bytes_played"},
    };
    for (const Case& c : cases) {
        Played p = Play(GetParam(), disc, "", fixtures::DriverEnv(c.config));
        EXPECT_EQ(p.outcome.exitCode, 0) << c.config << p.outcome.errors;
        ASSERT_GE(p.audio.size(), expected.size()) << c.config << "\n" << p.outcome.dosOut;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, expected.data(), expected.size())) << c.config;
        EXPECT_LT(p.audio.size() - expected.size(), 65536u) << c.config;
        EXPECT_TRUE(AllZero(p.audio, expected.size(), p.audio.size() - expected.size())) << c.config;
        EXPECT_EQ(harness::ReportNumber(p.outcome.report, c.counter), (long long)p.audio.size()) << c.config;
        EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_bytes_played"), (long long)p.audio.size()) << c.config;
        EXPECT_NE(p.outcome.console.find(" done"), std::string::npos) << c.config;
    }
}

// In a Windows DOS box every critical section is left again, the program
// gives up its time slice while it waits, and the audio is still exact.
TEST_P(Program, InAWindowsBox) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 800}});
    Played p = Play(GetParam(), disc, "", {{"VPC_WINDOWS", "1"}, {"VPC_WINDOWS_SLICE", "20"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "windows_critical_depth"), 0);
    EXPECT_GT(harness::ReportNumber(p.outcome.report, "windows_critical_entered"), 10);
    EXPECT_GT(harness::ReportNumber(p.outcome.report, "windows_slice_releases"), 10);
    size_t done = p.outcome.console.find(" done\r\n");
    ASSERT_NE(done, std::string::npos);
    size_t unlocking = p.outcome.console.find("unlocking windows... ", done);
    ASSERT_NE(unlocking, std::string::npos) << p.outcome.console;
    EXPECT_NE(p.outcome.console.find(" ...done\r\n", unlocking), std::string::npos) << p.outcome.console;
}

// SmartDrv's caches are off around all the play runs and come back as they
// were.
TEST_P(Program, SmartDrvIsSuspendedAroundThePlayRuns) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 40}, {false, 30}, {false, 50}, {false, 20}, {false, 60}});
    Played p = Play(GetParam(), disc, "3 4-5", {{"VPC_SMARTDRV", "C=rw,D=r"}});
    const harness::Outcome& o = p.outcome;
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    std::vector<uint8_t> expected = disc.Tracks(3, 5), second = disc.Tracks(4, 5);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(fixtures::SameAudio(p.audio, expected));
    size_t disabling = o.dosOut.find("Disabling SmartDrv: c(wr) d(r) done\r\n");
    size_t first = o.dosOut.find("\r\ntracks 3-end\r\n");
    size_t last = o.dosOut.find("\r\ntracks 4-5\r\n");
    size_t enabling = o.dosOut.find("Enabling SmartDrv: c(rw) d(r) done\r\n");
    ASSERT_NE(disabling, std::string::npos) << o.dosOut;
    ASSERT_NE(enabling, std::string::npos) << o.dosOut;
    EXPECT_LT(disabling, first);
    EXPECT_LT(first, last);
    EXPECT_LT(last, enabling);
    EXPECT_EQ(o.dosOut.find("SmartDrv", enabling + 10), std::string::npos) << "one line each";
    EXPECT_NE(o.report.find("\"smartdrv_drives\": \"C=rw,D=r\""), std::string::npos) << o.report;
    // With DISABLESMARTDRV=0 the program leaves SmartDrv alone.
    p = Play(GetParam(), disc, "3 -DISABLESMARTDRV=0", {{"VPC_SMARTDRV", "C=rw,D=r"}});
    EXPECT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_EQ(p.outcome.dosOut.find("SmartDrv"), std::string::npos) << p.outcome.dosOut;
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "smartdrv_calls"), 0);
}

// A range a little longer than a half, read displaced: when the last read's
// displacement takes the range's end below the half, the first fill holds
// the whole range as the cache delivered it, and it plays as a short range
// (the play loop would have nothing more to feed and never end). Otherwise
// the play loop plays it. A key typed long after either would have ended
// stops a run that hangs.
TEST_P(Program, ARangeThatDisplacedReadsTakeBelowAHalfEnds) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}, {false, 28}, {false, 100}});
    const std::string args = "2-2", cdir = harness::TempDir(), config = "POSERRORPROTECTION=4\nCCM=0\n";
    ASSERT_TRUE(driverimage::Save(cdir + "/VESKO.CFG", std::vector<uint8_t>(config.begin(), config.end())));
    int shortPath = 0, playLoop = 0;
    for (const char* seed : {"1", "2", "3", "4", "5", "6"}) {
        harness::Env env = {{"VPC_CD_JITTER", "2348"}, {"VPC_SEED", seed}, {"VPC_KEYS", "30=Esc"},
                            {"VPC_DRIVE_C", cdir}, {"VPC_PATH", "C:\\NOWHERE"}};
        Played p = Play(GetParam(), disc, args, env);
        ASSERT_EQ(p.outcome.exitCode, 0) << seed << p.outcome.errors;
        const std::string& r = p.outcome.report;
        EXPECT_LT(harness::ReportNumber(r, "virtual_seconds"), 30) << seed << r;
        EXPECT_EQ(harness::ReportNumber(r, "keys_pushed"), 0) << seed << r;
        long shift = std::stol(FirstRunField(r, "shift"));
        size_t start = (size_t)((long)(100 * kSector) + shift), n = std::min(p.audio.size(), 27 * kSector);
        EXPECT_TRUE(std::equal(p.audio.begin(), p.audio.begin() + (long)n, disc.image.begin() + (long)start)) << seed;
        (p.audio.size() < 65536 ? shortPath : playLoop)++;
        EXPECT_EQ(Count(p.outcome.console, " done"), p.audio.size() < 65536 ? 0u : 1u) << seed << p.outcome.console;
    }
    EXPECT_GT(shortPath, 0);
    EXPECT_GT(playLoop, 0);
}

// How ranges end, on every output path and both builds: a disc of random
// audio with one track per length around the ring's halves (1 sector, under
// a half, a half and a sector, under two halves, ... on the driver paths,
// whose halves are 32768 bytes, about 13.9 sectors; the direct path's are
// twice as long), each track played as a run of its own. Every run must
// play its track whole: the card's stream is the track's audio, on the
// driver paths followed at most by the silence behind the last block.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "tools/driverimage.h"
#include "tools/elfsymbols.h"

using harness::Target;

namespace {

class RangeEnds : public ::testing::TestWithParam<Target> {};

INSTANTIATE_TEST_SUITE_P(Both, RangeEnds, ::testing::Values(Target::Native, Target::Exe),
                         [](const ::testing::TestParamInfo<Target>& info) { return harness::TargetName(info.param); });

const std::vector<uint32_t> kLengths = {1, 13, 14, 27, 28, 41, 55, 56};
constexpr size_t kDriverHalf = 32768;

const char kBackFill[] = "USEDIGPAK=1\n";
const char kPostPending[] = "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n";
const char kAil3[] = "USEDIGPAK=2\n";
const char kDirect[] = "USEDIGPAK=0\n";

// One play run as the report saw it.
struct RunReport {
    long long bytes = -1;
    bool exactAfterShift = false;
    double largestGapMs = -1;
};

std::string Field(const std::string& run, const std::string& key) {
    size_t k = run.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    k += key.size() + 4;
    return run.substr(k, run.find_first_of(",}", k) - k);
}

std::vector<RunReport> Runs(const std::string& report) {
    std::vector<RunReport> runs;
    size_t at = report.find("\"play_runs\": [");
    if (at == std::string::npos) return runs;
    size_t end = report.find(']', at);
    while ((at = report.find('{', at)) != std::string::npos && at < end) {
        std::string text = report.substr(at, report.find('}', at) - at + 1);
        RunReport r;
        r.bytes = atoll(Field(text, "bytes").c_str());
        r.exactAfterShift = Field(text, "exact_after_shift") == "true";
        std::string gap = Field(text, "largest_gap_ms");
        r.largestGapMs = gap.empty() ? -1 : strtod(gap.c_str(), nullptr);
        runs.push_back(r);
        at += text.size();
    }
    return runs;
}

struct Result {
    harness::Played played;
    std::vector<RunReport> runs;
};

fixtures::Disc LengthsDisc() {
    std::vector<fixtures::TrackSpec> tracks;
    for (uint32_t n : kLengths) tracks.push_back({false, n});
    return fixtures::MakeDisc(harness::TempDir(), tracks);
}

// Every track of the disc as a run of its own, through the output the
// configuration lines choose (the DigPak driver and the AIL 3 driver with
// its DIG.INI in the program's directory).
Result PlayEveryTrack(Target target, const fixtures::Disc& disc, const std::string& config, harness::Env env = {}) {
    harness::Env dirs = fixtures::DriverEnv(config);
    env.insert(env.end(), dirs.begin(), dirs.end());
    std::string args;
    for (size_t t = 1; t <= kLengths.size(); t++) args += (args.empty() ? "" : " ") + std::to_string(t) + "-" + std::to_string(t);
    Result r;
    r.played = harness::Play(disc.cue, args, env, target);
    r.runs = Runs(r.played.outcome.report);
    return r;
}

bool AllZero(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::all_of(v.begin() + (long)from, v.begin() + (long)to, [](uint8_t b) { return b == 0; });
}

// Each run played its track whole, judged on the card's output (the WAV,
// split at the runs' lengths) and by the report. exactLength: the stream
// ends with the track; otherwise silence may follow it, less than two
// halves (the rest of the last block's half, and the silenced other half
// the driver goes on to until it is stopped).
void ExpectEveryTrackWhole(const Result& r, const fixtures::Disc& disc, bool exactLength, const std::string& what) {
    const harness::Outcome& o = r.played.outcome;
    ASSERT_EQ(o.exitCode, 0) << what << o.errors;
    EXPECT_EQ(o.errors, "") << what;
    ASSERT_EQ(r.runs.size(), kLengths.size()) << what << o.report;
    // every run ended by itself once its last block had played, none by the
    // drain's time limit
    EXPECT_EQ(o.console.find("Error - Sound output does not move."), std::string::npos) << what << o.console;
    size_t at = 0;
    for (size_t t = 0; t < kLengths.size(); t++) {
        std::string run = what + ", track of " + std::to_string(kLengths[t]) + " sectors";
        std::vector<uint8_t> track = disc.Tracks((int)t + 1, (int)t + 1);
        size_t n = (size_t)r.runs[t].bytes;
        ASSERT_LE(at + n, r.played.audio.size()) << run;
        EXPECT_TRUE(r.runs[t].exactAfterShift) << run << o.report;
        ASSERT_GE(n, track.size()) << run;
        EXPECT_TRUE(fixtures::SameAudioAt(r.played.audio, (size_t)at, track.data(), track.size())) << run;
        if (exactLength)
            EXPECT_EQ(n, track.size()) << run;
        else
            EXPECT_LT(n - track.size(), 2 * kDriverHalf) << run;
        EXPECT_TRUE(AllZero(r.played.audio, at + track.size(), at + n)) << run;
        at += n;
    }
    EXPECT_EQ(at, r.played.audio.size()) << what;
}

}  // namespace

// Post-pending: each half goes to the DigPak driver as a block of its own.
// The first block, queued before the output starts, is posted before the
// playing half is taken, so its start does not count as a finished half:
// a range of one to two halves plays its last block too.
TEST_P(RangeEnds, PostPendingPlaysTheLastBlockOfEveryRange) {
    fixtures::Disc disc = LengthsDisc();
    ExpectEveryTrackWhole(PlayEveryTrack(GetParam(), disc, kPostPending), disc, true, "post-pending");
}

// The drivers that cycle through the ring (DigPak back-fill, AIL 3) play
// whole halves: the rest of the last block's half is silenced, and it is
// the half the last block went into, also where that block was filled
// before the output started (a range of one to two halves).
TEST_P(RangeEnds, RingDriversSilenceTheHalfOfTheLastBlock) {
    fixtures::Disc disc = LengthsDisc();
    for (const char* config : {kBackFill, kAil3})
        ExpectEveryTrackWhole(PlayEveryTrack(GetParam(), disc, config), disc, false, config);
}

// VERIFYDMACYCLING=0 counts the card's interrupt status on the direct path;
// the driver paths have no status to read, and neither their interrupts nor
// the timer ticks tell a finished half there: every range still ends after
// its last block has played.
TEST_P(RangeEnds, WithoutVerifyingTheCyclingEveryPathPlaysTheWholeRange) {
    fixtures::Disc disc = LengthsDisc();
    struct Case {
        const char* config;
        bool exactLength;
    } cases[] = {{kBackFill, false}, {kPostPending, true}, {kAil3, false}, {kDirect, true}};
    for (const Case& c : cases) {
        std::string config = std::string(c.config) + "VERIFYDMACYCLING=0\n";
        ExpectEveryTrackWhole(PlayEveryTrack(GetParam(), disc, config), disc, c.exactLength, config);
    }
}

// With the card's interrupt not hooked, the timer tick alone follows the
// driver: a last block shorter than a tick (a range of a half and a sector
// ends with 160 bytes) starts and ends between two ticks, and a post-pending
// driver found idle after it has played it.
TEST_P(RangeEnds, WithoutTheCardsInterruptEveryDriverPathPlaysTheWholeRange) {
    fixtures::Disc disc = LengthsDisc();
    struct Case {
        const char* config;
        bool exactLength;
    } cases[] = {{kBackFill, false}, {kPostPending, true}, {kAil3, false}};
    for (const Case& c : cases) {
        std::string config = std::string(c.config) + "HOOKSOUNDIRQ=0\n";
        ExpectEveryTrackWhole(PlayEveryTrack(GetParam(), disc, config), disc, c.exactLength, config);
    }
}

// The direct path's last block, shorter than a half, waits for the card to
// stop at the end of the half before it and is started at once: by the
// card's interrupt, or, with the interrupt not hooked, by the drain that
// watches the card's status (the timer tick would come up to a tick late).
// The card's timeline shows no gap of a millisecond inside any run.
TEST_P(RangeEnds, TheLastBlockFollowsWithoutAGapWithOrWithoutTheCardsInterrupt) {
    fixtures::Disc disc = LengthsDisc();
    for (const char* hook : {"HOOKSOUNDIRQ=1\n", "HOOKSOUNDIRQ=0\n", "HOOKSOUNDIRQ=0\nVERIFYDMACYCLING=0\n"}) {
        std::string config = std::string(kDirect) + hook;
        Result r = PlayEveryTrack(GetParam(), disc, config);
        ExpectEveryTrackWhole(r, disc, true, config);
        for (size_t t = 0; t < r.runs.size(); t++) {
            EXPECT_GE(r.runs[t].largestGapMs, 0) << config << t;
            EXPECT_LT(r.runs[t].largestGapMs, 1.0) << config << ", track of " << kLengths[t] << " sectors";
        }
    }
}

// A stop key while the direct path's last block waits for the card to stop
// at the end of the half before it: the run ends at once, and the next run
// starts from a stopped output and plays exactly. The key comes half-way
// through that half: the range (56 sectors) ends with a short block after
// two halves, and the wait begins once the card starts the second half.
// faults: the machine's settings for the run with the key only; played: that
// run, when wanted.
void StopKeyWhileTheLastBlockWaits(Target target, const harness::Env& faults, harness::Played* played = nullptr) {
    fixtures::Disc disc = LengthsDisc();
    std::vector<uint8_t> last = disc.Tracks(8, 8), next = disc.Tracks(7, 7);
    std::string pdir = harness::TempDir();
    ASSERT_TRUE(driverimage::Save(pdir + "/VESKO.CFG", std::vector<uint8_t>(kDirect, kDirect + strlen(kDirect))));
    harness::Env env = {{"VPC_DRIVE_C", harness::TempDir()}, {"VPC_PROGRAM_DIR", pdir}, {"VPC_PATH", "C:\\NOWHERE"}};
    // the same runs without the key tell when the first one starts to sound
    harness::Played free = harness::Play(disc.cue, "8-8 7-7", env, target);
    const std::string& report = free.outcome.report;
    size_t at = report.find("\"time_to_first_sound\": ");
    ASSERT_NE(at, std::string::npos) << report;
    double start = strtod(report.c_str() + at + 23, nullptr);
    char key[32];
    snprintf(key, sizeof key, "%.4f=q", start + 1.5 * 65520 / 176400.0);
    env.push_back({"VPC_KEYS", key});
    env.insert(env.end(), faults.begin(), faults.end());
    harness::Played p = harness::Play(disc.cue, "8-8 7-7", env, target);
    if (played) *played = p;
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<RunReport> runs = Runs(p.outcome.report);
    ASSERT_EQ(runs.size(), 2u) << p.outcome.report;
    // the first run stopped at once, in its second half, with its last
    // block fed and waiting
    size_t note = p.outcome.console.find("Playing last ");
    ASSERT_NE(note, std::string::npos) << p.outcome.console;
    long lastBlock = atol(p.outcome.console.c_str() + note + 13);
    EXPECT_EQ(p.outcome.console.find(" bytes... done\r\n", note), note + 13 + std::to_string(lastBlock).size());
    long half = ((long)last.size() - lastBlock) / 2;
    EXPECT_GT(lastBlock, 0);
    EXPECT_GT(runs[0].bytes, half) << p.outcome.report;
    EXPECT_LT(runs[0].bytes, 2 * half) << p.outcome.report;
    ASSERT_EQ(p.audio.size(), (size_t)runs[0].bytes + next.size());
    EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, last.data(), (size_t)runs[0].bytes));
    EXPECT_TRUE(fixtures::SameAudioAt(p.audio, (size_t)runs[0].bytes, next.data(), next.size()));
    EXPECT_TRUE(runs[1].exactAfterShift) << p.outcome.report;
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "keys_pushed"), 1) << p.outcome.report;
    size_t first = p.outcome.console.find(" done\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(p.outcome.console.find(" done\r\n", first + 1), std::string::npos) << p.outcome.console;
}

// A range whose last block brings fewer new sectors than two displaced reads
// can lie apart: the join puts the last block's start past its data, and the
// range ends where the last read puts it, inside the block before. Nothing
// of that block beyond that end is played. Each track is a run of its own
// (the displacements differ from run to run): every run must end exactly
// where its last read put the range's end, never run on into the next
// track's audio.
TEST_P(RangeEnds, ALastReadDisplacedIntoTheBlockBeforeEndsTheRangeThere) {
    struct Case {
        const char* config;
        const char* jitter;
        uint32_t sectors;  // a last block of 1 new sector, or of 3
    } cases[] = {{"POSERRORPROTECTION=2\n", "2348", 28}, {"POSERRORPROTECTION=4\n", "4700", 27 + 23 + 3}};
    for (const Case& c : cases) {
        std::vector<fixtures::TrackSpec> tracks(20, fixtures::TrackSpec{false, c.sectors});
        fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), tracks);
        std::string pdir = harness::TempDir();
        std::string config = std::string(kDirect) + c.config;
        ASSERT_TRUE(driverimage::Save(pdir + "/VESKO.CFG", std::vector<uint8_t>(config.begin(), config.end())));
        harness::Env env = {{"VPC_DRIVE_C", harness::TempDir()}, {"VPC_PROGRAM_DIR", pdir},
                            {"VPC_PATH", "C:\\NOWHERE"},        {"VPC_CD_JITTER", c.jitter},
                            {"VPC_SEED", "5"}};
        std::string args;
        for (size_t t = 1; t <= tracks.size(); t++) args += (t > 1 ? " " : "") + std::to_string(t) + "-" + std::to_string(t);
        harness::Played p = harness::Play(disc.cue, args, env, GetParam());
        ASSERT_EQ(p.outcome.exitCode, 0) << c.config << p.outcome.errors;
        std::vector<RunReport> runs = Runs(p.outcome.report);
        ASSERT_EQ(runs.size(), tracks.size()) << c.config << p.outcome.report;
        for (size_t t = 0; t < runs.size(); t++)
            EXPECT_TRUE(runs[t].exactAfterShift) << c.config << "track " << t + 1 << p.outcome.report;
    }
}

TEST_P(RangeEnds, StopKeyWhileTheLastBlockWaitsThenTheNextRunPlaysExactly) { StopKeyWhileTheLastBlockWaits(GetParam(), {}); }

// The offset in the EXE's code segment of the instruction after StopOutput's
// store that clears Running (a MOV of 0 to the byte), or -1. The code
// segment is the EXE's load image from its start.
long AfterStopOutputClearsRunning() {
    std::vector<elfsymbols::Symbol> symbols;
    std::string exe = harness::ExePath();
    if (!elfsymbols::Read(exe.substr(0, exe.find_last_of('/') + 1) + "vessiko.elf", symbols)) return -1;
    const elfsymbols::Symbol* stop = elfsymbols::Find(symbols, "_Z10StopOutputv");
    const elfsymbols::Symbol* running = elfsymbols::Find(symbols, "Running");
    FILE* f = fopen(exe.c_str(), "rb");
    if (!stop || !running || !f) return f ? (fclose(f), -1) : -1;
    std::vector<uint8_t> image(0x20000);
    image.resize(fread(image.data(), 1, image.size(), f));
    fclose(f);
    if (image.size() < 10) return -1;
    size_t code = (size_t)(image[8] | image[9] << 8) * 16;
    const uint8_t store[5] = {0xC6, 0x06, (uint8_t)running->value, (uint8_t)(running->value >> 8), 0x00};
    for (uint32_t at = stop->value; at + 5 <= stop->value + stop->size && code + at + 5 <= image.size(); at++)
        if (memcmp(&image[code + at], store, 5) == 0) return (long)at + 5;
    return -1;
}

// The same stop key, and a timer tick right after StopOutput has cleared
// Running, where the next store would clear the deferred last block (the
// program's exact instruction, VPC_TIMER_AT): a tick that found the output
// stopped and the block still deferred would count the stopped card's
// half and start the block and the output again, and the next run would
// begin with the output taken as running. StopOutput clears both with
// interrupts off, so the tick comes after both: it starts nothing on the
// card (a restart is paused again at once, and the next run starts the
// card afresh: only the count of the card's starts shows it), and the next
// run plays exactly and ends cleanly. Only the EXE: on the host build no
// interrupt comes between two stores.
TEST(RangeEndsExe, TimerTickWhileTheStopClearsTheDeferredBlockThenTheNextRunPlaysExactly) {
    long at = AfterStopOutputClearsRunning();
    ASSERT_GE(at, 0) << "no store to Running in StopOutput in " << harness::ExePath();
    char point[16];
    snprintf(point, sizeof point, "%lX", at);
    harness::Played untimed, p;
    StopKeyWhileTheLastBlockWaits(Target::Exe, {}, &untimed);
    StopKeyWhileTheLastBlockWaits(Target::Exe, {{"VPC_TIMER_AT", point}}, &p);
    // the program reached the point once, in the first run's stop
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "cpu_timer_at_reached"), 1) << p.outcome.report;
    // the card started as often as without the tick: the first run's ring,
    // the second run's ring and its last block
    long long starts = harness::ReportNumber(untimed.outcome.report, "sb_transfers_started");
    EXPECT_EQ(starts, 3) << untimed.outcome.report;
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_transfers_started"), starts) << p.outcome.report;
}

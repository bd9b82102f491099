// Whole play runs on the virtual PC: what the card played against what the
// disc holds, the transcript, the screen, keys, slow drives and failures.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/cdrom/cdrom.h"
#include "src/playback/playback.h"
#include "src/platform/platform.h"
#include "vpc/disc.h"

namespace {

using harness::Played;

Played Play(const fixtures::Disc& disc, const std::string& args, harness::Env env = {}) {
    return harness::Play(disc.cue, args, env);
}

// Positions of the given texts in order in s; fails at the first one missing.
void ExpectInOrder(const std::string& s, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (auto& p : parts) {
        size_t found = s.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": [" << p << "]\n" << s;
        at = found + p.size();
    }
}

using harness::Count;

const std::vector<fixtures::TrackSpec> kDataAndThreeAudio = {{true, 300}, {false, 400}, {false, 275}, {false, 520}};

}  // namespace

TEST(PlayRun, WholeDiscWithDataTrackPlaysExactlyTheAudioTracks) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), kDataAndThreeAudio);
    Played p = Play(disc, "");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> expected = disc.Tracks(2, 4);
    ASSERT_EQ(p.audio.size(), expected.size());
    EXPECT_TRUE(fixtures::SameAudio(p.audio, expected));
    ExpectInOrder(p.outcome.console,
                  {"\r\ntracks 1-end\r\n", "--------------- Sound Card Setup ---------------\r\n",
                   "DMA-Buffer PhysAddress DMA-8 DMA-16 I/O-Port IRQ\r\n", "Allocated cache buffers - ",
                   " x 63504 bytes\r\n", "--------------------------- .WAV Header ---------------------------",
                   "     1    2      44100     176400        4            16    " + std::to_string(expected.size()) + "\r\n",
                   "128k DMA 16 bit DAC auto-init mode with FIFO enabled!\r\n",
                   "\r\nBuf Lag PosErr Errors F1..F12   Mixer\r\n", "Playing last ", " done\r\n"});
    EXPECT_EQ(p.outcome.dosOut.find("low buffers"), std::string::npos);
}

TEST(PlayRun, RangesPlayTheirTracks) {
    std::vector<fixtures::TrackSpec> eight;
    for (int i = 0; i < 8; i++) eight.push_back({false, (uint32_t)(60 + 7 * i)});
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), eight);
    struct Case {
        const char* args;
        int first, last;
        const char* announced;
    } cases[] = {
        {"3", 3, 8, "tracks 3-end"},
        {"4-4", 4, 4, "tracks 4-4"},
        {"7-3", 7, 8, "tracks 7-end"},
        {"2-40", 2, 8, "tracks 2-40"},
        {"15-20", 8, 8, "tracks 15-20"},
    };
    for (auto& c : cases) {
        Played p = Play(disc, c.args);
        ASSERT_EQ(p.outcome.exitCode, 0) << c.args << p.outcome.errors;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, c.first, c.last)) << c.args;
        EXPECT_NE(p.outcome.dosOut.find(c.announced), std::string::npos) << c.args;
    }
}

TEST(PlayRun, TwoArgumentsPlayOneAfterTheOther) {
    std::vector<fixtures::TrackSpec> four = {{false, 80}, {false, 90}, {false, 100}, {false, 110}};
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), four);
    Played p = Play(disc, "4 2-3");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> expected = disc.Tracks(4, 4), second = disc.Tracks(2, 3);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(fixtures::SameAudio(p.audio, expected));
    ExpectInOrder(p.outcome.console, {"tracks 4-end", " done", "tracks 2-3", " done"});
}

TEST(PlayRun, ExactMultipleOfTheHalfEndsWithoutLastBlockNote) {
    // 4095 sectors are 147 halves of 65520 bytes exactly.
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 4095}});
    Played p = Play(disc, "");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
    EXPECT_EQ(p.outcome.console.find("Playing last"), std::string::npos);
    EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos);
}

TEST(PlayRun, ShortRangePlaysSingleCycleWithoutStatusLine) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 10}, {false, 200}});
    Played p = Play(disc, "1-1");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
    EXPECT_EQ(p.outcome.console.find("Buf Lag"), std::string::npos);
    EXPECT_EQ(p.outcome.console.find(" done"), std::string::npos);
}

TEST(PlayRun, DisplacedReadsWithinReachStillPlayExactly) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 900}});
    Played p = Play(disc, "", {{"VPC_CD_JITTER", "2348"}, {"VPC_SEED", "7"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> all = disc.Tracks(1, 1);
    // The first block has nothing to be compared with: the whole stream is
    // shifted by its displacement.
    ASSERT_GT(p.audio.size(), 8192u);
    long shift = fixtures::FindOffset(all, std::vector<uint8_t>(p.audio.begin(), p.audio.begin() + 4096), 4096);
    ASSERT_GE(shift, 0);
    size_t n = p.audio.size() < all.size() - (size_t)shift ? p.audio.size() : all.size() - (size_t)shift;
    EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, all.data() + shift, n));
    EXPECT_GT(n, all.size() - 2 * 2352u);  // at most the displacement is missing at the end
    EXPECT_GT(harness::ReportNumber(p.outcome.report, "cd_displaced_reads"), 10);
}

TEST(PlayRun, SlowDriveUnderrunsButEndsCleanly) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 700}});
    Played p = Play(disc, "", {{"VPC_CD_SPEED", "0.5"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    // Where the feeder had nothing for a half of the ring, the card plays
    // it as silence, never the audio it played there before; every byte of
    // the range still reaches it, in order, between such halves.
    size_t silences = 0;
    EXPECT_TRUE(fixtures::SameAudio(fixtures::WithoutSilence(p.audio, 65536, silences), disc, 1, 1));
    EXPECT_GT(silences, 0u);
    EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos);
}

TEST(PlayRun, StatusLineIsRedrawnInPlaceUnderItsHeader) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 1500}});
    Played p = Play(disc, "");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    const std::string& screen = p.outcome.screen;
    size_t header = screen.find("Buf Lag PosErr Errors F1..F12   Mixer\n");
    ASSERT_NE(header, std::string::npos) << screen;
    std::string line = screen.substr(header + 38, screen.find('\n', header + 38) - header - 38);
    // Buf(3) Lag(4) blank PosErr(6) Errors(7) blank mixer(15); the last
    // block's note and " done" follow on a line of their own
    ASSERT_EQ(line.size(), 37u) << "[" << line << "]";
    size_t next = header + 38 + line.size() + 1;
    EXPECT_EQ(screen.substr(next, screen.find('\n', next) - next), "Playing last 55440 bytes... done");
    EXPECT_EQ(line.substr(7, 1), " ");
    EXPECT_EQ(line.substr(21, 1), " ");
    EXPECT_EQ(line.substr(22, 15), "F1(DAC)   15x15");
    EXPECT_GT(Count(p.outcome.console, "\r  "), 3u);  // drawn many times, always from the line's start
}

namespace {

uint32_t heapBefore;

void Body(int32_t first, int32_t last) {
    InitCdAccess();  // start-up: the drive count and the request area, before the heap is measured
    heapBefore = HeapMemAvail();
    bool hadReference = !IsNull(ReferenceSector);
    PlayRange(first, last);
    // The reference sector of the overlap check is kept from run to run.
    uint32_t kept = !hadReference && !IsNull(ReferenceSector) ? 2352 : 0;
    harness::Note(HeapMemAvail() + kept == heapBefore ? "heap restored" : "heap leaked");
}

}  // namespace

TEST(PlayRun, EverySetUpFailureHasItsLineAndLeaksNothing) {
    fixtures::Disc audio = fixtures::MakeDisc(harness::TempDir(), {{false, 200}});
    fixtures::Disc dataOnly = fixtures::MakeDisc(harness::TempDir(), {{true, 200}});
    struct Case {
        harness::Env env;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"VPC_CD", audio.cue}, {"VPC_BLASTER", "none"}}, {"BLASTER env. string or parameter(s) missing\r\n"}},
        {{{"VPC_CD", "none"}}, {"CD error - no disk in drive.", "Error opening file\r\n"}},
        {{{"VPC_CD", dataOnly.cue}}, {"Error - CD is not detected as an audio CD.", "Error opening file\r\n"}},
        {{{"VPC_CD", audio.cue}, {"VPC_MEMORY", "300"}},
         {"Memory Error: Not enough memory to allocate at least 3 buffers.", "Error opening file\r\n"}},
        {{{"VPC_CD", audio.cue}, {"VPC_SB_DSP", "none"}}, {"Unable to reset DSP chip\r\n"}},
        {{{"VPC_CD", audio.cue}, {"VPC_BLASTER", "A220 I5 D1 H4 T6"}},
         {"File is 16-bit--invalid 16-bit DMA channel\r\n", "InitDMADSP() fails\r\n"}},
    };
    for (auto& c : cases) {
        harness::Outcome o = harness::RunOnMachine([] { Body(1, 0); }, c.env);
        ASSERT_EQ(o.exitCode, 0) << o.errors;
        ExpectInOrder(o.dosOut, c.lines);
        EXPECT_EQ(o.notes, "heap restored") << c.lines[0];
    }
    harness::Outcome played = harness::RunOnMachine([] { Body(1, 0); }, {{"VPC_CD", audio.cue}});
    EXPECT_EQ(played.notes, "heap restored");
}

// Served by the timer tick alone, the feeder can see the card change halves
// before the tick counts the change; the range must still play to its last
// byte, whether the halves are counted by the card's status or by the DMA
// count.
TEST(PlayRun, TimerTickAloneStillPlaysTheWholeRange) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 900}, {false, 640}});
    const char* configs[] = {"HOOKSOUNDIRQ=0\nVERIFYDMACYCLING=0\n", "HOOKSOUNDIRQ=0\nVERIFYDMACYCLING=1\n",
                             "HOOKSOUNDIRQ=1\nVERIFYDMACYCLING=1\n"};
    for (const char* config : configs) {
        std::string dir = harness::TempDir();
        FILE* f = fopen((dir + "/VESKO.Cfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(config, f);
        fclose(f);
        Played p = Play(disc, "1-1 2", {{"VPC_DRIVE_C", dir}});
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 2)) << config;
    }
}

// The range's last, shorter block plays exactly once, whether the card
// lets a command given during a block take over at the block's end (the
// documented card) or restarts at once from where the DMA channel stands (as
// emulated cards do): the card is stopped at the end of the half before the
// last block, and the block starts on its own. That holds for a last block
// in the ring's second half before the ring has gone round once (42
// sectors), on the 16-bit and the 8-bit channel, by the card's interrupt and
// by the timer tick alone.
TEST(PlayRun, TheLastShortBlockPlaysOnceWhateverTheCardDoesWithANewCommand) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 42}, {false, 900}});
    struct Case {
        const char* args;
        const char* blaster;
        const char* dmas;  // the card's channels: without a 16-bit one, 16-bit data goes over the 8-bit one
        const char* config;
        int track;
        uint32_t half;
    } cases[] = {
        {"1-1", "A220 I5 D1 H5 T6", "1,5", "", 1, 65520},
        {"2-2", "A220 I5 D1 H5 T6", "1,5", "", 2, 65520},
        {"2-2", "A220 I5 D1 H1 T6", "1", "", 2, 32768},
        {"2-2", "A220 I5 D1 H5 T6", "1,5", "HOOKSOUNDIRQ=0\n", 2, 65520},
        {"1-1", "A220 I5 D1 H5 T6", "1,5", "HOOKSOUNDIRQ=0\nVERIFYDMACYCLING=0\n", 1, 65520},
    };
    for (const char* mode : {"end", "now"}) {
        for (auto& c : cases) {
            std::string dir = harness::TempDir();
            FILE* f = fopen((dir + "/VESKO.Cfg").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.config, f);
            fclose(f);
            Played p = Play(disc, c.args,
                            {{"VPC_DRIVE_C", dir}, {"VPC_BLASTER", c.blaster}, {"VPC_SB_DMAS", c.dmas},
                             {"VPC_SB_NEW_BLOCK", mode}});
            std::string what = std::string(mode) + " " + c.args + " " + c.blaster + " " + c.config;
            ASSERT_EQ(p.outcome.exitCode, 0) << what << p.outcome.errors;
            std::vector<uint8_t> range = disc.Tracks(c.track, c.track);
            EXPECT_TRUE(fixtures::SameAudio(p.audio, range)) << what;
            EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_stale_bytes"), 0) << what;
            std::string note = "Playing last " + std::to_string(range.size() % c.half) + " bytes... done";
            EXPECT_NE(p.outcome.screen.find(note), std::string::npos) << what << p.outcome.screen;
        }
    }
}

// The built-in demo disc with default settings: its audio tracks follow the
// data track and run to the end of the image; the card plays exactly them,
// and the report says so.
TEST(PlayRun, DemoDiscPlaysExactlyItsAudioTracks) {
    std::string bin = harness::ReadFile(std::string(VESSIKO_BUILD_DIR) + "/demo/demo.bin");
    std::string cue = harness::ReadFile(std::string(VESSIKO_BUILD_DIR) + "/demo/demo.cue");
    size_t track2 = cue.find("TRACK 02 AUDIO");
    ASSERT_NE(track2, std::string::npos) << cue;
    unsigned m, s, f;
    ASSERT_EQ(sscanf(cue.c_str() + cue.find("INDEX 01", track2), "INDEX 01 %u:%u:%u", &m, &s, &f), 3);
    size_t start = vpc::MsfToFrames(m, s, f) * (size_t)vpc::kRawSectorBytes;
    std::string wav = harness::TempDir() + "/demo.wav";
    harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", "demo"}, {"VPC_AUDIO", "wav:" + wav}});
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::vector<uint8_t> played = fixtures::WavData(wav);
    ASSERT_EQ(played.size(), bin.size() - start);
    EXPECT_TRUE(fixtures::SameAudio(played.data(), played.size(), (const uint8_t*)bin.data() + start,
                                    bin.size() - start));
    EXPECT_NE(o.report.find("\"exact\": true"), std::string::npos);
    EXPECT_EQ(o.report.find("\"exact\": false"), std::string::npos);
    // The DSP took every byte although it is busy after each, and the ring's
    // channel only ever read memory.
    EXPECT_EQ(harness::ReportNumber(o.report, "sb_dsp_writes_lost"), 0);
    EXPECT_EQ(harness::ReportNumber(o.report, "dma_wrong_direction_bytes"), 0);
    EXPECT_EQ(harness::ReportNumber(o.report, "dma_verify_bytes"), -1);
    ExpectInOrder(o.console, {"\r\ntracks 1-end\r\n", "Allocated cache buffers - ",
                              "128k DMA 16 bit DAC auto-init mode with FIFO enabled!\r\n", " done\r\n"});
}

// The waits for the card's last block give up the time slice too: a short
// range (one single-cycle block, no play loop) in a Windows box still
// releases it while the block plays, and plays exactly.
TEST(PlayRun, TheWaitForTheLastBlockGivesUpTheTimeSlice) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 20}});
    Played p = Play(disc, "", {{"VPC_WINDOWS", "1"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
    EXPECT_GT(harness::ReportNumber(p.outcome.report, "windows_slice_releases"), 10) << p.outcome.report;
}

// On IRQ 7 a request that vanishes before the acknowledge (here a glitch on
// line 6) arrives as a spurious IRQ 7 on the card's vector: the handler finds
// its line not in service and leaves it alone, without a critical section or
// an end-of-interrupt, and the run plays on exactly.
TEST(PlayRun, SpuriousInterruptsOnTheCardsLineAreIgnored) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 500}});
    harness::Env env = {{"VPC_BLASTER", "A220 I7 D1 H5 T6"}, {"VPC_SB_IRQS", "7"}, {"VPC_WINDOWS", "1"}};
    Played clean = Play(disc, "", env);
    env.push_back({"VPC_IRQ_GLITCHES", "6@1.0,6@1.7,6@2.3,6@3.1,6@4.4,6@5.2"});
    Played p = Play(disc, "", env);
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
    EXPECT_NE(p.outcome.report.find("\"exact\": true"), std::string::npos);
    EXPECT_NE(p.outcome.report.find("\"spurious_interrupts\": {\"7\": 6, \"15\": 0}"), std::string::npos) << p.outcome.report;
    // Every real card interrupt was served; the spurious ones entered no
    // critical section: as many as in the run without them.
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "sb_irqs_acknowledged"),
              harness::ReportNumber(p.outcome.report, "sb_irqs_raised"));
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "windows_critical_entered"),
              harness::ReportNumber(clean.outcome.report, "windows_critical_entered"));
    EXPECT_EQ(harness::ReportNumber(p.outcome.report, "windows_critical_depth"), 0);
}

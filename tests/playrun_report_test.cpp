// The play-run report judged against what the card really played: the first
// block's displacement (`shift`), the stream against the disc displaced by it
// (`exact_after_shift`), and the drive's read buffer, whose sectors come back
// with the displacement they were first read with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace {

using harness::Played;

using harness::Play;

// The raw text of a field of the n-th play run of the report ("" when absent).
std::string RunField(const std::string& report, int n, const std::string& key) {
    size_t at = report.find("\"play_runs\": [");
    for (int i = 0; i <= n && at != std::string::npos; i++) at = report.find('{', at + 1);
    if (at == std::string::npos) return "";
    std::string run = report.substr(at, report.find('}', at) - at);
    size_t k = run.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    k += key.size() + 4;
    return run.substr(k, run.find_first_of(",}", k) - k);
}

// The displacement of the played stream against the disc's audio from
// `start` on, told from the first 4096 bytes played.
long TrueShift(const std::vector<uint8_t>& played, const std::vector<uint8_t>& image, size_t start) {
    std::vector<uint8_t> head(played.begin(), played.begin() + 4096);
    long at = fixtures::FindOffset(image, head, 4096);
    return at < 0 ? -1000000 : at - (long)start;
}

using harness::ErrorsColumn;

}  // namespace

// Displaced reads: every join is exact but the whole stream is displaced by
// the first block's displacement; the report finds it, and the stream is
// exact after it. A bad sector in the middle makes it inexact.
TEST(PlayRunReport, ShiftOfTheFirstBlockAndExactnessAfterIt) {
    // Track 1 lies before the range, so a read displaced backwards still
    // returns audio.
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}, {false, 900}});
    const size_t start = 100 * 2352;
    struct Case {
        const char* jitter;
        const char* seed;
        const char* bad;
        bool exactAfterShift;
    } cases[] = {
        {"0", "1", "", true},
        {"2348", "7", "", true},
        {"2348", "2", "", true},
        {"2348", "7", "550", false},
    };
    bool sawNegative = false, sawPositive = false;
    std::string shifts;
    for (const Case& c : cases) {
        Played p = Play(disc.cue, "2", {{"VPC_CD_JITTER", c.jitter}, {"VPC_SEED", c.seed}, {"VPC_CD_BAD", c.bad}});
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        const std::string& r = p.outcome.report;
        long shift = TrueShift(p.audio, disc.image, start);
        EXPECT_EQ(RunField(r, 0, "shift"), std::to_string(shift)) << c.jitter << " " << c.seed << r;
        EXPECT_EQ(RunField(r, 0, "exact_after_shift"), c.exactAfterShift ? "true" : "false") << c.seed << r;
        EXPECT_EQ(RunField(r, 0, "exact"), shift == 0 && !*c.bad ? "true" : "false") << c.seed;
        if (c.exactAfterShift) {
            // what the report claims, checked against the stream itself
            size_t n = std::min(p.audio.size(), disc.image.size() - start - shift);
            EXPECT_GT(n, 900 * 2352u - 2 * 2348);
            EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, disc.image.data() + start + shift, n));
        }
        shifts += " " + std::to_string(shift);
        sawNegative = sawNegative || shift < 0;
        sawPositive = sawPositive || shift > 0;
    }
    EXPECT_TRUE(sawNegative && sawPositive) << shifts;
}

// The demo disc: track 2 follows two seconds of stored silence, so a read
// displaced backwards begins the stream with silence, which matches anywhere;
// the displacement is still told from the music after it. Two runs are
// reported apart.
TEST(PlayRunReport, StreamStartingInSilenceAndTwoRuns) {
    for (const char* seed : {"2", "5", "9"}) {
        Played p = Play("demo", "2-2 4-4", {{"VPC_CD_JITTER", "2348"}, {"VPC_SEED", seed}});
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        const std::string& r = p.outcome.report;
        EXPECT_EQ(RunField(r, 0, "first_sector"), "750") << r;
        EXPECT_EQ(RunField(r, 1, "first_sector"), "5100") << r;
        EXPECT_EQ(RunField(r, 0, "exact_after_shift"), "true") << seed << r;
        EXPECT_EQ(RunField(r, 1, "exact_after_shift"), "true") << seed << r;
        long bytes = std::stol(RunField(r, 0, "bytes"));
        std::string bin = harness::ReadFile(std::string(VESSIKO_BUILD_DIR) + "/demo/demo.bin");
        long shift = std::stol(RunField(r, 0, "shift"));
        // the first run's stream is the disc's audio from 750 x 2352 + shift
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, (const uint8_t*)bin.data() + 750 * 2352 + shift, (size_t)bytes))
            << seed;
    }
}

// The drive keeps the sectors of its last request. Read in plain order,
// every block begins with the two overlap sectors still in the buffer: they
// come back with the old displacement and join exactly, so the "Errors"
// column shows nothing, while the rest of the block carries a new one, a
// seam in every block. Reading out of order, no request begins in the
// buffer, and every join stays exact.
TEST(PlayRunReport, ReadBufferSeamsShowOnlyWithoutOutOfOrderReading) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 1200}});
    harness::Env env = {{"VPC_CD_BUFFER", "32"}, {"VPC_CD_JITTER", "2348"}, {"VPC_SEED", "11"}};
    Played out = Play(disc.cue, "/CCM=1", env);
    Played plain = Play(disc.cue, "/CCM=0", env);
    for (Played* p : {&out, &plain}) ASSERT_EQ(p->outcome.exitCode, 0) << p->outcome.errors;

    EXPECT_EQ(RunField(out.outcome.report, 0, "exact_after_shift"), "true") << out.outcome.report;
    EXPECT_EQ(harness::ReportNumber(out.outcome.report, "cd_buffer_seams"), 0);
    EXPECT_EQ(harness::ReportNumber(out.outcome.report, "cd_buffered_sectors"), 0);

    const std::string& r = plain.outcome.report;
    EXPECT_EQ(RunField(r, 0, "exact_after_shift"), "false") << r;
    long blocks = (1200 - 27 + 24) / 25;  // every block after the first
    EXPECT_GE(harness::ReportNumber(r, "cd_buffer_seams"), blocks - 2) << r;
    EXPECT_EQ(harness::ReportNumber(r, "cd_buffered_sectors"), 2 * blocks) << r;
    EXPECT_EQ(ErrorsColumn(plain.outcome.screen), "0") << plain.outcome.screen;
    // the stream really has seams: it leaves the disc's audio after the
    // first block
    long shift = std::stol(RunField(r, 0, "shift"));
    ASSERT_GE(shift + 27 * 2352, 0);
    EXPECT_FALSE(std::equal(plain.audio.begin() + 27 * 2352, plain.audio.begin() + 52 * 2352,
                            disc.image.begin() + shift + 27 * 2352));
}

// Track 3 of the demo disc ends in 75 sectors of digital silence (the next
// track's stored pregap). Joins there cannot be placed: every shift matches,
// and a read displaced there moves the stream by its displacement. The
// report counts such re-alignments and judges the stream piecewise across
// them; the card played the track's music exactly, then silence, and at most
// an overlap's reach of the next track's first bytes.
TEST(PlayRunReport, JoinsInsideSilenceAreReAlignmentsNotErrors) {
    const long kSector = 2352, first = 2625, next = 5100, musicEnd = 5025;
    const long reach = 4 * kSector - 4;
    std::string image = harness::ReadFile(std::string(VESSIKO_BUILD_DIR) + "/demo/demo.bin");
    const uint8_t* disc = (const uint8_t*)image.data();
    std::string cdir = harness::TempDir();
    fixtures::WriteFile(cdir + "/VESKO.Cfg", "POSERRORPROTECTION=4\n");
    struct Case {
        const char* jitter;
        const char* seed;
        bool realigned;
    } cases[] = {
        {"4700@0.3", "4", true},  // ends with 4576 bytes of track 4
        {"4700@0.3", "5", true},  // 1248 bytes of track 4, and 2488 bytes short
        {"4700@0.3", "6", true},  // only the stream's length shows it: 1204 bytes short
        {"0", "4", false},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.jitter) + " seed " + c.seed;
        Played p = Play("demo", "3-3",
                        {{"VPC_CD_JITTER", c.jitter}, {"VPC_SEED", c.seed}, {"VPC_DRIVE_C", cdir},
                         {"VPC_PROGRAM_DIR", harness::TempDir()}, {"VPC_PATH", "C:\\NOWHERE"}});
        ASSERT_EQ(p.outcome.exitCode, 0) << what << p.outcome.errors;
        const std::string& r = p.outcome.report;
        EXPECT_EQ(RunField(r, 0, "first_sector"), "2625") << what << r;
        EXPECT_EQ(RunField(r, 0, "exact_after_shift"), "true") << what << r;
        long realignments = std::stol(RunField(r, 0, "silent_realignments"));
        EXPECT_EQ(realignments > 0, c.realigned) << what << r;
        // What the card played: the music exactly, silence, and the next
        // track's head; never more than the reach off the range's length.
        long music = (musicEnd - first) * kSector, range = (next - first) * kSector;
        long played = (long)p.audio.size();
        ASSERT_GE(played, music) << what;
        EXPECT_LE(std::labs(played - range), reach) << what;
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, disc + first * kSector, (size_t)music)) << what;
        long sound = music;  // the first byte after the music that is not 0
        while (sound < played && p.audio[sound] == 0) sound++;
        bool ok = false;
        for (long length = played - sound; length <= reach && length <= played - music && !ok; length++)
            ok = std::equal(p.audio.end() - length, p.audio.end(), disc + next * kSector);
        EXPECT_TRUE(ok) << what << ": " << played - sound << " bytes after the silence are not the next track's";
    }
}

// The card's idle stretches inside a run (`largest_gap_ms`), which the
// stream cannot show. A range that ends in a shorter last block: the card
// stops at the end of the half before it and the program starts the block
// at once, from the interrupt that counts that half where the card's
// interrupt is hooked, else from the drain that watches the card's status.
TEST(PlayRunReport, TheCardsLongestIdleStretchInsideARun) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}, {false, 60}});
    std::string cdir = harness::TempDir();
    for (bool hooked : {true, false}) {
        fixtures::WriteFile(cdir + "/VESKO.Cfg", hooked ? "HOOKSOUNDIRQ=1\n" : "HOOKSOUNDIRQ=0\n");
        Played p = Play(disc.cue, "2", {{"VPC_DRIVE_C", cdir}, {"VPC_PATH", "C:\\NOWHERE"}});
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        const std::string& r = p.outcome.report;
        EXPECT_EQ(RunField(r, 0, "exact"), "true") << r;
        double gap = std::stod(RunField(r, 0, "largest_gap_ms"));
        EXPECT_GT(gap, 0.0) << r;
        EXPECT_LT(gap, 1.0) << r;
    }
}

// Whole play runs on discs laid out as users have them: audio hidden before
// track 1, data tracks after or between the audio, tables of contents that a
// driver misreports, and overlaps too large for the cache pool. What the card
// played is compared with what the disc holds, for the native system and for
// VESSIKO.EXE on the machine's emulated CPU.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/cdrom/cdrom.h"

using harness::Target;

namespace {

class DiscRanges : public ::testing::TestWithParam<Target> {};

INSTANTIATE_TEST_SUITE_P(Both, DiscRanges, ::testing::Values(Target::Native, Target::Exe),
                         [](const ::testing::TestParamInfo<Target>& info) { return harness::TargetName(info.param); });

using harness::Played;

Played Play(Target target, const std::string& cue, const std::string& args, harness::Env env = {}) {
    return harness::Play(cue, args, env, target);
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using harness::Count;

const char kTrackInfoError[] = "\r\nError reading CD track info.\r\nError opening file\r\n";

}  // namespace

// Track 1's INDEX 01 lies a second into the disc; the second before it is
// audio too (INDEX 00 at 00:00:00). Reading starts at INDEX 01, and every
// range ends where its last track does.
TEST_P(DiscRanges, AudioHiddenBeforeTrackOneIsNotPlayedAsTrackOne) {
    std::string dir = harness::TempDir();
    // Three stretches of distinct audio: the hidden second, track 1, track 2.
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 75}, {false, 200}, {false, 150}});
    fixtures::WriteFile(disc.cue,
                       "FILE \"disc.bin\" BINARY\n"
                       "  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:01:00\n"
                       "  TRACK 02 AUDIO\n    INDEX 01 00:03:50\n");
    // The drive's table: track 1 at 00:03:00, track 2 at 00:05:50, the
    // lead-out at 00:07:50 (frames from 00:00:00).
    harness::Outcome toc = harness::RunOnMachine(
        [] {
            InitCdAccess();
            ReadToc();
            harness::Note(std::to_string(DiscToc.TrackStart[1]) + " " + std::to_string(DiscToc.TrackStart[2]) + " " +
                          std::to_string(DiscToc.LeadOutFrames));
        },
        {{"VPC_CD", disc.cue}});
    EXPECT_EQ(toc.notes, "225 425 575") << toc.errors;

    Played p = Play(GetParam(), disc.cue, "1-1 2 0");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> expected = Join({disc.Tracks(2, 2), disc.Tracks(3, 3), disc.Tracks(2, 3)});
    EXPECT_EQ(p.audio.size(), expected.size());
    EXPECT_TRUE(fixtures::SameAudio(p.audio, expected));
    EXPECT_EQ(Count(p.outcome.report, "\"exact\": true"), 3u) << p.outcome.report;
}

// Raw reading returns a data track's sectors as they are: a range stops
// where the first data track after its first track begins, and a range
// that starts on a data track holds no audio at all and says so.
TEST_P(DiscRanges, DataTracksAreNeverPlayed) {
    struct Case {
        const char* name;
        std::vector<fixtures::TrackSpec> tracks;
        const char* args;
        std::vector<std::pair<int, int>> played;  // the tracks of each run that plays, in order
        int dataTrack;                            // the track the other runs start on
        size_t refused;                           // runs that end with its line
    } cases[] = {
        {"audio, then data (CD-Extra)", {{false, 200}, {false, 150}, {true, 120}}, "0 2 1-3 3 9", {{1, 2}, {2, 2}, {1, 2}}, 3, 2},
        {"data between the audio", {{false, 200}, {true, 100}, {false, 150}}, "1 1-3 2 3", {{1, 1}, {1, 1}, {3, 3}}, 2, 1},
        {"data first", {{true, 100}, {false, 200}, {false, 150}}, "0 1-2", {{2, 3}, {2, 2}}, 1, 0},
    };
    for (auto& c : cases) {
        fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), c.tracks);
        Played p = Play(GetParam(), disc.cue, c.args);
        ASSERT_EQ(p.outcome.exitCode, 0) << c.name << p.outcome.errors;
        std::vector<std::vector<uint8_t>> runs;
        for (auto& r : c.played) runs.push_back(disc.Tracks(r.first, r.second));
        std::vector<uint8_t> expected = Join(runs);
        EXPECT_EQ(p.audio.size(), expected.size()) << c.name;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, expected)) << c.name;
        std::string line = "\r\nError - track " + std::to_string(c.dataTrack) + " is a data track.\r\nError opening file\r\n";
        EXPECT_EQ(Count(p.outcome.dosOut, line), c.refused) << c.name << "\n" << p.outcome.dosOut;
        EXPECT_EQ(Count(p.outcome.dosOut, "Error reading CD track info."), 0u) << c.name;
        EXPECT_EQ(Count(p.outcome.report, "\"exact\": true"), c.played.size()) << c.name;
    }
}

// A driver that misreports the table of contents (DOSBox 0.74's MSCDEX does
// so for a disc of WAVE files) gives ranges that are empty, wrap or run past
// the lead-out. The table is checked as a whole: where its starts do not rise
// to the lead-out, or the lead-out lies past 99:59:74, every run ends with
// the track info error and plays nothing; a table in order still refuses a
// range that starts before 00:02:00, and plays the others.
TEST_P(DiscRanges, RangesTheTableCannotHoldEndWithTheTrackInfoError) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 200}, {false, 150}, {false, 100}});
    struct Case {
        const char* toc;
        const char* args;
        size_t errors;
        int playFirst, playLast;  // the tracks the last argument plays; 0: none
    } cases[] = {
        // Track 3 and the lead-out as DOSBox reported them: track 3 lies
        // past the lead-out, which lies 150 minutes into the disc. Track 12
        // is lowered to the last, 3.
        {"3=202:58:21,leadout=149:52:17", "0 3 2-2 12 1-1", 5, 0, 0},
        // The lead-out inside track 2.
        {"leadout=00:05:00", "3 2-2 2 1-1", 4, 0, 0},
        // Starts that fall: track 2 before track 1.
        {"2=00:01:10", "1 1-2 3", 3, 0, 0},
        // After every start, but further than a disc reaches; a range to
        // it would hold more than 2^31 bytes.
        {"leadout=202:58:21", "2-2 3", 2, 0, 0},
        {"leadout=100:00:00", "1", 1, 0, 0},
        // Track 1 before 00:02:00, where no sector is; the rest is in order.
        {"1=00:01:00", "1-1 2-2", 1, 2, 2},
    };
    for (auto& c : cases) {
        // The keys only end runs that would play for hours off a table
        // nobody checked; every run here takes a few seconds at most.
        Played p = Play(GetParam(), disc.cue, c.args, {{"VPC_CD_TOC", c.toc}, {"VPC_KEYS", "30=q,60=q,90=q,120=q"}});
        ASSERT_EQ(p.outcome.exitCode, 0) << c.toc << p.outcome.errors;
        EXPECT_EQ(Count(p.outcome.dosOut, kTrackInfoError), c.errors) << c.toc << "\n" << p.outcome.dosOut;
        std::vector<uint8_t> expected = c.playFirst ? disc.Tracks(c.playFirst, c.playLast) : std::vector<uint8_t>();
        EXPECT_TRUE(fixtures::SameAudio(p.audio, expected)) << c.toc;
        EXPECT_EQ(Count(p.outcome.console, "Allocated cache buffers"), c.playFirst ? 1u : 0u) << c.toc;
        EXPECT_EQ(Count(p.outcome.dosOut, "DataLength"), c.playFirst ? 1u : 0u) << c.toc;
    }
}

// The feeder waits for a whole half of the ring, the reader for a free
// buffer: an overlap that leaves the other buffers less than a half of new
// audio would make both wait for ever. The open lowers it with a warning;
// the range then plays exactly and the run ends.
TEST_P(DiscRanges, OverlapTooLargeForThePoolIsLoweredAndTheRangePlays) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}});
    struct Case {
        const char* config;
        const char* warning;  // nullptr: the overlap is kept
    } cases[] = {
        {"RECORDBUFFER=186\nPOSERRORPROTECTION=13\n", nullptr},  // 3 buffers
        {"RECORDBUFFER=186\nPOSERRORPROTECTION=14\n", "lowered to 13 sectors."},
        {"RECORDBUFFER=186\nPOSERRORPROTECTION=40\n", "lowered to 13 sectors."},
        {"RECORDBUFFER=372\nPOSERRORPROTECTION=20\n", nullptr},  // 6 buffers, CCM on
        {"RECORDBUFFER=372\nPOSERRORPROTECTION=21\n", "lowered to 20 sectors."},
        {"RECORDBUFFER=372\nPOSERRORPROTECTION=22\nCCM=0\n", "lowered to 21 sectors."},
    };
    for (auto& c : cases) {
        std::string dir = harness::TempDir();
        fixtures::WriteFile(dir + "/VESKO.Cfg", c.config);
        // The keys only end runs that would otherwise replay the ring for ever.
        Played p = Play(GetParam(), disc.cue, "1 1",
                        {{"VPC_DRIVE_C", dir}, {"VPC_CD_SPEED", "20"}, {"VPC_KEYS", "20=q,40=q"}});
        ASSERT_EQ(p.outcome.exitCode, 0) << c.config << p.outcome.errors;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, Join({disc.Tracks(1, 1), disc.Tracks(1, 1)}))) << c.config;
        std::string line = std::string("Warning: Low buffers. Position error protection ") + (c.warning ? c.warning : "");
        // Like a cleared CCM, the lowered overlap stays: the warning comes once.
        EXPECT_EQ(Count(p.outcome.console, line), c.warning ? 1u : 0u) << c.config << p.outcome.console;
        EXPECT_EQ(Count(p.outcome.console, " done\r\n"), 2u) << c.config;
    }
}

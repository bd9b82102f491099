// The whole program on drives that behave as real ones do: media-changed
// answers of every kind, a first request that fails after a disc change, an
// unreadable tail before the lead-out, a drive still seeking, and one driver
// per drive.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace {

using harness::Played;

Played Play(const std::string& args, harness::Env env) { return harness::Play("", args, env); }

std::string Config(const std::string& text) {
    std::string dir = harness::TempDir();
    FILE* f = fopen((dir + "/VESKO.Cfg").c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return dir;
}

}  // namespace

// A drive that cannot tell whether the disc changed answers "don't know",
// always: asking again cannot help, and the table just read is the disc's. A
// drive whose first request after a change fails with the disc-changed
// error has the table read once more. Either way the range plays exactly. A
// drive that keeps answering "changed" still gives up after a while.
TEST(DriveVariants, MediaChangeAnswersOfRealDrives) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 150}, {false, 200}});
    struct Case {
        const char* changed;
        bool plays;
    } cases[] = {
        {"unknown", true}, {"unknown:5", true}, {"swap", true}, {"3", true}, {"1000", false},
    };
    for (const Case& c : cases) {
        Played p = Play("2", {{"VPC_CD", disc.cue}, {"VPC_CD_CHANGED", c.changed}});
        ASSERT_EQ(p.outcome.exitCode, 0) << c.changed << p.outcome.errors;
        if (c.plays) {
            EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 2, 2)) << c.changed << p.outcome.dosOut;
            EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos) << c.changed;
        } else {
            EXPECT_NE(p.outcome.dosOut.find("Error - CD is not detected as an audio CD."), std::string::npos)
                << p.outcome.dosOut;
            EXPECT_TRUE(p.audio.empty());
        }
    }
}

// The last sectors before the lead-out cannot be read. A range that ends
// before them plays exactly. The last track's probe (its last sector) fails
// and says so, and the range plays with its unreadable end silent: the
// first block reads its bad sectors as silence, a later block that fails is
// silence as a whole.
TEST(DriveVariants, UnreadableTailBeforeTheLeadOut) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}, {false, 200}});
    harness::Env env = {{"VPC_CD", disc.cue}, {"VPC_CD_TAIL_BAD", "5"}};
    Played first = Play("1-1", env);
    ASSERT_EQ(first.outcome.exitCode, 0) << first.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(first.audio, disc, 1, 1));
    EXPECT_EQ(first.outcome.dosOut.find("Read Long"), std::string::npos);

    Played last = Play("2", env);
    ASSERT_EQ(last.outcome.exitCode, 0) << last.outcome.errors;
    EXPECT_NE(last.outcome.dosOut.find("\r\nError - CD does not support Read Long in Raw Data Mode command.\r\n"),
              std::string::npos)
        << last.outcome.dosOut;
    std::vector<uint8_t> expected = disc.Tracks(2, 2);
    ASSERT_EQ(last.audio.size(), expected.size());
    // The block that reaches the tail fails: none of it is trusted, and it
    // plays as silence to the range's end. The disc's audio before it.
    size_t good = 0;
    while (good < expected.size() && last.audio[good] == expected[good]) good++;
    good &= ~(size_t)3;
    EXPECT_GE(good, expected.size() - 27 * 2352);
    EXPECT_LE(good, expected.size() - 5 * 2352);
    EXPECT_TRUE(std::all_of(last.audio.begin() + (long)good, last.audio.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_NE(last.outcome.report.find("\"exact_after_shift\": false"), std::string::npos);
    EXPECT_GT(harness::ReportNumber(last.outcome.report, "cd_failed_reads"), 0);
}

// A drive still seeking when the program starts shows busy in its device
// status; the disc open then stops it as a drive playing on its own would
// be stopped, and the range plays exactly once the seek is over.
TEST(DriveVariants, DriveStillSeekingAtStart) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 400}});
    Played p = Play("", {{"VPC_CD", disc.cue}, {"VPC_CD_SEEKING", "800"}});
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
    EXPECT_NE(p.outcome.console.find(" done\r\n"), std::string::npos);
}

// Each drive with a driver of its own: the program selects drive E: by
// CDSUBUNIT=1, but E's own driver knows it as unit 0. Requests sent straight
// to that driver with the subunit 1 fail, so the program's requests go
// through MSCDEX, which sets the unit; the range on E: plays exactly.
TEST(DriveVariants, OneDriverPerDrive) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}});
    for (const char* drivers : {"one", "separate"}) {
        Played p = Play("", {{"VPC_CD_DRIVES", "D,E"},
                             {"VPC_CD", "none"},
                             {"VPC_CD_E", disc.cue},
                             {"VPC_CD_DRIVERS", drivers},
                             {"VPC_DRIVE_C", Config("CDSUBUNIT=1\n")}});
        ASSERT_EQ(p.outcome.exitCode, 0) << drivers << p.outcome.errors;
        EXPECT_NE(p.outcome.dosOut.find("CD drive E: is selected."), std::string::npos) << p.outcome.dosOut;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1)) << drivers << p.outcome.dosOut;
        std::string perDrive = p.outcome.report.substr(p.outcome.report.find("\"cd_requests_per_drive\""), 40);
        EXPECT_NE(perDrive.find("\"D\": 1,"), std::string::npos) << drivers << perDrive;
        long long viaMscdex = harness::ReportNumber(p.outcome.report, "mscdex_requests");
        if (std::string(drivers) == "one")
            EXPECT_LT(viaMscdex, 5);
        else
            EXPECT_GT(viaMscdex, 20);
    }
}

// Read-ahead against the virtual drive: which requests the drive sees, which
// sectors each block holds, and what a range with unreadable sectors plays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdcache_drive.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/config/settings.h"

using namespace cachetest;

namespace {

constexpr uint32_t kSlot = RawSectorBytes;
constexpr uint32_t kLeadIn = 30;  // sectors of track 1; the range is track 2

// Tracks 1 and 3 frame the range so that reads around it find audio.
std::vector<fixtures::TrackSpec> Framed(uint32_t sectors) { return {{false, kLeadIn}, {false, sectors}, {false, 30}}; }

// The range-relative sector whose audio slot 0 of a buffer holds, or -1.
int SectorHeld(const fixtures::Disc& disc, FarPtr buffer) {
    std::vector<uint8_t> head = GetBytes(buffer, 64);
    for (size_t s = 0; (s + 1) * kSlot <= disc.image.size(); s++)
        if (memcmp(&disc.image[s * kSlot], head.data(), head.size()) == 0) return (int)s - (int)kLeadIn;
    return -1;
}

struct GeometryCase {
    const char* name;
    uint16_t p, ccm;
    uint32_t sectors;  // of the range
    const char* requests;
    const char* blocks;  // first-last sector @ start offset, in pool order
};

const GeometryCase kGeometry[] = {
    {"P = 0", 0, 0, 100, "0+27 27+27 54+27 81+19", "0-26@0 27-53@0 54-80@0 81-99@0"},
    {"P = 0, CCM", 0, 1, 100, "0+27 54+27 27+27 81+19", "0-26@0 27-53@0 54-80@0 81-99@0"},
    {"P = 2", 2, 0, 100, "0+27 25+27 50+27 75+25", "0-26@0 25-51@4704 50-76@4704 75-99@4704"},
    // The last block is read in order: only 23 sectors are left for it.
    {"P = 2, CCM", 2, 1, 100, "0+27 50+27 25+27 75+25", "0-26@0 25-51@4704 50-76@4704 75-99@4704"},
    {"P = 2, CCM, two pairs", 2, 1, 150, "0+27 50+27 25+27 100+27 75+27 125+25",
     "0-26@0 25-51@4704 50-76@4704 75-101@4704 100-126@4704 125-149@4704"},
    {"range of 10 sectors", 2, 1, 10, "0+10", "0-9@0"},
    {"range of 28 sectors", 2, 1, 28, "0+27 25+3", "0-26@0 25-27@4704"},
    {"P = 26", 26, 0, 30, "0+27 1+27 2+27 3+27", "0-26@0 1-27@61152 2-28@61152 3-29@61152"},
    // Larger overlaps work as 26: each block still brings one new sector.
    {"P = 65535, CCM", 65535, 1, 30, "0+27 2+27 1+27 3+27", "0-26@0 1-27@61152 2-28@61152 3-29@61152"},
    {"P = 27", 27, 0, 29, "0+27 1+27 2+27", "0-26@0 1-27@61152 2-28@61152"},
};

}  // namespace

TEST(ReadAhead, BlockGeometryAndRequestOrder) {
    for (const GeometryCase& c : kGeometry) {
        DriveDisc d = InsertDisc(Framed(c.sectors));
        const fixtures::Disc& disc = d.disc;
        harness::Outcome o = harness::RunOnMachine(
            [&c, &disc] {
                Settings.Ccm = c.ccm;
                if (!OpenRange(2, 2)) return;
                // Set after the open, which lowers an overlap too large for
                // the pool: the block arithmetic holds for any overlap.
                Settings.PosErrorProtection = c.p;
                // More calls than the range needs: the extra ones do nothing.
                std::string requests;
                for (int call = 0; call < 12; call++) {
                    MarkRequest();
                    ReadAhead();
                    uint32_t start;
                    uint16_t count;
                    if (LastRequest(start, count))
                        requests += (requests.empty() ? "" : " ") + std::to_string(start - kLeadIn) + "+" +
                                    std::to_string(count);
                }
                std::string blocks;
                for (int i = 0; i < FilledCount; i++) {
                    const CacheEntry& e = CachePool[i];
                    int s = SectorHeld(disc, e.Buffer);
                    bool whole = s >= 0 && GetBytes(e.Buffer, e.Sectors * kSlot) ==
                                               std::vector<uint8_t>(disc.image.begin() + (s + kLeadIn) * kSlot,
                                                                    disc.image.begin() + (s + kLeadIn + e.Sectors) * kSlot);
                    blocks += (i ? " " : "") + std::to_string(s) + "-" + std::to_string(s + e.Sectors - 1) + "@" +
                              std::to_string(e.StartOffset) + (whole ? "" : "(not the disc's)");
                }
                harness::Note(requests + "|" + blocks + "|" + std::to_string(SectorsLeft) + " " +
                              std::to_string(NextSector - kLeadIn) + " " + std::to_string(AheadEntry) + " " +
                              std::to_string(PosErrCount));
            },
            d.env);
        ASSERT_EQ(o.exitCode, 0) << c.name << ": " << o.errors;
        EXPECT_EQ(o.notes, std::string(c.requests) + "|" + c.blocks + "|0 " + std::to_string(c.sectors) + " 0 0")
            << c.name;
    }
}

namespace {

// The range plays as the disc, except for the sectors [silentFrom,
// silentTo] (range-relative), which play as silence.
struct ReadErrorCase {
    const char* name;
    uint16_t act;
    uint32_t bad;  // range-relative
    int silentFrom, silentTo;
    int joinErrors;
    int failedRequests;
};

const ReadErrorCase kReadErrors[] = {
    // The first block: every request from slot 0 to the bad slot 5 fails,
    // then slot 6 on is read in one go.
    {"first block", 1, 5, 0, 5, 0, 6},
    {"first block, no action asked", 0, 5, 0, 5, 0, 6},
    // Block 50-76, bad slot 5: what the single failed request transferred
    // is not trusted, and the whole block plays as silence from its nominal
    // start, slot 2, never the audio that the buffer held for the block
    // before. Neither its join nor the next block's is searched for in it.
    {"later block, no action", 0, 55, 52, 76, 2, 1},
    // Slots 0 to 5 silenced, so the join finds no overlap; the block plays
    // from its nominal start, slot 2.
    {"later block, silenced", 1, 55, 52, 55, 1, 6},
};

}  // namespace

TEST(ReadBlock, UnreadableSectors) {
    for (const ReadErrorCase& c : kReadErrors) {
        DriveDisc d = InsertDisc(Framed(100), {{"VPC_CD_BAD", std::to_string(kLeadIn + c.bad)}});
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                Settings.Ccm = 0;
                Settings.ActOnCdReadError = c.act;
                FarPtr scratch = HeapAlloc(32768);
                if (!OpenRange(2, 2)) return;
                // Each block is played before the next is read, so every block
                // reuses the buffer of the one before.
                std::vector<uint8_t> played;
                for (int call = 0; call < 10; call++) {
                    ReadAhead();
                    Drain(played, scratch, 1 << 20);
                }
                harness::Note(std::to_string(PosErrCount) + " ");
                harness::Note(std::string(played.begin(), played.end()));
            },
            d.env);
        ASSERT_EQ(o.exitCode, 0) << c.name << ": " << o.errors;
        std::vector<uint8_t> expected = d.disc.Tracks(2, 2);
        std::fill(expected.begin() + c.silentFrom * kSlot, expected.begin() + (c.silentTo + 1) * kSlot, 0);
        std::string prefix = std::to_string(c.joinErrors) + " ";
        EXPECT_EQ(o.notes.substr(0, prefix.size()), prefix) << c.name;
        EXPECT_TRUE(o.notes.substr(prefix.size()) == std::string(expected.begin(), expected.end())) << c.name;
        EXPECT_EQ(harness::ReportNumber(o.report, "cd_failed_reads"), c.failedRequests) << c.name;
    }
}

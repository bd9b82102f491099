// Opening a track range on the virtual drive: the range lookup and its
// adjustments, the messages of a disc that cannot be played, and the buffer
// allocation with its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdcache_drive.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/config/settings.h"

using namespace cachetest;

namespace {

// Track 1 is data; track t has 3 + t sectors, so that every track's length
// is its own.
std::vector<fixtures::TrackSpec> TwelveTracks() {
    std::vector<fixtures::TrackSpec> t;
    for (uint32_t n = 1; n <= 12; n++) t.push_back({n == 1, 3 + n});
    return t;
}

struct RangeCase {
    uint8_t first, last;          // as asked
    int playedFirst, playedLast;  // what the range must cover; 0 = to the lead-out
};

const RangeCase kRanges[] = {
    {1, 5, 2, 5},     // the data track is skipped
    {3, 40, 3, 12},   // last lowered to the disc's last
    {7, 3, 7, 0},     // last below first: to the lead-out
    {15, 20, 12, 12}, // both lowered to the last track
    {0, 0, 2, 0},     // the whole disc
    {1, 1, 2, 0},     // first raised past last, which is not raised
    {4, 4, 4, 4},
    {12, 12, 12, 12},
};

}  // namespace

TEST(OpenAudioDisc, AdjustsTheTrackRange) {
    DriveDisc d = InsertDisc(TwelveTracks());
    const fixtures::Disc& disc = d.disc;
    harness::Outcome o = harness::RunOnMachine(
        [&disc] {
            for (const RangeCase& c : kRanges) {
                bool open = OpenRange(c.first, c.last);
                // The probe read leaves the last sector of the first track in
                // the reference sector.
                uint32_t lastOfFirst = (c.playedFirst < 12 ? disc.trackStart[c.playedFirst]
                                                           : (uint32_t)(disc.image.size() / RawSectorBytes)) - 1;
                bool probed = GetBytes(ReferenceSector, RawSectorBytes) ==
                              std::vector<uint8_t>(disc.image.begin() + lastOfFirst * RawSectorBytes,
                                                   disc.image.begin() + (lastOfFirst + 1) * RawSectorBytes);
                harness::Note(std::to_string(c.first) + "-" + std::to_string(c.last) + ": " + std::to_string(open) +
                              " " + std::to_string(NextSector) + "+" + std::to_string(SectorsLeft) + " " +
                              std::to_string(RangeBytes) + (probed ? "" : " not probed") + "\n");
                FreeCache();
            }
        },
        d.env);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::string expected;
    uint32_t leadOut = (uint32_t)(disc.image.size() / RawSectorBytes);
    for (const RangeCase& c : kRanges) {
        uint32_t start = disc.trackStart[c.playedFirst - 1];
        uint32_t end = c.playedLast == 0 || c.playedLast == 12 ? leadOut : disc.trackStart[c.playedLast];
        expected += std::to_string(c.first) + "-" + std::to_string(c.last) + ": 1 " + std::to_string(start) + "+" +
                    std::to_string(end - start) + " " + std::to_string((end - start) * RawSectorBytes) + "\n";
    }
    EXPECT_EQ(o.notes, expected);
    EXPECT_EQ(o.dosOut, "");
}

namespace {

struct RefusedCase {
    const char* name;
    std::vector<fixtures::TrackSpec> tracks;  // empty: no disc in the drive
    const char* bad;  // VPC_CD_BAD
    bool result;
    const char* dosOut;
};

const char kProbeFailed[] = "\r\nError - CD does not support Read Long in Raw Data Mode command.\r\n";

}  // namespace

TEST(OpenAudioDisc, DiscsThatCannotBePlayedAreReported) {
    const RefusedCase cases[] = {
        {"no disc", {}, "", false, "\r\nCD error - no disk in drive.\r\n"},
        {"data only", {{true, 20}, {true, 20}}, "", false, "\r\nError - CD is not detected as an audio CD.\r\n"},
        // The probe reads the last sector of track 1, which is unreadable:
        // reported, and the range is still open.
        {"probe fails", {{false, 40}, {false, 40}}, "39", true, kProbeFailed},
    };
    for (const RefusedCase& c : cases) {
        harness::Env env;
        if (c.tracks.empty())
            env = {{"VPC_CD", "none"}};
        else
            env = InsertDisc(c.tracks, {{"VPC_CD_BAD", c.bad}}).env;
        harness::Outcome o = harness::RunOnMachine(
            [] {
                bool open = OpenRange(1, 2);
                harness::Note(std::to_string(open) + " " + std::to_string(FilledCount));
                FreeCache();
            },
            env);
        ASSERT_EQ(o.exitCode, 0) << c.name << ": " << o.errors;
        EXPECT_EQ(o.notes, std::to_string(c.result) + " 0") << c.name;
        EXPECT_EQ(o.dosOut, c.dosOut) << c.name;
        // Only an open that got as far as the buffers tells their count.
        EXPECT_EQ(o.console.find("Allocated cache buffers") != std::string::npos, c.result) << c.name;
    }
}

namespace {

struct MemoryCase {
    const char* name;
    const char* memoryKb;  // VPC_MEMORY; empty: the machine's default
    int32_t recordBuffer;
    bool result;
    int buffers;      // -1: as many as memory allows
    bool ccmWarning;  // with CCM = 1 before the open
};

const MemoryCase kMemory[] = {
    {"memory for 2", "150", 2048, false, 2, false},
    {"memory for 3", "200", 2048, true, 3, true},
    {"memory for 4", "260", 2048, true, 4, false},
    {"limit tested after each buffer", "", 190, true, 4, false},
    {"first buffer whatever the limit", "", 50, false, 1, false},
    {"zero limit", "", 0, false, 1, false},
    {"negative limit", "", -1, false, 1, false},
    {"default limit", "", 2048, true, -1, false},
    // 4194304 KB is 2^32 bytes: a product wrapped in 32 bits would be 0.
    {"limit of 4 GB", "", 4194304, true, -1, false},
    {"largest limit", "", 2147483647, true, -1, false},
};

std::string CountLine(int n) {
    return "\r\nAllocated cache buffers - " + std::to_string(n) + " x 63504 bytes\r\n";
}

const char kWarning[] = "Warning: Low buffers. Cache Counter Measures (CCM) disabled.\r\n";
const char kMemoryError[] = "\r\nMemory Error: Not enough memory to allocate at least 3 buffers.\r\n";

}  // namespace

TEST(OpenAudioDisc, AllocatesBuffersWithinMemoryAndTheRecordBufferLimit) {
    for (const MemoryCase& c : kMemory) {
        harness::Env env = InsertDisc({{false, 200}}).env;
        if (*c.memoryKb) env.push_back({"VPC_MEMORY", c.memoryKb});
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                Settings.RecordBuffer = c.recordBuffer;
                Settings.Ccm = 1;
                bool open = OpenRange(1, 1);
                int n = 0;
                bool aligned = true;
                for (int i = 0; i < PoolEntries; i++) {
                    if (IsNull(CachePool[i].Buffer)) break;
                    n++;
                    uint32_t at = PhysicalAddress(CachePool[i].Buffer);
                    if ((at & 15) != 0 || (i > 0 && at < PhysicalAddress(CachePool[i - 1].Buffer) + CacheBufferBytes))
                        aligned = false;
                }
                int owning = 0;
                for (int i = 0; i < PoolEntries; i++) owning += !IsNull(CachePool[i].Buffer);
                harness::Note(std::to_string(open) + " " + std::to_string(n) + " " + std::to_string(owning == n) +
                              std::to_string(aligned) + " ccm " + std::to_string(Settings.Ccm) + "|");
                // Released at the end of the run, the buffers are there for
                // the next one, which no longer warns.
                FreeCache();
                open = OpenRange(1, 1);
                int again = 0;
                while (again < PoolEntries && !IsNull(CachePool[again].Buffer)) again++;
                harness::Note(std::to_string(open) + " " + std::to_string(again));
                FreeCache();
            },
            env);
        ASSERT_EQ(o.exitCode, 0) << c.name << ": " << o.errors;
        std::string notes = o.notes;
        std::string first = notes.substr(0, notes.find('|'));
        int n = std::stoi(first.substr(2));
        if (c.buffers >= 0) {
            EXPECT_EQ(n, c.buffers) << c.name;
        } else {
            // Limited by memory only: more than the 4 that a small limit allows.
            EXPECT_GT(n, 4) << c.name;
        }
        EXPECT_EQ(first, std::to_string(c.result) + " " + std::to_string(n) + " 11 ccm " +
                             std::to_string(c.ccmWarning ? 0 : 1))
            << c.name;
        EXPECT_EQ(notes.substr(notes.find('|') + 1), std::to_string(c.result) + " " + std::to_string(n)) << c.name;
        std::string once = CountLine(n) + (c.ccmWarning ? kWarning : "") + (c.result ? "" : kMemoryError);
        std::string twice = CountLine(n) + (c.result ? "" : kMemoryError);
        EXPECT_EQ(o.console, once + twice) << c.name;
        EXPECT_EQ(o.dosOut, std::string(c.result ? "" : kMemoryError) + (c.result ? "" : kMemoryError)) << c.name;
    }
}

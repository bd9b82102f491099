// The overlap splice on blocks laid out in a test body, and the status
// fields that describe its last result.
#include <gtest/gtest.h>

#include <string>

#include "cdcache_fixture.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/config/settings.h"

using namespace cachetest;

namespace {

constexpr int kSlot = RawSectorBytes;

// The previous block was read undisplaced, so its last slot holds the disc's
// bytes from 26 x 2352 on. The new block starts at sector 25 but came back
// displaced by `displacement` bytes; joining it needs shift = -displacement.
struct DisplacedCase {
    const char* name;
    int displacement;
    uint16_t depth;
    int shift;
    int errors;  // growth of PosErrCount
    const char* status;
};

const DisplacedCase kDisplaced[] = {
    {"aligned", 0, 100, 0, 0, "     0      0"},
    {"found 8 bytes later", -8, 100, 8, 0, "     8      0"},
    {"found 8 bytes earlier", 8, 100, -8, 0, "    -8      0"},
    {"furthest forward", -4700, 100, 4700, 0, "  4700      0"},
    // i = 589: the sector would begin 4 bytes before the buffer; its last
    // 2348 bytes are compared with the buffer's first 2348.
    {"backward past the buffer start", 2356, 100, -2356, 0, " -2356      0"},
    {"furthest backward, one word compared", 4700, 100, -4700, 0, " -4700      0"},
    {"just past the reach", -4704, 100, 0, 1, "undef.      1"},
    {"just past the reach backward", 4704, 100, 0, 1, "undef.      1"},
    {"exact match with depth 0", -8, 0, 8, 0, "     8      0"},
};

}  // namespace

TEST(Splice, FindsADisplacedBlockWithinTheReach) {
    harness::Outcome o = harness::RunOnMachine([] {
        Settings.PosErrorProtection = 2;
        CachePool[0].Buffer = AlignedBuffer();
        CachePool[0].Sectors = BlockSectors;
        ReferenceSector = HeapAlloc(kSlot);
        for (const DisplacedCase& c : kDisplaced) {
            Settings.PosErrorTestDepth = c.depth;
            PutBytes(ReferenceSector, Noise(26 * kSlot, kSlot));
            PutBytes(CachePool[0].Buffer, Noise(25 * kSlot + c.displacement, CacheBufferBytes));
            PosErrCount = 0;
            int shift = SpliceBlock(0, 2);
            bool refreshed = GetBytes(ReferenceSector, kSlot) == Noise(25 * kSlot + c.displacement + 26 * kSlot, kSlot);
            harness::Note(std::string(c.name) + ": " + std::to_string(shift) + " " + std::to_string(PosErrCount) + " [" +
                          Status() + "]" + (refreshed ? "" : " reference not refreshed") + "\n");
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::string expected;
    for (const DisplacedCase& c : kDisplaced)
        expected += std::string(c.name) + ": " + std::to_string(c.shift) + " " + std::to_string(c.errors) + " [" +
                    c.status + "]\n";
    EXPECT_EQ(o.notes, expected);
}

namespace {

// A new block of audio unrelated to the reference, with parts of the
// reference planted at given shifts: a run of matching words from the
// start, or the whole sector with a few words changed.
struct Plant {
    int shift;
    int matchingWords;  // 588 = the whole sector
    int changedWords;   // spread over the sector after the matching run
};

struct CutOffCase {
    const char* name;
    uint16_t depth;
    std::vector<Plant> plants;
    int shift;
    int errors;
    const char* status;
};

const CutOffCase kCutOff[] = {
    {"nothing matches", 100, {}, 0, 1, "undef.      1"},
    {"longest run before the 100th mismatch wins", 100, {{12, 300, 0}, {-1200, 200, 0}}, 12, 1, "    12      1"},
    {"longer run further out wins", 100, {{-40, 150, 0}, {800, 250, 0}}, 800, 1, "   800      1"},
    {"equal runs, equal distance: forward first", 100, {{-1200, 250, 0}, {1200, 250, 0}}, 1200, 1,
     "  1200      1"},
    {"equal runs: nearer first", 100, {{-600, 250, 0}, {1200, 250, 0}}, -600, 1, "  -600      1"},
    {"fewer mismatches beat a long run", 100, {{1000, 400, 0}, {-2000, 0, 5}}, -2000, 1, " -2000      1"},
    {"an exact match ends the search", 100, {{-4, 0, 5}, {2400, 0, 0}}, 2400, 0, "  2400      0"},
    {"depth 0 takes no inexact match", 0, {{8, 0, 5}, {-2000, 500, 0}}, 0, 0, "undef.      0"},
};

}  // namespace

TEST(Splice, WithoutExactMatchTheCandidateThatRanFurthestWins) {
    harness::Outcome o = harness::RunOnMachine([] {
        CachePool[0].Buffer = AlignedBuffer();
        CachePool[0].Sectors = BlockSectors;
        ReferenceSector = HeapAlloc(kSlot);
        const int base = kSlot;  // ov = 2
        for (const CutOffCase& c : kCutOff) {
            Settings.PosErrorTestDepth = c.depth;
            std::vector<uint8_t> reference = Noise(0, kSlot, 1);
            std::vector<uint8_t> block = Noise(0, CacheBufferBytes, 2);
            for (const Plant& p : c.plants) {
                int words = p.matchingWords ? p.matchingWords : 588;
                for (int i = 0; i < words * 4; i++) block[base + p.shift + i] = reference[i];
                for (int k = 0; k < p.changedWords; k++) block[base + p.shift + 4 * (k * 100 + 50)] ^= 0x5A;
            }
            PutBytes(ReferenceSector, reference);
            PutBytes(CachePool[0].Buffer, block);
            PosErrCount = 0;
            int shift = SpliceBlock(0, 2);
            harness::Note(std::string(c.name) + ": " + std::to_string(shift) + " " + std::to_string(PosErrCount) + " [" +
                          Status() + "]\n");
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::string expected;
    for (const CutOffCase& c : kCutOff)
        expected += std::string(c.name) + ": " + std::to_string(c.shift) + " " + std::to_string(c.errors) + " [" +
                    c.status + "]\n";
    EXPECT_EQ(o.notes, expected);
}

TEST(Splice, DigitalSilenceAndNoOverlap) {
    harness::Outcome o = harness::RunOnMachine([] {
        Settings.PosErrorTestDepth = 100;
        CachePool[0].Buffer = AlignedBuffer();
        CachePool[0].Sectors = BlockSectors;
        ReferenceSector = HeapAlloc(kSlot);
        // Nothing joined since the start: an error unless the depth is 0.
        harness::Note("[" + Status() + "] ");
        Settings.PosErrorTestDepth = 0;
        harness::Note("[" + Status() + "] ");
        Settings.PosErrorTestDepth = 100;
        FillBytes32(ReferenceSector, kSlot, 0);
        FillBytes32(CachePool[0].Buffer, CacheBufferBytes, 0);
        int shift = SpliceBlock(0, 2);
        harness::Note(std::to_string(shift) + " [" + Status() + "] ");
        // ov = 0: no search, but the last slot still becomes the reference.
        PutBytes(CachePool[0].Buffer, Noise(0, CacheBufferBytes));
        shift = SpliceBlock(0, 0);
        harness::Note(std::to_string(shift) + " [" + Status() + "] ");
        harness::Note(GetBytes(ReferenceSector, kSlot) == Noise(26 * kSlot, kSlot) ? "refreshed" : "stale");
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "[error!      0] [undef.      0] 0 [     0      0] 0 [undef.      0] refreshed");
}

// Overlaps of more than 13 sectors reach past the end of the buffer. The
// memory right behind the buffer holds the rest of the reference sector, so
// a comparison that ran on past the buffer would find a whole match further
// out than the partial one inside it.
TEST(Splice, LongOverlapsNeverCompareOutsideTheBuffer) {
    harness::Outcome o = harness::RunOnMachine([] {
        Settings.PosErrorTestDepth = 100;
        CachePool[0].Buffer = AlignedBuffer();
        CachePool[0].Sectors = BlockSectors;
        FarPtr behind = HeapAlloc(8 * 1024);  // the memory right after the buffer
        ReferenceSector = HeapAlloc(kSlot);
        std::vector<uint8_t> reference = Noise(0, kSlot, 1);
        struct Row {
            uint16_t ov;
            int shift;
        } rows[] = {{20, 17000}, {26, 4000}, {20, -30000}, {14, 32764}};
        for (const Row& r : rows) {
            int at = (r.ov - 1) * kSlot + r.shift;
            std::vector<uint8_t> block = Noise(0, CacheBufferBytes, 2);
            std::vector<uint8_t> after = Noise(0, 8 * 1024, 3);
            for (int i = 0; i < kSlot; i++) {
                if (at + i < CacheBufferBytes)
                    block[at + i] = reference[i];
                else
                    after[at + i - CacheBufferBytes] = reference[i];
            }
            PutBytes(CachePool[0].Buffer, block);
            PutBytes(behind, after);
            PutBytes(ReferenceSector, reference);
            PosErrCount = 0;
            int shift = SpliceBlock(0, r.ov);
            harness::Note(std::to_string(shift) + " " + std::to_string(PosErrCount) + ";");
        }
        // Shifts beyond 16 signed bits are not searched.
        std::vector<uint8_t> block = Noise(0, CacheBufferBytes, 2);
        for (int i = 0; i < kSlot; i++) block[19 * kSlot - 32768 + i] = reference[i];
        PutBytes(CachePool[0].Buffer, block);
        PutBytes(ReferenceSector, reference);
        PosErrCount = 0;
        int shift = SpliceBlock(0, 20);
        harness::Note(std::to_string(shift) + " " + std::to_string(PosErrCount));
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "17000 0;4000 0;-30000 0;32764 0;0 1");
}

// The last block of a range can hold as little as its overlap and one new
// sector; behind them the buffer still holds an older block. When the
// previous block's last sector is found far forward, part of it would lie
// in those older bytes: only the part within the block's sectors counts.
TEST(Splice, AShortBlockIsComparedOnlyWithinItsSectors) {
    harness::Outcome o = harness::RunOnMachine([] {
        Settings.PosErrorTestDepth = 100;
        CachePool[0].Buffer = AlignedBuffer();
        CachePool[0].Sectors = 3;
        ReferenceSector = HeapAlloc(kSlot);
        for (int shift : {0, 3000, 4400}) {
            std::vector<uint8_t> block = Noise(0, CacheBufferBytes, 7);  // the older block
            std::vector<uint8_t> held = Noise(25 * kSlot - shift, 3 * kSlot);
            std::copy(held.begin(), held.end(), block.begin());
            PutBytes(CachePool[0].Buffer, block);
            PutBytes(ReferenceSector, Noise(26 * kSlot, kSlot));
            ReferenceDelivered = true;  // a short block leaves none behind
            PosErrCount = 0;
            int got = SpliceBlock(0, 2);
            harness::Note(std::to_string(got) + " [" + Status() + "];");
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    // 426 and 76 words of the sector lie within the block: exact matches
    EXPECT_EQ(o.notes, "0 [     0      0];3000 [  3000      0];4400 [  4400      0];");
}

// Silence put in place of a failed read holds no join: a block whose
// searched slots (the first 2 x ov) hold such silence, or whose reference
// came from one, joins at its nominal place and counts as inexact. Here the
// block is found 8 bytes later wherever a search is made.
TEST(Splice, NoJoinIsLookedForInSilenceThatStandsForAFailedRead) {
    harness::Outcome o = harness::RunOnMachine([] {
        Settings.PosErrorTestDepth = 100;
        CachePool[0].Buffer = AlignedBuffer();
        CachePool[0].Sectors = BlockSectors;
        ReferenceSector = HeapAlloc(kSlot);
        PutBytes(ReferenceSector, Noise(26 * kSlot, kSlot));
        ReferenceDelivered = true;
        // slots 0, 3 (searched), 4 (not searched), 26 (the next reference), none
        for (uint32_t silenced : {1u << 0, 1u << 3, 1u << 4, 1u << 26, 0u}) {
            std::vector<uint8_t> block = Noise(25 * kSlot - 8, CacheBufferBytes);
            for (int slot = 0; slot < BlockSectors; slot++)
                if (silenced & (1u << slot)) std::fill(block.begin() + slot * kSlot, block.begin() + (slot + 1) * kSlot, 0);
            PutBytes(CachePool[0].Buffer, block);
            bool fromDrive = ReferenceDelivered;
            SilencedSlots = silenced;
            PosErrCount = 0;
            int shift = SpliceBlock(0, 2);
            harness::Note(std::to_string(shift) + (fromDrive ? "" : " (reference silenced)") + " [" + Status() + "];");
            PutBytes(ReferenceSector, Noise(26 * kSlot, kSlot));  // as if the next block's slot 26 were this one
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "0 [undef.      1];0 [undef.      1];8 [     8      0];8 [     8      0];"
                       "0 (reference silenced) [undef.      1];");
}

TEST(Splice, CountMismatchesStopsAtTheLimit) {
    harness::Outcome o = harness::RunOnMachine([] {
        FarPtr a = HeapAlloc(64), b = HeapAlloc(64);
        FillBytes32(a, 64, 0);
        FillBytes32(b, 64, 0);
        for (int w : {3, 7, 8, 12}) PokeB(FarAdd(b, (uint16_t)(w * 4 + 1)), 1);
        struct {
            uint16_t length, limit;
        } rows[] = {{64, 100}, {64, 2}, {64, 0}, {60, 4}, {12, 0}, {0, 0}};
        for (auto r : rows) {
            uint16_t e = CountMismatches(a, b, r.length, r.limit);
            harness::Note(std::to_string(e) + "/" + std::to_string(LastReach) + " ");
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    // words examined include the one that reached the limit
    EXPECT_EQ(o.notes, "4/16 2/8 1/4 4/13 0/3 0/0 ");
}

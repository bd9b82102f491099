// The consumer side of the pool: copying audio out of filled entries and
// telling the feeder whether a request can be served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdcache_fixture.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"

using namespace cachetest;

namespace {

constexpr int kSlot = RawSectorBytes;

struct Block {
    uint16_t sectors, start;
};

// Fills entries 0.. with the blocks (each buffer with its own audio, seed =
// entry index + 1) and gives one more entry a free buffer.
void FillPool(const std::vector<Block>& blocks) {
    for (size_t i = 0; i <= blocks.size(); i++) {
        if (IsNull(CachePool[i].Buffer)) CachePool[i].Buffer = AlignedBuffer();
        PutBytes(CachePool[i].Buffer, Noise(0, CacheBufferBytes, (uint32_t)i + 1));
        CachePool[i].Sectors = i < blocks.size() ? blocks[i].sectors : 0;
        CachePool[i].StartOffset = i < blocks.size() ? blocks[i].start : 0;
        CachePool[i].EndCut = 0;
    }
    FilledCount = (int16_t)blocks.size();
    ReadOffset = 0;
}

// What the blocks hold from their start offsets on, in order.
std::vector<uint8_t> Played(const std::vector<Block>& blocks) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < blocks.size(); i++) {
        int end = blocks[i].sectors * kSlot;
        if (blocks[i].start < end) {
            std::vector<uint8_t> v = Noise(blocks[i].start, end - blocks[i].start, (uint32_t)i + 1);
            out.insert(out.end(), v.begin(), v.end());
        }
    }
    return out;
}

}  // namespace

TEST(TakeFromCache, ARequestSpanningThreeBlocksRetiresTheFirstTwo) {
    harness::Outcome o = harness::RunOnMachine([] {
        std::vector<Block> blocks = {{3, 0}, {4, 2 * kSlot + 8}, {5, 2 * kSlot - 8}};
        FillPool(blocks);
        FarPtr first = CachePool[0].Buffer, second = CachePool[1].Buffer, third = CachePool[2].Buffer,
               spare = CachePool[3].Buffer;
        std::vector<uint8_t> all = Played(blocks);
        FarPtr dest = HeapAlloc(32768);
        uint32_t spanning = 3 * kSlot + (4 * kSlot - (2 * kSlot + 8)) + 100;
        uint32_t n = TakeFromCache(dest, (int32_t)spanning);
        bool same = GetBytes(dest, n) == std::vector<uint8_t>(all.begin(), all.begin() + n);
        // each retired buffer goes to the first free entry
        bool moved = CachePool[0].Buffer.seg == third.seg && CachePool[1].Buffer.seg == second.seg &&
                     CachePool[2].Buffer.seg == first.seg && CachePool[3].Buffer.seg == spare.seg;
        harness::Note(std::to_string(n == spanning) + std::to_string(same) + std::to_string(moved) + " " +
                      std::to_string(FilledCount) + " " + std::to_string(ReadOffset) + ";");
        // The rest, then nothing: fewer bytes than asked means the cache ran dry.
        n = TakeFromCache(dest, 30000);
        same = GetBytes(dest, n) == std::vector<uint8_t>(all.begin() + spanning, all.end());
        harness::Note(std::to_string(n) + " " + std::to_string(same) + " " + std::to_string(FilledCount) + " " +
                      std::to_string(ReadOffset) + " " + std::to_string(TakeFromCache(dest, 100)) + " " +
                      std::to_string(TakeFromCache(dest, 0)));
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    // 2 x 2352 - 8 + 100 bytes into the third block; then its other 3 x 2352 + 8 - 100
    EXPECT_EQ(o.notes, "111 1 4796;6964 1 0 0 0 0");
}

// The feeder hands over a whole 64 KB half, whose far pointer cannot
// address all of it with one segment.
TEST(TakeFromCache, FillsADestinationLargerThanOneSegmentOffset) {
    harness::Outcome o = harness::RunOnMachine([] {
        std::vector<Block> blocks = {{27, 0}, {27, 2 * kSlot}};
        FillPool(blocks);
        FarPtr dest = HeapAlloc(8);  // a destination at offset 8 of its segment
        HeapFree(dest, 8);
        dest = HeapAlloc(32768);
        HeapAlloc(32768);
        std::vector<uint8_t> all = Played(blocks);
        uint32_t n = TakeFromCache(MakeFar(dest.seg, dest.off), 65536);
        harness::Note(std::to_string(n) + " " +
                      std::to_string(GetBytes(dest, 65536) == std::vector<uint8_t>(all.begin(), all.begin() + 65536)));
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "65536 1");
}

// A forward shift in a short last block can put its start at or past the
// end of its data: such a block holds no audio and is retired unplayed.
TEST(TakeFromCache, ABlockWhoseStartLiesPastItsDataIsEmpty) {
    harness::Outcome o = harness::RunOnMachine([] {
        for (uint16_t start : {3 * kSlot, 3 * kSlot + 8}) {
            std::vector<Block> blocks = {{2, 100}, {3, start}, {1, 40}};
            FillPool(blocks);
            FarPtr dest = HeapAlloc(16384);
            uint32_t n = TakeFromCache(dest, 16384);
            bool same = GetBytes(dest, n) == Played(blocks);
            harness::Note(std::to_string(n) + " " + std::to_string(same) + " " + std::to_string(FilledCount) + ";");
            FillPool({{3, start}});
            n = TakeFromCache(dest, 16384);
            harness::Note(std::to_string(n) + " " + std::to_string(FilledCount) + " " + std::to_string(ReadOffset) + ";");
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "6916 1 0;0 0 0;6916 1 0;0 0 0;");
}

namespace {

struct ServeCase {
    const char* name;
    std::vector<Block> blocks;
    uint16_t readOffset;
    int32_t sectorsLeft;
    int32_t count;
    bool expected;
};

const int kFull = 27 * kSlot;
const ServeCase kServe[] = {
    {"empty pool", {}, 0, 100, 1, false},
    {"empty pool, nothing asked", {}, 0, 100, 0, true},
    {"empty pool, range read", {}, 0, 0, 65536, true},
    {"first block, exactly", {{27, 0}}, 0, 100, kFull, true},
    {"first block, one byte short", {{27, 0}}, 0, 100, kFull + 1, false},
    {"started entry counts from the read offset", {{27, 0}, {27, 2 * kSlot}}, 1000, 100,
     kFull - 1000 + kFull - 2 * kSlot, true},
    {"started entry, one byte short", {{27, 0}, {27, 2 * kSlot}}, 1000, 100, kFull - 1000 + kFull - 2 * kSlot + 1,
     false},
    // Blocks with 20 overlap sectors bring 7 new ones; an entry not started
    // yet holds only those.
    {"unstarted entry without its overlap", {{27, 20 * kSlot}, {27, 20 * kSlot}}, 0, 100, 14 * kSlot, true},
    {"unstarted entry, one byte short", {{27, 20 * kSlot}, {27, 20 * kSlot}}, 0, 100, 14 * kSlot + 1, false},
    {"a block whose start lies past its data", {{27, 0}, {3, 3 * kSlot + 8}}, 0, 100, kFull + 1, false},
};

}  // namespace

TEST(CacheCanServe, CountsTheAudioTheEntriesHold) {
    harness::Outcome o = harness::RunOnMachine([] {
        for (const ServeCase& c : kServe) {
            FillPool(c.blocks);
            ReadOffset = c.readOffset;
            SectorsLeft = c.sectorsLeft;
            harness::Note(std::string(c.name) + ": " + std::to_string(CacheCanServe(c.count)) + "\n");
        }
    }, kNoDisc);
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::string expected;
    for (const ServeCase& c : kServe) expected += std::string(c.name) + ": " + std::to_string(c.expected) + "\n";
    EXPECT_EQ(o.notes, expected);
}

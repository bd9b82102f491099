// Position-error protection: the drive can return audio displaced by some
// bytes, so each block is joined where the previous block's last sector is
// found in its overlap.
#include "cdcache.h"

#include "../config/settings.h"

uint16_t BestMismatch;
uint16_t BestReach;
int16_t BestShift;
uint16_t LastReach;
uint32_t SilencedSlots;

namespace {

constexpr uint16_t kLastSlot = (BlockSectors - 1) * RawSectorBytes;  // 61152
// Shifts are kept in 16 signed bits; overlaps above 13 sectors would reach
// further than that, and such distant candidates are not examined.
constexpr uint16_t kFurthestShift = 32764;

// Compares one candidate and keeps it when it beats the best so far; true
// when it matched exactly and the search is over.
bool TryCandidate(FarPtr reference, FarPtr candidate, uint16_t length, int16_t shift) {
    uint16_t e = CountMismatches(reference, candidate, length, BestMismatch);
    bool accepted = (e < BestMismatch && LastReach > e) || (e == BestMismatch && LastReach > BestReach);
    if (!accepted) return false;
    BestMismatch = e;
    BestReach = LastReach;
    BestShift = shift;
    return e == 0;
}

// dataEnd: the bytes of the block's sectors. Beyond them the buffer still
// holds an older block's audio, which must never be taken for this one's.
void Search(FarPtr block, uint16_t ov, uint16_t dataEnd) {
    uint16_t base = (uint16_t)((ov - 1) * RawSectorBytes);
    uint16_t reach = (uint16_t)(ov * RawSectorBytes);
    uint16_t furthest = reach - 4 < kFurthestShift ? (uint16_t)(reach - 4) : kFurthestShift;
    for (uint16_t d = 0; d <= furthest; d += 4) {
        // Forward: with a long overlap, or in a short last block, the
        // candidate can run past the block's data; only the part inside it
        // is compared, as for the backward candidates at the buffer start.
        uint32_t at = (uint32_t)base + d;
        if (at < dataEnd) {
            uint16_t length = dataEnd - (uint16_t)at;
            if (length > RawSectorBytes) length = RawSectorBytes;
            if (TryCandidate(ReferenceSector, FarAdd(block, (uint16_t)at), length, (int16_t)d)) return;
        }
        if (d == 0) continue;  // the same comparison again, never accepted
        if (d <= base) {
            if (TryCandidate(ReferenceSector, FarAdd(block, (uint16_t)(base - d)), RawSectorBytes, (int16_t)-d))
                return;
        } else {
            // The sector would begin before the buffer: compare its tail.
            if (TryCandidate(FarAdd(ReferenceSector, (uint16_t)(d - base)), block, (uint16_t)(reach - d),
                             (int16_t)-d))
                return;
        }
    }
}

}  // namespace

uint16_t CountMismatches(FarPtr a, FarPtr b, uint16_t length, uint16_t limit) {
    return CompareWords32(a, b, length, limit, &LastReach);
}

int16_t SpliceBlock(uint16_t entry, uint16_t ov) {
    FarPtr block = CachePool[entry].Buffer;
    uint16_t depth = Settings.PosErrorTestDepth;
    BestMismatch = depth;
    BestReach = depth;
    BestShift = 0;
    if (ov > BlockSectors - 1) ov = BlockSectors - 1;
    uint16_t sectors = CachePool[entry].Sectors;
    if (sectors > BlockSectors) sectors = BlockSectors;
    if (ov > 0) {
        // Silence put in place of a failed read matches silence anywhere,
        // and audio nowhere: a join is looked for only where the reference
        // and every slot the search reaches (the first 2 x ov) came from the
        // drive. Otherwise the block joins at its nominal place.
        if (ReferenceDelivered && (SilencedSlots & SlotsBelow((uint16_t)(2 * ov))) == 0)
            Search(block, ov, (uint16_t)(sectors * RawSectorBytes));
        if (BestMismatch != 0) PosErrCount++;
    }
    MoveBytes32(FarAdd(block, kLastSlot), ReferenceSector, RawSectorBytes);
    // A short block's last slot holds an older block's audio.
    ReferenceDelivered = sectors == BlockSectors && (SilencedSlots & (1u << (BlockSectors - 1))) == 0;
    return BestShift;
}

void PositionStatusText(Text& t) {
    ClearText(t);
    if (BestMismatch < BestReach)
        AppendDecimal(t, BestShift, 6);
    else if (BestReach == Settings.PosErrorTestDepth)
        AppendChars(t, "undef.");
    else
        AppendChars(t, "error!");
    AppendUnsigned(t, PosErrCount, 7);
}

// Read-ahead into the pool (the foreground producer) and the consumer side
// that the feeder calls, mostly at interrupt time.
#include "cdcache.h"

#include "../cdrom/cdrom.h"
#include "../config/settings.h"

namespace {

// The overlap in sectors. Values above 26 would leave no new sector in a
// block, so they work as 26.
uint16_t Overlap() {
    uint16_t p = Settings.PosErrorProtection;
    return p > BlockSectors - 1 ? (uint16_t)(BlockSectors - 1) : p;
}

// The slots the block read out of order filled with silence, until it joins.
uint32_t AheadSilenced;

bool OwnsBuffer(uint16_t entry) { return entry < PoolEntries && !IsNull(CachePool[entry].Buffer); }

// Bytes of an entry's data from a byte position on; none when the position
// lies at or past the data's end.
uint16_t DataEnd(const CacheEntry& e) {
    uint16_t end = (uint16_t)(e.Sectors * RawSectorBytes);
    return e.EndCut < end ? (uint16_t)(end - e.EndCut) : 0;
}

uint16_t BytesFrom(const CacheEntry& e, uint16_t from) {
    uint16_t end = DataEnd(e);
    return from < end ? (uint16_t)(end - from) : 0;
}

// The block joined before the one being joined lost its last bytes: the
// new block continues it at a point past its own data, so the range ends
// that many bytes before the older block's end. The cut never reaches
// before that block's start offset; bytes the feeder has already taken
// stay played.
void CutEnd(CacheEntry& e, uint16_t bytes) {
    uint16_t playable = BytesFrom(e, e.StartOffset);
    if (bytes > playable) bytes = playable;
    e.EndCut = (uint16_t)(e.EndCut + bytes);
}

}  // namespace

uint32_t ReadBlock(uint16_t entry, uint32_t start, uint16_t count) {
    FarPtr buffer = CachePool[entry].Buffer;
    if (count > BlockSectors) count = BlockSectors;
    bool retry = Settings.ActOnCdReadError != 0 || FirstBlock;
    uint32_t silenced = 0;
    for (uint16_t i = 0; i < count; i++) {
        FarPtr slot = FarAdd(buffer, (uint16_t)(i * RawSectorBytes));
        if (CdReadLong(slot, start + i, (uint16_t)(count - i))) {
            RangeDelivered = true;
            return silenced;
        }
        // A failed request tells nothing of how much of it arrived: a drive
        // transfers the sectors before the failing one, an emulator a
        // partial sector, or its whole buffer with older audio or whatever
        // memory held behind what it read. None of it is played. Without a
        // retry the whole block is silence; with one, each request that
        // fails leaves its first slot silent, and the next request writes
        // over the rest.
        if (!retry) {
            FillBytes32(slot, (uint32_t)(count - i) * RawSectorBytes, 0);
            return silenced | (SlotsBelow(count) & ~SlotsBelow(i));
        }
        FillBytes32(slot, RawSectorBytes, 0);
        silenced |= 1u << i;
    }
    return silenced;
}

void ProcessBlock(uint16_t b) {
    uint16_t ov = FirstBlock ? 0 : Overlap();
    int32_t n = BlockSectors - ov;
    if (SectorsLeft < n) n = SectorsLeft;
    // SectorsLeft drops only once the block is in the pool, together with
    // FilledCount: the feeder takes a range read to its end for "what the
    // pool holds is all there is", and during the last block's read it is
    // not.
    uint32_t silenced = AheadSilenced;
    if (AheadEntry != 0 && b == AheadEntry)
        AheadEntry = 0;
    else
        silenced = ReadBlock(b, NextSector - ov, (uint16_t)(ov + n));
    FirstBlock = false;
    NextSector += (uint32_t)n;

    // The sectors are recorded before the join, which compares only the
    // block's own data; the consumer cannot see entry b yet.
    CacheEntry& e = CachePool[b];
    e.Sectors = (uint16_t)(ov + n);
    SilencedSlots = silenced;
    int16_t shift = SpliceBlock(b, ov);
    // A forward shift in a short last block can point past its data: the
    // block then holds no audio and the consumer retires it at once. The
    // shift says where the block before ends in this read's placement, and
    // this read ends the range before that: what the block before holds
    // beyond it is audio after the range, and is cut off.
    int32_t startOffset = (int32_t)ov * RawSectorBytes + shift;
    int32_t end = (int32_t)e.Sectors * RawSectorBytes;
    e.StartOffset = (uint16_t)(startOffset < end ? startOffset : end);
    e.EndCut = 0;
    uint16_t beyond = startOffset > end ? (uint16_t)(startOffset - end) : 0;

    DisableInterrupts();
    uint16_t f = (uint16_t)FilledCount;
    // Once the consumer has retired the block before, all of it has played.
    if (beyond != 0 && f > 0) CutEnd(CachePool[f - 1], beyond);
    if (b != f) {
        CacheEntry t = CachePool[b];
        CachePool[b] = CachePool[f];
        CachePool[f] = t;
        if (AheadEntry != 0 && AheadEntry == f) AheadEntry = b;
    }
    FilledCount++;
    SectorsLeft -= n;
    EnableInterrupts();

    if (AheadEntry != 0) ProcessBlock(AheadEntry);
}

void ReadAhead() {
    DisableInterrupts();
    if (SectorsLeft <= 0 || !OwnsBuffer((uint16_t)FilledCount)) {
        EnableInterrupts();
        return;
    }
    uint16_t b = (uint16_t)FilledCount;
    if (AheadEntry != 0 && b == AheadEntry) b++;
    if (!OwnsBuffer(b)) {
        EnableInterrupts();
        return;
    }
    EnableInterrupts();

    // Out of order: the block after the next one first, so that the drive
    // has to seek back before every second request.
    if (Settings.Ccm != 0 && !FirstBlock && AheadEntry == 0) {
        int32_t p = Overlap();
        int32_t step = BlockSectors - p;
        int32_t k = SectorsLeft - step;
        if (k > step) k = step;
        if (k > 0) {
            if (OwnsBuffer((uint16_t)(b + 1))) b++;
            AheadSilenced = ReadBlock(b, (uint32_t)(NextSector - p + step), (uint16_t)(p + k));
            AheadEntry = b;
            return;
        }
    }
    ProcessBlock(b);
}

uint32_t TakeFromCache(FarPtr dest, int32_t count) {
    uint32_t to = PhysicalAddress(dest);
    uint32_t copied = 0;
    while (count > 0 && FilledCount > 0) {
        CacheEntry& e = CachePool[0];
        if (ReadOffset == 0) ReadOffset = e.StartOffset;
        uint16_t chunk = BytesFrom(e, ReadOffset);
        if ((int32_t)chunk > count) chunk = (uint16_t)count;
        if (chunk > 0) {
            MoveBytes32(FarAdd(e.Buffer, ReadOffset), FarFromPhysical(to + copied), chunk);
            ReadOffset = (uint16_t)(ReadOffset + chunk);
            copied += chunk;
            count -= chunk;
        }
        if (BytesFrom(e, ReadOffset) == 0) {
            FilledCount--;
            if (FilledCount > 0) {
                CacheEntry retired = CachePool[0];
                for (int16_t i = 0; i < FilledCount; i++) CachePool[i] = CachePool[i + 1];
                CachePool[FilledCount] = retired;
            }
            ReadOffset = 0;
        }
    }
    return copied;
}

bool CacheCanServe(int32_t count) {
    for (;;) {
        int16_t filled = FilledCount;
        uint16_t offset = ReadOffset;
        int32_t r = count;
        if (filled >= 1) {
            // An entry not started yet holds its data from the start offset on;
            // the repeated overlap before it is never played.
            r -= BytesFrom(CachePool[0], offset != 0 ? offset : CachePool[0].StartOffset);
            for (int16_t i = 1; i < filled && r > 0; i++) r -= BytesFrom(CachePool[i], CachePool[i].StartOffset);
        }
        bool result = r <= 0 || SectorsLeft == 0;
        if (filled == FilledCount && offset == ReadOffset) return result;
    }
}

// The CD read cache: the buffer pool and the disc open, read-ahead and block
// reading, position-error protection.
#pragma once
#include <stdint.h>

#include "../platform/text.h"
#include "../platform/platform.h"

constexpr uint16_t RawSectorBytes = 2352;
constexpr uint16_t BlockSectors = 27;
constexpr uint16_t CacheBufferBytes = BlockSectors * RawSectorBytes;  // 63504
constexpr uint16_t PoolEntries = 128;

struct CacheEntry {
    FarPtr Buffer;  // null when the entry owns no buffer
    uint16_t Sectors;
    uint16_t StartOffset;
    // Bytes at the end of the data that are never played: the block after
    // it was read displaced so far that the range's end, as that read puts
    // it, lies inside this block. 0 for every other block.
    uint16_t EndCut;
};

extern CacheEntry CachePool[PoolEntries];
extern int16_t FilledCount;
extern uint16_t ReadOffset;
extern int32_t SectorsLeft;
extern uint32_t RangeBytes;
extern uint32_t NextSector;
extern uint16_t AheadEntry;
extern bool FirstBlock;
extern uint16_t PosErrCount;
// The last sector slot of the block joined before: 2352 bytes of
// conventional memory, taken from the heap at the first disc open and kept
// for the rest of the program.
extern FarPtr ReferenceSector;
// Whether ReferenceSector holds what the drive delivered: not silence put in
// place of a failed read, nor a short block's unused slot.
extern bool ReferenceDelivered;
// The slots of the block being joined that hold silence in place of sectors
// the drive failed to deliver (bit i for slot i), set before SpliceBlock.
extern uint32_t SilencedSlots;
// A read of the open range has delivered its sectors.
extern bool RangeDelivered;

extern uint16_t BestMismatch;
extern uint16_t BestReach;
extern int16_t BestShift;
extern uint16_t LastReach;
// The bytes the feeder waits for at a time, half of the ring's memory: the
// play run sets it once it has the ring, before it opens the disc (the
// pool must hold a half besides the entries being played and read).
extern uint32_t FeedHalfBytes;

bool OpenAudioDisc(uint8_t first, uint8_t last);
void FreeCache();
void ReadAhead();
void ProcessBlock(uint16_t b);
// Slots 0 to n - 1 of a block, as bits.
inline uint32_t SlotsBelow(uint16_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }
// Returns the slots it filled with silence (bit i for slot i).
uint32_t ReadBlock(uint16_t entry, uint32_t start, uint16_t count);
uint32_t TakeFromCache(FarPtr dest, int32_t count);
bool CacheCanServe(int32_t count);
uint16_t CountMismatches(FarPtr a, FarPtr b, uint16_t length, uint16_t limit);
// Compares within the entry's sectors, which must already be set.
int16_t SpliceBlock(uint16_t entry, uint16_t ov);
// Sets t to the status line's 13-character "PosErr" and "Errors" fields.
void PositionStatusText(Text& t);

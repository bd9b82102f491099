// The cache pool and the disc open: range lookup and buffer allocation.
#include "cdcache.h"

#include "../cdrom/cdrom.h"
#include "../config/settings.h"
#include "../console/console.h"
#include "../platform/dosapi.h"

CacheEntry CachePool[PoolEntries];
int16_t FilledCount;
uint16_t ReadOffset;
int32_t SectorsLeft;
uint32_t RangeBytes;
uint32_t NextSector;
uint16_t AheadEntry;
bool FirstBlock;
uint16_t PosErrCount;
FarPtr ReferenceSector;
bool ReferenceDelivered = true;
bool RangeDelivered;
uint32_t FeedHalfBytes = 131072u / 2;  // the ring memory's first size

namespace {

constexpr uint32_t kNoDisc = 0x0800;  // device status bit 11

// A line break, the text, a line break, on standard output.
bool Fail(const char* message) {
    WriteLn();
    WriteLine(message);
    return false;
}

// RECORDBUFFER in bytes. Kilobyte counts whose byte count does not fit 32
// bits mean "no limit" rather than wrapping into a small one; zero and
// negative values leave room for the first buffer only, as they always did.
uint32_t RecordBufferLimit() {
    int32_t kb = Settings.RecordBuffer;
    if (kb <= 0) return 0;
    if (kb > 0x3FFFFF) return 0xFFFFFFFFu;
    return (uint32_t)kb * 1024u;
}

// The 8-byte fillers that shifted buffers onto 16-byte boundaries. They are
// given back with the buffers, so that every play run leaves the heap as it
// found it.
constexpr uint16_t kMaxFillers = PoolEntries;
FarPtr Fillers[kMaxFillers];
uint16_t FillerCount;

// A 63504-byte buffer on a 16-byte boundary, or null when the heap has no
// room for one. The heap places blocks on 8-byte boundaries: an unaligned
// buffer is given back and an 8-byte filler shifts the next try by one
// granule.
FarPtr AllocCacheBuffer() {
    FarPtr none = {0, 0};
    for (;;) {
        if (HeapMaxAvail() < CacheBufferBytes) return none;
        FarPtr p = HeapAlloc(CacheBufferBytes);
        uint32_t at = PhysicalAddress(p);
        if ((at & 15u) == 0) return FarFromPhysical(at);
        HeapFree(p, CacheBufferBytes);
        FarPtr filler = HeapAlloc(8);
        if (FillerCount < kMaxFillers) Fillers[FillerCount++] = filler;
    }
}

// The feeder waits for a whole half of the ring and the reader for a free
// buffer. With every buffer full, the entry being played may hold only its
// last bytes, and with CCM one more buffer holds the block read out of
// order, which does not count yet: the other entries alone must hold a
// half, or both wait for ever while the card replays the ring. Each entry
// brings 27 - P new sectors, so a large overlap is lowered to fit the pool;
// like a cleared CCM it stays lowered.
void LimitOverlap(uint16_t n) {
    uint32_t half = FeedHalfBytes;
    uint32_t counted = (uint32_t)n - (Settings.Ccm != 0 ? 2u : 1u);
    uint16_t p = Settings.PosErrorProtection;
    if (p > BlockSectors - 1) p = BlockSectors - 1;
    uint16_t fits = p;
    while (fits > 0 && counted * (uint32_t)(BlockSectors - fits) * RawSectorBytes < half) fits--;
    if (fits == p) return;
    Settings.PosErrorProtection = fits;
    Text t;
    SetText(t, "Warning: Low buffers. Position error protection lowered to ");
    AppendUnsigned(t, fits, 0);
    AppendChars(t, " sectors.\r\n");
    PutString(t);
}

void PutCount(uint16_t n) {
    Text t;
    SetText(t, "\r\nAllocated cache buffers - ");
    AppendUnsigned(t, n, 0);
    AppendChars(t, " x ");
    AppendUnsigned(t, CacheBufferBytes, 0);
    AppendChars(t, " bytes\r\n");
    PutString(t);
}

// Raw reading gives a data track's sectors as they stand, which the card
// would play as noise: the range ends where the first data track after its
// first track begins.
void EndBeforeDataTrack(uint8_t first, uint8_t end) {
    for (uint16_t t = (uint16_t)(first + 1); t <= end; t++) {
        if ((DiscToc.TrackControl[t] & DataTrackControl) == 0) continue;
        SectorsLeft = (int32_t)(DiscToc.TrackStart[t] - LeadInFrames - NextSector);
        return;
    }
}

// The last Red Book address a disc can have, 99:59:74.
constexpr uint32_t kLastDiscFrame = 99u * 4500u + 59u * 75u + 74u;

// The table as a whole describes a disc: the track starts rise one after
// the other, the lead-out comes after the last of them, and it lies after
// 00:02:00 and at 99:59:74 at the latest. A driver that misreads a disc
// (DOSBox 0.74 with WAVE files) reports starts past the lead-out and minutes
// above 99; any range taken from such a table may run for hours of failed
// reads, or wrap.
bool TableInOrder() {
    uint32_t leadOut = DiscToc.LeadOutFrames;
    if (leadOut <= LeadInFrames || leadOut > kLastDiscFrame) return false;
    for (uint16_t t = DiscToc.LowestTrack; t <= DiscToc.HighestTrack; t++) {
        uint32_t next = t < DiscToc.HighestTrack ? DiscToc.TrackStart[t + 1] : leadOut;
        if (DiscToc.TrackStart[t] >= next) return false;
    }
    return true;
}

// The range holds at least one sector and lies between 00:02:00 and the
// lead-out (a first track that the table puts before 00:02:00 has no
// sectors there), and its audio data is shorter than 2^31 bytes.
bool RangeOnDisc() {
    uint32_t leadOut = DiscToc.LeadOutFrames - LeadInFrames;
    if (SectorsLeft <= 0 || NextSector >= leadOut || (uint32_t)SectorsLeft > leadOut - NextSector) return false;
    return (uint32_t)SectorsLeft <= 0x7FFFFFFFu / RawSectorBytes;
}

// A line break, "Error - track N is a data track.", a line break.
bool FailDataTrack(uint8_t track) {
    Text t;
    SetText(t, "Error - track ");
    AppendUnsigned(t, track, 0);
    AppendChars(t, " is a data track.");
    WriteLn();
    WriteText(t);
    WriteLn();
    return false;
}

}  // namespace

bool OpenAudioDisc(uint8_t first, uint8_t last) {
    for (uint16_t i = 0; i < PoolEntries; i++) CachePool[i].Buffer = MakeFar(0, 0);
    FilledCount = 0;
    ReadOffset = 0;
    ReadRequest = MakeFar(0, 0);

    if (CdDeviceStatus() & kNoDisc) return Fail("CD error - no disk in drive.");
    ReadToc();
    if (first < FirstAudioTrack) first = (uint8_t)FirstAudioTrack;
    if (first > DiscToc.HighestTrack) first = DiscToc.HighestTrack;
    if (last > DiscToc.HighestTrack) last = DiscToc.HighestTrack;
    if (!AudioDiscFound) return Fail("Error - CD is not detected as an audio CD.");

    CdDeviceStatus();
    if (RequestStatus & StatusBusy) CdStopUnlessPaused();

    // A lookup that writes nothing (the drive reports a changed disc) is
    // treated as a failed one: the range would otherwise be left over from
    // an earlier run.
    uint32_t start = 0, firstLength = 0, toEnd = 0;
    bool found = TrackSectors(first, start, firstLength, toEnd);
    if (found) {
        NextSector = start;
        SectorsLeft = (int32_t)toEnd;
    }
    uint8_t end = DiscToc.HighestTrack;
    if (found && last >= first) {
        uint32_t length = 0;
        found = TrackSectors(last, start, length, toEnd);
        if (found) SectorsLeft = (int32_t)(start - NextSector + length);
        end = last;
    }
    if (!found || (RequestStatus & StatusError) || !TableInOrder()) return Fail("Error reading CD track info.");
    // A range that starts on a data track holds no audio at all.
    if (DiscToc.TrackControl[first] & DataTrackControl) return FailDataTrack(first);
    EndBeforeDataTrack(first, end);
    if (!RangeOnDisc()) return Fail("Error reading CD track info.");
    RangeBytes = (uint32_t)SectorsLeft * RawSectorBytes;

    ReadRequest = HeapAlloc(ReadLongHeaderLength);
    if (IsNull(ReferenceSector)) ReferenceSector = HeapAlloc(RawSectorBytes);

    uint32_t limit = RecordBufferLimit();
    uint16_t n = 0;
    while (n < PoolEntries) {
        FarPtr buffer = AllocCacheBuffer();
        if (IsNull(buffer)) break;
        CachePool[n++].Buffer = buffer;
        if ((uint32_t)n * CacheBufferBytes >= limit) break;
    }
    PutCount(n);
    if (n < 3) return Fail("Memory Error: Not enough memory to allocate at least 3 buffers.");
    if (n < 4 && Settings.Ccm != 0) {
        Settings.Ccm = 0;
        PutChars("Warning: Low buffers. Cache Counter Measures (CCM) disabled.\r\n");
    }
    LimitOverlap(n);

    AheadEntry = 0;
    FirstBlock = true;
    PosErrCount = 0;
    RangeDelivered = false;
    ReferenceDelivered = CdReadLong(ReferenceSector, NextSector + firstLength - 1, 1);
    if (!ReferenceDelivered) Fail("Error - CD does not support Read Long in Raw Data Mode command.");
    return true;
}

void FreeCache() {
    // The pointers are cleared so that a second release finds nothing to
    // free twice.
    for (uint16_t i = 0; i < PoolEntries; i++) {
        if (IsNull(CachePool[i].Buffer)) continue;
        HeapFree(CachePool[i].Buffer, CacheBufferBytes);
        CachePool[i].Buffer = MakeFar(0, 0);
    }
    while (FillerCount > 0) HeapFree(Fillers[--FillerCount], 8);
    if (!IsNull(ReadRequest)) HeapFree(ReadRequest, ReadLongHeaderLength);
    ReadRequest = MakeFar(0, 0);
}

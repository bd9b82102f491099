// The DMA ring: a block of conventional memory that crosses no DMA page,
// taken from the program's heap, and the DigPak driver's sound record.
#include "../config/settings.h"
#include "sbhw.h"
#include "soundblaster.h"

int32_t DmaBufSize = 131072;
int32_t RingSize = 65536;
FarPtr SoundRecord = {0, 0};

namespace {

constexpr uint32_t kPage128 = 131072;
constexpr uint16_t kSoundRecordBytes = 16;

uint16_t SizeA() { return (uint16_t)(DmaBufSize < 65535 ? DmaBufSize : 65535); }
uint16_t SizeB() {
    int32_t rest = DmaBufSize - 65536;
    return (uint16_t)(rest < 65535 ? rest : 65535);
}
bool TwoBlocks() { return DmaBufSize > 65536; }

// The block 65536 bytes above a pointer: same offset, 1000h paragraphs on.
FarPtr Above64K(FarPtr p) { return MakeFar((uint16_t)(p.seg + 0x1000), p.off); }

}  // namespace

uint32_t DmaPhysAddress(FarPtr p) {
    uint32_t first = PhysicalAddress(p);
    uint32_t last = first + (uint32_t)DmaBufSize - 1;
    uint8_t pageShift = TwoBlocks() ? 17 : 16;
    return (first >> pageShift) == (last >> pageShift) ? first : 0;
}

uint32_t AllocDmaBuffer(FarPtr& ring) {
    switch (OutputPath()) {
        case DirectOutput: DmaBufSize = 131072; break;  // RingSize comes with the DMA channel
        case Ail3Output: DmaBufSize = RingSize = 65536; break;
        case DigPakOutput: DmaBufSize = RingSize = Settings.UsePostPendingTech ? 65536 : 65504; break;
    }
    FarPtr b = {0, 0};
    ring = HeapAlloc(SizeA());
    if (TwoBlocks()) b = HeapAlloc(SizeB());
    uint32_t result = 0;
    if (!IsNull(ring)) result = DmaPhysAddress(ring);
    if (!IsNull(ring) && result == 0) {
        // The ring crosses a page. The heap gives space out again from its
        // lowest address first, so fillers up to the next 128 KB boundary
        // (also a 64 KB boundary) make the ring start on it.
        uint32_t gap = kPage128 - PhysicalAddress(ring) % kPage128;
        if (TwoBlocks()) HeapFree(b, SizeB());
        HeapFree(ring, SizeA());
        FarPtr f1, f2 = {0, 0};
        uint16_t f1Size = gap < 65536 ? (uint16_t)gap : 65535;
        if (gap > 65536) f2 = HeapAlloc((uint16_t)(gap - 65536));
        f1 = HeapAlloc(f1Size);
        ring = HeapAlloc(SizeA());
        if (TwoBlocks()) b = HeapAlloc(SizeB());
        HeapFree(f1, f1Size);
        if (!IsNull(f2)) HeapFree(f2, (uint16_t)(gap - 65536));
        if (!IsNull(ring)) result = DmaPhysAddress(ring);
    }
    if (TwoBlocks() && result != 0 && PhysicalAddress(b) != result + 65536) result = 0;
    if (result == 0) {
        // Nothing of a failed attempt is kept: the play run gives up without
        // freeing the ring, and every later run would find less memory.
        if (TwoBlocks()) HeapFree(b, SizeB());
        HeapFree(ring, SizeA());
        ring = MakeFar(0, 0);
        SoundRecord = MakeFar(0, 0);
        return 0;
    }
    SoundRecord = HeapAlloc(kSoundRecordBytes);
    return result;
}

void FreeDmaBuffer(FarPtr& ring) {
    if (!IsNull(SoundRecord)) {
        HeapFree(SoundRecord, kSoundRecordBytes);
        SoundRecord = MakeFar(0, 0);
    }
    if (IsNull(ring)) return;
    if (TwoBlocks()) HeapFree(Above64K(ring), SizeB());
    HeapFree(ring, SizeA());
    ring = MakeFar(0, 0);
}

// The program's heap over the DOS memory free at start: 8-byte granules on
// 8-byte physical addresses, lowest address first, release by pointer and
// size. The free list lives in the program's data.
#include "dosapi.h"
#include "platform.h"

namespace {

// One free range. The list stays sorted by ascending start, and ranges that touch are merged, so
// HeapFree needs to look only at the two neighbours of a block.
struct Fragment {
    uint32_t start;  // physical address
    uint32_t size;
};

constexpr uint16_t kMaxFragments = 160;

struct HeapState {
    Fragment free[kMaxFragments];
    uint16_t count;
};

HeapState heap = {};

// Works in 32 bits because 65535 rounds up to 65536; 13 gives 16, and 16 stays 16.
uint32_t Round8(uint32_t n) { return (n + 7u) & ~7u; }

void RemoveFragment(uint16_t i) {
    for (uint16_t j = i; j + 1 < heap.count; j++) heap.free[j] = heap.free[j + 1];
    heap.count--;
}

}  // namespace

void HeapInit() {
    heap.count = 0;
    Regs r = {};
    r.ax = 0x4800;
    // No request for FFFFh paragraphs can succeed; DOS fails it and leaves the size of the largest
    // free block in BX.
    r.bx = 0xFFFF;
    Interrupt(0x21, r);
    uint16_t paragraphs = r.bx;
    if (paragraphs == 0) return;
    r = Regs();
    r.ax = 0x4800;
    r.bx = paragraphs;
    Interrupt(0x21, r);
    // The list stays empty here, so the first non-zero HeapAlloc ends in error 203.
    if (r.flags & FlagCarry) return;
    heap.free[0].start = (uint32_t)r.ax << 4;
    heap.free[0].size = (uint32_t)paragraphs << 4;
    heap.count = 1;
}

FarPtr HeapAlloc(uint16_t size) {
    FarPtr none = {0, 0};
    if (size == 0) return none;
    uint32_t need = Round8(size);
    for (uint16_t i = 0; i < heap.count; i++) {
        if (heap.free[i].size < need) continue;
        uint32_t at = heap.free[i].start;
        // Cutting from the front keeps the remainder in its sorted place.
        heap.free[i].start += need;
        heap.free[i].size -= need;
        if (heap.free[i].size == 0) RemoveFragment(i);
        return FarFromPhysical(at);
    }
    // Reports the caller's address, not this function's.
    RunError(203, CodeAddress(__builtin_return_address(0)));
}

// The size must round to the same granules as at allocation, since no header records it.
void HeapFree(FarPtr block, uint16_t size) {
    if (IsNull(block) || size == 0) return;
    uint32_t start = PhysicalAddress(block);
    uint32_t n = Round8(size);
    // i becomes the first fragment at or above the block, hence its upper neighbour or the
    // insertion point.
    uint16_t i = 0;
    while (i < heap.count && heap.free[i].start < start) i++;
    bool joinsBefore = i > 0 && heap.free[i - 1].start + heap.free[i - 1].size == start;
    bool joinsAfter = i < heap.count && start + n == heap.free[i].start;
    if (joinsBefore && joinsAfter) {
        // Free ranges 20000h and 20018h, 16 and 8 bytes long, with 8 bytes released at 20010h
        // become one of 32.
        heap.free[i - 1].size += n + heap.free[i].size;
        RemoveFragment(i);
    } else if (joinsBefore) {
        heap.free[i - 1].size += n;
    } else if (joinsAfter) {
        heap.free[i].start = start;
        heap.free[i].size += n;
    } else {
        // A full list loses the fragment, as a heap without room for its
        // free list would; the memory stays unused.
        if (heap.count >= kMaxFragments) return;
        // Runs from the end down so that no entry is overwritten before it has moved.
        for (uint16_t j = heap.count; j > i; j--) heap.free[j] = heap.free[j - 1];
        heap.free[i].start = start;
        heap.free[i].size = n;
        heap.count++;
    }
}

uint32_t HeapMaxAvail() {
    uint32_t best = 0;
    for (uint16_t i = 0; i < heap.count; i++)
        if (heap.free[i].size > best) best = heap.free[i].size;
    return best;
}

// The sum can exceed what one request can get when the free space is split.
uint32_t HeapMemAvail() {
    uint32_t total = 0;
    for (uint16_t i = 0; i < heap.count; i++) total += heap.free[i].size;
    return total;
}

namespace {
const char kHex[] = "0123456789ABCDEF";
void AppendHex4(Text& t, uint16_t v) {
    for (int shift = 12; shift >= 0; shift -= 4) AppendChar(t, kHex[(v >> shift) & 15]);
}
}  // namespace

void RunError(uint16_t code, FarPtr faultAddress) {
    Text line;
    SetText(line, "Internal error ");
    AppendUnsigned(line, code, 0);
    AppendChars(line, " at ");
    AppendHex4(line, faultAddress.seg);
    AppendChar(line, ':');
    AppendHex4(line, faultAddress.off);
    AppendChars(line, ". Please report to Tressmark.");
    WriteText(line);
    WriteLn();
    // The exit code keeps only the low byte; 203 fits.
    ExitProgram((uint8_t)code);
}

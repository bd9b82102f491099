// The platform interface on real-mode DOS (a 386 or later; g++ -m16). Near
// pointers are offsets in the data segment, which is also the stack segment
// (DS = ES = SS); conventional memory is reached through FS and, in the
// block moves, through DS and ES loaded inside one asm statement.
#include "../platform.h"

#define CDECL __attribute__((regparm(0)))

extern "C" {
CDECL void DosCall(Regs* r, uint16_t off, uint16_t seg, uint16_t pushFlags);
CDECL void ChainInterrupt(uint16_t off, uint16_t seg);
extern const char IntStubs[];
extern const char HandlerEntries[];
extern const char HandlerEntry0[], HandlerEntry1[], HandlerEntriesEnd[];
extern uint16_t InterruptedSS;
InterruptHandler HandlerTable[8];
}

namespace {

constexpr uint16_t kMaxChunk = 0xFFF0;  // bytes one pass of a block move covers
// The distance between two interrupt entries in the code.
inline uint16_t EntryStride() { return (uint16_t)(uintptr_t)HandlerEntry1 - (uint16_t)(uintptr_t)HandlerEntry0; }

uint8_t transfer[TransferBufferSize];
uint16_t stackSwitchRequests;

// Vectors that point at one of the program's interrupt entries, with what
// they held before. The system unhooks its handlers itself; an exit that
// skips that (a run-time error in the middle of a play run) must still not
// leave the timer or the card's line pointing into memory DOS takes back.
struct HookedVector {
    uint8_t vector;
    FarPtr previous;
};
HookedVector hooked[8];
uint8_t hookedCount;

inline uint16_t CodeSegment() {
    uint16_t v;
    asm volatile("movw %%cs, %0" : "=r"(v));
    return v;
}
inline uint16_t DataSegment() {
    uint16_t v;
    asm volatile("movw %%ds, %0" : "=r"(v));
    return v;
}
inline uint16_t Offset(const void* p) { return (uint16_t)(uintptr_t)p; }

// One pass of a block move within 64 KB of both pointers. Backwards starts
// at the top (dwords first, then the bytes below them), for a destination
// above an overlapping source.
void MoveChunk(FarPtr src, FarPtr dest, uint16_t n, bool backwards) {
    uint16_t si = src.off, di = dest.off, dwords = (uint16_t)(n >> 2), bytes = (uint16_t)(n & 3);
    if (backwards) {
        si = (uint16_t)(si + n - 4);
        di = (uint16_t)(di + n - 4);
        asm volatile(
            "pushw %%ds\n\t"
            "movw %w4, %%es\n\t"
            "movw %w3, %%ds\n\t"
            "std\n\t"
            "rep movsl\n\t"
            "addw $3, %%si\n\t"
            "addw $3, %%di\n\t"
            "movw %w5, %%cx\n\t"
            "rep movsb\n\t"
            "cld\n\t"
            "popw %%ds\n\t"
            "pushw %%ds\n\t"
            "popw %%es"
            : "+S"(si), "+D"(di), "+c"(dwords)
            : "r"(src.seg), "r"(dest.seg), "r"(bytes)
            : "memory", "cc");
    } else {
        asm volatile(
            "pushw %%ds\n\t"
            "movw %w4, %%es\n\t"
            "movw %w3, %%ds\n\t"
            "rep movsl\n\t"
            "movw %w5, %%cx\n\t"
            "rep movsb\n\t"
            "popw %%ds\n\t"
            "pushw %%ds\n\t"
            "popw %%es"
            : "+S"(si), "+D"(di), "+c"(dwords)
            : "r"(src.seg), "r"(dest.seg), "r"(bytes)
            : "memory", "cc");
    }
}

void FillChunk(FarPtr dest, uint16_t n, uint32_t pattern) {
    uint16_t di = dest.off, dwords = (uint16_t)(n >> 2), bytes = (uint16_t)(n & 3);
    asm volatile(
        "movw %w3, %%es\n\t"
        "rep stosl\n\t"
        "movw %w4, %%cx\n\t"
        "rep stosb\n\t"
        "pushw %%ds\n\t"
        "popw %%es"
        : "+D"(di), "+c"(dwords)
        : "a"(pattern), "r"(dest.seg), "r"(bytes)
        : "memory", "cc");
}

// Compares n dwords and counts those that differ, up to the one that makes
// limit (at least 1); *examined gets the dwords looked at. Audio compared at
// a wrong shift differs in nearly every dword, so the differing ones are
// passed over by one REPNE CMPSD (at most as many as the limit still
// allows) and the equal ones by one REPE CMPSD, in turn: a candidate that
// is dropped at its limit costs one string instruction and a few more, not
// a few per dword. DS and ES come back from SS (the program's data segment).
uint16_t ChunkMismatches(FarPtr a, FarPtr b, uint16_t n, uint16_t limit, uint16_t* examined) {
    uint16_t si = a.off, di = b.off, left = n, room = limit, cx, k;
    asm volatile(
        "movw %w7, %%es\n\t"
        "movw %w6, %%ds\n"
        "1:\n\t"
        "testw %w3, %w3\n\t"  // nothing left to compare
        "jz 9f\n\t"
        "movw %w4, %w5\n\t"  // k := min(room, left) dwords that may differ
        "cmpw %w3, %w5\n\t"
        "jbe 2f\n\t"
        "movw %w3, %w5\n"
        "2:\n\t"
        "subw %w5, %w3\n\t"
        "movw %w5, %%cx\n\t"
        "repne cmpsl\n\t"
        "je 3f\n\t"
        "subw %w5, %w4\n\t"  // all k differed: the limit or the end is reached
        "jmp 9f\n"
        "3:\n\t"  // stopped after an equal dword: k - CX - 1 differed before it
        "addw %%cx, %w3\n\t"
        "subw %%cx, %w5\n\t"
        "decw %w5\n\t"
        "subw %w5, %w4\n\t"
        "movw %w3, %%cx\n\t"
        "jcxz 9f\n\t"
        "repe cmpsl\n\t"  // over the equal ones, up to the next that differs
        "movw %%cx, %w3\n\t"
        "je 9f\n\t"
        "decw %w4\n\t"
        "jnz 1b\n"
        "9:\n\t"
        "pushw %%ss\n\t"
        "popw %%ds\n\t"
        "pushw %%ss\n\t"
        "popw %%es"
        : "+S"(si), "+D"(di), "=&c"(cx), "+r"(left), "+r"(room), "=&r"(k)
        : "m"(a.seg), "m"(b.seg)
        : "memory", "cc");
    *examined = (uint16_t)(n - left);
    return (uint16_t)(limit - room);
}

bool IsProgramEntry(FarPtr p) {
    return p.seg == CodeSegment() && p.off >= Offset(HandlerEntries) && p.off < Offset(HandlerEntriesEnd);
}

void WriteVector(uint8_t vector, FarPtr handler) {
    Regs r = {};
    r.ax = MakeWord(0x25, vector);
    r.ds = handler.seg;
    r.dx = handler.off;
    Interrupt(0x21, r);
}

}  // namespace

uint8_t InPortB(uint16_t port) {
    uint8_t v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
void OutPortB(uint16_t port, uint8_t value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
uint16_t InPortW(uint16_t port) {
    uint16_t v;
    asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
    return v;
}
void OutPortW(uint16_t port, uint16_t value) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
// Port 80h is the POST diagnostic port, unused once the machine is up.
void IoDelay() { asm volatile("outb %%al, $0x80" : : : "eax"); }

void Interrupt(uint8_t vector, Regs& r) { DosCall(&r, (uint16_t)(Offset(IntStubs) + vector * 3u), CodeSegment(), 0); }

void FarCall(FarPtr entry, Regs& r, bool pushFlags) { DosCall(&r, entry.off, entry.seg, pushFlags ? 1 : 0); }

void CallVectorAsInterrupt(FarPtr handler) { ChainInterrupt(handler.off, handler.seg); }

uint16_t SaveFlags() {
    uint16_t f;
    asm volatile("pushfw\n\tpopw %0" : "=r"(f));
    return f;
}
void DisableInterrupts() { asm volatile("cli" : : : "memory"); }
void EnableInterrupts() { asm volatile("sti" : : : "memory"); }
// Only the interrupt flag is taken from the saved word.
void RestoreFlags(uint16_t flags) {
    if (flags & FlagInterrupt)
        asm volatile("sti" : : : "memory");
    else
        asm volatile("cli" : : : "memory");
}

void SetVector(uint8_t vector, FarPtr handler) {
    uint8_t i = 0;
    while (i < hookedCount && hooked[i].vector != vector) i++;
    if (IsProgramEntry(handler)) {
        if (i == hookedCount && hookedCount < 8) {
            hooked[i].vector = vector;
            hooked[i].previous = GetVector(vector);
            hookedCount++;
        }
    } else if (i < hookedCount) {
        hooked[i] = hooked[--hookedCount];
    }
    WriteVector(vector, handler);
}

// Each handler gets one of the entries in calls.S; eight are more than the
// system installs at once, and running out is a fault like an exhausted heap.
FarPtr HandlerAddress(InterruptHandler handler) {
    uint16_t slot = 0;
    while (slot < 8 && HandlerTable[slot] != handler && HandlerTable[slot] != nullptr) slot++;
    if (slot == 8) RunError(203, CodeAddress(__builtin_return_address(0)));
    HandlerTable[slot] = handler;
    return MakeFar(CodeSegment(), (uint16_t)(Offset(HandlerEntries) + slot * EntryStride()));
}

uint16_t InterruptedStackSegment() { return InterruptedSS; }
uint16_t CurrentStackSegment() {
    uint16_t v;
    asm volatile("movw %%ss, %0" : "=r"(v));
    return v;
}
uint16_t ProgramDataSegment() { return DataSegment(); }

// The interrupt entries have already moved to the private stack when the
// interrupted one was foreign (C++ code cannot run on a stack outside its
// data segment), so a handler's request only needs recording.
void SwitchToPrivateStack(void*, uint16_t) { stackSwitchRequests++; }
void SwitchBackFromPrivateStack() {
    if (stackSwitchRequests) stackSwitchRequests--;
}

uint8_t PeekB(FarPtr p) {
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%%bx), %0" : "=q"(v) : "r"(p.seg), "b"(p.off) : "memory");
    return v;
}
uint16_t PeekW(FarPtr p) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%%bx), %0" : "=r"(v) : "r"(p.seg), "b"(p.off) : "memory");
    return v;
}
uint32_t PeekD(FarPtr p) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%%bx), %0" : "=r"(v) : "r"(p.seg), "b"(p.off) : "memory");
    return v;
}
void PokeB(FarPtr p, uint8_t v) {
    asm volatile("movw %w0, %%fs\n\tmovb %b2, %%fs:(%%bx)" : : "r"(p.seg), "b"(p.off), "q"(v) : "memory");
}
void PokeW(FarPtr p, uint16_t v) {
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%%bx)" : : "r"(p.seg), "b"(p.off), "r"(v) : "memory");
}
void PokeD(FarPtr p, uint32_t v) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%%bx)" : : "r"(p.seg), "b"(p.off), "r"(v) : "memory");
}

void CopyToFar(FarPtr dest, const void* src, uint16_t count) {
    MoveChunk(MakeFar(DataSegment(), Offset(src)), dest, count, false);
}
void CopyFromFar(void* dest, FarPtr src, uint16_t count) {
    MoveChunk(src, MakeFar(DataSegment(), Offset(dest)), count, false);
}

void MoveBytes32(FarPtr src, FarPtr dest, uint32_t count) {
    uint32_t s = PhysicalAddress(src), d = PhysicalAddress(dest);
    bool backwards = d > s && d < s + count;
    uint32_t done = 0;
    while (done < count) {
        uint16_t n = count - done < kMaxChunk ? (uint16_t)(count - done) : kMaxChunk;
        uint32_t at = backwards ? count - done - n : done;
        MoveChunk(FarFromPhysical(s + at), FarFromPhysical(d + at), n, backwards);
        done += n;
    }
}

void FillBytes32(FarPtr dest, uint32_t count, uint8_t value) {
    uint32_t d = PhysicalAddress(dest);
    uint32_t pattern = value * 0x01010101u;
    for (uint32_t done = 0; done < count;) {
        uint16_t n = count - done < kMaxChunk ? (uint16_t)(count - done) : kMaxChunk;
        FillChunk(FarFromPhysical(d + done), n, pattern);
        done += n;
    }
}

uint16_t CompareWords32(FarPtr a, FarPtr b, uint16_t count, uint16_t limit, uint16_t* examined) {
    uint16_t words = (uint16_t)(count / 4), mismatches = 0, i = 0;
    uint16_t stopAt = limit ? limit : 1;  // a limit of 0 stops at the first mismatch too
    // Both areas inside their segments (a sector of the overlap search, the
    // common case): one pass as the pointers stand.
    if (count <= kMaxChunk && a.off <= (uint16_t)(0xFFFFu - count) && b.off <= (uint16_t)(0xFFFFu - count)) {
        mismatches = ChunkMismatches(a, b, words, stopAt, &i);
        if (examined) *examined = i;
        return mismatches;
    }
    uint32_t pa = PhysicalAddress(a), pb = PhysicalAddress(b);
    while (i < words) {
        uint16_t n = (uint16_t)(words - i) < kMaxChunk / 4 ? (uint16_t)(words - i) : (uint16_t)(kMaxChunk / 4);
        uint16_t seen = 0;
        mismatches = (uint16_t)(mismatches + ChunkMismatches(FarFromPhysical(pa + i * 4u), FarFromPhysical(pb + i * 4u),
                                                             n, (uint16_t)(stopAt - mismatches), &seen));
        i = (uint16_t)(i + seen);
        if (mismatches >= stopAt) break;
    }
    if (examined) *examined = i;
    return mismatches;
}

FarPtr TransferBuffer() { return MakeFar(DataSegment(), Offset(transfer)); }

uint32_t BiosTickCount() { return PeekD(MakeFar(0x0040, 0x006C)); }

FarPtr CodeAddress(const void* code) { return MakeFar(CodeSegment(), Offset(code)); }

void ExitProgram(uint8_t code) {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    for (uint8_t i = 0; i < hookedCount; i++)
        if (IsProgramEntry(GetVector(hooked[i].vector))) WriteVector(hooked[i].vector, hooked[i].previous);
    hookedCount = 0;
    RestoreFlags(flags);
    Regs r = {};
    r.ax = MakeWord(0x4C, code);
    for (;;) Interrupt(0x21, r);
}

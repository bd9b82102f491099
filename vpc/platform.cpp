// The platform interface (src/platform/platform.h) on the virtual PC, as
// src/platform/dos/platform.cpp is on real DOS: every call charges its cost
// in virtual time and is an interrupt point.
#include <stdio.h>
#include <string.h>

#include <map>
#include <vector>

#include "idle.h"
#include "machine.h"

using namespace vpc;

namespace {

// Each handler function with the far address given to it. The map outlives a machine, so
// HandlerAddress gives a function the same address after a restart.
std::map<InterruptHandler, FarPtr>& HandlerSlots() {
    static std::map<InterruptHandler, FarPtr> slots;
    return slots;
}
uint16_t nextHandlerOffset = 0x0100;
// CodeAddress measures offsets from here, so ProgramMain itself is offset 0.
const void* codeBase = reinterpret_cast<const void*>(&ProgramMain);

constexpr uint32_t kChunk = 4096;  // block moves are split here into interruptible pieces

// Virtual time spent in block moves and word comparisons, for the report.
struct WorkTime {
    Nanos moving = 0, comparing = 0;
    uint64_t bytesMoved = 0, wordsCompared = 0;
};
WorkTime work;

// The totals are static and would otherwise carry over from one machine to the next.
void InstallWorkTime() { work = WorkTime(); }
void ReportWorkTime() {
    char buf[32];
    snprintf(buf, sizeof buf, "%.6f", (double)work.moving / kSecond);
    ReportValue("virtual_seconds_moving", buf);
    snprintf(buf, sizeof buf, "%.6f", (double)work.comparing / kSecond);
    ReportValue("virtual_seconds_comparing", buf);
    ReportCounter("bytes_moved", work.bytesMoved);
    ReportCounter("words_compared", work.wordsCompared);
}
const bool registered = (RegisterDevice({"work time", InstallWorkTime, ReportWorkTime}), true);

}  // namespace

// Each call tells the idle pass it belongs to what it asked and was told
// (idle.h); one the pass cannot be judged by spoils it.
uint8_t InPortB(uint16_t port) {
    // The cost comes before the read, so a port whose value depends on the time, such as the
    // timer's count, answers for the end of the access.
    Spend(costs.port);
    uint8_t v = PortIn(port);
    if (idlePass.recording) IdleIn(port, v);
    InterruptPoint();
    return v;
}
void OutPortB(uint16_t port, uint8_t value) {
    Spend(costs.port);
    if (idlePass.recording) IdleOut(port, value);
    PortOut(port, value);
    InterruptPoint();  // an interrupt the write released is taken after the instruction
}
uint16_t InPortW(uint16_t port) {
    IdleSpoil();
    Spend(costs.port);
    uint8_t lo = PortIn(port);
    uint8_t hi = PortIn((uint16_t)(port + 1));
    return MakeWord(hi, lo);
}
void OutPortW(uint16_t port, uint16_t value) {
    IdleSpoil();
    Spend(costs.port);
    PortOut(port, LowByte(value));
    PortOut((uint16_t)(port + 1), HighByte(value));
    InterruptPoint();
}
void IoDelay() {
    IdleNote(1, 0);
    Spend(costs.port);
}

namespace {
// The record's ten words, folded three 64-bit pieces at a time. The words
// are read one by one: the caller has just stored them one by one, and a
// wider load of narrower stores waits for them to reach the cache.
uint64_t RecordOf(uint8_t vector, const Regs& r) {
    // A register added to Regs would otherwise be left out of the record unnoticed.
    static_assert(sizeof(Regs) == 20, "ten words");
    // (relaxed atomic loads, which the compiler does not merge into wide ones)
    auto word = [](const uint16_t& v) -> uint64_t { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    auto four = [&](const uint16_t& a, const uint16_t& b, const uint16_t& c, const uint16_t& d) {
        return word(a) | word(b) << 16 | word(c) << 32 | word(d) << 48;
    };
    const uint64_t w[3] = {four(r.ax, r.bx, r.cx, r.dx), four(r.si, r.di, r.bp, r.ds), word(r.es) | word(r.flags) << 16};
    // The vector is mixed in first, so equal registers under different vectors give different
    // records. A multiplication carries differences only upwards; the shift by 29 brings the high
    // bits back down before the next piece.
    uint64_t h = (vector ^ w[0]) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ w[1]) * 0x9E3779B97F4A7C15ull;
    return (h ^ (h >> 29) ^ w[2]) * 0x9E3779B97F4A7C15ull;
}
}  // namespace

void Interrupt(uint8_t vector, Regs& r) {
    // Giving up the time slice in the foreground ends an idle pass.
    if (vector == 0x2F && r.ax == 0x1680 && InterruptNesting() == 0) IdleMarker();
    // The registers are judged before the call changes them. With no recording the value is
    // Spoils, which also keeps the note after the call from being made.
    IdleCall call = idlePass.recording ? IdleService(vector, r) : IdleCall::Spoils;
    if (idlePass.recording) {
        if (call == IdleCall::Silent)
            IdleNote((uint64_t)vector << 16 | r.ax, 2);  // the teletype goes by AL alone
        else if (call == IdleCall::Tells)
            IdleNote(RecordOf(vector, r), 2);
        else
            IdleSpoil();
    }
    Spend(costs.flags);
    // The vector table starts at linear address 0 with four bytes an entry, so INT 21h is read at
    // 84h. Reading it on each call means a hooked vector takes effect at once.
    uint32_t entry = Read32(vector * 4u);  // offset, segment
    CallCode(MakeFar((uint16_t)(entry >> 16), (uint16_t)entry), r);
    // The registers now hold the answer. Tag 3 keeps it apart from the question, noted with 2.
    if (call == IdleCall::Tells) IdleNote(RecordOf(vector, r), 3);
    InterruptPoint();
}

void FarCall(FarPtr entry, Regs& r, bool pushFlags) {
    IdleSpoil();
    Spend(costs.flags);
    // The callee returns with IRET and so expects flags under its return address. They carry the
    // present interrupt state, whatever the caller left in that bit of r.flags.
    if (pushFlags) r.flags = (uint16_t)((r.flags & ~FlagInterrupt) | (InterruptsEnabled() ? FlagInterrupt : 0));
    CallCode(entry, r, pushFlags ? Return::Iret : Return::Retf);
    InterruptPoint();
}

void CallVectorAsInterrupt(FarPtr handler) {
    IdleSpoil();
    Spend(costs.flags);
    // As when the CPU takes an interrupt, the handler starts with interrupts off. The earlier
    // state comes back afterwards whatever the handler did to it, and its registers are dropped.
    bool was = InterruptsEnabled();
    SetInterruptsEnabled(false);
    Regs r = {};
    CallCode(handler, r);
    SetInterruptsEnabled(was);
}

uint16_t SaveFlags() {
    Spend(costs.flags);
    // Bit 1 of the flags register is always set on x86. Of the rest only the interrupt flag is
    // modelled, and it is the only bit RestoreFlags looks at.
    uint16_t flags = (uint16_t)(0x0002 | (InterruptsEnabled() ? FlagInterrupt : 0));
    IdleNote(4, flags);
    return flags;
}
void DisableInterrupts() {
    IdleNote(5, 0);
    Spend(costs.flags);
    SetInterruptsEnabled(false);
}
void EnableInterrupts() {
    IdleNote(6, 0);
    // Enabled before the charge, while DisableInterrupts charges first: in both, the instruction's
    // time passes with interrupts on.
    SetInterruptsEnabled(true);
    Spend(costs.flags);
}
void RestoreFlags(uint16_t flags) {
    IdleNote(7, flags);
    SetInterruptsEnabled((flags & FlagInterrupt) != 0);
    Spend(costs.flags);
}

// Goes through DOS function 25h (AL the vector, DS:DX the handler) rather than writing the table,
// so it costs a DOS call and passes through whatever has hooked INT 21h.
void SetVector(uint8_t vector, FarPtr handler) {
    Regs r = {};
    r.ax = MakeWord(0x25, vector);
    r.ds = handler.seg;
    r.dx = handler.off;
    Interrupt(0x21, r);
}

FarPtr HandlerAddress(InterruptHandler handler) {
    IdleSpoil();
    auto& slots = HandlerSlots();
    auto it = slots.find(handler);
    FarPtr p;
    if (it != slots.end()) {
        p = it->second;
    } else {
        p = MakeFar(kCodeSeg, nextHandlerOffset);
        // Handlers lie 16 bytes apart: the first at offset 0100h, the second at 0110h.
        nextHandlerOffset = (uint16_t)(nextHandlerOffset + 16);
        slots[handler] = p;
    }
    // Mapped afresh for every machine (a new machine forgets native code).
    if (!IsNative(p)) MapNative(p, [handler](Regs&) { handler(); }, "program interrupt handler");
    return p;
}

uint16_t InterruptedStackSegment() {
    IdleSpoil();
    return InterruptedStack();
}
uint16_t CurrentStackSegment() {
    IdleSpoil();
    return StackSegment();
}
uint16_t ProgramDataSegment() { return kDataSeg; }

namespace {
// Stack segments to return to, latest last, so that switches can nest.
std::vector<uint16_t> savedStacks;
}

// Only the modelled stack segment changes; the stack passed in is ignored.
void SwitchToPrivateStack(void*, uint16_t) {
    IdleSpoil();
    savedStacks.push_back(StackSegment());
    SetStackSegment(kDataSeg);
}
void SwitchBackFromPrivateStack() {
    IdleSpoil();
    if (savedStacks.empty()) MachineError("stack switch back without a switch");
    SetStackSegment(savedStacks.back());
    savedStacks.pop_back();
}

uint8_t PeekB(FarPtr p) {
    Spend(costs.memory);
    uint8_t v = Read8(Linear(p));
    // Real-mode addresses end at 10FFEFh, so the top digit is free to tell the access width: a
    // byte at 410h is noted as 10000410h, a word there as 20000410h.
    IdleNote(0x10000000ull | Linear(p), v);
    return v;
}
uint16_t PeekW(FarPtr p) {
    Spend(costs.memory);
    uint16_t v = Read16(Linear(p));
    IdleNote(0x20000000ull | Linear(p), v);
    return v;
}
uint32_t PeekD(FarPtr p) {
    Spend(costs.memory);
    uint32_t v = Read32(Linear(p));
    // The tick count moves on by itself, so it has a note of its own instead of counting as an
    // ordinary value. Only a 32-bit read at exactly this address is treated so.
    if (Linear(p) == kBiosTickCount)
        IdleNoteTicks(v);
    else
        IdleNote(0x30000000ull | Linear(p), v);
    return v;
}
void PokeB(FarPtr p, uint8_t v) {
    IdleSpoil();
    Spend(costs.memory);
    Write8(Linear(p), v);
}
void PokeW(FarPtr p, uint16_t v) {
    IdleSpoil();
    Spend(costs.memory);
    Write16(Linear(p), v);
}
void PokeD(FarPtr p, uint32_t v) {
    IdleSpoil();
    Spend(costs.memory);
    Write32(Linear(p), v);
}

void CopyToFar(FarPtr dest, const void* src, uint16_t count) {
    IdleSpoil();
    uint32_t d = Linear(dest);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // The address runs on linearly and does not wrap at the end of the segment.
    for (uint16_t i = 0; i < count; i++) Write8(d + i, s[i]);
    Spend(costs.memory + costs.movePerKb * count / 1024);
}

void CopyFromFar(void* dest, FarPtr src, uint16_t count) {
    IdleSpoil();
    uint32_t s = Linear(src);
    uint8_t* d = static_cast<uint8_t*>(dest);
    for (uint16_t i = 0; i < count; i++) d[i] = Read8(s + i);
    Spend(costs.memory + costs.movePerKb * count / 1024);
}

void MoveBytes32(FarPtr src, FarPtr dest, uint32_t count) {
    IdleSpoil();
    uint32_t s = Linear(src), d = Linear(dest);
    uint8_t* mem = Memory();
    if (s + count > kMemorySize || d + count > kMemorySize) MachineError("block move past the end of memory");
    // When the destination overlaps the source from above, pieces go from the end down, or an
    // early piece would overwrite source bytes still to be moved. Moving 10000 bytes up by 1000
    // takes the pieces at 5904, 1808 and 0, the last of 1808 bytes; memmove handles the overlap
    // within each.
    bool backwards = d > s && d < s + count;
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = count - done < kChunk ? count - done : kChunk;
        uint32_t at = backwards ? count - done - n : done;
        memmove(mem + d + at, mem + s + at, n);
        // The move bypasses Write8, so the changed range has to be reported here.
        NoteMemoryWrite(d + at, n);
        done += n;
        // The added 1 makes even a tiny piece take some time.
        Nanos cost = costs.movePerKb * n / 1024 + 1;
        work.moving += cost;
        work.bytesMoved += n;
        Spend(cost);
    }
}

void FillBytes32(FarPtr dest, uint32_t count, uint8_t value) {
    IdleSpoil();
    uint32_t d = Linear(dest);
    if (d + count > kMemorySize) MachineError("block fill past the end of memory");
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = count - done < kChunk ? count - done : kChunk;
        memset(Memory() + d + done, value, n);
        NoteMemoryWrite(d + done, n);
        done += n;
        Spend(costs.movePerKb * n / 1024 + 1);
    }
}

uint16_t CompareWords32(FarPtr a, FarPtr b, uint16_t count, uint16_t limit, uint16_t* examined) {
    IdleSpoil();
    uint32_t pa = Linear(a), pb = Linear(b);
    // The count is in bytes and the words are 32 bits: 10 bytes give two words, and the last two
    // bytes are not compared.
    uint16_t words = (uint16_t)(count / 4), mismatches = 0, i = 0;
    const uint8_t* mem = Memory();
    while (i < words) {
        uint32_t wa, wb;
        memcpy(&wa, mem + pa + i * 4u, 4);
        memcpy(&wb, mem + pb + i * 4u, 4);
        i++;
        // Stops at the mismatch that reaches the limit, that word counted as examined. A limit of
        // 0 acts like 1.
        if (wa != wb && ++mismatches >= limit) break;
    }
    if (examined) *examined = i;
    // Only the words examined are charged, so an early stop is cheaper.
    Nanos cost = costs.comparePerWord * i + costs.flags;
    work.comparing += cost;
    work.wordsCompared += i;
    Spend(cost);
    return mismatches;
}

FarPtr TransferBuffer() { return MakeFar(kDataSeg, kTransferOffset); }

// Read through PeekD, so it is charged and noted as the tick count.
uint32_t BiosTickCount() { return PeekD(MakeFar(kBdaSeg, 0x6C)); }

FarPtr CodeAddress(const void* code) {
    uintptr_t delta = reinterpret_cast<uintptr_t>(code) - reinterpret_cast<uintptr_t>(codeBase);
    // Only the low 16 bits of the distance are kept: code 12345h bytes on gets offset 2345h.
    return MakeFar(kCodeSeg, (uint16_t)delta);
}

void ExitProgram(uint8_t code) {
    Regs r = {};
    r.ax = MakeWord(0x4C, code);
    Interrupt(0x21, r);
    // DOS function 4Ch does not come back to its caller, so getting here means the machine has
    // gone wrong.
    MachineError("DOS returned from program exit");
}

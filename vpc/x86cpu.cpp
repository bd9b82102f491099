// The emulated x86 CPU of VPC_PROGRAM, on the Unicorn engine in 16-bit real
// mode over the machine's own memory.
//
// The machine's services stay host code. Every native routine's address
// holds a trap (HLT) followed by its return instruction (IRET or RETF):
// when the CPU reaches one, emulation stops, the routine runs on the
// register record, and the CPU goes on with the real return instruction. An
// INT n whose vector holds a native routine runs it at once, without the
// trip through the vector. Native routines never run inside Unicorn's
// hooks: they may spend virtual time, and interrupts delivered meanwhile run
// the program's handlers, which needs the CPU again (CpuCall starts a
// nested run that ends at a trap of its own, the return slot).
//
// Virtual time follows the instructions: a block hook charges each
// translated block's instructions at the speed of VPC_CPU_MIPS and stops
// the CPU at the first block boundary where an event falls due, where a
// port access may have changed an interrupt request, or where the
// interrupt flag comes on with a request possibly waiting; hardware
// interrupts are then entered as the CPU enters them (FLAGS, CS, IP pushed,
// IF and TF cleared, CS:IP from the vector), never in the instruction
// after STI, MOV SS or POP SS.
#include "x86cpu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "devices.h"
#include "host_library.h"
#include "pic.h"

namespace vpc {

void Pace(Nanos now);  // pacer.cpp

namespace {

constexpr uint32_t kIf = 0x0200, kTf = 0x0100;
constexpr uint16_t kStatusFlags = 0x08D5;  // OF SF ZF AF PF CF: what a service returns
constexpr uint64_t kNever = 0x200000;     // an address past memory: uc_emu_start runs until stopped
constexpr uint8_t kHlt = 0xF4, kIret = 0xCF, kRetf = 0xCB;
constexpr uint16_t kDosStackTop = 0x2000;  // SP on DOS's own stack at kDosStackSeg

enum class Stop { None, Point, Foreign, NativeInt, Fault };

struct StackSwitch {
    uint16_t ss, sp;
};

struct Call {
    uint16_t ss, sp;  // the stack once the call has returned
};

struct Cpu {
    uc_engine* uc = nullptr;
    bool active = false;
    int inHook = 0;
    int inEngine = 0;  // uc_emu_start runs (its hooks are the only host code then)
    Stop stop = Stop::None;
    uint8_t nativeVector = 0;
    uint32_t faultAt = 0, faultNumber = 0;
    // Virtual time: picoseconds per instruction, with the remainder kept.
    uint64_t psPerInstruction = 0, psCarry = 0;
    uint64_t instructions = 0, blocks = 0, stops = 0, irqs = 0, nativeCalls = 0, emulatedCalls = 0;
    std::vector<uint32_t> icount;  // per linear block start: size << 16 | instructions, 0 unknown
    uint32_t lastEnd = 0;          // where the last block that ran ended
    uint32_t programFirst = 0, programEnd = 0;
    std::unordered_set<uint32_t> knownCode;  // code outside the program found to be native
    uint32_t returnSlot = 0;
    FarPtr returnFar = {0, 0};
    std::vector<Call> calls;
    std::vector<StackSwitch> stacks;
    uc_hook hooks[6] = {};
    // VPC_TIMER_AT: the linear address whose first execution raises a timer
    // tick (0: off), the program's byte there while a trap (HLT) stands in
    // for it, and whether it was reached.
    uint32_t tickAt = 0;
    uint8_t tickByte = 0;
    bool tickReached = false;
    // VPC_CPU_PROFILE: instructions per linear block start (empty when off).
    std::vector<uint64_t> profile;
    uint32_t codeBase = 0;  // the linear address of the program's code segment
    // The BIOS's INT 10h routine, which OnInterrupt runs at once for a
    // teletype call (0 with VPC_FAST_PATHS=0).
    uint32_t teletype = 0;
    // The pages protected from the program's stores, [protectedFirst, protectedEnd).
    uint32_t protectedFirst = 0, protectedEnd = 0;
    // Unicorn 2.0 makes every store to RAM look for code to invalidate, at
    // a cost (an allocation per store) well above a protected store that
    // this file makes itself: there all of memory is protected.
    bool allProtected = false;
    std::vector<uint8_t> codePages;  // pages that hold code that ran
    // Off (VPC_FAST_PATHS=0), a write hook over all of memory sees every
    // store in place of the protection, as a check that it changes nothing.
    bool writeHook = false;
};

Cpu cpu;

// ---- the engine ----
// The engine's library is loaded when a program first runs on the CPU
// (VPC_CPU_LIBRARY names its file), so that the machine starts without it.
struct Engine {
    decltype(&::uc_version) version = nullptr;
    decltype(&::uc_open) open = nullptr;
    decltype(&::uc_close) close = nullptr;
    decltype(&::uc_strerror) strerror = nullptr;
    decltype(&::uc_mem_map_ptr) mem_map_ptr = nullptr;
    decltype(&::uc_mem_protect) mem_protect = nullptr;
    decltype(&::uc_hook_add) hook_add = nullptr;
    decltype(&::uc_reg_read) reg_read = nullptr;
    decltype(&::uc_reg_write) reg_write = nullptr;
    decltype(&::uc_reg_read_batch) reg_read_batch = nullptr;
    decltype(&::uc_reg_write_batch) reg_write_batch = nullptr;
    decltype(&::uc_emu_start) emu_start = nullptr;
    decltype(&::uc_emu_stop) emu_stop = nullptr;
    decltype(&::uc_ctl) ctl = nullptr;
    HostLibrary library;
};
Engine engine;

void LoadEngine() {
    const LibraryEntry entries[] = {
        Entry(engine.version, "uc_version"),
        Entry(engine.open, "uc_open"),
        Entry(engine.close, "uc_close"),
        Entry(engine.strerror, "uc_strerror"),
        Entry(engine.mem_map_ptr, "uc_mem_map_ptr"),
        Entry(engine.mem_protect, "uc_mem_protect"),
        Entry(engine.hook_add, "uc_hook_add"),
        Entry(engine.reg_read, "uc_reg_read"),
        Entry(engine.reg_write, "uc_reg_write"),
        Entry(engine.reg_read_batch, "uc_reg_read_batch"),
        Entry(engine.reg_write_batch, "uc_reg_write_batch"),
        Entry(engine.emu_start, "uc_emu_start"),
        Entry(engine.emu_stop, "uc_emu_stop"),
        Entry(engine.ctl, "uc_ctl"),
    };
    std::string why;
    if (!LoadHostLibrary(engine.library, "the x86 CPU engine", Setting("VPC_CPU_LIBRARY", "libunicorn.so.2"), entries, why))
        MachineError("VPC_CPU_LIBRARY: " + why);
}

// The engine's version, "2.1.1" (a release candidate "2.1.0-rc3").
std::string EngineVersion() {
    unsigned v = engine.version(nullptr, nullptr);
    char buf[32];
    snprintf(buf, sizeof buf, "%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF);
    std::string version = buf;
    if ((v & 0xFF) != 0xFF) version += "-rc" + std::to_string(v & 0xFF);
    return version;
}

// uc_ctl reads each of its variable arguments as 64 bits: they go as such.
uc_err RemoveCache(uint64_t begin, uint64_t end) {
    return engine.ctl(cpu.uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), begin, end);
}
uc_err RequestCache(uint64_t address, uc_tb* tb) {
    return engine.ctl(cpu.uc, UC_CTL_READ_WRITE(UC_CTL_TB_REQUEST_CACHE, 2), address, tb);
}

// ---- registers ----
uint16_t Get16(int id) {
    uint16_t v = 0;
    engine.reg_read(cpu.uc, id, &v);
    return v;
}
void Set16(int id, uint16_t v) { engine.reg_write(cpu.uc, id, &v); }
uint32_t Eflags() {
    uint32_t v = 0;
    engine.reg_read(cpu.uc, UC_X86_REG_EFLAGS, &v);
    return v;
}
void SetEflags(uint32_t v) { engine.reg_write(cpu.uc, UC_X86_REG_EFLAGS, &v); }
uint32_t Here() { return ((uint32_t)Get16(UC_X86_REG_CS) << 4) + Get16(UC_X86_REG_IP); }

int kRecordIds[9] = {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_SI,
                     UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_DS, UC_X86_REG_ES};

Regs ReadRecord() {
    Regs r = {};
    uint16_t* p[9] = {&r.ax, &r.bx, &r.cx, &r.dx, &r.si, &r.di, &r.bp, &r.ds, &r.es};
    engine.reg_read_batch(cpu.uc, kRecordIds, reinterpret_cast<void**>(p), 9);
    r.flags = (uint16_t)Eflags();
    return r;
}

void WriteRecord(const Regs& r) {
    const uint16_t* p[9] = {&r.ax, &r.bx, &r.cx, &r.dx, &r.si, &r.di, &r.bp, &r.ds, &r.es};
    engine.reg_write_batch(cpu.uc, kRecordIds, const_cast<void* const*>(reinterpret_cast<const void* const*>(p)), 9);
}

// Everything a nested run may change, for putting back afterwards.
int kStateIds[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                   UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_CS,
                   UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS};
constexpr int kStateCount = sizeof kStateIds / sizeof kStateIds[0];
struct State {
    uint32_t v[kStateCount];
};
State SaveState() {
    State s = {};
    void* p[kStateCount];
    for (int i = 0; i < kStateCount; i++) p[i] = &s.v[i];
    engine.reg_read_batch(cpu.uc, kStateIds, p, kStateCount);
    return s;
}
void RestoreState(const State& s) {
    // The segment registers first: in real mode CS is written before EIP.
    for (int i = kStateCount - 1; i >= 0; i--) {
        uint32_t v = s.v[i];
        engine.reg_write(cpu.uc, kStateIds[i], &v);
    }
}

// ---- the stack ----
uint32_t StackAt(uint16_t offset) {
    return ((uint32_t)Get16(UC_X86_REG_SS) << 4) + (uint16_t)(Get16(UC_X86_REG_SP) + offset);
}
void Push16(uint16_t v) {
    uint16_t sp = (uint16_t)(Get16(UC_X86_REG_SP) - 2);
    Set16(UC_X86_REG_SP, sp);
    Write16(((uint32_t)Get16(UC_X86_REG_SS) << 4) + sp, v);
}
uint16_t Pop16() {
    uint16_t v = Read16(StackAt(0));
    Set16(UC_X86_REG_SP, (uint16_t)(Get16(UC_X86_REG_SP) + 2));
    return v;
}

void JumpTo(FarPtr p) {
    Set16(UC_X86_REG_CS, p.seg);
    Set16(UC_X86_REG_IP, p.off);
}

FarPtr VectorOf(uint8_t n) { return MakeFar(Read16(n * 4u + 2), Read16(n * 4u)); }

// The CPU's own interrupt entry.
void EnterVector(uint8_t n) {
    uint32_t fl = Eflags();
    Push16((uint16_t)fl);
    Push16(Get16(UC_X86_REG_CS));
    Push16(Get16(UC_X86_REG_IP));
    SetEflags(fl & ~(kIf | kTf));
    JumpTo(VectorOf(n));
}

// Returns as the code at the current position would: IRET pops FLAGS with
// CS and IP, RETF only CS and IP. status: the service's status flags.
void ReturnFromCall(Return how, uint16_t status) {
    uint16_t ip = Pop16(), cs = Pop16();
    uint32_t fl = Eflags();
    if (how == Return::Iret) fl = (fl & 0xFFFF0000u) | (Pop16() | 0x0002u);
    SetEflags((fl & ~(uint32_t)kStatusFlags) | (status & kStatusFlags));
    JumpTo(MakeFar(cs, ip));
}

// ---- traps ----
void WriteTrap(uint32_t linear, Return how) {
    uint8_t* mem = Memory();
    mem[linear] = kHlt;
    mem[linear + 1] = how == Return::Iret ? kIret : kRetf;
    if (cpu.uc) RemoveCache(linear, linear + 2);
    cpu.icount[linear] = 0;
}

// MOV SS, POP SS and STI hold interrupts off for one instruction; the
// translator ends a block right after each. True when the code ending at
// `end` ends with one (a false match only delays an interrupt).
bool EndsInShadow(uint32_t end) {
    if (end < 6 || end > kMemorySize) return false;
    const uint8_t* mem = Memory();
    uint8_t last = mem[end - 1];
    if (last == 0xFB || last == 0x17) return true;
    for (int k = 2; k <= 6; k++) {  // 8E /2 with a ModRM of length k - 1
        if (mem[end - k] != 0x8E) continue;
        uint8_t modrm = mem[end - k + 1];
        if (((modrm >> 3) & 7) != 2) continue;
        int mod = modrm >> 6, rm = modrm & 7;
        int len = 2 + (mod == 1 ? 1 : mod == 2 ? 2 : (mod == 0 && rm == 6) ? 2 : 0);
        if (len == k) return true;
    }
    return false;
}

void StopWith(Stop why) {
    cpu.stop = why;
    engine.emu_stop(cpu.uc);
}

// The BIOS teletype at entry, run in place: it leaves the registers as
// they were, so nothing goes back to the CPU unless it changed one.
void RunTeletype(uint32_t entry) {
    const NativeFn* fn = NativeAt(entry);
    Regs r = ReadRecord(), before = r;
    cpu.nativeCalls++;
    (*fn)(r);
    if (memcmp(&r, &before, sizeof r) == 0) return;
    WriteRecord(r);
    SetEflags((Eflags() & ~(uint32_t)kStatusFlags) | (r.flags & kStatusFlags));
}

// ---- hooks (no native routine runs inside them but the BIOS teletype,
// which spends no time that anything could happen in) ----
void OnBlock(uc_engine*, uint64_t address, uint32_t size, void*) {
    uint32_t at = (uint32_t)address;
    if (Now() >= NextEventTime()) return StopWith(Stop::Point);
    // The controllers may have a request (they changed since they last had
    // none): take it at the first boundary where IF is set, but not in the
    // shadow of STI, MOV SS or POP SS.
    if (InterruptStateMayHaveChanged() && (Eflags() & kIf) && !(at == cpu.lastEnd && EndsInShadow(at)))
        return StopWith(Stop::Point);
    if ((at < cpu.programFirst || at >= cpu.programEnd) && !cpu.knownCode.count(at)) return StopWith(Stop::Foreign);
    uint32_t& known = cpu.icount[at];
    if ((known >> 16) != size || !(known & 0xFFFF)) {
        uc_tb tb = {};
        uint16_t n = 1;
        if (RequestCache(address, &tb) == UC_ERR_OK && tb.icount) n = tb.icount;
        known = (size << 16) | n;
    }
    uint32_t n = known & 0xFFFF;
    cpu.codePages[at >> 12] = cpu.codePages[(at + size - 1) >> 12] = 1;
    cpu.instructions += n;
    if (!cpu.profile.empty()) cpu.profile[at] += n;
    cpu.blocks++;
    uint64_t ps = n * cpu.psPerInstruction + cpu.psCarry;
    AdvanceTime(ps / 1000);
    cpu.psCarry = ps % 1000;
    cpu.lastEnd = at + size;
}

// Ports: each byte of a wider access goes to its own port, as on the ISA
// bus. Events due by then run first; interrupts wait for the next
// instruction boundary.
uint32_t OnIn(uc_engine*, uint32_t port, int size, void*) {
    cpu.inHook++;
    AdvanceTime(costs.port);
    RunDueEvents();
    uint32_t v = 0;
    for (int i = 0; i < size; i++) v |= (uint32_t)PortIn((uint16_t)(port + i)) << (8 * i);
    cpu.inHook--;
    return v;
}

void OnOut(uc_engine*, uint32_t port, int size, uint32_t value, void*) {
    cpu.inHook++;
    AdvanceTime(costs.port);
    RunDueEvents();
    for (int i = 0; i < size; i++) PortOut((uint16_t)(port + i), (uint8_t)(value >> (8 * i)));
    cpu.inHook--;
}

// INT n (IP past the instruction) and CPU faults (IP at the instruction).
void OnInterrupt(uc_engine*, uint32_t number, void*) {
    uint32_t here = Here();
    const uint8_t* mem = Memory();
    bool software = (here >= 2 && mem[here - 2] == 0xCD && mem[here - 1] == number) ||
                    (number == 3 && here >= 1 && mem[here - 1] == 0xCC) || (number == 4 && here >= 1 && mem[here - 1] == 0xCE);
    if (!software) {
        cpu.faultAt = here;
        cpu.faultNumber = number;
        return StopWith(Stop::Fault);
    }
    uint8_t n = (uint8_t)number;
    uint32_t entry = Linear(VectorOf(n));
    if (NativeAt(entry)) {
        // The BIOS teletype spends its time and touches only the screen:
        // where nothing can fall due or be delivered meanwhile, it runs
        // here, as it would after a stop (which it is counted as).
        if (entry == cpu.teletype && HighByte(Get16(UC_X86_REG_AX)) == 0x0E && !InterruptStateMayHaveChanged() &&
            Now() + costs.interrupt < NextEventTime()) {
            cpu.stops++;
            return RunTeletype(entry);
        }
        cpu.nativeVector = n;
        return StopWith(Stop::NativeInt);
    }
    EnterVector(n);
}

// Writes the devices watch (the 8237's bookkeeping of what it has read).
void OnWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void*) {
    NoteMemoryWrite((uint32_t)address, (uint32_t)size);
}

// The stores the machine watches (where DMA has read) reach it through the
// protection of the pages that hold them: the engine leaves the program's
// other stores alone, with no write hook to slow every access down. A store
// into a protected page comes here before it is made; it is made here and
// told to the machine, which keeps what falls inside the range. A store
// across the edge of a protected page comes in pieces, the protected ones
// here.
bool OnProtectedWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void*) {
    uint32_t at = (uint32_t)address;
    if (size < 1 || size > 8 || at + (uint32_t)size > kMemorySize) {
        cpu.faultAt = at;
        cpu.faultNumber = 0x100;
        StopWith(Stop::Fault);
        return false;
    }
    memcpy(Memory() + at, &value, (size_t)size);  // the host is little-endian, as the CPU
    // A store into code that ran must not leave its old translation.
    if (cpu.codePages[at >> 12] | cpu.codePages[(at + (uint32_t)size - 1) >> 12])
        RemoveCache(at, at + (uint32_t)size);
    NoteMemoryWrite(at, (uint32_t)size);
    return true;
}

// Protects the pages of the watched range (which only grows while a run
// lasts) and gives the pages back that it no longer covers. Changed from
// inside a port hook, the protection meets the very next store.
constexpr uint32_t kPage = 4096;
void ProtectWatchedPages() {
    if (cpu.allProtected) return;
    uint32_t first = 0, end = 0;
    if (watchedWrites.low < watchedWrites.high) {
        first = watchedWrites.low & ~(kPage - 1);
        end = (watchedWrites.high + kPage - 1) & ~(kPage - 1);
        if (end > kMemorySize) end = kMemorySize;
    }
    if (first == cpu.protectedFirst && end == cpu.protectedEnd) return;
    if (cpu.protectedEnd > cpu.protectedFirst &&
        engine.mem_protect(cpu.uc, cpu.protectedFirst, cpu.protectedEnd - cpu.protectedFirst, UC_PROT_ALL) != UC_ERR_OK)
        MachineError("the x86 CPU engine cannot give back the protection of memory");
    if (end > first && engine.mem_protect(cpu.uc, first, end - first, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK)
        MachineError("the x86 CPU engine cannot protect memory from writes");
    cpu.protectedFirst = first;
    cpu.protectedEnd = end;
}

bool OnUnmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void*) {
    cpu.faultAt = (uint32_t)address;
    cpu.faultNumber = 0x100;
    StopWith(Stop::Fault);
    return false;
}

// ---- the run loop ----
[[noreturn]] void Fail(const char* what, uint32_t at) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s at %04X:%04X (linear %05X)", what, Get16(UC_X86_REG_CS), Get16(UC_X86_REG_IP), at);
    MachineError(buf);
}

// Events due, then a hardware interrupt if the CPU takes one here.
void TakeInterrupts() {
    RunDueEvents();
    if (!InterruptStateMayHaveChanged() || !(Eflags() & kIf)) return;
    if (cpu.lastEnd == Here() && EndsInShadow(cpu.lastEnd)) return;
    int vector = PicAcknowledge();
    if (vector < 0) return InterruptStateSeen();
    cpu.irqs++;
    EnterVector((uint8_t)vector);
    cpu.lastEnd = 0;
}

// A native routine reached by INT n: the caller's registers and flags in,
// the service's registers and status flags out, and the caller goes on
// after its INT.
void RunNativeInterrupt(uint8_t n) {
    const NativeFn* fn = NativeAt(Linear(VectorOf(n)));
    if (!fn) Fail("a native interrupt vanished", Here());
    NativeFn call = *fn;  // the routine may remap itself
    Regs r = ReadRecord();
    cpu.nativeCalls++;
    call(r);
    WriteRecord(r);
    SetEflags((Eflags() & ~(uint32_t)kStatusFlags) | (r.flags & kStatusFlags));
}

// A native routine reached at its address (a hardware interrupt, a chained
// handler, a far call): for an IRET the flags in the record are those on
// the stack, and the status flags go back there.
void RunNativeTrap(uint32_t at, const NativeFn& fn, Return how) {
    NativeFn call = fn;
    Regs r = ReadRecord();
    uint32_t flagsAt = 0;
    if (how == Return::Iret) {
        flagsAt = StackAt(4);
        r.flags = Read16(flagsAt);
    }
    cpu.nativeCalls++;
    call(r);
    WriteRecord(r);
    if (how == Return::Iret)
        Write16(flagsAt, (uint16_t)((Read16(flagsAt) & ~kStatusFlags) | (r.flags & kStatusFlags)));
    else
        SetEflags((Eflags() & ~(uint32_t)kStatusFlags) | (r.flags & kStatusFlags));
    Set16(UC_X86_REG_IP, (uint16_t)(at + 1 - ((uint32_t)Get16(UC_X86_REG_CS) << 4)));
}

// HLT in the program: time runs to the next event until an interrupt comes.
void Halt(uint32_t at) {
    if (!(Eflags() & kIf)) Fail("the CPU halted with interrupts disabled", at);
    for (uint64_t before = cpu.irqs; cpu.irqs == before;) {
        Nanos next = NextEventTime();
        if (next == UINT64_MAX) Fail("the CPU halted and no interrupt can come", at);
        if (next > Now()) AdvanceTime(next - Now());
        cpu.lastEnd = 0;
        TakeInterrupts();
    }
}

// VPC_TIMER_AT's instruction, reached: the program's byte goes back, the
// CPU stands before the instruction, and the timer interrupt is requested,
// to be taken at the first boundary where IF allows, as the PIT's is.
void ReachTickPoint() {
    cpu.tickReached = true;
    Memory()[cpu.tickAt] = cpu.tickByte;
    RemoveCache(cpu.tickAt, cpu.tickAt + 1);
    Set16(UC_X86_REG_IP, (uint16_t)(cpu.tickAt - ((uint32_t)Get16(UC_X86_REG_CS) << 4)));
    cpu.lastEnd = 0;
    PicRequestNow(0);
}

// Code outside the program's block: a native routine, code a device model
// recognises (run here, then returned from), or nothing the machine knows.
void EnterForeign() {
    uint32_t at = Here();
    // A trap, or the return instruction behind one.
    if (NativeAt(at) || at == cpu.returnSlot || (Memory()[at - 1] == kHlt && NativeAt(at - 1))) {
        cpu.knownCode.insert(at);
        return;
    }
    FarPtr where = MakeFar(Get16(UC_X86_REG_CS), Get16(UC_X86_REG_IP));
    Regs r = ReadRecord();
    Return how;
    if (RecogniseCall(where, r, how)) {
        WriteRecord(r);
        ReturnFromCall(how, r.flags);
        cpu.lastEnd = 0;
        return;
    }
    Fail("the CPU entered code that no program loaded", at);
}

// Runs until the call at depth returns (depth 0: until the program ends).
void Run(size_t depth) {
    for (;;) {
        TakeInterrupts();
        cpu.stop = Stop::None;
        uint32_t begin = Here();
        cpu.inEngine++;
        uc_err e = engine.emu_start(cpu.uc, begin, kNever, 0, 0);
        cpu.inEngine--;
        cpu.stops++;
        if (e != UC_ERR_OK) Fail(engine.strerror(e), Here());
        EndIfSignalled();
        Pace(Now());
        switch (cpu.stop) {
            case Stop::Point:
                break;
            case Stop::Foreign:
                EnterForeign();
                break;
            case Stop::NativeInt:
                RunNativeInterrupt(cpu.nativeVector);
                break;
            case Stop::Fault:
                if (cpu.faultNumber == 0x100) Fail("the CPU reached memory that does not exist", cpu.faultAt);
                {
                    char what[64];
                    snprintf(what, sizeof what, "CPU exception %u", cpu.faultNumber);
                    Fail(what, cpu.faultAt);
                }
            case Stop::None: {
                // HLT: a trap of the machine, or the program's own.
                uint32_t at = Here() - 1;
                if (Memory()[at] != kHlt) Fail("the CPU stopped for no reason", at);
                Return how;
                if (at == cpu.tickAt && !cpu.tickReached) {
                    ReachTickPoint();
                    break;
                }
                if (at == cpu.returnSlot) {
                    if (cpu.calls.size() != depth || depth == 0) Fail("a return to the machine that no call made", at);
                    const Call& c = cpu.calls.back();
                    if (Get16(UC_X86_REG_SS) != c.ss || Get16(UC_X86_REG_SP) != c.sp)
                        Fail("emulated code returned to the machine on another stack", at);
                    return;
                }
                if (const NativeFn* fn = NativeAt(at, &how)) {
                    RunNativeTrap(at, *fn, how);
                } else {
                    Halt(at);
                }
                break;
            }
        }
    }
}

void Open(const ProgramImage& image) {
    cpu.icount.assign(kMemorySize, 0);
    cpu.codePages.assign(kMemorySize / 4096 + 1, 0);
    cpu.programFirst = image.first;
    cpu.programEnd = image.end;
    LoadEngine();
    if (engine.open(UC_ARCH_X86, UC_MODE_16, &cpu.uc) != UC_ERR_OK) MachineError("the x86 CPU engine does not open");
    if (engine.mem_map_ptr(cpu.uc, 0, kMemorySize, UC_PROT_ALL, Memory()) != UC_ERR_OK)
        MachineError("the x86 CPU engine cannot map the machine's memory");
    engine.hook_add(cpu.uc, &cpu.hooks[0], UC_HOOK_BLOCK, (void*)OnBlock, nullptr, 1, 0);
    engine.hook_add(cpu.uc, &cpu.hooks[1], UC_HOOK_INSN, (void*)OnIn, nullptr, 1, 0, UC_X86_INS_IN);
    engine.hook_add(cpu.uc, &cpu.hooks[2], UC_HOOK_INSN, (void*)OnOut, nullptr, 1, 0, UC_X86_INS_OUT);
    engine.hook_add(cpu.uc, &cpu.hooks[3], UC_HOOK_INTR, (void*)OnInterrupt, nullptr, 1, 0);
    engine.hook_add(cpu.uc, &cpu.hooks[4], UC_HOOK_MEM_UNMAPPED, (void*)OnUnmapped, nullptr, 1, 0);
    // A code hook would serve (Unicorn's code hooks leave IP linear in 16-bit
    // code): a trap in the program's code stops the CPU before the instruction.
    std::string tickAt = Setting("VPC_TIMER_AT", "");
    if (!tickAt.empty()) {
        char* end = nullptr;
        unsigned long offset = strtoul(tickAt.c_str(), &end, 16);
        cpu.tickAt = cpu.codeBase + (uint32_t)offset;
        if (end == tickAt.c_str() || *end != '\0' || offset > 0xFFFF || cpu.tickAt < cpu.programFirst ||
            cpu.tickAt >= cpu.programEnd)
            MachineError("VPC_TIMER_AT: not a hexadecimal offset in the program's code segment");
        cpu.tickByte = Memory()[cpu.tickAt];
        Memory()[cpu.tickAt] = kHlt;
    }
    cpu.writeHook = SettingInt("VPC_FAST_PATHS", 1, 0, 1) == 0;
    cpu.teletype = cpu.writeHook ? 0 : Linear(VectorOf(0x10));
    if (cpu.writeHook) {
        engine.hook_add(cpu.uc, &cpu.hooks[5], UC_HOOK_MEM_WRITE, (void*)OnWrite, nullptr, 0, kMemorySize - 1);
    } else {
        engine.hook_add(cpu.uc, &cpu.hooks[5], UC_HOOK_MEM_WRITE_PROT, (void*)OnProtectedWrite, nullptr, 1, 0);
        unsigned major = 0, minor = 0;
        engine.version(&major, &minor);
        if (major == 2 && minor == 0) {
            if (engine.mem_protect(cpu.uc, 0, kMemorySize, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK)
                MachineError("the x86 CPU engine cannot protect memory from writes");
            cpu.allProtected = true;
        }
        ProtectWatchedPages();
    }
    cpu.active = true;
    ForEachNative([](uint32_t linear, Return how) { WriteTrap(linear, how); });
    cpu.returnFar = AllocNativeAddress();
    cpu.returnSlot = Linear(cpu.returnFar);
    Memory()[cpu.returnSlot] = kHlt;
    // Registers as DOS leaves them for a new program.
    Set16(UC_X86_REG_DS, image.psp);
    Set16(UC_X86_REG_ES, image.psp);
    Set16(UC_X86_REG_SS, image.ss);
    uint32_t esp = image.sp;
    engine.reg_write(cpu.uc, UC_X86_REG_ESP, &esp);
    JumpTo(MakeFar(image.cs, image.ip));
    SetEflags(0x0202);
}

// The CPU's speed is a setting of every machine, read as it is built: a
// bad value is refused also where no program runs on the CPU.
double mips = 11.4;
void Install() { mips = SettingReal("VPC_CPU_MIPS", "11.4", 0.1, 10000); }
const bool registered = (RegisterDevice({"emulated CPU", Install, nullptr}), true);

// VPC_CPU_PROFILE=PATH: where the program's instructions went, written at
// the end as one line per block of its code that ran, "OFFSET COUNT" (the
// block's start as a hexadecimal offset in the program's code segment, the
// instructions it executed in decimal), for tools/cpuprofile.
void WriteProfile() {
    std::string path = Setting("VPC_CPU_PROFILE", "");
    if (path.empty() || cpu.profile.empty()) return;
    FILE* f = fopen(path.c_str(), "w");
    if (!f) MachineError("VPC_CPU_PROFILE: cannot write " + path);
    for (uint32_t at = cpu.programFirst; at < cpu.programEnd && at < kMemorySize; at++)
        if (cpu.profile[at] && at >= cpu.codeBase && at - cpu.codeBase < 0x10000)
            fprintf(f, "%04X %llu\n", at - cpu.codeBase, (unsigned long long)cpu.profile[at]);
    fclose(f);
}

}  // namespace

bool CpuActive() { return cpu.active; }
bool CpuInsideEngine() { return cpu.inEngine > 0; }

void CpuRunProgram(const std::string& hostPath) {
    cpu = Cpu();
    cpu.psPerInstruction = (uint64_t)(1e6 / mips + 0.5);
    ProgramImage image;
    std::string error;
    if (!DosExec(hostPath, image, error)) MachineError("VPC_PROGRAM: " + error);
    if (!Setting("VPC_CPU_PROFILE", "").empty()) cpu.profile.assign(kMemorySize, 0);
    cpu.codeBase = (uint32_t)image.cs << 4;
    Open(image);
    Run(0);
    MachineError("the program's CPU stopped");
}

void CpuShutdown() {
    if (!cpu.uc) return;
    ReportValue("cpu_engine", "\"" + EngineVersion() + "\"");
    ReportCounter("cpu_instructions", cpu.instructions);
    ReportCounter("cpu_blocks", cpu.blocks);
    ReportCounter("cpu_stops", cpu.stops);
    ReportCounter("cpu_interrupts_taken", cpu.irqs);
    ReportCounter("cpu_native_calls", cpu.nativeCalls);
    ReportCounter("cpu_emulated_calls", cpu.emulatedCalls);
    if (cpu.tickAt) ReportCounter("cpu_timer_at_reached", cpu.tickReached ? 1 : 0);
    WriteProfile();
    engine.close(cpu.uc);
    cpu = Cpu();
}

void CpuCall(FarPtr target, Regs& r, Return how, bool keepRegisters) {
    if (cpu.inHook) MachineError("emulated code was called from inside a port access");
    cpu.emulatedCalls++;
    State saved = SaveState();
    uint32_t fl = Eflags();
    if (!keepRegisters) WriteRecord(r);
    uint16_t ss = Get16(UC_X86_REG_SS), sp = Get16(UC_X86_REG_SP);
    // An interrupt taken inside a machine service pushes the flags the CPU
    // holds (the record gives only IF); a call with a record pushes its flags.
    uint16_t pushed = keepRegisters ? (uint16_t)((fl & ~kIf) | (r.flags & kIf)) : r.flags;
    if (how == Return::Iret) Push16((uint16_t)(pushed | 0x0002));
    Push16(cpu.returnFar.seg);
    Push16(cpu.returnFar.off);
    // The status flags of the record, the interrupt flag as the CPU has it.
    SetEflags((fl & ~(uint32_t)(kStatusFlags | kTf)) | (r.flags & kStatusFlags));
    JumpTo(target);
    cpu.calls.push_back(Call{ss, sp});
    uint32_t lastEnd = cpu.lastEnd;
    cpu.lastEnd = 0;
    Run(cpu.calls.size());
    cpu.calls.pop_back();
    cpu.lastEnd = lastEnd;
    if (!keepRegisters) {
        r = ReadRecord();
    } else {
        r.flags = (uint16_t)Eflags();
    }
    uint32_t after = Eflags();
    RestoreState(saved);
    SetEflags(after);  // the flags as the code left them (IRET: as it popped them)
}

void CpuNativeMapped(uint32_t linear, Return how) { WriteTrap(linear, how); }

void CpuWatchedRangeChanged() {
    if (!cpu.writeHook) ProtectWatchedPages();
}

bool CpuInterruptFlag() { return (Eflags() & kIf) != 0; }
void CpuSetInterruptFlag(bool on) {
    uint32_t fl = Eflags();
    SetEflags(on ? fl | kIf : fl & ~kIf);
}
uint16_t CpuStackSegment() { return Get16(UC_X86_REG_SS); }
void CpuSetStackSegment(uint16_t ss) {
    uint16_t now = Get16(UC_X86_REG_SS);
    if (ss == now) return;
    if (!cpu.stacks.empty() && cpu.stacks.back().ss == ss) {
        Set16(UC_X86_REG_SS, ss);
        Set16(UC_X86_REG_SP, cpu.stacks.back().sp);
        cpu.stacks.pop_back();
        return;
    }
    if (ss != kDosStackSeg) MachineError("a stack switch to a segment with no stack of its own");
    cpu.stacks.push_back(StackSwitch{now, Get16(UC_X86_REG_SP)});
    Set16(UC_X86_REG_SS, ss);
    Set16(UC_X86_REG_SP, kDosStackTop);
}

}  // namespace vpc

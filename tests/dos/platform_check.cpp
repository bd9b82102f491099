// PLATCHK.EXE: the DOS platform's primitives checked on a real (or DOSBox)
// machine. Prints one line per failed check and a summary; the exit code is
// the number of failed checks.
#include "../../src/platform/dosapi.h"
#include "../../src/platform/platform.h"

extern "C" {
extern char PrivateStack[], PrivateStackTop[];
extern const char IgnoreBreak[];
}

namespace {

uint16_t checks, failures;

void Check(bool ok, const char* what) {
    checks++;
    if (ok) return;
    failures++;
    WriteChars("FAIL ");
    WriteLine(what);
}

uint16_t Offset(const void* p) { return (uint16_t)(uintptr_t)p; }

// Writes machine code into conventional memory.
FarPtr Code(const uint8_t* bytes, uint16_t n) {
    FarPtr p = HeapAlloc(n);
    CopyToFar(p, bytes, n);
    return p;
}

// A far routine that moves onto a stack in a segment of its own, raises
// INT vector there and comes back: the interrupt arrives on a foreign stack.
FarPtr ForeignStackInt(uint8_t vector, uint16_t stackSeg) {
    const uint8_t code[] = {
        0x8C, 0xD1,                                              // mov cx, ss
        0x89, 0xE2,                                              // mov dx, sp
        0xB8, (uint8_t)stackSeg, (uint8_t)(stackSeg >> 8),       // mov ax, stackSeg
        0x8E, 0xD0,                                              // mov ss, ax
        0xBC, 0x00, 0x04,                                        // mov sp, 0400h
        0xCD, vector,                                            // int vector
        0x8E, 0xD1,                                              // mov ss, cx
        0x89, 0xD4,                                              // mov sp, dx
        0xCB,                                                    // retf
    };
    return Code(code, sizeof code);
}

struct Seen {
    uint16_t interruptedSs, currentSs, stackOffset, marker;
};
Seen outer, inner;
FarPtr innerCall;

bool OnPrivateStack(uint16_t offset) {
    return offset > Offset(PrivateStack) && offset < Offset(PrivateStackTop);
}

void InnerHandler() {
    volatile uint16_t local = 0x5A5A;
    inner.interruptedSs = InterruptedStackSegment();
    inner.currentSs = CurrentStackSegment();
    inner.stackOffset = Offset((const void*)&local);
    inner.marker = local;
}

// Runs on the private stack and, from there, has a second interrupt arrive
// on yet another foreign stack: that one must go below this one's frame.
void OuterHandler() {
    volatile uint16_t local = 0xA5A5;
    outer.interruptedSs = InterruptedStackSegment();
    outer.currentSs = CurrentStackSegment();
    outer.stackOffset = Offset((const void*)&local);
    if (!IsNull(innerCall)) {
        Regs r = {};
        FarCall(innerCall, r, false);
    }
    outer.marker = local;
}

void CheckHandlers() {
    uint16_t ds = ProgramDataSegment();
    FarPtr stackA = HeapAlloc(1024), stackB = HeapAlloc(1024);
    FarPtr oldF0 = GetVector(0xF0), oldF1 = GetVector(0xF1);
    SetVector(0xF0, HandlerAddress(OuterHandler));
    SetVector(0xF1, HandlerAddress(InnerHandler));
    Check(HandlerAddress(OuterHandler).off == GetVector(0xF0).off, "a handler keeps its entry");
    Check(HandlerAddress(InnerHandler).off != HandlerAddress(OuterHandler).off, "two handlers, two entries");

    Regs r = {};
    Interrupt(0xF0, r);  // from the program's own stack: no switch
    Check(outer.interruptedSs == ds && outer.currentSs == ds, "own stack: interrupted and current SS are the data segment");
    Check(!OnPrivateStack(outer.stackOffset) && outer.marker == 0xA5A5, "own stack: the handler stays on it");

    innerCall = ForeignStackInt(0xF1, stackB.seg);
    FarPtr outerCall = ForeignStackInt(0xF0, stackA.seg);
    r = Regs();
    FarCall(outerCall, r, false);
    Check(outer.interruptedSs == stackA.seg, "foreign stack: InterruptedStackSegment is the interrupted SS");
    Check(outer.currentSs == ds && OnPrivateStack(outer.stackOffset), "foreign stack: the handler runs on the private stack");
    Check(inner.interruptedSs == stackB.seg && inner.currentSs == ds, "nested foreign stack: SS seen and switched");
    Check(OnPrivateStack(inner.stackOffset) && inner.stackOffset < outer.stackOffset,
          "nested foreign stack: the inner handler runs below the outer one");
    Check(outer.marker == 0xA5A5 && inner.marker == 0x5A5A, "nested foreign stack: both frames intact");
    Check(InterruptedStackSegment() == ds, "InterruptedStackSegment is restored after the handlers");

    SetVector(0xF0, oldF0);
    SetVector(0xF1, oldF1);
}

void CheckCalls() {
    Regs r = {};
    r.ax = 0x3000;
    Interrupt(0x21, r);
    Check(LowByte(r.ax) >= 3, "INT 21h AH=30h: DOS version");

    // xchg ax, bx; xchg cx, dx; mov si, di; push ds; push es; pop ds; pop es; stc; retf
    const uint8_t swap[] = {0x93, 0x87, 0xCA, 0x89, 0xFE, 0x1E, 0x06, 0x1F, 0x07, 0xF9, 0xCB};
    FarPtr f = Code(swap, sizeof swap);
    r = Regs();
    r.ax = 0x1111;
    r.bx = 0x2222;
    r.cx = 0x3333;
    r.dx = 0x4444;
    r.di = 0x5555;
    r.bp = 0x6666;
    r.ds = 0x1234;
    r.es = 0x5678;
    FarCall(f, r, false);
    Check(r.ax == 0x2222 && r.bx == 0x1111 && r.cx == 0x4444 && r.dx == 0x3333 && r.si == 0x5555 && r.bp == 0x6666,
          "FarCall: registers in and out");
    Check(r.ds == 0x5678 && r.es == 0x1234 && (r.flags & FlagCarry), "FarCall: segment registers and carry out");

    // pushf; pop ax; iret: the callee sees the flags it will return to.
    const uint8_t flags[] = {0x9C, 0x58, 0xCF};
    f = Code(flags, sizeof flags);
    r = Regs();
    r.flags = FlagZero;
    FarCall(f, r, true);
    Check((r.ax & FlagZero) && (r.flags & FlagZero), "FarCall with flags: IRET returns and the flags go in");

    // pushf; pop ax; mov [cs:f+10], ax; iret: the flags the old handler
    // finds, kept behind its code.
    const uint8_t chain[] = {0x9C, 0x58, 0x2E, 0xA3, 0x00, 0x00, 0xCF, 0x90, 0x90, 0x90, 0x00, 0x00};
    f = Code(chain, sizeof chain);
    PokeW(FarAdd(f, 4), (uint16_t)(f.off + 10));
    EnableInterrupts();
    CallVectorAsInterrupt(f);
    uint16_t seen = PeekW(FarAdd(f, 10));
    Check((seen & FlagInterrupt) == 0, "CallVectorAsInterrupt: entered with interrupts off");
    Check((SaveFlags() & FlagInterrupt) != 0, "CallVectorAsInterrupt: interrupt flag back as it was");
    DisableInterrupts();
    Check((SaveFlags() & FlagInterrupt) == 0, "DisableInterrupts");
    uint16_t saved = SaveFlags();
    EnableInterrupts();
    RestoreFlags(saved);
    Check((SaveFlags() & FlagInterrupt) == 0, "RestoreFlags");
    EnableInterrupts();
}

// Fills n bytes with the pattern i * 7 + seed (low 8 bits).
void Pattern(FarPtr p, uint32_t n, uint8_t seed) {
    uint32_t phys = PhysicalAddress(p);
    for (uint32_t i = 0; i < n; i++) PokeB(FarFromPhysical(phys + i), (uint8_t)(i * 7 + seed));
}
bool HasPattern(FarPtr p, uint32_t n, uint8_t seed) {
    uint32_t phys = PhysicalAddress(p);
    for (uint32_t i = 0; i < n; i++)
        if (PeekB(FarFromPhysical(phys + i)) != (uint8_t)(i * 7 + seed)) return false;
    return true;
}

void CheckMemory() {
    // Three adjacent blocks: moves over more than 64 KB.
    const uint16_t blockSize = 48000;
    FarPtr base = HeapAlloc(blockSize);
    HeapAlloc(blockSize);
    HeapAlloc(blockSize);
    uint32_t phys = PhysicalAddress(base);
    const uint32_t n = 100003;

    struct Move {
        uint32_t from, to;
        const char* what;
    };
    const Move moves[] = {
        {0, 5, "MoveBytes32 over 64 KB, overlapping, upwards by 5"},
        {1, 0, "MoveBytes32 over 64 KB, overlapping, downwards by 1"},
        {3, 40003, "MoveBytes32 over 64 KB, overlapping, upwards by 40000"},
        {40000, 0, "MoveBytes32 over 64 KB, overlapping, downwards by 40000"},
    };
    for (const Move& m : moves) {
        Pattern(FarFromPhysical(phys + m.from), n, 3);
        MoveBytes32(FarFromPhysical(phys + m.from), FarFromPhysical(phys + m.to), n);
        Check(HasPattern(FarFromPhysical(phys + m.to), n, 3), m.what);
    }
    // Unnormalised pointers (offsets near the top of their segment).
    FarPtr src = MakeFar((uint16_t)((phys >> 4) - 0x0FF0), (uint16_t)((phys & 15) + 0xFF00));
    Pattern(src, 1000, 9);
    MoveBytes32(src, MakeFar((uint16_t)(phys >> 4), (uint16_t)((phys & 15) + 2000)), 1000);
    Check(HasPattern(FarFromPhysical(phys + 2000), 1000, 9), "MoveBytes32 from an offset near 64 KB");

    FillBytes32(FarFromPhysical(phys + 1), 70001, 0xC3);
    PokeB(FarFromPhysical(phys), 0);
    PokeB(FarFromPhysical(phys + 70002), 0);
    bool filled = PeekB(FarFromPhysical(phys)) == 0 && PeekB(FarFromPhysical(phys + 70002)) == 0;
    for (uint32_t i = 1; i <= 70001 && filled; i += 997) filled = PeekB(FarFromPhysical(phys + i)) == 0xC3;
    Check(filled && PeekB(FarFromPhysical(phys + 70001)) == 0xC3, "FillBytes32 over 64 KB, odd start and length");

    // CompareWords32: 60000 bytes, words 10, 11 and 14999 differ.
    FarPtr a = FarFromPhysical(phys), b = FarFromPhysical(phys + 64000);
    FillBytes32(a, 60000, 0x11);
    FillBytes32(b, 60000, 0x11);
    PokeB(FarAdd(b, 40), 0);
    PokeB(FarAdd(b, 47), 0);
    PokeB(FarAdd(b, 59999), 0);
    struct Compare {
        uint16_t limit, mismatches, examined;
    };
    const Compare compares[] = {{0, 1, 11}, {1, 1, 11}, {2, 2, 12}, {3, 3, 15000}, {9, 3, 15000}};
    for (const Compare& c : compares) {
        uint16_t examined = 0;
        uint16_t m = CompareWords32(a, b, 60000, c.limit, &examined);
        Check(m == c.mismatches && examined == c.examined, "CompareWords32: mismatches and words examined");
    }
    uint16_t examined = 99;
    Check(CompareWords32(a, b, 0, 1, &examined) == 0 && examined == 0, "CompareWords32 of nothing");
    // A sector's worth of words, runs of equal and differing ones of every
    // length from 1 to 7, against a plain count, at limits that stop the
    // comparison inside runs of either kind and at none.
    uint32_t seed = 12345;
    bool equal = true;
    for (uint16_t w = 0; w < 588;) {
        seed = seed * 1103515245u + 12345u;
        for (uint16_t run = (uint16_t)(1 + (seed >> 16) % 7); run > 0 && w < 588; run--, w++) {
            PokeD(FarAdd(a, (uint16_t)(w * 4)), seed + w);
            PokeD(FarAdd(b, (uint16_t)(w * 4)), equal ? seed + w : ~(seed + w));
        }
        equal = !equal;
    }
    bool counted = true;
    const uint16_t limits[] = {0, 1, 2, 3, 17, 100, 293, 294, 600};
    for (uint16_t limit : limits) {
        uint16_t stopAt = limit ? limit : 1, plain = 0, reach = 0;
        for (; reach < 588 && plain < stopAt; reach++)
            if (PeekD(FarAdd(a, (uint16_t)(reach * 4))) != PeekD(FarAdd(b, (uint16_t)(reach * 4)))) plain++;
        counted = counted && CompareWords32(a, b, 2352, limit, &examined) == plain && examined == reach;
    }
    Check(counted, "CompareWords32 over runs of equal and differing words");

    uint8_t near[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8] = {};
    CopyToFar(FarAdd(a, 1), near, 8);
    CopyFromFar(back, FarAdd(a, 1), 8);
    Check(PeekD(FarAdd(a, 1)) == 0x04030201u && back[7] == 8 && back[0] == 1, "CopyToFar and CopyFromFar");
    FarPtr t = TransferBuffer();
    Check(t.seg == ProgramDataSegment(), "TransferBuffer lies in the data segment");
    PokeW(t, 0xBEEF);
    Check(PeekW(t) == 0xBEEF && PeekB(FarAdd(t, 1)) == 0xBE, "PokeW and PeekB");
}

void CheckMachine() {
    uint32_t t0 = BiosTickCount();
    uint32_t spins = 0;
    while (BiosTickCount() == t0 && spins < 2000000) spins++;
    Check(BiosTickCount() != t0, "BiosTickCount advances");
    Check(CurrentStackSegment() == ProgramDataSegment(), "the stack is in the data segment");
    // The PIC's mask register reads back what was written.
    uint8_t mask = InPortB(0x21);
    OutPortB(0x21, (uint8_t)(mask | 0x80));
    IoDelay();
    Check(InPortB(0x21) == (uint8_t)(mask | 0x80), "OutPortB and InPortB");
    OutPortB(0x21, mask);
    FarPtr breakHandler = GetVector(0x23);
    Check(breakHandler.seg == CodeAddress(IgnoreBreak).seg && breakHandler.off == CodeAddress(IgnoreBreak).off,
          "Ctrl-C handler installed");
    Regs r = {};
    r.ax = 0x1234;
    Interrupt(0x23, r);  // DOS's own handler would end the program here
    Check(r.ax == 0x1234, "Ctrl-C handler returns");
    FarPtr here = CodeAddress((const void*)&CheckMachine);
    Check(here.seg != ProgramDataSegment() && here.off == (uint16_t)(uintptr_t)&CheckMachine, "CodeAddress");
}

void WriteHex4(uint16_t v) {
    char digits[5] = {};
    for (int i = 0; i < 4; i++) digits[i] = "0123456789ABCDEF"[(v >> (12 - 4 * i)) & 15];
    WriteChars(digits);
}
void WriteFar(const char* what, FarPtr p) {
    WriteChars(what);
    WriteHex4(p.seg);
    WriteChars(":");
    WriteHex4(p.off);
    WriteLn();
}

constexpr uint8_t kHookedVector = 0xF2;

// PLATCHK EXHAUST: hooks a vector and runs out of heap, which ends the
// program with run-time error 203; PLATCHK VECTOR then shows that the exit
// put the vector back.
bool RunMode() {
    if (ArgumentCount() < 1) return false;
    Text arg;
    Argument(1, arg);
    if (arg.len == 6 && arg.ch[0] == 'V') {  // VECTOR
        WriteFar("vector: ", GetVector(kHookedVector));
        ExitProgram(0);
    }
    SetVector(kHookedVector, MakeFar(0x1234, 0x5678));
    WriteFar("vector: ", GetVector(kHookedVector));
    SetVector(kHookedVector, HandlerAddress(InnerHandler));
    WriteFar("code: ", CodeAddress((const void*)&RunMode));
    for (;;) HeapAlloc(60000);
}

}  // namespace

void ProgramMain() {
    HeapInit();
    RunMode();
    CheckCalls();
    CheckMachine();
    CheckHandlers();
    CheckMemory();
    WriteChars("platform checks: ");
    WriteDecimal(checks - failures, 0);
    WriteChars(" of ");
    WriteDecimal(checks, 0);
    WriteLine(" passed");
    ExitProgram((uint8_t)failures);
}

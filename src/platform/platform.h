// The operations the system needs from DOS, the BIOS, the ports and the
// interrupt controllers. Two implementations exist: real-mode DOS
// (src/platform/dos/) and the virtual PC (vpc/). The system reaches the
// machine only through this header.
#pragma once
#include <stdint.h>

// A real-mode far pointer. Physical address = seg * 16 + off. The system never
// dereferences one: conventional memory is reached through Peek/Poke and the
// block moves below, so the same code runs where it is not directly
// addressable.
struct FarPtr {
    uint16_t off;
    uint16_t seg;
};

inline bool IsNull(FarPtr p) { return p.off == 0 && p.seg == 0; }
inline uint32_t PhysicalAddress(FarPtr p) { return (uint32_t)p.seg * 16u + p.off; }
inline FarPtr MakeFar(uint16_t seg, uint16_t off) {
    FarPtr p = {off, seg};
    return p;
}
// Normalised pointer (offset 0..15) for a physical address below 1 MB.
inline FarPtr FarFromPhysical(uint32_t phys) {
    FarPtr p = {(uint16_t)(phys & 15u), (uint16_t)(phys >> 4)};
    return p;
}
// Same segment, offset advanced (low 16 bits, as the CPU would).
inline FarPtr FarAdd(FarPtr p, uint16_t bytes) {
    p.off = (uint16_t)(p.off + bytes);
    return p;
}

// The register record of a software interrupt or far call. Flags bit 0 is
// the carry flag, bit 6 the zero flag.
struct Regs {
    uint16_t ax, bx, cx, dx, si, di, bp, ds, es, flags;
};
constexpr uint16_t FlagCarry = 0x0001;
constexpr uint16_t FlagZero = 0x0040;
constexpr uint16_t FlagInterrupt = 0x0200;

inline uint8_t HighByte(uint16_t v) { return (uint8_t)(v >> 8); }
inline uint8_t LowByte(uint16_t v) { return (uint8_t)v; }
inline uint16_t MakeWord(uint8_t high, uint8_t low) { return (uint16_t)((high << 8) | low); }

// ---- ports ----
uint8_t InPortB(uint16_t port);
void OutPortB(uint16_t port, uint8_t value);
uint16_t InPortW(uint16_t port);
void OutPortW(uint16_t port, uint16_t value);
// One short input/output delay (a write to an unused port on a PC).
void IoDelay();

// ---- software interrupts and far calls ----
// INT n with the register record; on return it holds what the service left.
void Interrupt(uint8_t vector, Regs& r);
// Far call into a loaded image. With pushFlags the flags are pushed first, as
// for an interrupt handler (the callee returns with IRET).
void FarCall(FarPtr entry, Regs& r, bool pushFlags);
// Calls the handler at a vector address as an interrupt would enter it
// (flags pushed, interrupts disabled); used to chain to a previous handler.
void CallVectorAsInterrupt(FarPtr handler);

// ---- interrupt flag ----
uint16_t SaveFlags();
void DisableInterrupts();
void EnableInterrupts();
void RestoreFlags(uint16_t flags);

// ---- interrupt vectors and the system's handlers ----
typedef void (*InterruptHandler)();
FarPtr GetVector(uint8_t vector);
void SetVector(uint8_t vector, FarPtr handler);
// The far code address through which the handler is entered as an interrupt
// handler: on entry every register is saved and the program's data segment is
// addressed; on return the registers are restored and IRET is executed.
FarPtr HandlerAddress(InterruptHandler handler);

// The stack segment that was in force when the current interrupt arrived.
uint16_t InterruptedStackSegment();
// The program's stack segment right now, and its data segment.
uint16_t CurrentStackSegment();
uint16_t ProgramDataSegment();
// Switches the running handler onto the private stack (size bytes, in the
// program's data) and back. Where the platform cannot switch stacks inside a
// handler these only record the request.
void SwitchToPrivateStack(void* stackBase, uint16_t size);
void SwitchBackFromPrivateStack();

// ---- conventional memory ----
uint8_t PeekB(FarPtr p);
uint16_t PeekW(FarPtr p);
uint32_t PeekD(FarPtr p);
void PokeB(FarPtr p, uint8_t v);
void PokeW(FarPtr p, uint16_t v);
void PokeD(FarPtr p, uint32_t v);
// Copy between the program's own data and conventional memory.
void CopyToFar(FarPtr dest, const void* src, uint16_t count);
void CopyFromFar(void* dest, FarPtr src, uint16_t count);
// Move and fill in 32-bit units, four bytes at a time and the rest singly.
// MoveBytes32 copies correctly when the areas overlap.
void MoveBytes32(FarPtr src, FarPtr dest, uint32_t count);
void FillBytes32(FarPtr dest, uint32_t count, uint8_t value);
// Compares count bytes (a multiple of 4) as 32-bit words from the first and
// stops once limit mismatches were seen (a limit of 0 stops at the first).
// Returns the mismatches; *examined gets the words examined.
uint16_t CompareWords32(FarPtr a, FarPtr b, uint16_t count, uint16_t limit, uint16_t* examined);

// A 1024-byte area in conventional memory for passing data to DOS and the
// BIOS (names, text to print, file data). Foreground use only.
constexpr uint16_t TransferBufferSize = 1024;
FarPtr TransferBuffer();

// The BIOS tick count at 0040:006Ch.
uint32_t BiosTickCount();

// ---- the program's heap ----
// Blocks are rounded up to 8 bytes and placed on 8-byte physical addresses;
// a request is served from the lowest-addressed free space that holds it;
// a block is released by its pointer and requested size. An exhausted heap
// ends the program with run-time error 203.
FarPtr HeapAlloc(uint16_t size);
void HeapFree(FarPtr block, uint16_t size);
uint32_t HeapMaxAvail();  // the largest free block, in bytes
uint32_t HeapMemAvail();  // all free bytes

// The far code address of a place in the program's code (for fault reports).
FarPtr CodeAddress(const void* code);

// Ends the program with the run-time error line and the error number as exit
// code.
[[noreturn]] void RunError(uint16_t code, FarPtr faultAddress);
// Ends the program (INT 21h AH=4Ch).
[[noreturn]] void ExitProgram(uint8_t code);

// ---- start-up ----
// The system's entry point, called by the platform once the machine is up.
void ProgramMain();
// Prepares the heap over the DOS memory that is free at start.
void HeapInit();

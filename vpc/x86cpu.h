// The emulated x86 CPU (VPC_PROGRAM): a DOS program's own real-mode code run
// over the machine's memory, its port accesses going to the devices, its
// INT calls to the machine's services, hardware interrupts taken at
// instruction boundaries, and virtual time following the instructions.
#pragma once
#include <stdint.h>

#include <string>

#include "machine.h"

namespace vpc {

// True while a program runs on the emulated CPU.
bool CpuActive();
// True while the engine runs the program's code: inside its hooks (a port
// access, a memory write), in the middle of an instruction.
bool CpuInsideEngine();
// Loads the program through DOS's EXEC and runs it until it ends
// (ProgramExit).
[[noreturn]] void CpuRunProgram(const std::string& hostPath);
// Closes the CPU at the end of a run and reports its counters.
void CpuShutdown();

// Runs emulated code at target as a far call (RETF) or an interrupt entry
// (flags pushed, IRET) until it returns to the machine. With keepRegisters
// the code starts with the registers the CPU holds (a hardware interrupt
// arriving inside a machine service), else with those of r; r gets what the
// code returned.
void CpuCall(FarPtr target, Regs& r, Return how, bool keepRegisters);

// A native routine was mapped at linear: the CPU reaching it traps there.
void CpuNativeMapped(uint32_t linear, Return how);
// The range of memory whose writes the machine watches has changed: the
// CPU's stores into it are told to the machine from the next store on.
void CpuWatchedRangeChanged();

bool CpuInterruptFlag();
void CpuSetInterruptFlag(bool on);
uint16_t CpuStackSegment();
// Moves the CPU onto another stack segment (DOS's own, for its services)
// and back to the one it came from.
void CpuSetStackSegment(uint16_t ss);

}  // namespace vpc

// Idle passes fast-forwarded: while a program polls in a loop that gives up
// its time slice on every pass (INT 2Fh AX=1680h) and two passes were alike
// (in a row, or on either side of passes that could not be judged), with
// nothing due before the next one, the machine moves
// virtual time and every counter on by as many such passes as fit before
// the next event that matters, in one step (idle.cpp). VPC_FAST_PATHS=0
// switches it off.
#pragma once
#include <stdint.h>

#include "machine.h"

namespace vpc {

// What an idle pass may do at a port, as the device behind it tells: read
// a plain register or write one (the same value written again changes
// nothing), only read it (a read has no side effect), or read a clock whose
// answers are compared by the class its device gives them (ClockAnswer).
enum class IdlePort : uint8_t { None, Plain, ReadOnly, Clock };
void MarkIdlePort(uint16_t port, IdlePort kind);
// The clock reading the device is answering now: its kind (bit 0: the high
// byte of a count, bit 1: the count lies in the second half of the
// transfer), the byte read and the whole count.
void ClockAnswer(uint32_t kind, uint8_t value, uint16_t count);
// A device whose events before a time only bring its own state up to date
// (the card taking samples) tells that time; its events are marked quiet.
void SetQuietHorizon(Nanos (*horizon)());
// A counter of the report that idle passes may raise.
void CountInIdlePasses(uint64_t* counter);

// The pass now being made, as the platform's calls record it.
struct IdlePass {
    bool recording = false;  // a pass is under way and may still be alike
    uint64_t hash = 0;       // everything the pass asked and was told, in order
    Nanos start = 0;
    bool screenChanged = false;  // a teletype write changed a cell or scrolled
    uint32_t ticksAtStart = 0;   // the BIOS tick count when the pass began
};
extern IdlePass idlePass;
inline void IdleMix(uint64_t v) {
    idlePass.hash = (idlePass.hash ^ v) * 0x100000001B3ull;
    idlePass.hash ^= idlePass.hash >> 29;
}
// A call whose answer or effect the pass cannot be judged by: the pass is
// not alike to any.
inline void IdleSpoil() { idlePass.recording = false; }
// A call with what it asked and was told, and when in the pass.
inline void IdleNote(uint64_t what, uint64_t answer) {
    if (!idlePass.recording) return;
    IdleMix(what ^ answer * 0xC2B2AE3D27D4EB4Full);
    IdleMix(Now() - idlePass.start);
}
// A read of the BIOS tick count: no tick falls inside a pass that can be
// judged (the timer's interrupt spoils it), so what a pass reads is noted
// against the count it began with. Passes on either side of a tick then
// compare alike, as they behave alike.
inline void IdleNoteTicks(uint32_t value) { IdleNote(0x40000000ull | kBiosTickCount, value - idlePass.ticksAtStart); }
void IdleIn(uint16_t port, uint8_t value);
void IdleOut(uint16_t port, uint8_t value);
// Whether INT vector with these registers is a machine service an idle pass
// may call (the screen's teletype, the keyboard's check, the time slice),
// and whether what it tells must be recorded: the teletype tells nothing
// and leaves every register as it was.
enum class IdleCall : uint8_t { Spoils, Silent, Tells };
IdleCall IdleService(uint8_t vector, const Regs& r);
// The program gives up its time slice in the foreground: a pass ends and
// the next begins; this is where passes are skipped.
void IdleMarker();

}  // namespace vpc

// The virtual PC: a deterministic model of an AT-class machine. Devices reach
// each other only through the wires declared here (port ranges, IRQ lines,
// DMA requests, memory and the event queue on virtual time).
#pragma once
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>

#include "../src/platform/platform.h"

namespace vpc {

// ---- virtual time ----
using Nanos = uint64_t;
constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

// What each kind of platform call costs on a 386-class machine.
struct Costs {
    Nanos port = 1 * kMicro;           // an ISA port access
    Nanos memory = 100;                // one Peek/Poke
    Nanos interrupt = 20 * kMicro;     // entering and leaving a software interrupt
    Nanos flags = 50;                  // CLI/STI/PUSHF/POPF
    Nanos movePerKb = 60 * kMicro;     // MoveBytes32/FillBytes32, per 1024 bytes
    Nanos comparePerWord = 150;        // CompareWords32, per 32-bit word
};
extern Costs costs;

struct NativeEntry;  // a native routine as the machine maps it

// The state the inline fast paths below read: virtual time, the time of the
// first event, whether the interrupt controllers must be asked again, and
// when the pacer wants to look at the wall clock. Part of the running
// machine (null while none runs).
struct MachineHot {
    Nanos now = 0;
    // The time of the first event (UINT64_MAX when none), kept with the
    // queue so that a point in time with nothing due costs one compare.
    Nanos nextAt = UINT64_MAX;
    // Set whenever the interrupt controllers' state changes; cleared when
    // they were asked and had nothing to deliver. While clear, asking them
    // again would give the same answer.
    bool irqCheck = true;
    uint8_t* mem = nullptr;  // the machine's memory
    // Spend calls the pacer once virtual time reaches this (never unless
    // the machine is paced).
    Nanos paceAt = UINT64_MAX;
    // Before this time Spend only moves time on, events aside: 0 while the
    // controllers must be asked, else paceAt (SetIrqCheck, SetPaceAt).
    Nanos quietUntil = 0;
    // The last native routines entered, by address (direct-mapped; emptied
    // whenever native code is mapped): each one's entry, and the routine
    // itself where it is a plain function, which CallCode calls at once.
    struct RecentNative {
        uint32_t address = UINT32_MAX;
        void (*plain)(Regs&) = nullptr;
        const NativeEntry* entry = nullptr;
    } recentNatives[64];
};
extern MachineHot* machineHot;
inline void SetIrqCheck(MachineHot& h, bool on) {
    h.irqCheck = on;
    h.quietUntil = on ? 0 : h.paceAt;
}
inline void SetPaceAt(MachineHot& h, Nanos at) {
    h.paceAt = at;
    if (!h.irqCheck) h.quietUntil = at;
}

// A signal (SIGINT, SIGTERM, SIGHUP) asked the machine to end, set by the
// handlers of hostfiles.cpp; 0 while none did.
extern volatile sig_atomic_t machineEndingSignal;
// Ends the run where a signal asked for it, as the program's exit would,
// when this is a point where the run can stop (not inside the emulated
// CPU); returns otherwise.
void EndBySignal();
inline void EndIfSignalled() {
    if (machineEndingSignal) EndBySignal();
}

// The out-of-line rest of Spend and InterruptPoint, for when something may
// fall due or be delivered.
void SpendSlow(Nanos d);
void InterruptPointSlow();
// Holds virtual time back to the wall clock where the machine is paced (pacer.cpp).
void Pace(Nanos now);

inline Nanos Now() { return machineHot->now; }
// Advances virtual time by d, running the events that fall due and
// delivering interrupts at each step while the interrupt flag is set.
// With nothing due and nothing deliverable, Spend and InterruptPoint cost a
// couple of compares.
inline void Spend(Nanos d) {
    MachineHot& h = *machineHot;
    Nanos end = h.now + d;
    if (end < h.nextAt && end < h.quietUntil) {  // only time passes
        h.now = end;
        return;
    }
    SpendSlow(d);  // which also calls the pacer
}
// Runs the events due now and delivers pending interrupts (an interrupt point).
inline void InterruptPoint() {
    const MachineHot& h = *machineHot;
    if (h.nextAt <= h.now || h.irqCheck) InterruptPointSlow();
}
// Runs the events due now, without delivering interrupts (for a CPU that
// takes them itself at its next instruction boundary).
void RunDueEvents();
// Moves virtual time on by d without running anything (the emulated CPU's
// instructions); the events due meanwhile run at its next stop.
inline void AdvanceTime(Nanos d) { machineHot->now += d; }

using EventId = uint64_t;
EventId Schedule(Nanos at, std::function<void()> fn);
void Cancel(EventId id);
// Cancels a pending event and schedules its function again at another time,
// as Cancel and Schedule would (it goes after the events already due then);
// returns the new id. An id that has run or was cancelled is an error.
EventId Reschedule(EventId id, Nanos at);
// An event that only brings its device's own state up to date, and so may
// run inside skipped idle passes (idle.h); events are not quiet at first.
void SetEventQuiet(EventId id, bool quiet);
// A quiet event that is one step of a chain its device reschedules as it
// runs, each step only bringing the device up to date: where nothing else
// falls due before `until`, running the chain's last step at or before it
// (at its own time, which lastStepBy gives) leaves the device as running
// every step would, and the machine may do that instead (machine.cpp).
// Set again at each reschedule; events have none at first.
void SetEventSteps(EventId id, Nanos (*lastStepBy)(Nanos until));
// The time of the next event, or UINT64_MAX.
inline Nanos NextEventTime() { return machineHot->nextAt; }

// ---- memory ----
constexpr uint32_t kMemorySize = 0x110000;  // 1 MB + the HMA wrap area
inline uint8_t* Memory() { return machineHot->mem; }
inline uint32_t Linear(FarPtr p) { return ((uint32_t)p.seg << 4) + p.off; }
// The wider reads take the bytes at once where they do not wrap around the
// end of memory (x86 and the host are both little-endian).
inline uint8_t Read8(uint32_t phys) { return machineHot->mem[phys % kMemorySize]; }
inline uint16_t Read16(uint32_t phys) {
    if (phys < kMemorySize - 1) {
        uint16_t v;
        memcpy(&v, machineHot->mem + phys, 2);
        return v;
    }
    return (uint16_t)(Read8(phys) | (Read8(phys + 1) << 8));
}
inline uint32_t Read32(uint32_t phys) {
    if (phys < kMemorySize - 3) {
        uint32_t v;
        memcpy(&v, machineHot->mem + phys, 4);
        return v;
    }
    return Read16(phys) | ((uint32_t)Read16(phys + 2) << 16);
}
void Write8(uint32_t phys, uint8_t v);
void Write16(uint32_t phys, uint16_t v);
void Write32(uint32_t phys, uint32_t v);
// Told of every write to memory through the primitives above and the
// platform's block moves and fills (after the write), so that a device can
// tell fresh data from data it has already taken.
// The watcher hears only of writes that reach the range it watches
// (SetWatchedRange, none at first), which it changes as it goes.
using WriteWatcher = void (*)(uint32_t phys, uint32_t count);
void SetWriteWatcher(WriteWatcher watcher);
void SetWatchedRange(uint32_t low, uint32_t high);  // [low, high)
struct WatchedWrites {
    WriteWatcher watcher = nullptr;
    uint32_t low = UINT32_MAX, high = 0;  // empty while there is no watcher
};
extern WatchedWrites watchedWrites;
inline void NoteMemoryWrite(uint32_t phys, uint32_t count) {
    if (phys < watchedWrites.high && phys + count > watchedWrites.low && count) watchedWrites.watcher(phys, count);
}

// ---- ports ----
using PortReader = std::function<uint8_t(uint16_t port)>;
using PortWriter = std::function<void(uint16_t port, uint8_t value)>;
void MapPorts(uint16_t first, uint16_t last, PortReader reader, PortWriter writer);
void UnmapPorts(uint16_t first, uint16_t last);
uint8_t PortIn(uint16_t port);  // unclaimed ports read FFh
void PortOut(uint16_t port, uint8_t value);

// ---- interrupt lines (wired to the PIC pair) ----
void SetIrqLine(int line, bool high);  // edge-triggered on the rising edge
void PulseIrq(int line);              // high until the CPU acknowledges it, then low
// The interrupt controllers call this whenever their requests, masks or
// in-service bits change, so that interrupt points ask them again; between
// changes the machine does not ask (their answer could not differ).
inline void InterruptStateChanged() {
    if (machineHot) SetIrqCheck(*machineHot, true);
}
// For a CPU that takes interrupts itself: whether the controllers may have
// something to deliver since they last had nothing, and that they had nothing.
inline bool InterruptStateMayHaveChanged() { return machineHot->irqCheck; }
inline void InterruptStateSeen() { SetIrqCheck(*machineHot, false); }

// ---- native code: far code addresses that the machine maps to host code ----
// A native routine receives the register record of the caller; for
// interrupt entries the flags in it are those pushed by the INT.
// How code returns to its caller: IRET (interrupt handlers, and far calls
// that push the flags first) or RETF (plain far calls such as a device
// driver's strategy and interrupt entries). An emulated CPU that reaches a
// native routine returns from it the same way.
enum class Return : uint8_t { Iret, Retf };
using NativeFn = std::function<void(Regs&)>;
void MapNative(FarPtr address, NativeFn fn, const char* name, Return how = Return::Iret);
bool IsNative(FarPtr address);
// Runs the code at a far address (interrupt entry or far call) until it
// returns: a native routine, code a recogniser knows, or, with VPC_PROGRAM,
// the program's own x86 code on the emulated CPU, entered with the
// registers of r (and the flags pushed when how is Iret) and left with what
// it returned.
void CallCodeSlow(FarPtr address, Regs& r, Return how);
inline void CallCode(FarPtr address, Regs& r, Return how = Return::Iret) {
    uint32_t linear = Linear(address);
    const MachineHot::RecentNative& recent = machineHot->recentNatives[(linear >> 2) & 63];
    if (recent.address == linear && recent.plain) return recent.plain(r);
    CallCodeSlow(address, r, how);
}
// Sets a vector in the IVT to a fresh native routine in the BIOS segment.
FarPtr NativeVector(uint8_t vector, NativeFn fn, const char* name);
// A fresh far address in the BIOS code segment for a native routine.
FarPtr AllocNativeAddress();
// Code the machine has not mapped but a device model recognises when it is
// entered, such as a driver image the program loaded itself: the recogniser
// runs the call and returns true, or returns false for code it does not know.
// The recognised code returns as how says.
using CodeRecogniser = std::function<bool(FarPtr address, Regs& r)>;
void AddCodeRecogniser(CodeRecogniser recogniser, Return how);
// Runs the recognisers on a call to address; true (with how) when one ran it.
bool RecogniseCall(FarPtr address, Regs& r, Return& how);
// The native routine at a linear address, if any.
const NativeFn* NativeAt(uint32_t linear, Return* how = nullptr);
// Every native address mapped so far, with its return.
void ForEachNative(const std::function<void(uint32_t linear, Return how)>& fn);

// ---- the CPU state the platform calls see ----
bool InterruptsEnabled();
void SetInterruptsEnabled(bool on);
uint16_t StackSegment();
void SetStackSegment(uint16_t ss);
// Enters the handler of a vector as the CPU would for a hardware interrupt.
void EnterInterrupt(uint8_t vector);
// Depth of hardware interrupt entries now running.
int InterruptNesting();
// The stack segment in force when the innermost running interrupt arrived.
uint16_t InterruptedStack();

// ---- layout of conventional memory ----
constexpr uint16_t kBdaSeg = 0x0040;
constexpr uint32_t kBiosTickCount = 0x46C;  // 0040:006C dword, the BIOS tick count
constexpr uint16_t kDosDataSeg = 0x0070;      // DOS's own data and stack
constexpr uint16_t kDosStackSeg = 0x0070;
constexpr uint16_t kDeviceSeg = 0x0300;       // resident drivers (CD driver headers)
constexpr uint16_t kEnvSeg = 0x0600;          // the program's environment (8 KB)
constexpr uint32_t kEnvBytes = 0x2000;        // its size
constexpr uint16_t kPspSeg = 0x0800;
constexpr uint16_t kCodeSeg = 0x0810;         // the program's code
constexpr uint16_t kDataSeg = 0x1010;         // the program's data and stack (DS = SS)
constexpr uint16_t kFirstFreeSeg = 0x1A10;    // DOS arena for the program's heap
constexpr uint16_t kTopOfMemorySeg = 0xA000;  // 640 KB
constexpr uint16_t kBiosSeg = 0xF000;
constexpr uint16_t kTransferOffset = 0x0100;  // TransferBuffer at kDataSeg:0100

// ---- settings (VPC_* from the host environment) ----
std::string Setting(const char* name, const char* fallback);
long SettingInt(const char* name, long fallback);
// A number setting and its range (strtol's forms: 10, 0x1F, 017): a value
// that is no such number or lies outside [low, high] is a machine error
// "NAME: 'VALUE' is not a number from LOW to HIGH".
long SettingInt(const char* name, long fallback, long low, long high);
// The same for a real number (never NaN or infinite: the range excludes them).
double SettingReal(const char* name, const char* fallback, double low, double high);

// ---- the report written at exit (VPC_REPORT) ----
// Devices add their counters as JSON values under a key.
void ReportValue(const std::string& key, const std::string& jsonValue);
void ReportCounter(const std::string& key, uint64_t value);
std::string ReportJson();

// A fault of the machine itself (bad settings, unreadable disc image, a jump
// to unmapped code): one line on stderr and the run ends with exit code 3.
[[noreturn]] void MachineError(const std::string& message);
// For the fuzz targets, which take a machine error as one outcome of an
// input: the trap runs in place of the message and exit, and must not return
// (it throws).
void SetMachineErrorTrap(void (*trap)(const std::string& message));

// ---- running a program ----
struct RunResult {
    int exitCode = 0;
    std::string console;  // every character written to the screen, in order
    std::string dosOut;   // DOS standard output only
    // The signal that ended the machine (its outputs put in place; exitCode
    // is then 128 + the signal), or 0 when the program ended.
    int signal = 0;
};
// Whether runs keep RunResult::console (on unless switched off): a program
// that never reads it switches it off, so that its memory does not grow with
// the length of the run.
void KeepConsoleTranscript(bool keep);
extern bool consoleTranscriptKept;
inline bool KeepsConsoleTranscript() { return consoleTranscriptKept; }
// Builds a fresh machine from the settings (and overrides), runs entry as the
// program with the given arguments, and tears the machine down.
using Overrides = std::function<std::string(const char* name)>;
RunResult RunProgram(void (*entry)(), const std::string& commandTail, const Overrides& overrides = {});
// Called by the DOS model for AH=4Ch.
[[noreturn]] void ProgramExit(int code);
bool MachineRunning();

// Hooks that a device installs to be built with each machine and torn down
// after it.
struct DeviceHooks {
    const char* name;
    void (*install)();
    void (*shutdown)();  // may be null; runs before the report is written
    void (*start)() = nullptr;  // may be null; runs once every device is installed, before the program
    void (*stop)() = nullptr;   // may be null; runs once the program has ended, before any device shuts down
};
void RegisterDevice(const DeviceHooks& hooks);

}  // namespace vpc

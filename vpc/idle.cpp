// Idle passes fast-forwarded (idle.h).
//
// A pass runs from one foreground INT 2Fh AX=1680h to the next. The
// platform's calls record it: every call with what it asked, what it was
// told and when in the pass, into one hash. A pass counts as alike to the
// one before when the hashes and the lengths agree, the counters it raised
// rose by as much, and it left the screen and the cursor as it found them.
// Any call the machine cannot judge a pass by spoils it: a port no device
// marked, a write to a port other than a plain register, a memory write or
// block move, a far call, a service other than the teletype, the key check
// and the time slice, an interrupt taken, an event that is not quiet.
//
// After two passes alike, the next ones would be alike too, for as long as
// nothing new comes in: a pass is a fixed point of the machine's state
// (time, the card's playing and the counters aside), and the program gets
// the same answers. So the machine skips k of them at once: as many as end
// before the first event that is not quiet and before the card's next
// block end, runs the card's quiet steps on the way, and raises each
// counter by k times what a pass added, the console transcript by k times
// what a pass wrote.
//
// A DMA count read while the card plays cannot give the same answer twice:
// it is a clock. The 8237 gives each reading a class (which byte of the
// count, and whether it lies in the first or the second half of the
// programmed transfer), and readings of one class count as alike. This is
// what a program polls the count for (which half the card plays); a program
// that tells counts apart more finely would see the skip.
#include "idle.h"

#include <string>
#include <vector>

namespace vpc {

// machine.cpp
Nanos FirstNoisyEventTime();
void AdvanceQuietly(Nanos to);
// bios.cpp
size_t ConsoleTranscriptSize();
void ConsoleRepeat(size_t from, uint64_t times);
uint16_t CursorWord();

IdlePass idlePass;

namespace {

constexpr uint64_t kSeed = 0xCBF29CE484222325ull;

struct Pass {
    bool valid = false;
    uint64_t hash = 0;
    Nanos length = 0;
    std::vector<uint64_t> added;  // per counter
    size_t consoleFrom = 0, consoleTo = 0;
};

struct IdleState {
    bool on = false;
    std::vector<uint8_t> ports = std::vector<uint8_t>(65536);
    uint32_t clockKind = 0;
    Nanos (*horizon)() = nullptr;
    std::vector<uint64_t*> counters;
    std::vector<uint64_t> countersAtStart;
    uint16_t cursorAtStart = 0;
    size_t consoleAtStart = 0;
    Pass last;
};

IdleState idle;

void BeginPass() {
    idlePass.recording = idle.on;
    idlePass.hash = kSeed;
    idlePass.start = Now();
    idlePass.screenChanged = false;
    idle.countersAtStart.resize(idle.counters.size());
    for (size_t i = 0; i < idle.counters.size(); i++) idle.countersAtStart[i] = *idle.counters[i];
    idle.cursorAtStart = CursorWord();
    idle.consoleAtStart = KeepsConsoleTranscript() ? ConsoleTranscriptSize() : 0;
}

// The pass that ends now, if it can be judged.
Pass EndPass() {
    Pass p;
    if (!idlePass.recording || idlePass.screenChanged || CursorWord() != idle.cursorAtStart) return p;
    p.valid = true;
    p.hash = idlePass.hash;
    p.length = Now() - idlePass.start;
    p.added.resize(idle.counters.size());
    for (size_t i = 0; i < idle.counters.size(); i++) p.added[i] = *idle.counters[i] - idle.countersAtStart[i];
    p.consoleFrom = idle.consoleAtStart;
    p.consoleTo = KeepsConsoleTranscript() ? ConsoleTranscriptSize() : 0;
    return p;
}

bool Alike(const Pass& a, const Pass& b) {
    return a.valid && b.valid && a.hash == b.hash && a.length == b.length && a.length > 0 && a.added == b.added &&
           a.consoleTo - a.consoleFrom == b.consoleTo - b.consoleFrom;
}

// Skips as many passes like p as end before anything that matters.
void Skip(const Pass& p) {
    Nanos now = Now();
    Nanos horizon = FirstNoisyEventTime();
    if (idle.horizon) {
        Nanos card = idle.horizon();
        if (card < horizon) horizon = card;
    }
    if (horizon <= now) return;
    // A pass's last step may run what falls due at its very end: the skip
    // ends short of the horizon.
    uint64_t k = (horizon - now - 1) / p.length;
    if (k == 0) return;
    AdvanceQuietly(now + k * p.length);
    for (size_t i = 0; i < idle.counters.size(); i++) *idle.counters[i] += k * p.added[i];
    if (KeepsConsoleTranscript() && p.consoleTo > p.consoleFrom)
        ConsoleRepeat(p.consoleFrom, k);
    Pace(Now());
}

// The devices mark their ports and counters as they install, in any order
// with this: what they marked is forgotten when the machine ends.
void Install() {
    idlePass = IdlePass();
    idle.last = Pass();
    idle.on = SettingInt("VPC_FAST_PATHS", 1, 0, 1) != 0;
}

void Shutdown() { idle = IdleState(); }

const bool registered = (RegisterDevice({"idle passes", Install, nullptr, nullptr, Shutdown}), true);

}  // namespace

void MarkIdlePort(uint16_t port, IdlePort kind) { idle.ports[port] = (uint8_t)kind; }
void ClockAnswer(uint32_t kind) { idle.clockKind = kind; }
void SetQuietHorizon(Nanos (*horizon)()) { idle.horizon = horizon; }
void CountInIdlePasses(uint64_t* counter) { idle.counters.push_back(counter); }

void IdleIn(uint16_t port, uint8_t value) {
    switch ((IdlePort)idle.ports[port]) {
        case IdlePort::Plain:
        case IdlePort::ReadOnly: return IdleNote(0x100000u | port, value);
        case IdlePort::Clock: return IdleNote(0x200000u | port, idle.clockKind);
        case IdlePort::None: return IdleSpoil();
    }
}

void IdleOut(uint16_t port, uint8_t value) {
    if ((IdlePort)idle.ports[port] != IdlePort::Plain) return IdleSpoil();
    IdleNote(0x300000u | port, value);
}

bool IdleService(uint8_t vector, const Regs& r) {
    // The machine's own routine, not a handler the program put there.
    uint32_t entry = Read32(vector * 4u);
    if ((uint16_t)(entry >> 16) != kBiosSeg) return false;
    uint8_t ah = HighByte(r.ax);
    switch (vector) {
        case 0x10: return ah == 0x0E;
        case 0x16: return ah == 0x01 || ah == 0x11;
        case 0x2F: return r.ax == 0x1680;
        default: return false;
    }
}

void IdleMarker() {
    if (!idle.on) return;
    Pass p = EndPass();
    if (Alike(p, idle.last)) Skip(p);
    idle.last = p;
    BeginPass();
}

}  // namespace vpc

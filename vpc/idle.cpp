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
// the same answers. The two need not be neighbours: an event (a timer
// tick, the card's interrupt, the drive finishing) spoils the pass it falls
// in, and a pass after it that is alike to the last one judged before it
// shows that the event changed nothing the passes go by (the tick count a
// pass reads is judged against the count it began with, idle.h). Likewise a
// pass that read a clock at a moment it showed otherwise (a DMA count whose
// high byte turned between two readings) stands between two passes alike:
// a pass is compared with the last two that were not alike to each other.
// So the machine skips k of them at once: as many as end before the first
// event that is not quiet and before the card's next block end, runs the card's quiet steps on the way, and raises each
// counter by k times what a pass added, the console transcript by k times
// what a pass wrote.
//
// A DMA count read while the card plays cannot give the same answer twice:
// it is a clock. A reading counts as alike to another by its class: which
// byte of the count it is, whether the count lies in the first or the
// second half of the programmed transfer, for a high byte whether it
// equals each of the last two high bytes read in the pass, and for the
// first reading of a count in a pass whether the count moved since the
// last reading of the pass before. Before a skip the machine works out
// from where the count will stand at each moment (the 8237 and the card
// know it up to the block's end) that every reading of every skipped pass
// falls in the class it had, and skips only as many passes as do. A
// program that told counts apart by more than that (a low byte against an
// earlier one) would see the skip.
#include "idle.h"

#include <string>
#include <vector>

#include "dma.h"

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

// What the class of a reading is judged against: the high bytes read in
// the pass so far, and the count at each port's last reading in the pass
// before.
struct ClockHistory {
    uint8_t highs[8][2] = {};  // [count port][the last two high bytes of the pass, the latest first]
    uint8_t highCount[8] = {};
    bool readInPass[8] = {};
    uint16_t lastCount[8] = {};  // at the last reading in the pass before
    uint16_t countNow[8] = {};   // at the last reading in this pass
    bool haveLast[8] = {};
    void NextPass() {
        for (int i = 0; i < 8; i++) {
            if (readInPass[i]) {
                lastCount[i] = countNow[i];
                haveLast[i] = true;
            }
            highCount[i] = 0;
            readInPass[i] = false;
        }
    }
};
constexpr uint16_t kCountPorts[8] = {0x01, 0x03, 0x05, 0x07, 0xC2, 0xC6, 0xCA, 0xCE};
int CountPortIndex(uint16_t port) {
    for (int i = 0; i < 8; i++)
        if (kCountPorts[i] == port) return i;
    return -1;
}

// A reading's class, with the history brought up to it. A low byte moves on
// within microseconds: what it equals is left out, or no two passes would
// agree.
uint32_t ClassOf(ClockHistory& h, int index, uint32_t kind, uint8_t value, uint16_t count) {
    uint32_t cls = kind & 3;
    if (!h.readInPass[index]) {
        cls |= !h.haveLast[index] ? 4u : h.lastCount[index] != count ? 8u : 0u;
        h.readInPass[index] = true;
    }
    h.countNow[index] = count;
    if (kind & 1) {
        uint8_t n = h.highCount[index];
        for (uint8_t m = 0; m < 2 && m < n; m++)
            if (h.highs[index][m] == value) cls |= 1u << (4 + m);
        h.highs[index][1] = h.highs[index][0];
        h.highs[index][0] = value;
        if (n < 2) h.highCount[index]++;
    }
    return cls;
}

struct Reading {
    uint16_t port;
    uint8_t index;  // of the port among the count ports
    uint32_t cls;
    Nanos at;  // in the pass
};

struct Pass {
    bool valid = false;
    uint64_t hash = 0;
    Nanos length = 0;
    std::vector<uint64_t> added;  // per counter
    size_t consoleFrom = 0, consoleTo = 0;
    std::vector<Reading> readings;
};

struct IdleState {
    bool on = false;
    std::vector<uint8_t> ports = std::vector<uint8_t>(65536);
    uint32_t clockKind = 0;
    uint8_t clockValue = 0;
    uint16_t clockCount = 0;
    ClockHistory history;
    std::vector<Reading> readings;  // of the pass under way
    Nanos (*horizon)() = nullptr;
    std::vector<uint64_t*> counters;
    std::vector<uint64_t> countersAtStart;
    uint16_t cursorAtStart = 0;
    size_t consoleAtStart = 0;
    Pass judged[2];  // the last two passes that could be judged and were not alike, the latest first
};

IdleState idle;

void BeginPass() {
    idlePass.recording = idle.on;
    idlePass.hash = kSeed;
    idlePass.start = Now();
    idlePass.screenChanged = false;
    idlePass.ticksAtStart = Read32(kBiosTickCount);
    idle.countersAtStart.resize(idle.counters.size());
    for (size_t i = 0; i < idle.counters.size(); i++) idle.countersAtStart[i] = *idle.counters[i];
    idle.cursorAtStart = CursorWord();
    idle.consoleAtStart = KeepsConsoleTranscript() ? ConsoleTranscriptSize() : 0;
    idle.readings.clear();
    idle.history.NextPass();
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
    p.readings = idle.readings;
    return p;
}

// How many of the k passes from now on read their clocks alike to p, and
// leave the pass after them reading as it would after p. Each count runs
// down with time, without a reload (checked), so a reading's half stays
// the half of the count now; the first reading of a count in a pass comes
// at least the count's longest step after the last one of the pass before,
// so it always finds it moved (or the count stands still throughout); and
// a pass's high bytes of a count stay equal unless the count crosses a
// multiple of 256 between its first and its last high byte, which the
// crossings' times, known in advance, tell.
uint64_t PassesReadingAlike(const Pass& p, Nanos now, uint64_t k) {
    if (p.readings.empty() || k == 0) return k;
    struct Seen {
        bool read = false, high = false;
        Nanos first = 0, last = 0, firstHigh = 0, lastHigh = 0;
        uint32_t firstClass = 0, half = 0, highs = 0;
    } seen[8];
    for (const Reading& r : p.readings) {
        Seen& q = seen[r.index];
        uint32_t rest = r.cls & ~3u;
        if (!q.read) {
            q.read = true;
            q.first = r.at;
            q.firstClass = r.cls & 12u;
            q.half = r.cls & 2u;
            rest &= ~12u;
        }
        if ((r.cls & 2u) != q.half) return 0;  // the pass saw the half change
        q.last = r.at;
        if (r.cls & 1) {
            // Alike to every high byte before it in the pass (of the last two).
            uint32_t expected = q.highs == 0 ? 0u : q.highs == 1 ? 0x10u : 0x30u;
            if (rest != expected) return 0;
            if (!q.high) q.firstHigh = r.at;
            q.high = true;
            q.lastHigh = r.at;
            q.highs++;
        } else if (rest) {
            return 0;
        }
    }
    for (int i = 0; i < 8; i++) {
        const Seen& q = seen[i];
        if (!q.read) continue;
        uint16_t port = kCountPorts[i], from, to;
        bool fromSecond, toSecond;
        Nanos end = now + (k - 1) * p.length + q.last;
        if (!DmaCountAt(port, now, from, fromSecond) || !DmaCountAt(port, end, to, toSecond) || to > from ||
            fromSecond != toSecond || (fromSecond ? 2u : 0u) != q.half)
            return 0;
        uint64_t step = DmaLongestStep(port);
        if (step == UINT64_MAX) {
            if (q.firstClass != 0 || to != from) return 0;  // a count that stands still reads the same
            continue;
        }
        if (q.firstClass != 8u || p.length - (q.last - q.first) < step) return 0;
        if (!q.high) continue;
        // The count's high byte changes where it comes down to FFh below a
        // multiple of 256.
        for (int32_t below = (int32_t)(from & 0xFF00u) - 1; below >= (int32_t)to; below -= 256) {
            Nanos at;
            if (!DmaTimeOfCount(port, (uint16_t)below, at)) return 0;
            if (at < now) continue;
            uint64_t j = (at - now) / p.length;
            Nanos in = (at - now) % p.length;
            if (j < k && in > q.firstHigh && in <= q.lastHigh) k = j;
        }
    }
    return k;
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
    k = PassesReadingAlike(p, now, k);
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
    idle.judged[0] = idle.judged[1] = Pass();
    idle.on = SettingInt("VPC_FAST_PATHS", 1, 0, 1) != 0;
}

void Shutdown() { idle = IdleState(); }

const bool registered = (RegisterDevice({"idle passes", Install, nullptr, nullptr, Shutdown}), true);

}  // namespace

void MarkIdlePort(uint16_t port, IdlePort kind) { idle.ports[port] = (uint8_t)kind; }
void ClockAnswer(uint32_t kind, uint8_t value, uint16_t count) {
    idle.clockKind = kind;
    idle.clockValue = value;
    idle.clockCount = count;
}
void SetQuietHorizon(Nanos (*horizon)()) { idle.horizon = horizon; }
void CountInIdlePasses(uint64_t* counter) { idle.counters.push_back(counter); }

void IdleIn(uint16_t port, uint8_t value) {
    switch ((IdlePort)idle.ports[port]) {
        case IdlePort::Plain:
        case IdlePort::ReadOnly: return IdleNote(0x100000u | port, value);
        case IdlePort::Clock: {
            int index = CountPortIndex(port);
            if (index < 0) return IdleSpoil();
            uint32_t cls = ClassOf(idle.history, index, idle.clockKind, idle.clockValue, idle.clockCount);
            if (!idlePass.recording) return;
            idle.readings.push_back(Reading{port, (uint8_t)index, cls, Now() - idlePass.start});
            return IdleNote(0x200000u | port, cls);
        }
        case IdlePort::None: return IdleSpoil();
    }
}

void IdleOut(uint16_t port, uint8_t value) {
    if ((IdlePort)idle.ports[port] != IdlePort::Plain) return IdleSpoil();
    IdleNote(0x300000u | port, value);
}

IdleCall IdleService(uint8_t vector, const Regs& r) {
    // The machine's own routine, not a handler the program put there.
    uint32_t entry = Read32(vector * 4u);
    if ((uint16_t)(entry >> 16) != kBiosSeg) return IdleCall::Spoils;
    uint8_t ah = HighByte(r.ax);
    switch (vector) {
        case 0x10: return ah == 0x0E ? IdleCall::Silent : IdleCall::Spoils;
        case 0x16: return ah == 0x01 || ah == 0x11 ? IdleCall::Tells : IdleCall::Spoils;
        case 0x2F: return r.ax == 0x1680 ? IdleCall::Tells : IdleCall::Spoils;
        default: return IdleCall::Spoils;
    }
}

void IdleMarker() {
    if (!idle.on) return;
    Pass p = EndPass();
    bool likeLatest = Alike(p, idle.judged[0]);
    if (likeLatest || Alike(p, idle.judged[1])) Skip(p);
    if (p.valid && !likeLatest) {
        idle.judged[1] = std::move(idle.judged[0]);
        idle.judged[0] = std::move(p);
    }
    BeginPass();
}

}  // namespace vpc

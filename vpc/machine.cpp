// Machine core: memory, virtual time and events, ports, native code, the
// interrupt flag and interrupt delivery, settings, the report, runs.
#include "machine.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "hostfiles.h"
#include "idle.h"
#include "pic.h"
#include "x86cpu.h"

namespace vpc {

Costs costs;

namespace {

// The event queue: a binary heap of plain records ordered by time, then by
// the order of scheduling (ids grow), with each event's function in a slot
// that is reused once the event has run or been cancelled. An id carries its
// slot in its low bits; a record whose id no longer owns its slot was
// cancelled and is dropped when it comes to the top, which never holds one.
constexpr unsigned kSlotBits = 24;
constexpr EventId kSlotMask = ((EventId)1 << kSlotBits) - 1;

struct Event {
    Nanos at;
    EventId id;
    bool operator<(const Event& o) const { return at != o.at ? at < o.at : id < o.id; }
};

struct EventSlot {
    EventId id = 0;  // the event that owns the slot, 0 when free
    std::function<void()> fn;
    bool quiet = false;  // it only brings its device's own state up to date (SetEventQuiet)
    Nanos (*lastStepBy)(Nanos until) = nullptr;  // a step of a chain that may run merged (SetEventSteps)
};

struct PortRange {
    uint16_t first, last;
    PortReader reader;
    PortWriter writer;
};

}  // namespace

// Named outside this file by the machine's list of recent routines.
struct NativeEntry {
    NativeFn fn;
    std::string name;
    Return how;
    // The routine itself when fn holds a plain function (called without
    // going through fn).
    void (*plain)(Regs&) = nullptr;
    void Run(Regs& r) const {
        if (plain)
            plain(r);
        else
            fn(r);
    }
};

namespace {

struct Recogniser {
    CodeRecogniser fn;
    Return how;
};

struct FreeMemory {
    void operator()(uint8_t* p) const { free(p); }
};

// The hot state (now, nextAt, irqCheck, mem) is the MachineHot part.
struct Machine : MachineHot {
    // Page-aligned, so that an emulated CPU can map it as its own memory.
    std::unique_ptr<uint8_t, FreeMemory> memory;
    EventId nextSequence = 1;
    std::vector<Event> events;  // a min-heap: events[0] is the first event
    std::vector<EventSlot> slots;
    std::vector<uint32_t> freeSlots;
    size_t cancelledInHeap = 0;  // records of cancelled events still in the heap
    std::vector<PortRange> ports;
    // Per port, 1 + the index of the first range that reads (writes) it, or 0.
    std::vector<uint16_t> portReader = std::vector<uint16_t>(65536), portWriter = std::vector<uint16_t>(65536);
    // Native routines live as long as the machine, so that a routine that
    // remaps its own address keeps running on the entry it was entered by.
    std::deque<NativeEntry> nativeEntries;
    std::unordered_map<uint32_t, NativeEntry*> native;
    std::vector<Recogniser> recognisers;
    uint16_t nextNativeOffset = 0x1000;
    bool interruptsEnabled = true;
    uint16_t ss = kDataSeg;
    std::vector<uint16_t> interruptedStacks;
    bool delivering = false;
    std::map<std::string, std::string> report;
    Overrides overrides;
    bool running = false;
    jmp_buf exitJump;
    int exitCode = 0;
    int endSignal = 0;  // the signal that ended the run
    bool mergeSteps = true;  // chains of quiet steps may run merged (VPC_FAST_PATHS)
};

std::unique_ptr<Machine> m;

std::vector<DeviceHooks>& Devices() {
    static std::vector<DeviceHooks> devices;
    return devices;
}

bool Live(const Event& e) { return m->slots[e.id & kSlotMask].id == e.id; }

void SiftUp(size_t i) {
    std::vector<Event>& h = m->events;
    Event e = h[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!(e < h[parent])) break;
        h[i] = h[parent];
        i = parent;
    }
    h[i] = e;
}

void SiftDown(size_t i) {
    std::vector<Event>& h = m->events;
    size_t n = h.size();
    Event e = h[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && h[child + 1] < h[child]) child++;
        if (!(h[child] < e)) break;
        h[i] = h[child];
        i = child;
    }
    h[i] = e;
}

void PopTop() {
    std::vector<Event>& h = m->events;
    h[0] = h.back();
    h.pop_back();
    if (!h.empty()) SiftDown(0);
}

// Drops cancelled records from the top and notes the time of the first event.
void NoteFirstEvent() {
    while (!m->events.empty() && !Live(m->events[0])) {
        PopTop();
        m->cancelledInHeap--;
    }
    m->nextAt = m->events.empty() ? UINT64_MAX : m->events[0].at;
}

// With many cancelled records below the top, the heap is built again of the
// live ones.
void Compact() {
    if (m->cancelledInHeap <= 64 || m->cancelledInHeap <= m->events.size() / 2) return;
    std::vector<Event>& h = m->events;
    size_t kept = 0;
    for (const Event& e : h)
        if (Live(e)) h[kept++] = e;
    h.resize(kept);
    for (size_t i = kept / 2; i-- > 0;) SiftDown(i);
    m->cancelledInHeap = 0;
}

// Frees the slot of an event that ran or was cancelled.
void FreeSlot(uint32_t slot) {
    m->slots[slot].id = 0;
    m->freeSlots.push_back(slot);
}

}  // namespace

void RunDueEvents() {
    while (m->nextAt <= m->now) {
        uint32_t slot = (uint32_t)(m->events[0].id & kSlotMask);
        if (!m->slots[slot].quiet) IdleSpoil();
        std::function<void()> fn = std::move(m->slots[slot].fn);
        m->slots[slot].fn = nullptr;
        FreeSlot(slot);
        PopTop();
        NoteFirstEvent();
        fn();
    }
}

namespace {

// The interrupt flag: the emulated CPU's own while it runs a program.
inline bool InterruptFlag() { return CpuActive() ? CpuInterruptFlag() : m->interruptsEnabled; }

void DeliverInterrupts() {
    if (m->delivering) return;
    m->delivering = true;
    while (InterruptFlag()) {
        int vector = PicAcknowledge();
        if (vector < 0) {
            SetIrqCheck(*m, false);
            break;
        }
        EnterInterrupt((uint8_t)vector);
    }
    m->delivering = false;
}

// Could an interrupt point deliver an interrupt now?
inline bool MayDeliver() { return m->irqCheck && InterruptFlag() && !m->delivering; }

}  // namespace

MachineHot* machineHot = nullptr;

void InterruptPointSlow() {
    if (m->nextAt <= m->now) RunDueEvents();
    if (MayDeliver()) DeliverInterrupts();
}

namespace {

// Inside a stretch of time the machine spends on its own (a drive's read, a
// port's delay), nothing but events happens. A chain of quiet steps of one
// device (the card taking samples, about a millisecond a step) then runs as
// its last step before anything else is due, at that step's own time: each
// step only brings the device up to date, so the last one leaves it as all
// of them would. Only where time is not paced against the clock (a live
// sink would get its sound in bursts), and with the fast paths on.
Nanos MergedStep(Nanos next, Nanos end) {
    const EventSlot& top = m->slots[m->events[0].id & kSlotMask];
    if (!top.lastStepBy) return next;
    Nanos until = end;
    for (size_t i = 1; i < m->events.size(); i++)
        if (m->events[i].at < until && Live(m->events[i])) until = m->events[i].at;
    if (until <= next) return next;
    Nanos last = top.lastStepBy(until);
    return last > next && last <= until ? last : next;
}

}  // namespace

void SpendSlow(Nanos d) {
    EndIfSignalled();
    Nanos end = m->now + d;
    // Nothing falls due and nothing can be delivered on the way: only time passes.
    if (end < m->nextAt && !MayDeliver()) {
        m->now = end;
        Pace(end);
        return;
    }
    bool merge = m->mergeSteps && machineHot->paceAt == UINT64_MAX;
    for (;;) {
        Nanos next = m->nextAt;
        if (next > end) break;
        if (merge && next > m->now) next = MergedStep(next, end);
        if (next > m->now) m->now = next;
        InterruptPointSlow();
    }
    if (m->now < end) m->now = end;  // a handler run meanwhile may have spent more
    InterruptPointSlow();
    Pace(m->now);
}

EventId Schedule(Nanos at, std::function<void()> fn) {
    uint32_t slot;
    if (!m->freeSlots.empty()) {
        slot = m->freeSlots.back();
        m->freeSlots.pop_back();
    } else {
        if (m->slots.size() > kSlotMask) MachineError("too many events scheduled at once");
        slot = (uint32_t)m->slots.size();
        m->slots.emplace_back();
    }
    EventId id = (m->nextSequence++ << kSlotBits) | slot;
    m->slots[slot].id = id;
    m->slots[slot].fn = std::move(fn);
    m->slots[slot].quiet = false;
    m->slots[slot].lastStepBy = nullptr;
    m->events.push_back(Event{at, id});
    SiftUp(m->events.size() - 1);
    if (at < m->nextAt) m->nextAt = at;
    return id;
}

void Cancel(EventId id) {
    uint32_t slot = (uint32_t)(id & kSlotMask);
    if (id == 0 || slot >= m->slots.size() || m->slots[slot].id != id) return;  // ran or cancelled already
    m->slots[slot].fn = nullptr;
    FreeSlot(slot);
    m->cancelledInHeap++;
    if (m->events[0].id == id) {
        NoteFirstEvent();
    } else {
        Compact();
    }
}

void SetEventQuiet(EventId id, bool quiet) {
    uint32_t slot = (uint32_t)(id & kSlotMask);
    if (id != 0 && slot < m->slots.size() && m->slots[slot].id == id) m->slots[slot].quiet = quiet;
}
void SetEventSteps(EventId id, Nanos (*lastStepBy)(Nanos until)) {
    uint32_t slot = (uint32_t)(id & kSlotMask);
    if (id != 0 && slot < m->slots.size() && m->slots[slot].id == id) m->slots[slot].lastStepBy = lastStepBy;
}

Nanos FirstNoisyEventTime() {
    Nanos first = UINT64_MAX;
    for (const Event& e : m->events)
        if (Live(e) && !m->slots[e.id & kSlotMask].quiet && e.at < first) first = e.at;
    return first;
}

// The quiet events due on the way run once, at the end: each brings its
// device up to the time it runs at, and a device that catches up on a
// stretch at once (the card taking samples) takes the same as in steps.
void AdvanceQuietly(Nanos to) {
    m->now = to;
    RunDueEvents();
    if (FirstNoisyEventTime() <= to) MachineError("an event came up inside skipped idle passes");
}

EventId Reschedule(EventId id, Nanos at) {
    uint32_t slot = (uint32_t)(id & kSlotMask);
    if (id == 0 || slot >= m->slots.size() || m->slots[slot].id != id) MachineError("rescheduling an event that is not pending");
    EventId renewed = (m->nextSequence++ << kSlotBits) | slot;
    m->slots[slot].id = renewed;
    m->slots[slot].lastStepBy = nullptr;
    if (m->events[0].id == id) {  // the first event, most often: its record takes the new time
        m->events[0] = Event{at, renewed};
        SiftDown(0);
    } else {
        m->cancelledInHeap++;
        m->events.push_back(Event{at, renewed});
        SiftUp(m->events.size() - 1);
        Compact();
    }
    NoteFirstEvent();  // a cancelled record may have come to the top
    return renewed;
}

WatchedWrites watchedWrites;
void Write8(uint32_t a, uint8_t v) {
    m->memory.get()[a % kMemorySize] = v;
    NoteMemoryWrite(a % kMemorySize, 1);
}
void SetWriteWatcher(WriteWatcher watcher) {
    watchedWrites = WatchedWrites();
    watchedWrites.watcher = watcher;
}
void SetWatchedRange(uint32_t low, uint32_t high) {
    if (!watchedWrites.watcher) return;
    watchedWrites.low = low;
    watchedWrites.high = high;
    if (CpuActive()) CpuWatchedRangeChanged();
}
void Write16(uint32_t a, uint16_t v) {
    if (a < kMemorySize - 1) {
        memcpy(m->memory.get() + a, &v, 2);
        NoteMemoryWrite(a, 2);
        return;
    }
    Write8(a, (uint8_t)v);
    Write8(a + 1, (uint8_t)(v >> 8));
}
void Write32(uint32_t a, uint32_t v) {
    if (a < kMemorySize - 3) {
        memcpy(m->memory.get() + a, &v, 4);
        NoteMemoryWrite(a, 4);
        return;
    }
    Write16(a, (uint16_t)v);
    Write16(a + 2, (uint16_t)(v >> 16));
}

namespace {
void IndexPorts() {
    m->portReader.assign(65536, 0);
    m->portWriter.assign(65536, 0);
    for (size_t i = m->ports.size(); i-- > 0;) {  // the first range mapped wins
        const PortRange& r = m->ports[i];
        for (uint32_t p = r.first; p <= r.last; p++) {
            if (r.reader) m->portReader[p] = (uint16_t)(i + 1);
            if (r.writer) m->portWriter[p] = (uint16_t)(i + 1);
        }
    }
}
}  // namespace

void MapPorts(uint16_t first, uint16_t last, PortReader reader, PortWriter writer) {
    m->ports.push_back(PortRange{first, last, std::move(reader), std::move(writer)});
    IndexPorts();
}

void UnmapPorts(uint16_t first, uint16_t last) {
    for (auto it = m->ports.begin(); it != m->ports.end();) {
        if (it->first == first && it->last == last)
            it = m->ports.erase(it);
        else
            ++it;
    }
    IndexPorts();
}

uint8_t PortIn(uint16_t port) {
    uint16_t i = m->portReader[port];
    if (!i) return 0xFF;
    return m->ports[i - 1].reader(port);
}

void PortOut(uint16_t port, uint8_t value) {
    uint16_t i = m->portWriter[port];
    if (!i) return;
    m->ports[i - 1].writer(port, value);
}

void SetIrqLine(int line, bool high) { PicSetLine(line, high); }
void PulseIrq(int line) { PicPulseLine(line); }

void MapNative(FarPtr address, NativeFn fn, const char* name, Return how) {
    m->nativeEntries.push_back(NativeEntry{std::move(fn), name, how});
    NativeEntry& entry = m->nativeEntries.back();
    if (auto plain = entry.fn.target<void (*)(Regs&)>()) entry.plain = *plain;
    m->native[Linear(address)] = &entry;
    for (auto& r : m->recentNatives) r = MachineHot::RecentNative();
    if (CpuActive()) CpuNativeMapped(Linear(address), how);
}

const NativeFn* NativeAt(uint32_t linear, Return* how) {
    auto it = m->native.find(linear);
    if (it == m->native.end()) return nullptr;
    if (how) *how = it->second->how;
    return &it->second->fn;
}

void ForEachNative(const std::function<void(uint32_t linear, Return how)>& fn) {
    for (auto& kv : m->native) fn(kv.first, kv.second->how);
}

bool IsNative(FarPtr address) { return m->native.count(Linear(address)) != 0; }

FarPtr AllocNativeAddress() {
    FarPtr p = MakeFar(kBiosSeg, m->nextNativeOffset);
    m->nextNativeOffset = (uint16_t)(m->nextNativeOffset + 4);
    return p;
}

bool RecogniseCall(FarPtr address, Regs& r, Return& how) {
    for (size_t i = 0; i < m->recognisers.size(); i++) {
        Recogniser recognise = m->recognisers[i];  // may add recognisers
        if (recognise.fn(address, r)) {
            how = recognise.how;
            return true;
        }
    }
    return false;
}

namespace {

// With keepRegisters emulated code starts with the registers the CPU holds
// (a hardware interrupt), else with those of r.
void RunCode(FarPtr address, Regs& r, Return how, bool keepRegisters) {
    uint32_t linear = Linear(address);
    MachineHot::RecentNative& recent = m->recentNatives[(linear >> 2) & 63];
    if (recent.address == linear) return recent.entry->Run(r);  // outlives a remap by the routine
    auto it = m->native.find(linear);
    if (it == m->native.end()) {
        Return recognised;
        if (RecogniseCall(address, r, recognised)) return;
        if (CpuActive()) return CpuCall(address, r, how, keepRegisters);
        char buf[96];
        snprintf(buf, sizeof buf, "jump to unmapped code at %04X:%04X", address.seg, address.off);
        MachineError(buf);
    }
    recent = MachineHot::RecentNative{linear, it->second->plain, it->second};
    it->second->Run(r);  // the entry outlives a remap of the address by the routine
}

}  // namespace

void CallCodeSlow(FarPtr address, Regs& r, Return how) { RunCode(address, r, how, false); }

void AddCodeRecogniser(CodeRecogniser recogniser, Return how) {
    m->recognisers.push_back(Recogniser{std::move(recogniser), how});
}

FarPtr NativeVector(uint8_t vector, NativeFn fn, const char* name) {
    FarPtr p = AllocNativeAddress();
    MapNative(p, std::move(fn), name);
    Write16(vector * 4u, p.off);
    Write16(vector * 4u + 2, p.seg);
    return p;
}

// With the emulated CPU running, the interrupt flag and the stack are the
// CPU's own.
// The emulated CPU's side is called, not inlined, so that the plain side
// saves no registers.
namespace {
[[gnu::noinline]] void SetCpuInterruptFlag(bool on) { CpuSetInterruptFlag(on); }
[[gnu::noinline]] uint16_t CpuStack() { return CpuStackSegment(); }
[[gnu::noinline]] void SetCpuStack(uint16_t ss) { CpuSetStackSegment(ss); }
}  // namespace

bool InterruptsEnabled() { return InterruptFlag(); }
void SetInterruptsEnabled(bool on) {
    if (CpuActive())
        SetCpuInterruptFlag(on);
    else
        m->interruptsEnabled = on;
}
uint16_t StackSegment() { return CpuActive() ? CpuStack() : m->ss; }
void SetStackSegment(uint16_t ss) {
    if (CpuActive())
        SetCpuStack(ss);
    else
        m->ss = ss;
}

void EnterInterrupt(uint8_t vector) {
    IdleSpoil();
    FarPtr target = MakeFar(Read16(vector * 4u + 2), Read16(vector * 4u));
    bool wasEnabled = InterruptFlag();
    m->interruptedStacks.push_back(StackSegment());
    SetInterruptsEnabled(false);
    Regs r = {};
    r.flags = (uint16_t)(wasEnabled ? FlagInterrupt : 0);
    bool wasDelivering = m->delivering;
    m->delivering = false;  // a handler that enables interrupts may be interrupted
    RunCode(target, r, Return::Iret, true);
    m->delivering = wasDelivering;
    if (!CpuActive()) m->ss = m->interruptedStacks.back();  // the CPU's IRET restored its own
    m->interruptedStacks.pop_back();
    SetInterruptsEnabled(wasEnabled);  // IRET
}

int InterruptNesting() { return (int)m->interruptedStacks.size(); }
uint16_t InterruptedStack() { return m->interruptedStacks.empty() ? m->ss : m->interruptedStacks.back(); }

std::string Setting(const char* name, const char* fallback) {
    if (m && m->overrides) {
        std::string v = m->overrides(name);
        if (!v.empty()) return v;
    }
    const char* v = getenv(name);
    return v && *v ? std::string(v) : std::string(fallback ? fallback : "");
}

long SettingInt(const char* name, long fallback) {
    std::string v = Setting(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 0);
    if (!end || *end || errno == ERANGE) MachineError(std::string("bad number in ") + name + ": " + v);
    return n;
}

long SettingInt(const char* name, long fallback, long low, long high) {
    std::string v = Setting(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 0);
    if (!end || *end || errno == ERANGE || n < low || n > high)
        MachineError(std::string(name) + ": '" + v + "' is not a number from " + std::to_string(low) + " to " +
                     std::to_string(high));
    return n;
}

double SettingReal(const char* name, const char* fallback, double low, double high) {
    std::string v = Setting(name, fallback);
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    if (v.empty() || !end || *end || !(d >= low && d <= high)) {  // NaN fails both comparisons
        char range[64];
        snprintf(range, sizeof range, "from %g to %g", low, high);
        MachineError(std::string(name) + ": '" + v + "' is not a number " + range);
    }
    return d;
}

void ReportValue(const std::string& key, const std::string& jsonValue) { m->report[key] = jsonValue; }
void ReportCounter(const std::string& key, uint64_t value) { m->report[key] = std::to_string(value); }

std::string ReportJson() {
    std::string s = "{\n";
    bool first = true;
    for (auto& kv : m->report) {
        if (!first) s += ",\n";
        first = false;
        s += "  \"" + kv.first + "\": " + kv.second;
    }
    s += "\n}\n";
    return s;
}

void ScreenEchoEnd();  // screen_echo.cpp

namespace {
void (*machineErrorTrap)(const std::string&) = nullptr;
}

void SetMachineErrorTrap(void (*trap)(const std::string& message)) { machineErrorTrap = trap; }

void MachineError(const std::string& message) {
    std::string outputs = DisposeOutputsAfterError();  // "; what is left where"
    if (machineErrorTrap) machineErrorTrap(message);  // does not return
    ScreenEchoEnd();  // the error goes on a line of its own
    fflush(stdout);
    fprintf(stderr, "vpc: %s%s\n", message.c_str(), outputs.c_str());
    exit(3);
}

void RegisterDevice(const DeviceHooks& hooks) { Devices().push_back(hooks); }

bool MachineRunning() { return m && m->running; }

bool consoleTranscriptKept = true;
void KeepConsoleTranscript(bool keep) { consoleTranscriptKept = keep; }

void ProgramExit(int code) {
    m->exitCode = code;
    longjmp(m->exitJump, 1);
}

void EndBySignal() {
    // Inside the emulated CPU's hooks the engine is in the middle of an
    // instruction: the run ends at the CPU's next stop instead.
    if (!m || !m->running || CpuInsideEngine()) return;
    m->endSignal = machineEndingSignal;
    m->exitCode = 128 + m->endSignal;
    longjmp(m->exitJump, 1);
}

namespace {
const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}
}  // namespace

// Defined by the console model (bios.cpp), which owns the transcript.
void ConsoleTake(std::string& console, std::string& dosOut);

RunResult RunProgram(void (*entry)(), const std::string& commandTail, const Overrides& overrides) {
    BeginHostFiles();
    SetEndingSignalHandlers();
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a write error like a full disk
    m.reset(new Machine());
    watchedWrites = WatchedWrites();
    machineHot = m.get();
    m->memory.reset(static_cast<uint8_t*>(aligned_alloc(4096, kMemorySize)));
    m->mem = m->memory.get();
    if (!m->memory) MachineError("no host memory for the machine");
    memset(m->memory.get(), 0, kMemorySize);
    m->overrides = overrides;
    m->mergeSteps = SettingInt("VPC_FAST_PATHS", 1, 0, 1) != 0;
    std::string reportPath = Setting("VPC_REPORT", "");
    Output* report = reportPath.empty() ? nullptr : OpenOutput(reportPath, "the report", "VPC_REPORT=" + reportPath);
    // Core devices first (the order of registration is the order of files at
    // link time, so the PIC, the BIOS and DOS install themselves explicitly).
    void InstallCore(const std::string& commandTail);
    InstallCore(commandTail);
    for (auto& d : Devices())
        if (d.install) d.install();
    for (auto& d : Devices())
        if (d.start) d.start();
    RunResult result;
    // VPC_PROGRAM: a DOS program of x86 code in place of the native system.
    std::string program = Setting("VPC_PROGRAM", "");
    m->running = true;
    if (setjmp(m->exitJump) == 0) {
        if (!program.empty()) CpuRunProgram(program);  // ends only through ProgramExit
        entry();
        m->exitCode = 0;  // returning from the entry ends the program like AH=4Ch AL=0
    }
    m->running = false;
    CpuShutdown();
    for (auto& d : Devices())
        if (d.stop) d.stop();
    for (auto& d : Devices())
        if (d.shutdown) d.shutdown();
    void ShutdownCore();
    ShutdownCore();
    result.exitCode = m->exitCode;
    ConsoleTake(result.console, result.dosOut);
    if (m->endSignal) ReportValue("ended_by_signal", std::string("\"") + SignalName(m->endSignal) + "\"");
    if (report) {
        std::string json = ReportJson();
        if (!OutputAppend(report, json.data(), json.size())) OutputFailed(report, errno);
    }
    PutOutputsInPlace();
    // A signal while the machine was ending ends the process once it has.
    result.signal = machineEndingSignal;
    ClearEndingSignalHandlers();
    machineHot = nullptr;
    m.reset();
    return result;
}

}  // namespace vpc

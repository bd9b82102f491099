// Sound Blaster 16: DSP (reset handshake, version, the output commands of
// DSP 2.x to 4.x), the transfers it pulls from its DMA channel at the
// programmed rate, its interrupt per block, and the mixer.
//
// Settings: VPC_SB_PORT (hexadecimal base port, 220), VPC_SB_DSP (4.05, 3.02,
// hung: the card is there but its DSP never comes out of reset, or none: no
// card, every port reads FFh), VPC_SB_IRQS (the IRQs of mixer register 80h,
// "5"), VPC_SB_DMAS (the channels of register 81h, "1,5").
#include "sb16.h"

#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>

#include "audio_sink.h"
#include "dma.h"
#include "machine.h"
#include "playrun.h"

namespace vpc {

namespace {

// Ports, relative to the base.
constexpr uint16_t kMixerIndex = 0x04;
constexpr uint16_t kMixerData = 0x05;
constexpr uint16_t kDspReset = 0x06;
constexpr uint16_t kDspReadData = 0x0A;
constexpr uint16_t kDspWrite = 0x0C;       // read: bit 7 = busy
constexpr uint16_t kDspReadStatus = 0x0E;  // bit 7 = data available; reading acknowledges the 8-bit IRQ
constexpr uint16_t kDspAck16 = 0x0F;       // reading acknowledges the 16-bit IRQ

// Mixer registers with a meaning beyond storage.
constexpr uint8_t kMixReset = 0x00;
constexpr uint8_t kMixIrqSelect = 0x80;  // bit 0 IRQ 2, 1 IRQ 5, 2 IRQ 7, 3 IRQ 10
constexpr uint8_t kMixDmaSelect = 0x81;  // bit n = channel n
constexpr uint8_t kMixIrqStatus = 0x82;  // bit 0 8-bit, bit 1 16-bit

constexpr Nanos kResetDelay = 100 * kMicro;  // the DSP answers AAh this long after the reset pulse

struct Transfer {
    bool sixteen = false;  // 16-bit samples, the 16-bit interrupt
    bool stereo = false;
    bool isSigned = false;
    bool input = false;
    bool autoInit = false;
    uint32_t samples = 1;   // block length, both channels counted
    uint32_t rate = 22050;  // frames per second
    int channel = -1;       // DMA channel
};

struct SbState {
    bool present = false;
    bool hung = false;  // the DSP never answers: no data, the write port always busy
    uint16_t base = 0x220;
    uint8_t major = 4, minor = 5;
    // DSP
    bool resetHigh = false;
    EventId resetEvent = 0;
    std::deque<uint8_t> out;
    uint8_t lastOut = 0xFF;
    uint8_t command = 0;
    uint8_t params[3] = {};
    int paramsHave = 0, paramsNeed = 0;
    bool inCommand = false;
    uint32_t rate = 22050;
    uint16_t blockSize8 = 0x7FF;  // 48h
    bool speaker = false;
    // the transfer in progress
    bool active = false, paused = false, havePending = false;
    Transfer cur, pending;
    Nanos origin = 0;  // the time at which baseSamples samples of the transfer had been taken
    uint64_t baseSamples = 0, done = 0, blockEnd = 0;
    bool blockStale = false;  // this block replayed bytes not written since they were last played
    EventId event = 0;
    Nanos eventAt = 0;
    std::vector<uint8_t> buffer;
    // interrupts
    bool pending8 = false, pending16 = false;
    int line = -1;
    bool lineHigh = false;
    // mixer
    uint8_t mixIndex = 0;
    uint8_t mix[256] = {};
    uint8_t irqSelect = 0, dmaSelect = 0;
    // observations
    std::vector<uint8_t> dspBytes;
    uint64_t bytesPlayed = 0, bytesRecorded = 0, irqsRaised = 0, irqsAcked = 0, irqsBlocked = 0;
    uint64_t underruns = 0, staleBytes = 0, starved = 0;
};

SbState sb;

void CatchUp();

// ---- interrupt line ----

int LineFromSelect(uint8_t select) {
    static const int kLines[4] = {9, 5, 7, 10};  // IRQ 2 arrives as line 9 on an AT
    for (int i = 0; i < 4; i++)
        if (select & (1 << i)) return kLines[i];
    return -1;
}

void UpdateLine() {
    bool high = sb.pending8 || sb.pending16;
    if (high == sb.lineHigh) return;
    sb.lineHigh = high;
    if (sb.line >= 0) SetIrqLine(sb.line, high);
}

void RaiseBlockInterrupt(bool sixteen) {
    bool& pending = sixteen ? sb.pending16 : sb.pending8;
    if (pending) {  // the previous one was not acknowledged: the card raises no new one
        sb.irqsBlocked++;
        return;
    }
    pending = true;
    sb.irqsRaised++;
    UpdateLine();
}

void Acknowledge(bool sixteen) {
    bool& pending = sixteen ? sb.pending16 : sb.pending8;
    if (!pending) return;
    pending = false;
    sb.irqsAcked++;
    UpdateLine();
}

// ---- mixer ----

void MixerDefaults() {
    for (auto& r : sb.mix) r = 0;
    sb.mix[0x04] = 0xCC;  // voice
    sb.mix[0x22] = 0xCC;  // master
    sb.mix[0x26] = 0xCC;  // MIDI
    for (int r = 0x30; r <= 0x35; r++) sb.mix[r] = 0xC0;
    sb.mix[0x3C] = 0x1F;
    sb.mix[0x3D] = 0x15;
    sb.mix[0x3E] = 0x0B;
    for (int r = 0x44; r <= 0x47; r++) sb.mix[r] = 0x80;  // treble and bass flat
}

uint8_t MixerRead(uint8_t reg) {
    switch (reg) {
        case kMixIrqSelect: return sb.irqSelect;
        case kMixDmaSelect: return sb.dmaSelect;
        case kMixIrqStatus: return (uint8_t)((sb.pending8 ? 1 : 0) | (sb.pending16 ? 2 : 0));
        default: return sb.mix[reg];
    }
}

void MixerWrite(uint8_t reg, uint8_t v) {
    switch (reg) {
        case kMixReset: MixerDefaults(); break;
        case kMixIrqSelect: {
            int line = LineFromSelect(v & 0x0F);
            if (line != sb.line && sb.lineHigh && sb.line >= 0) SetIrqLine(sb.line, false);
            sb.irqSelect = v & 0x0F;
            sb.line = line;
            if (sb.lineHigh && sb.line >= 0) SetIrqLine(sb.line, true);
            break;
        }
        case kMixDmaSelect: sb.dmaSelect = v; break;
        case kMixIrqStatus: break;  // read-only
        default: sb.mix[reg] = v;
    }
}

// The card's DMA channel for a transfer: an 8-bit one of 0, 1, 3; for 16-bit
// data a 16-bit one of 5, 6, 7, or the 8-bit one when none is set.
int CardChannel(bool sixteen) {
    if (sixteen)
        for (int c = 5; c <= 7; c++)
            if (sb.dmaSelect & (1 << c)) return c;
    for (int c : {0, 1, 3})
        if (sb.dmaSelect & (1 << c)) return c;
    return -1;
}

// ---- transfers ----

uint64_t SampleRate(const Transfer& t) { return (uint64_t)(t.rate ? t.rate : 1) * (t.stereo ? 2 : 1); }

uint64_t DueSamples(Nanos at) {
    uint64_t sr = SampleRate(sb.cur);
    return sb.baseSamples + (at - sb.origin) * sr / kSecond;
}

Nanos TimeOfSample(uint64_t index) {
    uint64_t sr = SampleRate(sb.cur);
    return sb.origin + ((index - sb.baseSamples) * kSecond + sr - 1) / sr;
}

void Begin(const Transfer& t, Nanos at) {
    sb.cur = t;
    sb.active = true;
    sb.paused = false;
    sb.origin = at;
    sb.baseSamples = sb.done = 0;
    sb.blockEnd = t.samples;
    sb.blockStale = false;
}

void ScheduleStep() {
    if (!sb.active || sb.paused) {
        if (sb.event) Cancel(sb.event);
        sb.event = 0;
        return;
    }
    uint64_t chunk = SampleRate(sb.cur) / 1000 + 1;  // about a millisecond of samples per step
    uint64_t next = sb.done + chunk < sb.blockEnd ? sb.done + chunk : sb.blockEnd;
    Nanos at = TimeOfSample(next);
    if (at <= Now()) at = Now() + 1;
    if (sb.event && sb.eventAt == at) return;
    if (sb.event) Cancel(sb.event);
    sb.eventAt = at;
    sb.event = Schedule(at, [] {
        sb.event = 0;
        CatchUp();
    });
}

AudioFormat FormatOf(const Transfer& t) {
    AudioFormat f;
    f.rate = t.rate;
    f.channels = t.stereo ? 2 : 1;
    f.bits = t.sixteen ? 16 : 8;
    return f;
}

// Takes n samples of the current transfer from or to its DMA channel.
// Returns false when the channel could not serve them all.
bool Move(uint64_t n) {
    size_t bytes = (size_t)n * (sb.cur.sixteen ? 2 : 1);
    sb.buffer.resize(bytes);
    DmaResult r;
    if (sb.cur.input) {
        // Nothing is connected to the inputs: the card records silence.
        std::fill(sb.buffer.begin(), sb.buffer.end(), (uint8_t)(sb.cur.isSigned ? 0x00 : 0x80));
        r = DmaWriteMemory(sb.cur.channel, sb.buffer.data(), bytes);
        sb.bytesRecorded += r.bytes;
    } else {
        r = DmaReadMemory(sb.cur.channel, sb.buffer.data(), bytes);
        sb.bytesPlayed += r.bytes;
        sb.staleBytes += r.staleBytes;
        // A block (a half of the program's ring) that replays old data is an
        // underrun, counted once, also when the program stops it half-way.
        if (r.staleBytes && !sb.blockStale) {
            sb.blockStale = true;
            sb.underruns++;
        }
        AudioSinkPlay(FormatOf(sb.cur), sb.buffer.data(), r.bytes);
        PlayRunAudio(sb.buffer.data(), r.bytes);
    }
    return r.bytes == bytes;
}

void EndBlock() {
    sb.blockStale = false;
    RaiseBlockInterrupt(sb.cur.sixteen);
    if (sb.havePending) {
        // A command given during the block takes over at its end.
        Nanos end = TimeOfSample(sb.blockEnd);
        sb.havePending = false;
        Begin(sb.pending, end);
    } else if (sb.cur.autoInit) {
        sb.blockEnd += sb.cur.samples;
    } else {
        sb.active = false;  // a single-cycle block ends the transfer
    }
}

void CatchUp() {
    while (sb.active && !sb.paused) {
        uint64_t due = DueSamples(Now());
        if (due > sb.blockEnd) due = sb.blockEnd;
        if (due > sb.done) {
            uint64_t n = due - sb.done;
            if (!Move(n)) {
                // The channel is masked or runs out: the card waits for DMA
                // that never comes.
                sb.starved++;
                sb.active = false;
                break;
            }
            sb.done = due;
        }
        if (sb.done < sb.blockEnd) break;
        EndBlock();
    }
    ScheduleStep();
}

void Start(const Transfer& t) {
    CatchUp();
    if (sb.active && !sb.paused) {
        sb.pending = t;
        sb.havePending = true;
        return;
    }
    sb.havePending = false;
    Begin(t, Now());
    ScheduleStep();
}

// A pause of the other width leaves the transfer alone. A pause that finds
// the card idle (a single-cycle block already ended it) still marks the end
// of the program's output.
void Pause(bool sixteen) {
    CatchUp();
    if (sb.active && sb.cur.sixteen != sixteen) return;
    if (sb.active && !sb.paused) {
        sb.paused = true;
        ScheduleStep();
    }
    PlayRunOutputStopped();
}

void Continue(bool sixteen) {
    CatchUp();
    if (!sb.active || !sb.paused || sb.cur.sixteen != sixteen) return;
    sb.paused = false;
    sb.origin = Now();
    sb.baseSamples = sb.done;
    ScheduleStep();
}

void ExitAutoInit(bool sixteen) {
    CatchUp();
    if (sb.active && sb.cur.sixteen == sixteen) sb.cur.autoInit = false;
}

// ---- DSP commands ----

uint16_t Length(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void CmdTimeConstant(const uint8_t* p) { sb.rate = 1000000u / (256u - p[0]); }
void CmdOutputRate(const uint8_t* p) { sb.rate = (uint32_t)((p[0] << 8) | p[1]); }
void CmdBlockSize(const uint8_t* p) { sb.blockSize8 = Length(p); }

Transfer Plain8(bool autoInit, uint32_t samples) {
    Transfer t;
    t.autoInit = autoInit;
    t.samples = samples;
    t.rate = sb.rate;
    t.channel = CardChannel(false);
    return t;
}
void CmdSingle8(const uint8_t* p) { Start(Plain8(false, Length(p) + 1u)); }
void CmdAuto8(const uint8_t*) { Start(Plain8(true, sb.blockSize8 + 1u)); }

// Bxh (16-bit) and Cxh (8-bit): bit 3 input, bit 2 auto-initialise; the
// mode byte has bit 4 signed and bit 5 stereo.
void CmdGeneric(const uint8_t* p) {
    Transfer t;
    t.sixteen = (sb.command & 0xF0) == 0xB0;
    t.input = (sb.command & 0x08) != 0;
    t.autoInit = (sb.command & 0x04) != 0;
    t.isSigned = (p[0] & 0x10) != 0;
    t.stereo = (p[0] & 0x20) != 0;
    t.samples = Length(p + 1) + 1u;
    t.rate = sb.rate;
    t.channel = CardChannel(t.sixteen);
    Start(t);
}

void CmdPause8(const uint8_t*) { Pause(false); }
void CmdPause16(const uint8_t*) { Pause(true); }
void CmdContinue8(const uint8_t*) { Continue(false); }
void CmdContinue16(const uint8_t*) { Continue(true); }
void CmdExitAuto8(const uint8_t*) { ExitAutoInit(false); }
void CmdExitAuto16(const uint8_t*) { ExitAutoInit(true); }
void CmdSpeakerOn(const uint8_t*) { sb.speaker = true; }
void CmdSpeakerOff(const uint8_t*) { sb.speaker = false; }
void CmdVersion(const uint8_t*) {
    sb.out.push_back(sb.major);
    sb.out.push_back(sb.minor);
}

struct DspCommand {
    uint8_t first, last;  // the command codes covered
    uint8_t params;       // parameter bytes that follow
    uint8_t minMajor;     // the oldest DSP that knows it
    void (*run)(const uint8_t* params);
};

const DspCommand kCommands[] = {
    {0x14, 0x14, 2, 1, CmdSingle8},      // 8-bit single-cycle output, length - 1
    {0x1C, 0x1C, 0, 2, CmdAuto8},        // 8-bit auto-initialised output of the 48h block size
    {0x40, 0x40, 1, 1, CmdTimeConstant}, // rate = 1000000 / (256 - TC)
    {0x41, 0x42, 2, 4, CmdOutputRate},   // output / input rate, high byte first
    {0x48, 0x48, 2, 2, CmdBlockSize},    // block size - 1 for 1Ch
    {0xB0, 0xBF, 3, 4, CmdGeneric},      // 16-bit transfer: mode, length - 1
    {0xC0, 0xCF, 3, 4, CmdGeneric},      // 8-bit transfer: mode, length - 1
    {0xD0, 0xD0, 0, 1, CmdPause8},
    {0xD1, 0xD1, 0, 1, CmdSpeakerOn},
    {0xD3, 0xD3, 0, 1, CmdSpeakerOff},
    {0xD4, 0xD4, 0, 1, CmdContinue8},
    {0xD5, 0xD5, 0, 4, CmdPause16},
    {0xD6, 0xD6, 0, 4, CmdContinue16},
    {0xD9, 0xD9, 0, 4, CmdExitAuto16},
    {0xDA, 0xDA, 0, 2, CmdExitAuto8},
    {0xE1, 0xE1, 0, 1, CmdVersion},      // answers major, minor
};

const DspCommand* FindCommand(uint8_t code) {
    for (const auto& c : kCommands)
        if (code >= c.first && code <= c.last && sb.major >= c.minMajor) return &c;
    return nullptr;  // unknown to this DSP: the byte is dropped
}

void DspWrite(uint8_t v) {
    sb.dspBytes.push_back(v);
    if (sb.resetHigh || sb.hung) return;
    if (!sb.inCommand) {
        const DspCommand* c = FindCommand(v);
        if (!c) return;
        sb.command = v;
        sb.paramsHave = 0;
        sb.paramsNeed = c->params;
        sb.inCommand = true;
    } else {
        sb.params[sb.paramsHave++] = v;
    }
    if (sb.paramsHave < sb.paramsNeed) return;
    sb.inCommand = false;
    FindCommand(sb.command)->run(sb.params);
}

void DspReset(uint8_t v) {
    bool high = (v & 1) != 0;
    if (high == sb.resetHigh) return;
    sb.resetHigh = high;
    if (high) return;
    // The falling edge resets the DSP: transfers stop, interrupts clear, the
    // rate and block size return to their power-on values, and AAh is queued
    // a little later.
    CatchUp();
    PlayRunOutputStopped();
    sb.active = sb.paused = sb.havePending = false;
    ScheduleStep();
    sb.inCommand = false;
    sb.out.clear();
    sb.rate = 22050;
    sb.blockSize8 = 0x7FF;
    sb.speaker = false;
    sb.pending8 = sb.pending16 = false;
    UpdateLine();
    if (sb.resetEvent) Cancel(sb.resetEvent);
    if (sb.hung) return;
    sb.resetEvent = Schedule(Now() + kResetDelay, [] {
        sb.resetEvent = 0;
        sb.out.push_back(0xAA);
    });
}

uint8_t PortRead(uint16_t port) {
    CatchUp();
    switch (port - sb.base) {
        case kMixerIndex: return sb.mixIndex;
        case kMixerData: return MixerRead(sb.mixIndex);
        case kDspReadData:
            if (sb.hung) return 0xFF;
            if (!sb.out.empty()) {
                sb.lastOut = sb.out.front();
                sb.out.pop_front();
            }
            return sb.lastOut;
        case kDspWrite: return sb.hung ? 0xFF : 0x7F;  // a working DSP is never busy here
        case kDspReadStatus:
            Acknowledge(false);
            return (uint8_t)(sb.out.empty() ? 0x7F : 0xFF);
        case kDspAck16:
            Acknowledge(true);
            return 0xFF;
        default: return 0xFF;
    }
}

void PortWrite(uint16_t port, uint8_t v) {
    CatchUp();
    switch (port - sb.base) {
        case kMixerIndex: sb.mixIndex = v; break;
        case kMixerData: MixerWrite(sb.mixIndex, v); break;
        case kDspReset: DspReset(v); break;
        case kDspWrite: DspWrite(v); break;
        default: break;
    }
}

// "5,7" -> the bits of the listed items in table.
uint8_t ParseList(const char* name, const char* fallback, const int* table, int entries) {
    std::string s = Setting(name, fallback);
    if (s == "none") return 0;
    uint8_t bits = 0;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        long n = strtol(item.c_str(), &end, 10);
        int bit = -1;
        for (int i = 0; i < entries; i++)
            if (table[i] == n) bit = i;
        if (item.empty() || *end || bit < 0) MachineError(std::string(name) + ": not a list of the card's choices: " + s);
        bits |= (uint8_t)(1 << bit);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return bits;
}

void Install() {
    sb = SbState();
    std::string dsp = Setting("VPC_SB_DSP", "4.05");
    if (dsp == "none") return;
    if (dsp == "4.05") {
        sb.major = 4, sb.minor = 5;
    } else if (dsp == "3.02") {
        sb.major = 3, sb.minor = 2;
    } else if (dsp == "hung") {
        sb.hung = true;
    } else {
        MachineError("VPC_SB_DSP must be 4.05, 3.02, hung or none: " + dsp);
    }
    std::string port = Setting("VPC_SB_PORT", "220");
    char* end = nullptr;
    long base = strtol(port.c_str(), &end, 16);
    if (port.empty() || *end || base < 0x100 || base > 0x3F0 || (base & 0xF)) MachineError("VPC_SB_PORT must be a hexadecimal port such as 220: " + port);
    sb.present = true;
    sb.base = (uint16_t)base;
    static const int kIrqs[4] = {2, 5, 7, 10};
    static const int kDmas[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    sb.irqSelect = ParseList("VPC_SB_IRQS", "5", kIrqs, 4);
    sb.line = LineFromSelect(sb.irqSelect);
    sb.dmaSelect = ParseList("VPC_SB_DMAS", "1,5", kDmas, 8);
    MixerDefaults();
    MapPorts(sb.base, (uint16_t)(sb.base + 0x0F), PortRead, PortWrite);
    // Register 81h may be rewritten by the program, so the card is attached
    // to every channel it could be switched to.
    for (int c : {0, 1, 3, 5, 6, 7}) DmaAttach(c, CatchUp);
}

void Shutdown() {
    if (!sb.present) return;
    ReportCounter("sb_bytes_played", sb.bytesPlayed);
    ReportCounter("sb_irqs_raised", sb.irqsRaised);
    ReportCounter("sb_irqs_acknowledged", sb.irqsAcked);
    ReportCounter("sb_irqs_blocked", sb.irqsBlocked);
    ReportCounter("sb_underruns", sb.underruns);
    ReportCounter("sb_stale_bytes", sb.staleBytes);
    if (sb.bytesRecorded) ReportCounter("sb_bytes_recorded", sb.bytesRecorded);
    if (sb.starved) ReportCounter("sb_dma_starved", sb.starved);
}

const bool registered = (RegisterDevice({"Sound Blaster 16", Install, Shutdown}), true);

}  // namespace

const std::vector<uint8_t>& SbDspBytes() { return sb.dspBytes; }
void SbClearDspBytes() { sb.dspBytes.clear(); }
int SbIrqLine() { return sb.present ? sb.line : -1; }

}  // namespace vpc

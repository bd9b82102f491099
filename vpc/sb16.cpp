// Sound Blaster 16: DSP (reset handshake, version, the command set of each
// DSP version from 2.01 to 4.13, busy after each byte), the transfers it
// pulls from its DMA channel at the programmed rate, its interrupt per
// block, and the mixer, whose levels shape what the card puts out.
//
// Settings: VPC_SB_PORT (hexadecimal base port, 220), VPC_SB_DSP (4.05, 4.12,
// 4.13, 3.02, 3.01, 2.01, hung: the card is there but its DSP never comes out
// of reset, or none: no card, every port reads FFh), VPC_SB_IRQS (the IRQs of
// mixer register 80h, "5"), VPC_SB_DMAS (the channels of register 81h,
// "1,5"), VPC_SB_BUSY (microseconds the DSP stays busy after each byte
// written to it, 3).
#include "sb16.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "audio_sink.h"
#include "byte_buffer.h"
#include "dma.h"
#include "idle.h"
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
constexpr Nanos kResetPulse = 3 * kMicro;    // a shorter pulse on the reset port does not reset the DSP

struct Transfer {
    bool sixteen = false;  // 16-bit samples, the 16-bit interrupt
    bool stereo = false;
    bool isSigned = false;
    bool input = false;
    bool autoInit = false;
    uint32_t samples = 1;   // block length in DMA units (samples, both channels counted; bytes for ADPCM)
    uint32_t rate = 22050;  // frames per second (ADPCM: decoded samples per second)
    int channel = -1;       // DMA channel
    int adpcm = 0;          // codes per DMA byte of a Creative ADPCM transfer (4: 2-bit, 3: 2.6-bit, 2: 4-bit)
    bool reference = false; // the first byte of the ADPCM block is the reference sample
    bool silence = false;   // 80h: a stretch of silence, no DMA
    bool highSpeed = false; // 90h/91h on a DSP before 4: no command until a reset (auto-init) or the block's end
};

struct SbState {
    bool present = false;
    bool hung = false;  // the DSP never answers: no data, the write port always busy
    uint16_t base = 0x220;
    uint8_t major = 4, minor = 5;
    int version = 405;  // major * 100 + minor
    // DSP
    bool resetHigh = false;
    Nanos resetRise = 0;
    EventId resetEvent = 0;
    Nanos busyTime = 3 * kMicro;
    Nanos busyUntil = 0;  // the DSP takes no byte before this time
    bool highSpeed = false;  // DSP 2.01 and 3.xx in high-speed mode take no command until a reset
    bool uart = false;       // MIDI UART mode: every byte written is MIDI data until a reset
    bool midiIrqMode = false;
    uint8_t testRegister = 0;
    std::deque<uint8_t> out;
    uint8_t lastOut = 0xFF;
    uint8_t command = 0;
    uint8_t params[3] = {};
    int paramsHave = 0, paramsNeed = 0;
    bool inCommand = false;
    uint32_t rate = 22050;
    uint16_t blockSize8 = 0x7FF;  // 48h
    bool speaker = false;
    bool restartAtOnce = false;  // VPC_SB_NEW_BLOCK=now
    // the transfer in progress
    bool active = false, paused = false, havePending = false;
    Transfer cur, pending;
    Nanos origin = 0;  // the time at which baseSamples samples of the transfer had been taken
    uint64_t baseSamples = 0, done = 0, blockEnd = 0;
    uint64_t sampleRate = 1;  // SampleRate(cur), kept with cur
    uint64_t stepSamples = 1;  // samples per step of the card, about a millisecond of them
    uint64_t frame = 1;        // samples the DAC plays together: both sides of a stereo frame
    // While the step event is scheduled: the time the next sample falls due.
    // Before it a catch-up would take nothing and leave the event where it is.
    Nanos nextDueAt = 0;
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
    uint64_t transfersStarted = 0;  // DSP commands that start a transfer
    uint64_t underruns = 0, staleBytes = 0, starved = 0, writesLost = 0, shortResets = 0;
    // The card's timeline: whether an output transfer runs, and since when
    // it stands idle.
    bool sounding = false;
    Nanos idleSince = 0;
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

// The old 4-bit stereo registers are views of the card's 5-bit register
// pairs: a 4-bit level v is the 5-bit level 2v + 1 (0 dB stays 0 dB, each
// step 4 dB), and reads back as the 5-bit level halved.
struct LevelPair {
    uint8_t legacy, left;  // the 4-bit register and the first of its 5-bit pair
};
const LevelPair kLevelPairs[] = {{0x22, 0x30}, {0x04, 0x32}, {0x26, 0x34}, {0x28, 0x36}, {0x2E, 0x38}};

const LevelPair* PairOf(uint8_t legacy) {
    for (const auto& p : kLevelPairs)
        if (p.legacy == legacy) return &p;
    return nullptr;
}

void MixerDefaults() {
    for (auto& r : sb.mix) r = 0;
    for (int r = 0x30; r <= 0x35; r++) sb.mix[r] = 0xC0;  // master, voice, MIDI: level 24, -14 dB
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
        default: break;
    }
    if (const LevelPair* p = PairOf(reg))
        return (uint8_t)(((sb.mix[p->left] >> 4) << 4) | (sb.mix[p->left + 1] >> 4));
    return sb.mix[reg];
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
        default:
            if (const LevelPair* p = PairOf(reg)) {
                sb.mix[p->left] = (uint8_t)((((v >> 4) << 1) | 1) << 3);
                sb.mix[p->left + 1] = (uint8_t)((((v & 0x0F) << 1) | 1) << 3);
            } else if (reg >= 0x30 && reg <= 0x3A) {
                sb.mix[reg] = (uint8_t)(v & 0xF8);  // 5-bit levels in bits 7-3
            } else {
                sb.mix[reg] = v;
            }
    }
}

// The gain of one side of the card's output, in 1/65536: master and voice
// attenuate 2 dB per step below level 31, the output gain (41h/42h, bits
// 7-6) adds 6 dB per step.
int32_t SideGain(int side) {
    int master = sb.mix[0x30 + side] >> 3, voice = sb.mix[0x32 + side] >> 3, boost = sb.mix[0x41 + side] >> 6;
    int db = 2 * (31 - master) + 2 * (31 - voice) - 6 * boost;
    if (db == 0) return 65536;
    return (int32_t)lround(65536.0 * pow(10.0, -db / 20.0));
}

// The gains of both sides as the mixer and the speaker switch set them now:
// taken again only when one of the registers they come from has changed.
struct Gains {
    uint64_t key = UINT64_MAX;
    int32_t side[2] = {65536, 65536};
};
Gains gains;

const int32_t* CurrentGains() {
    uint64_t key = (uint64_t)sb.mix[0x30] | (uint64_t)sb.mix[0x31] << 8 | (uint64_t)sb.mix[0x32] << 16 |
                   (uint64_t)sb.mix[0x33] << 24 | (uint64_t)sb.mix[0x41] << 32 | (uint64_t)sb.mix[0x42] << 40 |
                   (uint64_t)(sb.major < 4 && !sb.speaker) << 48;
    if (key != gains.key) {
        gains.key = key;
        gains.side[0] = SideGain(0);
        gains.side[1] = SideGain(1);
        if (sb.major < 4 && !sb.speaker) gains.side[0] = gains.side[1] = 0;
    }
    return gains.side;
}

// Whether the card puts out what it takes, unchanged.
bool UnityGain() {
    const int32_t* g = CurrentGains();
    return g[0] == 65536 && g[1] == 65536;
}

// What the card puts out for the samples it took, in place: the mixer's
// levels on each side, and on a DSP before 4 the speaker switch (an SB16's
// DSP has its output always on).
// first: the index of the first sample within the transfer, for the side
// of a stereo stream.
void ApplyGain(const Transfer& t, uint64_t first, uint8_t* out, size_t n) {
    const int32_t* gain = CurrentGains();
    if (gain[0] == 65536 && gain[1] == 65536) return;
    bool sixteen = t.sixteen && !t.adpcm && !t.silence;
    bool stereo = t.stereo && !t.adpcm && !t.silence;
    size_t unit = sixteen ? 2 : 1;
    for (size_t i = 0, k = 0; i + unit <= n; i += unit, k++) {
        int32_t g = gain[stereo ? ((first + k) & 1) : 0];
        if (sixteen) {
            int64_t v = (int16_t)(out[i] | (out[i + 1] << 8));
            if (!t.isSigned) v -= 32768;
            v = (v * g + 32768) >> 16;
            if (v > 32767) v = 32767;
            if (v < -32768) v = -32768;
            if (!t.isSigned) v += 32768;
            out[i] = (uint8_t)v;
            out[i + 1] = (uint8_t)(v >> 8);
        } else {
            int64_t v = t.isSigned ? (int8_t)out[i] : out[i] - 128;
            v = (v * g + 32768) >> 16;
            if (v > 127) v = 127;
            if (v < -128) v = -128;
            out[i] = (uint8_t)(t.isSigned ? v : v + 128);
        }
    }
}

const std::vector<uint8_t>& CardOutput(const Transfer& t, uint64_t first, const uint8_t* data, size_t n) {
    static std::vector<uint8_t> out;
    out.assign(data, data + n);
    ApplyGain(t, first, out.data(), n);
    return out;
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

// DMA units per second: samples, or ADPCM bytes of several codes each.
uint64_t SampleRate(const Transfer& t) {
    uint64_t rate = t.rate ? t.rate : 1;
    if (t.adpcm) return rate / t.adpcm ? rate / t.adpcm : 1;
    return rate * (t.stereo ? 2 : 1);
}

uint64_t DueSamples(Nanos at) { return sb.baseSamples + (at - sb.origin) * sb.sampleRate / kSecond; }

// The first time at which DueSamples reaches index.
Nanos TimeOfSample(uint64_t index) {
    uint64_t sr = sb.sampleRate;
    return sb.origin + ((index - sb.baseSamples) * kSecond + sr - 1) / sr;
}

// An output transfer starts or goes on (on) or stops (off) at `at`: a
// stretch of idleness inside a play run is a gap in its sound, which the
// play-run observer keeps the longest of.
void Sounding(bool on, Nanos at) {
    if (on == sb.sounding) return;
    sb.sounding = on;
    if (!on)
        sb.idleSince = at;
    else if (PlayRunStarted())
        PlayRunCardGap(at > sb.idleSince ? at - sb.idleSince : 0);
}

void Begin(const Transfer& t, Nanos at) {
    Sounding(!t.input, at);
    sb.cur = t;
    sb.sampleRate = SampleRate(t);
    sb.frame = t.stereo && !t.adpcm && !t.silence ? 2 : 1;
    sb.stepSamples = (sb.sampleRate / 1000 / sb.frame + 1) * sb.frame;
    sb.active = true;
    sb.paused = false;
    sb.origin = at;
    sb.baseSamples = sb.done = 0;
    sb.blockEnd = t.samples;
    sb.blockStale = false;
}

// The steps short of the block's end follow each other a chunk of samples
// apart: the last of them due by `until` (the sample index a time gives is
// the one whose time it is, so a step at TimeOfSample(i) takes up to i).
Nanos LastStepBy(Nanos until) {
    uint64_t chunk = sb.stepSamples;
    if (sb.eventAt != TimeOfSample(sb.done + chunk)) return sb.eventAt;
    uint64_t upTo = DueSamples(until);
    if (upTo > sb.blockEnd - 1) upTo = sb.blockEnd - 1;
    if (upTo < sb.done + chunk) return sb.eventAt;
    return TimeOfSample(sb.done + (upTo - sb.done) / chunk * chunk);
}

// Steps that may run merged (SetEventSteps): they only take samples, from a
// channel that cannot run dry or stop meanwhile, of a plain output. A
// transfer's first samples are the time of its first sound: its first step
// runs on its own.
bool StepsMerge(bool quiet) {
    return quiet && sb.done > 0 && !sb.cur.input && !sb.cur.adpcm && DmaRunsOn(sb.cur.channel);
}

void ScheduleStep() {
    if (!sb.active || sb.paused) {
        if (sb.event) Cancel(sb.event);
        sb.event = 0;
        return;
    }
    uint64_t chunk = sb.stepSamples;  // about a millisecond of samples per step
    uint64_t next = sb.done + chunk < sb.blockEnd ? sb.done + chunk : sb.blockEnd;
    uint64_t first = sb.done + sb.frame < sb.blockEnd ? sb.done + sb.frame : sb.blockEnd;
    sb.nextDueAt = TimeOfSample(first);
    Nanos at = next == first ? sb.nextDueAt : TimeOfSample(next);
    if (at <= Now()) at = Now() + 1;
    // A step short of the block's end only takes samples; the one that
    // ends the block raises the interrupt.
    bool quiet = next < sb.blockEnd;
    if (sb.event && sb.eventAt == at) {
        SetEventSteps(sb.event, StepsMerge(quiet) ? LastStepBy : nullptr);
        return;
    }
    sb.eventAt = at;
    if (sb.event) {
        sb.event = Reschedule(sb.event, at);
    } else {
        sb.event = Schedule(at, [] {
            sb.event = 0;
            CatchUp();
        });
    }
    SetEventQuiet(sb.event, quiet);
    SetEventSteps(sb.event, StepsMerge(quiet) ? LastStepBy : nullptr);
}

// How the card goes on taking bytes from its channel before its block ends
// (idle.h).
bool Takes(int channel) { return sb.active && !sb.paused && !sb.cur.silence && channel == sb.cur.channel; }
uint64_t BytesPerSample() { return sb.cur.sixteen && !sb.cur.adpcm ? 2 : 1; }
uint64_t BytesBy(int channel, Nanos t) {
    if (!Takes(channel)) return 0;
    uint64_t due = DueSamples(t);
    if (due > sb.blockEnd) return UINT64_MAX;
    return (due - sb.done) * BytesPerSample();
}
uint64_t TimeOfBytes(int channel, uint64_t bytes) {
    if (!Takes(channel)) return UINT64_MAX;
    uint64_t samples = (bytes + BytesPerSample() - 1) / BytesPerSample();
    if (sb.done + samples > sb.blockEnd) return UINT64_MAX;
    return TimeOfSample(sb.done + samples);
}
// The bytes of a sample come together, the samples at the rate.
uint64_t LongestFor(int channel, uint64_t bytes) {
    if (!Takes(channel)) return UINT64_MAX;
    uint64_t samples = (bytes + BytesPerSample() - 1) / BytesPerSample();
    return (samples * kSecond + sb.sampleRate - 1) / sb.sampleRate + 1;
}
const DmaProgress kProgress = {BytesBy, TimeOfBytes, LongestFor};

// Until the block's end the card's steps are quiet (idle.h).
Nanos QuietUntil() { return sb.active && !sb.paused ? TimeOfSample(sb.blockEnd) : UINT64_MAX; }

AudioFormat FormatOf(const Transfer& t) {
    AudioFormat f;
    f.rate = t.rate;
    f.channels = t.stereo && !t.adpcm ? 2 : 1;
    f.bits = t.sixteen && !t.adpcm ? 16 : 8;
    return f;
}

// Creative ADPCM: each code is a sign bit and a magnitude; the step doubles
// after the largest magnitude and halves after zero. The reference byte of a
// block sets the level and the step back to their start.
struct AdpcmState {
    int level = 128, step = 1;
};
AdpcmState adpcmState;

void ExpandAdpcm(const Transfer& t, const uint8_t* in, size_t n, bool blockStart, std::vector<uint8_t>& out) {
    static const int kBits4[] = {4, 4}, kBits3[] = {3, 3, 2}, kBits2[] = {2, 2, 2, 2};
    const int* bits = t.adpcm == 2 ? kBits4 : t.adpcm == 3 ? kBits3 : kBits2;
    int maxStep = t.adpcm == 2 ? 8 : t.adpcm == 3 ? 16 : 32;
    out.clear();
    for (size_t i = 0; i < n; i++) {
        if (blockStart && i == 0 && t.reference) {
            adpcmState.level = in[0];
            adpcmState.step = 1;
            continue;
        }
        int shift = 8;
        for (int c = 0; c < t.adpcm; c++) {
            shift -= bits[c];
            int code = (in[i] >> shift) & ((1 << bits[c]) - 1);
            int signBit = 1 << (bits[c] - 1), magnitude = code & (signBit - 1), top = signBit - 1;
            int delta = magnitude * adpcmState.step + adpcmState.step / 2;
            adpcmState.level += (code & signBit) ? -delta : delta;
            if (adpcmState.level < 0) adpcmState.level = 0;
            if (adpcmState.level > 255) adpcmState.level = 255;
            if (magnitude == top && adpcmState.step < maxStep) adpcmState.step *= 2;
            if (magnitude == 0 && adpcmState.step > 1) adpcmState.step /= 2;
            out.push_back((uint8_t)adpcmState.level);
        }
    }
}

// What the card put out and the stream it took, gathered over its small
// catch-ups and handed on together (VPC_FAST_PATHS=0 hands on each at once):
// to the audio sink and the play-run observer in the same order and the same
// bytes. The first sound of a run goes on at once, as its time is the run's
// first sound; anything else that plays, a run's end and the machine's stop
// hand on what is gathered first.
// While the card puts out what it takes unchanged, the stream taken stands
// for both; and where a WAV file takes it, it is gathered in the file's own
// staging (inSink bytes there, taken empty): the DMA fills it in place.
struct Gathered {
    bool on = true;
    AudioFormat format;
    ByteBuffer taken;
    size_t inSink = 0;
    bool differs = false;      // out holds what the card put out for taken
    std::vector<uint8_t> out;  // empty while it does not
};
Gathered gathered;
constexpr size_t kGatherBytes = 16384;

// Where the stream the card took goes: the play-run observer, or the sound
// driver that plays through the card.
SbStreamTap streamTap = nullptr;
void TakenStream(const uint8_t* data, size_t n) {
    if (streamTap)
        streamTap(data, n);
    else
        PlayRunAudio(data, n);
}

void HandOn() {
    if (gathered.inSink) {
        size_t n = gathered.inSink;
        gathered.inSink = 0;
        TakenStream(AudioSinkPlayRoom(gathered.format, n), n);
        return;
    }
    if (gathered.taken.empty()) return;
    const uint8_t* out = gathered.differs ? gathered.out.data() : gathered.taken.data();
    AudioSinkPlay(gathered.format, out, gathered.taken.size());
    TakenStream(gathered.taken.data(), gathered.taken.size());
    gathered.out.clear();
    gathered.taken.clear();
    gathered.differs = false;
}

void Played(const AudioFormat& format, const uint8_t* out, const uint8_t* taken, size_t n) {
    if (n == 0) return;
    if ((gathered.inSink || !gathered.taken.empty()) && !(format == gathered.format)) HandOn();
    if (!gathered.on || !PlayRunStarted()) {
        HandOn();
        AudioSinkPlay(format, out, n);
        TakenStream(taken, n);
        return;
    }
    gathered.format = format;
    gathered.taken.Append(taken, n);
    if (gathered.differs || memcmp(out, taken, n) != 0) {
        if (!gathered.differs) gathered.out.assign(gathered.taken.data(), gathered.taken.data() + gathered.taken.size() - n);
        gathered.differs = true;
        gathered.out.insert(gathered.out.end(), out, out + n);
    }
    if (gathered.taken.size() >= kGatherBytes) HandOn();
}

// Whether what the card takes now can go straight into the gathered stream:
// Played would gather it, with nothing to hand on first.
bool GathersInPlace(const AudioFormat& format) {
    return gathered.on && PlayRunStarted() &&
           ((gathered.taken.empty() && !gathered.inSink) || format == gathered.format);
}

// The last n bytes of the gathered stream were taken just now: what the card
// put out for them joins them, as Played would have it.
void GatheredInPlace(const AudioFormat& format, size_t n) {
    if (n == 0) return;
    gathered.format = format;
    size_t at = gathered.taken.size() - n;
    if (!gathered.differs && !UnityGain()) {
        gathered.out.assign(gathered.taken.data(), gathered.taken.data() + at);
        gathered.differs = true;
    }
    if (gathered.differs) {
        gathered.out.insert(gathered.out.end(), gathered.taken.data() + at, gathered.taken.data() + at + n);
        ApplyGain(sb.cur, sb.done, gathered.out.data() + at, n);
    }
    if (gathered.taken.size() >= kGatherBytes) HandOn();
}

// Takes n samples of the current transfer from or to its DMA channel.
// Returns false when the channel could not serve them all.
bool Move(uint64_t n) {
    size_t bytes = (size_t)n * (sb.cur.sixteen ? 2 : 1);
    DmaResult r;
    if (!sb.cur.silence && !sb.cur.adpcm && !sb.cur.input) {
        AudioFormat format = FormatOf(sb.cur);
        bool inPlace = GathersInPlace(format);
        // Put out unchanged, it can go where the WAV file's bytes wait.
        uint8_t* dest = inPlace && gathered.taken.empty() && UnityGain() ? AudioSinkRoom(format, bytes) : nullptr;
        bool inSink = dest != nullptr;
        if (!inSink && gathered.inSink) HandOn();  // what the file's staging holds goes first
        if (inPlace && !inSink) {
            dest = gathered.taken.Extend(bytes);
        } else if (!inSink) {
            sb.buffer.resize(bytes);
            dest = sb.buffer.data();
        }
        r = DmaReadMemory(sb.cur.channel, dest, bytes);
        sb.bytesPlayed += r.bytes;
        sb.staleBytes += r.staleBytes;
        // A block (a half of the program's ring) that replays old data is an
        // underrun, counted once, also when the program stops it half-way.
        if (r.staleBytes && !sb.blockStale) {
            sb.blockStale = true;
            sb.underruns++;
        }
        // The WAV and the live device get what the card puts out; the run's
        // report judges the stream it took from memory.
        if (inSink) {
            AudioSinkReturnRoom(bytes - r.bytes);
            gathered.format = format;
            gathered.inSink += r.bytes;
            if (gathered.inSink >= kGatherBytes) HandOn();
        } else if (inPlace) {
            gathered.taken.Shrink(bytes - r.bytes);
            GatheredInPlace(format, r.bytes);
        } else {
            Played(format, CardOutput(sb.cur, sb.done, dest, r.bytes).data(), dest, r.bytes);
        }
        return r.bytes == bytes;
    }
    sb.buffer.resize(bytes);
    if (sb.cur.silence) {
        std::fill(sb.buffer.begin(), sb.buffer.end(), (uint8_t)0x80);
        HandOn();
        AudioSinkPlay(FormatOf(sb.cur), sb.buffer.data(), bytes);
        return true;
    }
    if (sb.cur.adpcm) {
        bool blockStart = sb.done == 0;  // the reference byte leads the first block only
        r = DmaReadMemory(sb.cur.channel, sb.buffer.data(), bytes);
        sb.bytesPlayed += r.bytes;
        static std::vector<uint8_t> expanded;
        ExpandAdpcm(sb.cur, sb.buffer.data(), r.bytes, blockStart, expanded);
        HandOn();
        AudioSinkPlay(FormatOf(sb.cur), CardOutput(sb.cur, 0, expanded.data(), expanded.size()).data(), expanded.size());
        TakenStream(sb.buffer.data(), r.bytes);
        return r.bytes == bytes;
    }
    // Nothing is connected to the inputs: the card records silence.
    std::fill(sb.buffer.begin(), sb.buffer.end(), (uint8_t)(sb.cur.isSigned ? 0x00 : 0x80));
    r = DmaWriteMemory(sb.cur.channel, sb.buffer.data(), bytes);
    sb.bytesRecorded += r.bytes;
    return r.bytes == bytes;
}

void EndBlock() {
    sb.blockStale = false;
    RaiseBlockInterrupt(sb.cur.sixteen && !sb.cur.adpcm && !sb.cur.silence);
    if (sb.cur.highSpeed && !sb.cur.autoInit) sb.highSpeed = false;  // a single high-speed block gives the DSP back
    if (sb.havePending) {
        // A command given during the block takes over at its end.
        Nanos end = TimeOfSample(sb.blockEnd);
        sb.havePending = false;
        Begin(sb.pending, end);
    } else if (sb.cur.autoInit) {
        sb.blockEnd += sb.cur.samples;
    } else {
        sb.active = false;  // a single-cycle block ends the transfer
        Sounding(false, TimeOfSample(sb.blockEnd));
    }
}

void CatchUp() {
    // With the step event scheduled, the transfer runs; until its next sample
    // falls due there is nothing to take and the event stays where it is.
    if (sb.event && Now() < sb.nextDueAt) return;
    while (sb.active && !sb.paused) {
        uint64_t due = DueSamples(Now());
        if (due > sb.blockEnd) due = sb.blockEnd;
        // The DAC plays both sides of a stereo frame together: the card
        // takes whole frames, the block's end aside.
        if (due < sb.blockEnd && due > sb.done) due -= (due - sb.done) % sb.frame;
        if (due > sb.done) {
            uint64_t n = due - sb.done;
            if (!Move(n)) {
                // The channel is masked or runs out: the card waits for DMA
                // that never comes.
                sb.starved++;
                sb.active = false;
                Sounding(false, Now());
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
    sb.transfersStarted++;
    CatchUp();
    if (sb.active && !sb.paused && !sb.restartAtOnce) {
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
        Sounding(false, Now());
        ScheduleStep();
    }
    PlayRunOutputStopped();
}

void Continue(bool sixteen) {
    CatchUp();
    if (!sb.active || !sb.paused || sb.cur.sixteen != sixteen) return;
    sb.paused = false;
    Sounding(!sb.cur.input, Now());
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

// A DSP 3 plays its 8-bit commands in stereo when the mixer's stereo switch
// (register 0Eh, bit 1) is on; the time constant then gives the rate of
// both channels together. Later DSPs take stereo from the mode byte.
bool MixerStereo() { return sb.major == 3 && (sb.mix[0x0E] & 0x02) != 0; }

Transfer Plain8(bool autoInit, uint32_t samples, bool input = false) {
    Transfer t;
    t.autoInit = autoInit;
    t.samples = samples;
    t.input = input;
    t.stereo = MixerStereo();
    t.rate = t.stereo ? sb.rate / 2 : sb.rate;
    t.channel = CardChannel(false);
    return t;
}
void CmdSingle8(const uint8_t* p) { Start(Plain8(false, Length(p) + 1u)); }
void CmdAuto8(const uint8_t*) { Start(Plain8(true, sb.blockSize8 + 1u)); }
void CmdSingleIn8(const uint8_t* p) { Start(Plain8(false, Length(p) + 1u, true)); }
void CmdAutoIn8(const uint8_t*) { Start(Plain8(true, sb.blockSize8 + 1u, true)); }

// 90h/91h (98h/99h to record): the 48h block size at the high-speed rates.
// Before DSP 4 the DSP then takes no command: an auto-initialised transfer
// runs until a reset, a single one until its block has played.
void HighSpeed(bool autoInit, bool input) {
    Transfer t = Plain8(autoInit, sb.blockSize8 + 1u, input);
    t.highSpeed = sb.major < 4;
    if (t.highSpeed) sb.highSpeed = true;
    Start(t);
}
void CmdHighAuto(const uint8_t*) { HighSpeed(true, false); }
void CmdHighSingle(const uint8_t*) { HighSpeed(false, false); }
void CmdHighAutoIn(const uint8_t*) { HighSpeed(true, true); }
void CmdHighSingleIn(const uint8_t*) { HighSpeed(false, true); }

// Creative ADPCM output: 16h/17h 2-bit, 76h/77h 2.6-bit, 74h/75h 4-bit,
// single-cycle with the length; 1Fh, 7Fh, 7Dh auto-initialised with the 48h
// block size. The odd single-cycle codes and the auto-initialised ones
// start with a reference byte.
void Adpcm(int codesPerByte, bool reference, bool autoInit, uint32_t bytes) {
    Transfer t;
    t.adpcm = codesPerByte;
    t.reference = reference;
    t.autoInit = autoInit;
    t.samples = bytes;
    t.rate = sb.rate;
    t.channel = CardChannel(false);
    Start(t);
}
void CmdAdpcmSingle(const uint8_t* p) {
    int codes = sb.command <= 0x17 ? 4 : (sb.command & 2) ? 3 : 2;
    Adpcm(codes, (sb.command & 1) != 0, false, Length(p) + 1u);
}
void CmdAdpcmAuto(const uint8_t*) {
    int codes = sb.command == 0x1F ? 4 : sb.command == 0x7F ? 3 : 2;
    Adpcm(codes, true, true, sb.blockSize8 + 1u);
}

// 80h: the DAC stays silent for length samples, then the 8-bit interrupt.
void CmdSilence(const uint8_t* p) {
    Transfer t;
    t.silence = true;
    t.samples = Length(p) + 1u;
    t.rate = sb.rate;
    Start(t);
}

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

void ContinueAutoInit(bool sixteen) {
    CatchUp();
    if (sb.active && sb.cur.sixteen == sixteen && !sb.cur.silence) sb.cur.autoInit = true;
}

void CmdPause8(const uint8_t*) { Pause(false); }
void CmdPause16(const uint8_t*) { Pause(true); }
void CmdContinue8(const uint8_t*) { Continue(false); }
void CmdContinue16(const uint8_t*) { Continue(true); }
void CmdExitAuto8(const uint8_t*) { ExitAutoInit(false); }
void CmdExitAuto16(const uint8_t*) { ExitAutoInit(true); }
void CmdContinueAuto8(const uint8_t*) { ContinueAutoInit(false); }
void CmdContinueAuto16(const uint8_t*) { ContinueAutoInit(true); }
void CmdSpeakerOn(const uint8_t*) { sb.speaker = true; }
void CmdSpeakerOff(const uint8_t*) { sb.speaker = false; }
void CmdSpeakerStatus(const uint8_t*) { sb.out.push_back(sb.speaker ? 0xFF : 0x00); }
void CmdVersion(const uint8_t*) {
    sb.out.push_back(sb.major);
    sb.out.push_back(sb.minor);
}
void CmdIdentify(const uint8_t* p) { sb.out.push_back((uint8_t)~p[0]); }
void CmdWriteTest(const uint8_t* p) { sb.testRegister = p[0]; }
void CmdReadTest(const uint8_t*) { sb.out.push_back(sb.testRegister); }
// Nothing is connected to the inputs: a direct ADC read gives silence.
void CmdDirectIn(const uint8_t*) { sb.out.push_back(0x80); }
void CmdForceIrq8(const uint8_t*) { RaiseBlockInterrupt(false); }
void CmdForceIrq16(const uint8_t*) { RaiseBlockInterrupt(true); }
void CmdUart(const uint8_t*) { sb.uart = true; }
void CmdMidiInterrupt(const uint8_t*) { sb.midiIrqMode = !sb.midiIrqMode; }
// Taken with their parameters, with nothing further to model: direct DAC
// output of one byte (nothing plays it back here), MIDI output and polling
// input with no MIDI device attached, the SB Pro's input mode.
void CmdNothing(const uint8_t*) {}

struct DspCommand {
    uint8_t first, last;  // the command codes covered
    uint8_t params;       // parameter bytes that follow
    int minVersion;       // the oldest DSP that knows it (major * 100 + minor)
    int maxVersion;       // the newest
    void (*run)(const uint8_t* params);
};

constexpr int kAll = 0, kNewest = 9999;

// The commands of DSP 1.xx to 4.xx as the cards' programming guide lists
// them; a byte that is no command of this DSP is dropped.
const DspCommand kCommands[] = {
    {0x10, 0x10, 1, kAll, kNewest, CmdNothing},       // direct 8-bit output of one sample
    {0x14, 0x14, 2, kAll, kNewest, CmdSingle8},       // 8-bit single-cycle output, length - 1
    {0x16, 0x17, 2, kAll, kNewest, CmdAdpcmSingle},   // 2-bit ADPCM single-cycle (17h: reference byte)
    {0x1C, 0x1C, 0, 200, kNewest, CmdAuto8},          // 8-bit auto-initialised output of the 48h block size
    {0x1F, 0x1F, 0, 200, kNewest, CmdAdpcmAuto},      // 2-bit ADPCM auto-initialised
    {0x20, 0x20, 0, kAll, kNewest, CmdDirectIn},      // direct 8-bit input of one sample
    {0x24, 0x24, 2, kAll, kNewest, CmdSingleIn8},     // 8-bit single-cycle input
    {0x2C, 0x2C, 0, 200, kNewest, CmdAutoIn8},        // 8-bit auto-initialised input
    {0x30, 0x30, 0, kAll, kNewest, CmdNothing},       // MIDI input, polling
    {0x31, 0x31, 0, kAll, kNewest, CmdMidiInterrupt}, // MIDI input by interrupt, on and off
    {0x34, 0x37, 0, 200, kNewest, CmdUart},           // MIDI UART mode until a reset
    {0x38, 0x38, 1, kAll, kNewest, CmdNothing},       // MIDI output of one byte
    {0x40, 0x40, 1, kAll, kNewest, CmdTimeConstant},  // rate = 1000000 / (256 - TC)
    {0x41, 0x42, 2, 400, kNewest, CmdOutputRate},     // output / input rate, high byte first
    {0x45, 0x45, 0, 400, kNewest, CmdContinueAuto8},  // back to auto-initialise after DAh
    {0x47, 0x47, 0, 400, kNewest, CmdContinueAuto16}, // the same after D9h
    {0x48, 0x48, 2, 200, kNewest, CmdBlockSize},      // block size - 1 for 1Ch, 90h, ...
    {0x74, 0x75, 2, kAll, kNewest, CmdAdpcmSingle},   // 4-bit ADPCM single-cycle
    {0x76, 0x77, 2, kAll, kNewest, CmdAdpcmSingle},   // 2.6-bit ADPCM single-cycle
    {0x7D, 0x7D, 0, 200, kNewest, CmdAdpcmAuto},      // 4-bit ADPCM auto-initialised
    {0x7F, 0x7F, 0, 200, kNewest, CmdAdpcmAuto},      // 2.6-bit ADPCM auto-initialised
    {0x80, 0x80, 2, kAll, kNewest, CmdSilence},       // silence for length samples
    {0x90, 0x90, 0, 201, kNewest, CmdHighAuto},       // 8-bit high-speed auto-initialised output
    {0x91, 0x91, 0, 201, kNewest, CmdHighSingle},     // 8-bit high-speed single-cycle output
    {0x98, 0x98, 0, 201, kNewest, CmdHighAutoIn},     // the same for input
    {0x99, 0x99, 0, 201, kNewest, CmdHighSingleIn},
    {0xA0, 0xA0, 0, 300, 399, CmdNothing},            // SB Pro: mono input
    {0xA8, 0xA8, 0, 300, 399, CmdNothing},            // SB Pro: stereo input
    {0xB0, 0xBF, 3, 400, kNewest, CmdGeneric},        // 16-bit transfer: mode, length - 1
    {0xC0, 0xCF, 3, 400, kNewest, CmdGeneric},        // 8-bit transfer: mode, length - 1
    {0xD0, 0xD0, 0, kAll, kNewest, CmdPause8},
    {0xD1, 0xD1, 0, kAll, kNewest, CmdSpeakerOn},
    {0xD3, 0xD3, 0, kAll, kNewest, CmdSpeakerOff},
    {0xD4, 0xD4, 0, kAll, kNewest, CmdContinue8},
    {0xD5, 0xD5, 0, 400, kNewest, CmdPause16},
    {0xD6, 0xD6, 0, 400, kNewest, CmdContinue16},
    {0xD8, 0xD8, 0, 200, kNewest, CmdSpeakerStatus},  // answers FFh on, 00h off
    {0xD9, 0xD9, 0, 400, kNewest, CmdExitAuto16},
    {0xDA, 0xDA, 0, 200, kNewest, CmdExitAuto8},
    {0xE0, 0xE0, 1, 200, kNewest, CmdIdentify},       // answers the byte inverted
    {0xE1, 0xE1, 0, kAll, kNewest, CmdVersion},       // answers major, minor
    {0xE4, 0xE4, 1, 200, kNewest, CmdWriteTest},
    {0xE8, 0xE8, 0, 200, kNewest, CmdReadTest},
    {0xF2, 0xF2, 0, kAll, kNewest, CmdForceIrq8},     // raises the 8-bit interrupt
    {0xF3, 0xF3, 0, 400, kNewest, CmdForceIrq16},     // raises the 16-bit interrupt
};

const DspCommand* FindCommand(uint8_t code) {
    for (const auto& c : kCommands)
        if (code >= c.first && code <= c.last && sb.version >= c.minVersion && sb.version <= c.maxVersion) return &c;
    return nullptr;  // unknown to this DSP: the byte is dropped
}

void DspWrite(uint8_t v) {
    sb.dspBytes.push_back(v);
    if (sb.resetHigh || sb.hung) return;
    // The DSP takes a byte only when it has finished with the last one.
    if (Now() < sb.busyUntil) {
        sb.writesLost++;
        return;
    }
    sb.busyUntil = Now() + sb.busyTime;
    if (sb.uart || sb.highSpeed) return;  // MIDI data, or a DSP that reads no commands now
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
    if (high) {
        sb.resetRise = Now();
        return;
    }
    // The reset port must be held at 1 for 3 us; a shorter pulse goes
    // unnoticed and the DSP carries on as it was.
    if (Now() - sb.resetRise < kResetPulse) {
        sb.shortResets++;
        return;
    }
    // The falling edge resets the DSP: transfers stop, interrupts clear, the
    // rate and block size return to their power-on values, and AAh is queued
    // a little later; until then the DSP is busy.
    CatchUp();
    Sounding(false, Now());
    PlayRunOutputStopped();
    sb.active = sb.paused = sb.havePending = false;
    ScheduleStep();
    sb.inCommand = false;
    sb.highSpeed = sb.uart = sb.midiIrqMode = false;
    sb.out.clear();
    sb.rate = 22050;
    sb.blockSize8 = 0x7FF;
    sb.speaker = false;
    sb.pending8 = sb.pending16 = false;
    UpdateLine();
    if (sb.resetEvent) Cancel(sb.resetEvent);
    if (sb.hung) return;
    sb.busyUntil = Now() + kResetDelay;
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
        case kDspWrite:  // bit 7: busy
            if (sb.hung || sb.highSpeed || Now() < sb.busyUntil) return 0xFF;
            return 0x7F;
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
    gathered = Gathered();
    streamTap = nullptr;
    gathered.on = SettingInt("VPC_FAST_PATHS", 1, 0, 1) != 0;
    PlayRunSetGathered(HandOn);
    std::string dsp = Setting("VPC_SB_DSP", "4.05");
    if (dsp == "none") return;
    static const char* const kVersions[] = {"2.01", "3.01", "3.02", "4.05", "4.12", "4.13"};
    bool known = false;
    for (const char* v : kVersions)
        if (dsp == v) known = true;
    if (known) {
        sb.major = (uint8_t)(dsp[0] - '0');
        sb.minor = (uint8_t)atoi(dsp.c_str() + 2);
        sb.version = sb.major * 100 + sb.minor;
    } else if (dsp == "hung") {
        sb.hung = true;
    } else {
        MachineError("VPC_SB_DSP must be 2.01, 3.01, 3.02, 4.05, 4.12, 4.13, hung or none: " + dsp);
    }
    long busy = SettingInt("VPC_SB_BUSY", 3);
    if (busy < 0 || busy > 1000) MachineError("VPC_SB_BUSY must be microseconds from 0 to 1000: " + Setting("VPC_SB_BUSY", ""));
    sb.busyTime = (Nanos)busy * kMicro;
    // The documented card lets a transfer command given during a block take
    // over at the block's end; some emulated cards restart at once, from
    // wherever the DMA channel stands, dropping the rest of the block.
    std::string newBlock = Setting("VPC_SB_NEW_BLOCK", "end");
    if (newBlock != "end" && newBlock != "now") MachineError("VPC_SB_NEW_BLOCK must be end or now: " + newBlock);
    sb.restartAtOnce = newBlock == "now";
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
    // An idle pass may select a mixer register and read it.
    MarkIdlePort((uint16_t)(sb.base + kMixerIndex), IdlePort::Plain);
    MarkIdlePort((uint16_t)(sb.base + kMixerData), IdlePort::ReadOnly);
    SetQuietHorizon(QuietUntil);
    // Register 81h may be rewritten by the program, so the card is attached
    // to every channel it could be switched to.
    for (int c : {0, 1, 3, 5, 6, 7}) {
        DmaAttach(c, CatchUp);
        DmaAttachProgress(c, &kProgress);
    }
}

void Stop() { HandOn(); }

void Shutdown() {
    if (!sb.present) return;
    ReportCounter("sb_bytes_played", sb.bytesPlayed);
    ReportCounter("sb_irqs_raised", sb.irqsRaised);
    ReportCounter("sb_transfers_started", sb.transfersStarted);
    ReportCounter("sb_irqs_acknowledged", sb.irqsAcked);
    ReportCounter("sb_irqs_blocked", sb.irqsBlocked);
    ReportCounter("sb_underruns", sb.underruns);
    ReportCounter("sb_stale_bytes", sb.staleBytes);
    if (sb.bytesRecorded) ReportCounter("sb_bytes_recorded", sb.bytesRecorded);
    if (sb.starved) ReportCounter("sb_dma_starved", sb.starved);
    ReportCounter("sb_dsp_writes_lost", sb.writesLost);
    if (sb.shortResets) ReportCounter("sb_short_resets", sb.shortResets);
}

const bool registered = (RegisterDevice({"Sound Blaster 16", Install, Shutdown, nullptr, Stop}), true);

}  // namespace

const std::vector<uint8_t>& SbDspBytes() { return sb.dspBytes; }
void SbClearDspBytes() { sb.dspBytes.clear(); }
int SbIrqLine() { return sb.present ? sb.line : -1; }
void SbSetStreamTap(SbStreamTap tap) {
    if (tap == streamTap) return;
    HandOn();
    streamTap = tap;
}

}  // namespace vpc

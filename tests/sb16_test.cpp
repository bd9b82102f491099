// The virtual Sound Blaster 16 and the 8237 DMA controllers, driven through
// their ports and interrupts as a program drives them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/machine.h"

namespace {

using harness::Hex;
using harness::Note;

// ---- the card, at 220h ----

bool ResetDsp() {
    OutPortB(0x226, 1);
    for (int i = 0; i < 5; i++) IoDelay();
    OutPortB(0x226, 0);
    for (int i = 0; i < 1000 && !(InPortB(0x22E) & 0x80); i++) {
    }
    return InPortB(0x22A) == 0xAA;
}

void Dsp(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
        for (int i = 0; i < 1000 && (InPortB(0x22C) & 0x80); i++) {
        }
        OutPortB(0x22C, b);
    }
}

uint8_t MixerGet(uint8_t reg) {
    OutPortB(0x224, reg);
    return InPortB(0x225);
}
void MixerSet(uint8_t reg, uint8_t v) {
    OutPortB(0x224, reg);
    OutPortB(0x225, v);
}
// Master and voice at 0 dB: the card puts out what it took.
void FullLevels() {
    MixerSet(0x22, 0xFF);
    MixerSet(0x04, 0xFF);
}

// ---- the DMA controllers ----

struct DmaPorts {
    uint16_t page, address, count, mask, mode, flipFlop, status;
};
DmaPorts PortsOf(int channel) {
    static const uint16_t kPage[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
    if (channel < 4)
        return {kPage[channel], (uint16_t)(channel * 2), (uint16_t)(channel * 2 + 1), 0x0A, 0x0B, 0x0C, 0x08};
    int n = channel - 4;
    return {kPage[channel], (uint16_t)(0xC0 + n * 4), (uint16_t)(0xC2 + n * 4), 0xD4, 0xD6, 0xD8, 0xD0};
}

// Programs a channel with raw register values: page, address and count in
// the channel's own units (bytes on 0-3, words on 5-7). mode is 48h
// (single, read) or 58h (auto-initialise, read).
void ProgramDma(int channel, uint8_t page, uint16_t address, uint16_t count, uint8_t mode) {
    DmaPorts p = PortsOf(channel);
    uint8_t n = (uint8_t)(channel & 3);
    OutPortB(p.mask, (uint8_t)(n | 4));
    OutPortB(p.flipFlop, 0);
    OutPortB(p.mode, (uint8_t)(n | mode));
    OutPortB(p.count, LowByte(count));
    OutPortB(p.count, HighByte(count));
    OutPortB(p.page, page);
    OutPortB(p.address, LowByte(address));
    OutPortB(p.address, HighByte(address));
    OutPortB(p.mask, n);
}

// A buffer at a physical address, programmed with the page rule of the
// channel (word addresses on 5-7).
void ProgramDmaAt(int channel, uint32_t phys, uint32_t bytes, uint8_t mode) {
    if (channel < 4)
        ProgramDma(channel, (uint8_t)(phys >> 16), (uint16_t)phys, (uint16_t)(bytes - 1), mode);
    else
        ProgramDma(channel, (uint8_t)(phys >> 16), (uint16_t)((phys >> 1) & 0xFFFF), (uint16_t)(bytes / 2 - 1), mode);
}

uint16_t DmaCount(int channel) {
    DmaPorts p = PortsOf(channel);
    OutPortB(p.flipFlop, 0);
    uint8_t lo = InPortB(p.count);
    return MakeWord(InPortB(p.count), lo);
}

void UnmaskLine(int line) {
    uint16_t port = line < 8 ? 0x21 : 0xA1;
    OutPortB(port, (uint8_t)(InPortB(port) & ~(1 << (line & 7))));
}

void Eoi(int line) {
    if (line >= 8) {
        OutPortB(0xA0, (uint8_t)(0x60 + line - 8));
        OutPortB(0x20, 0x62);
    } else {
        OutPortB(0x20, (uint8_t)(0x60 + line));
    }
}

// A distinct byte for each physical address, different 64 KB apart.
uint8_t Pattern(uint32_t phys) { return (uint8_t)(phys + (phys >> 8) * 3 + (phys >> 16) * 101); }
void FillPattern(uint32_t phys, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) PokeB(FarFromPhysical(phys + i), Pattern(phys + i));
}

// Spends virtual time in the foreground, with interrupts open.
void Wait(vpc::Nanos d) { vpc::Spend(d); }

struct Wav {
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    std::string data;
};
Wav ReadWav(const std::string& path) {
    std::string f = harness::ReadFile(path);
    Wav w;
    if (f.size() < 44) return w;
    auto u16 = [&](size_t at) { return (uint16_t)((uint8_t)f[at] | ((uint8_t)f[at + 1] << 8)); };
    w.channels = u16(22);
    w.rate = u16(24) | ((uint32_t)u16(26) << 16);
    w.bits = u16(34);
    uint32_t size = u16(40) | ((uint32_t)u16(42) << 16);
    w.data = f.substr(44);
    if (size != w.data.size()) w.data = "header says " + std::to_string(size);
    return w;
}

long long Report(const harness::Outcome& o, const std::string& key) { return harness::ReportNumber(o.report, key); }

// ---- the interrupt handler the transfer tests use ----

struct IrqLog {
    int line = 5;
    int count = 0;
    int stopAfter = 0;        // write D5h D0h at this interrupt (0: never)
    bool acknowledge = true;  // read the status register and the acknowledge port
    int refill = 0;           // 0 none, 1 the half just played, 2 only half 0
    uint32_t ring = 0, half = 0;
    vpc::Nanos origin = 0;
    std::string times;        // the virtual time of each interrupt after origin, in tenths of a millisecond
    uint8_t status = 0;
};
IrqLog irq;

// The contents block k of the test's stream: distinct per block.
void FillBlock(uint32_t phys, uint32_t bytes, int k) {
    for (uint32_t i = 0; i < bytes; i++) PokeB(FarFromPhysical(phys + i), (uint8_t)(i * 13 + k * 71 + (i >> 8)));
}

void CardHandler() {
    irq.count++;
    irq.times += std::to_string((vpc::Now() - irq.origin) / (100 * vpc::kMicro)) + " ";
    if (irq.stopAfter && irq.count == irq.stopAfter) Dsp({0xD5, 0xD0});
    if (irq.acknowledge) {
        irq.status = MixerGet(0x82);
        if (irq.status & 2) InPortB(0x22F);
        if (irq.status & 1) InPortB(0x22E);
    }
    // The card now plays the other half: the one it left takes block count + 1.
    int played = (irq.count - 1) % 2;
    if (irq.refill == 1 || (irq.refill == 2 && played == 0))
        FillBlock(irq.ring + played * irq.half, irq.half, irq.count + 1);
    Eoi(irq.line);
}

void HookCard(int line) {
    irq.line = line;
    SetVector((uint8_t)(line < 8 ? 8 + line : 0x70 + line - 8), HandlerAddress(CardHandler));
    UnmaskLine(line);
}

}  // namespace

// ---- DSP reset and version ----

TEST(VirtualSb16, ResetHandshakeVersionAndAbsentOrHungCard) {
    struct Case {
        const char* dsp;
        const char* expected;
    };
    const Case cases[] = {
        {"4.05", "reset 1 version 4.5 write 7F mixer 22:CC"},
        {"3.02", "reset 1 version 3.2 write 7F mixer 22:CC"},
        // A hung DSP: the mixer answers, the DSP never shows data and stays busy.
        {"hung", "reset 0 status 7F write FF mixer 22:CC"},
        {"none", "reset 0 status FF write FF mixer 22:FF ports FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                bool ok = ResetDsp();
                Note("reset " + std::to_string(ok));
                if (ok) {
                    OutPortB(0x22C, 0xE1);
                    while (!(InPortB(0x22E) & 0x80)) {
                    }
                    uint8_t major = InPortB(0x22A);
                    while (!(InPortB(0x22E) & 0x80)) {
                    }
                    Note(" version " + std::to_string(major) + "." + std::to_string(InPortB(0x22A)));
                } else {
                    Note(" status " + Hex(InPortB(0x22E)));
                }
                Note(" write " + Hex(InPortB(0x22C)) + " mixer 22:" + Hex(MixerGet(0x22)));
                if (InPortB(0x22A) == 0xFF && InPortB(0x22E) == 0xFF) {
                    std::string all;
                    for (uint16_t p = 0x220; p < 0x230; p++) all += Hex(InPortB(p));
                    Note(" ports " + all);
                }
            },
            {{"VPC_SB_DSP", c.dsp}});
        EXPECT_EQ(o.notes, c.expected) << c.dsp << " " << o.errors;
    }
}

// The DSP is busy for VPC_SB_BUSY microseconds after each byte it takes; a
// byte written meanwhile is lost. The reset port must be held at 1 for 3 us.
TEST(VirtualSb16, BusyAfterEachByteAndTheResetPulse) {
    struct Case {
        const char* busy;
        bool waitForReady;  // poll bit 7 before the parameter byte
        const char* expected;
        long long lost;
    };
    // E0h answers its parameter inverted: 5Ah gives A5h.
    const Case cases[] = {
        {"3", true, "busy FF FF 7F 7F answer A5", 0},
        {"3", false, "busy FF 7F 7F 7F answer none", 1},  // the parameter came 1 us after E0h
        {"0", false, "busy 7F 7F 7F 7F answer A5", 0},
        {"20", true, "busy FF FF FF FF answer A5", 0},
    };
    for (const Case& c : cases) {
        static bool wait;
        wait = c.waitForReady;
        harness::Outcome o = harness::RunOnMachine(
            [] {
                ResetDsp();
                OutPortB(0x22C, 0xE0);
                if (wait)
                    Dsp({0x5A});
                else
                    OutPortB(0x22C, 0x5A);
                std::string busy = "busy";  // 1 us apart
                for (int i = 0; i < 4; i++) busy += " " + Hex(InPortB(0x22C));
                Note(busy);
                Wait(vpc::kMilli);
                Note((InPortB(0x22E) & 0x80) ? " answer " + Hex(InPortB(0x22A)) : std::string(" answer none"));
            },
            {{"VPC_SB_BUSY", c.busy}});
        EXPECT_EQ(o.notes, c.expected) << c.busy << " " << c.waitForReady << o.errors;
        EXPECT_EQ(Report(o, "sb_dsp_writes_lost"), c.lost);
    }

    // Pulses of 1, 2, 3 and 4 us on a playing card: only the last two reset it.
    for (int hold : {1, 2, 3, 4}) {
        static int held;
        held = hold;
        harness::Outcome o = harness::RunOnMachine([] {
            ResetDsp();
            ProgramDmaAt(1, 0x20000, 100, 0x58);
            Dsp({0x41, 0x27, 0x10, 0xC6, 0x00, 99, 0});
            Wait(5 * vpc::kMilli);
            OutPortB(0x226, 1);
            for (int i = 1; i < held; i++) IoDelay();
            OutPortB(0x226, 0);
            Wait(5 * vpc::kMilli);
            Note((InPortB(0x22E) & 0x80) ? Hex(InPortB(0x22A)) : std::string("no data"));
            Dsp({0xD0});
        });
        bool resets = hold >= 3;
        EXPECT_EQ(o.notes, resets ? "AA" : "no data") << hold << o.errors;
        EXPECT_EQ(Report(o, "sb_bytes_played"), resets ? 50 : 100) << hold;
        EXPECT_EQ(Report(o, "sb_short_resets"), resets ? -1 : 1) << hold;
    }
}

// Each DSP version takes its own commands and drops the others: the
// version answer, the 16-bit commands and 41h of DSP 4 on older DSPs, the
// high-speed mode of 2.01 and 3.xx that only a reset ends, stereo through
// the mixer on DSP 3, 45h after DAh on DSP 4, MIDI UART mode from 2.00.
TEST(VirtualSb16, EachDspVersionHasItsOwnCommands) {
    struct Case {
        const char* dsp;
        std::vector<uint8_t> bytes;  // then 35 ms of playing, D0h, 10 ms, E1h
        const char* expected;        // interrupts, bytes played, the WAV's format, the answers read
    };
    // A 100-byte ring on channel 1, 10000 Hz by the time constant 9Ch.
    const Case cases[] = {
        {"2.01", {}, "irqs 0 played 0 wav 44100 2 16 answers 02 01"},
        {"3.01", {}, "irqs 0 played 0 wav 44100 2 16 answers 03 01"},
        {"4.12", {}, "irqs 0 played 0 wav 44100 2 16 answers 04 0C"},
        {"4.13", {}, "irqs 0 played 0 wav 44100 2 16 answers 04 0D"},
        // 41h is no command before DSP 4; 27h neither; 10h (direct output)
        // takes the next byte, C6h, as its sample.
        {"3.02", {0x40, 0x9C, 0x41, 0x27, 0x10, 0xC6, 0x00, 99, 0}, "irqs 0 played 0 wav 44100 2 16 answers 03 02"},
        {"2.01", {0x40, 0x9C, 0x48, 99, 0, 0x1C}, "irqs 3 played 350 wav 10000 1 8 answers 02 01"},
        // High speed: D0h and E1h go unheard until the reset.
        {"2.01", {0x40, 0x9C, 0x48, 99, 0, 0x90}, "irqs 4 played 480 wav 10000 1 8 answers none"},
        {"3.02", {0x40, 0x9C, 0x48, 49, 0, 0x91}, "irqs 1 played 50 wav 5000 2 8 answers 03 02"},
        {"4.05", {0x40, 0x9C, 0x48, 99, 0, 0x90}, "irqs 3 played 350 wav 10000 1 8 answers 04 05"},
        // The SB Pro's stereo switch: TC 9Ch is 10000 bytes a second, 5000 frames.
        {"3.01", {0x40, 0x9C, 0x48, 99, 0, 0x1C}, "irqs 3 played 350 wav 5000 2 8 answers 03 01"},
        {"4.05", {0x40, 0x9C, 0x48, 99, 0, 0x1C}, "irqs 3 played 350 wav 10000 1 8 answers 04 05"},
        // DAh ends auto-initialise at the block's end; 45h (DSP 4 only) takes it back.
        {"4.05", {0x40, 0x9C, 0x48, 99, 0, 0x1C, 0xDA, 0x45}, "irqs 3 played 350 wav 10000 1 8 answers 04 05"},
        {"3.02", {0x40, 0x9C, 0x48, 99, 0, 0x1C, 0xDA, 0x45}, "irqs 1 played 100 wav 5000 2 8 answers 03 02"},
        // MIDI UART mode: the rest is MIDI data.
        {"2.01", {0x34, 0x40, 0x9C, 0x14, 49, 0}, "irqs 0 played 0 wav 44100 2 16 answers none"},
        // F2h raises the 8-bit interrupt on every version.
        {"2.01", {0xF2}, "irqs 1 played 0 wav 44100 2 16 answers 02 01"},
    };
    for (const Case& c : cases) {
        static std::vector<uint8_t> bytes;
        bytes = c.bytes;
        std::string wav = harness::TempDir() + "/out.wav";
        harness::Outcome o = harness::RunOnMachine(
            [] {
                ResetDsp();
                FullLevels();
                MixerSet(0x0E, 0x02);
                HookCard(5);
                ProgramDmaAt(1, 0x20000, 100, 0x58);
                for (uint8_t b : bytes) Dsp({b});
                Wait(35 * vpc::kMilli);
                Dsp({0xD0});
                Wait(10 * vpc::kMilli);
                Note("irqs " + std::to_string(irq.count));
                for (int i = 0; i < 100 && (InPortB(0x22E) & 0x80); i++) InPortB(0x22A);  // what an earlier byte left
                Dsp({0xE1});
                Wait(vpc::kMilli);
                std::string answers;
                while (InPortB(0x22E) & 0x80) {
                    char h[8];
                    snprintf(h, sizeof h, " %02X", InPortB(0x22A));
                    answers += h;
                }
                Note(" answers" + (answers.empty() ? std::string(" none") : answers));
            },
            {{"VPC_SB_DSP", c.dsp}, {"VPC_AUDIO", "wav:" + wav}});
        Wav w = ReadWav(wav);
        std::string answers = o.notes.substr(o.notes.find(" answers"));
        std::string got = o.notes.substr(0, o.notes.find(" answers")) + " played " +
                          std::to_string(Report(o, "sb_bytes_played")) + " wav " + std::to_string(w.rate) + " " +
                          std::to_string(w.channels) + " " + std::to_string(w.bits) + answers;
        EXPECT_EQ(got, c.expected) << c.dsp << o.errors;
    }
}

// The card's output is the stream shaped by the mixer: master and voice in
// 2 dB steps (the old 4-bit registers in 4 dB steps), the output gain in
// 6 dB steps with clipping, and on a DSP before 4 the speaker switch. The
// report's bytes played stay the stream's.
TEST(VirtualSb16, MixerLevelsShapeTheOutput) {
    struct Case {
        const char* dsp;
        std::vector<std::pair<uint8_t, uint8_t>> mixer;  // after 22h = 04h = FFh
        bool speakerOn;
        const char* expected;  // the first samples of the WAV
    };
    // DSP 4: 16-bit signed stereo, left 16384, right -16384. DSP 3: 8-bit
    // unsigned mono at C0h (64 above the middle).
    const Case cases[] = {
        {"4.05", {}, false, "16384 -16384"},                          // 0 dB; an SB16 has no speaker switch
        {"4.05", {{0x04, 0xEF}}, true, "10338 -16384"},               // voice left 14: -4 dB
        {"4.05", {{0x30, 0xF0}}, true, "13014 -16384"},               // master left level 30: -2 dB
        {"4.05", {{0x22, 0xCC}, {0x04, 0xCC}}, true, "1034 -1034"},   // both 12: -24 dB
        {"4.05", {{0x41, 0x40}}, true, "32691 -16384"},               // output gain x2
        {"4.05", {{0x41, 0xC0}, {0x42, 0xC0}}, true, "32767 -32768"}, // x8 clips
        {"4.05", {{0x04, 0x00}, {0x22, 0x00}}, true, "0 0"},           // -120 dB
        {"3.02", {}, false, "128"},                                    // speaker off: silence
        {"3.02", {}, true, "192"},
        {"3.02", {{0x04, 0xEE}}, true, "168"},                         // -4 dB
    };
    for (const Case& c : cases) {
        static Case cur;
        cur = c;
        std::string wav = harness::TempDir() + "/out.wav";
        harness::Outcome o = harness::RunOnMachine(
            [] {
                bool dsp4 = cur.dsp[0] == '4';
                for (uint32_t i = 0; i < 400; i += 4) {
                    PokeW(FarFromPhysical(0x20000 + i), dsp4 ? 16384 : 0xC0C0);
                    PokeW(FarFromPhysical(0x20002 + i), dsp4 ? (uint16_t)-16384 : 0xC0C0);
                }
                ResetDsp();
                FullLevels();
                for (auto& r : cur.mixer) MixerSet(r.first, r.second);
                if (cur.speakerOn) Dsp({0xD1});
                if (dsp4) {
                    ProgramDmaAt(5, 0x20000, 400, 0x48);
                    Dsp({0x41, 0x27, 0x10, 0xB0, 0x30, 199, 0});
                } else {
                    ProgramDmaAt(1, 0x20000, 400, 0x48);
                    Dsp({0x40, 0x9C, 0x14, 0x8F, 1});
                }
                Wait(50 * vpc::kMilli);
            },
            {{"VPC_SB_DSP", c.dsp}, {"VPC_AUDIO", "wav:" + wav}});
        Wav w = ReadWav(wav);
        ASSERT_EQ(w.data.size(), 400u) << c.dsp << o.errors;
        std::string got;
        if (w.bits == 16)
            for (size_t i = 0; i < 4; i += 2)
                got += (got.empty() ? "" : " ") + std::to_string((int16_t)((uint8_t)w.data[i] | ((uint8_t)w.data[i + 1] << 8)));
        else
            got = std::to_string((uint8_t)w.data[0]);
        EXPECT_EQ(got, c.expected) << c.dsp << " " << c.mixer.size();
        // Every sample of the block alike.
        EXPECT_EQ(w.data.substr(w.bits == 16 ? 4 : 1), w.data.substr(0, w.data.size() - (w.bits == 16 ? 4 : 1)));
        EXPECT_EQ(Report(o, "sb_bytes_played"), 400);
    }
}

// A level written while the card plays shapes what it puts out from that
// moment on and no earlier: the left side drops 4 dB for a stretch of about
// 20 ms and comes back, the right side never changes. With the host's
// shortcuts on and off the card puts out the same bytes.
TEST(VirtualSb16, ALevelChangedWhilePlayingTakesEffectWhereItIsWritten) {
    std::string wavs[2];
    for (int fast = 0; fast < 2; fast++) {
        std::string wav = harness::TempDir() + "/out.wav";
        harness::Outcome o = harness::RunOnMachine(
            [] {
                for (uint32_t i = 0; i < 400; i += 4) {
                    PokeW(FarFromPhysical(0x20000 + i), 16384);
                    PokeW(FarFromPhysical(0x20002 + i), (uint16_t)-16384);
                }
                ResetDsp();
                FullLevels();
                ProgramDmaAt(5, 0x20000, 400, 0x58);
                Dsp({0x41, 0xAC, 0x44, 0xB6, 0x30, 99, 0});  // 44100 Hz, auto-initialised 16-bit signed stereo
                Wait(20 * vpc::kMilli);
                MixerSet(0x04, 0xEF);  // voice left 14: -4 dB
                Wait(20 * vpc::kMilli);
                MixerSet(0x04, 0xFF);
                Wait(20 * vpc::kMilli);
                Dsp({0xD9});
                Wait(5 * vpc::kMilli);
            },
            {{"VPC_AUDIO", "wav:" + wav}, {"VPC_FAST_PATHS", fast ? "1" : "0"}});
        Wav w = ReadWav(wav);
        ASSERT_EQ(w.bits, 16) << o.errors;
        // The left side's runs of equal samples, the right side's values.
        std::vector<std::pair<int, size_t>> left;
        bool rightSteady = true;
        for (size_t i = 0; i + 4 <= w.data.size(); i += 4) {
            int l = (int16_t)((uint8_t)w.data[i] | ((uint8_t)w.data[i + 1] << 8));
            int r = (int16_t)((uint8_t)w.data[i + 2] | ((uint8_t)w.data[i + 3] << 8));
            rightSteady = rightSteady && r == -16384;
            if (left.empty() || left.back().first != l) left.push_back({l, 0});
            left.back().second++;
        }
        EXPECT_TRUE(rightSteady) << fast;
        ASSERT_EQ(left.size(), 3u) << fast;
        EXPECT_EQ(left[0].first, 16384);
        EXPECT_EQ(left[1].first, 10338);
        EXPECT_EQ(left[2].first, 16384);
        EXPECT_NEAR((double)left[1].second, 882, 10) << fast;  // 20 ms of frames, and the writes between
        EXPECT_GT(left[2].second, 800u) << fast;
        wavs[fast] = w.data;
    }
    EXPECT_TRUE(fixtures::SameAudio(wavs[0], wavs[1]));
}

// The 8237's transfer type: a verify channel counts down and reads nothing
// (the card gets the floating bus, FFh); a channel set to write to memory
// under a playing card overwrites memory with it and is counted as a fault;
// a recording card on a read channel leaves memory alone.
TEST(Virtual8237, TransferTypesAreHonoured) {
    struct Case {
        uint8_t mode;
        std::vector<uint8_t> dsp;  // 100 bytes at 10000 Hz
        bool cardGetsMemory, memoryKept;
        long long verify, wrongWay;
    };
    const Case cases[] = {
        {0x48, {0xC0, 0x00, 99, 0}, true, true, -1, 0},   // read: plays the memory
        {0x40, {0xC0, 0x00, 99, 0}, false, true, 100, 0}, // verify
        {0x4C, {0xC0, 0x00, 99, 0}, false, true, 100, 0}, // the undefined type 11b
        {0x44, {0xC0, 0x00, 99, 0}, false, false, -1, 100},
        {0x44, {0xC8, 0x00, 99, 0}, true, false, -1, 0},  // recording to memory: silence (80h) written
        {0x48, {0xC8, 0x00, 99, 0}, true, true, -1, 100}, // recording into a read channel
    };
    for (const Case& c : cases) {
        static Case cur;
        cur = c;
        std::string wav = harness::TempDir() + "/out.wav";
        harness::Outcome o = harness::RunOnMachine(
            [] {
                FillPattern(0x20000, 100);
                ResetDsp();
                FullLevels();
                ProgramDmaAt(1, 0x20000, 100, cur.mode);
                Dsp({0x41, 0x27, 0x10});
                for (uint8_t b : cur.dsp) Dsp({b});
                Wait(20 * vpc::kMilli);
                std::string memory;
                for (uint32_t i = 0; i < 100; i++) memory += (char)PeekB(FarFromPhysical(0x20000 + i));
                Note(memory);
                Note(" count " + Hex(DmaCount(1)));
            },
            {{"VPC_AUDIO", "wav:" + wav}});
        std::string pattern, floating(100, (char)0xFF), silence(100, (char)0x80);
        for (uint32_t i = 0; i < 100; i++) pattern += (char)Pattern(0x20000 + i);
        bool recording = c.dsp[0] == 0xC8;
        std::string memory = o.notes.substr(0, 100);
        EXPECT_EQ(o.notes.substr(100), " count FFFF") << Hex(c.mode) << o.errors;
        EXPECT_EQ(memory == pattern, c.memoryKept) << Hex(c.mode);
        if (!recording) {
            EXPECT_EQ(ReadWav(wav).data, c.cardGetsMemory ? pattern : floating) << Hex(c.mode);
            if (!c.memoryKept) EXPECT_EQ(memory, floating) << Hex(c.mode);
        } else if (!c.memoryKept) {
            EXPECT_EQ(memory, silence) << Hex(c.mode);
        }
        EXPECT_EQ(Report(o, "dma_verify_bytes"), c.verify) << Hex(c.mode);
        EXPECT_EQ(Report(o, "dma_wrong_direction_bytes"), c.wrongWay) << Hex(c.mode);
    }
}

// ---- 8237 ----

// The current count as the channel moves, with and without auto-initialise,
// and the terminal-count status; a DMA single-cycle channel under an
// auto-initialised DSP transfer runs dry and the card stops waiting.
TEST(Virtual8237, CountFollowsTheTransferAndReloadsOnlyWithAutoInit) {
    struct Case {
        uint8_t dmaMode;
        uint8_t dspCommand;  // C0h single-cycle or C6h auto-initialised, 8-bit mono
        const char* expected;
        long long played, starved;
    };
    const Case cases[] = {
        // 100-byte buffer, 10000 Hz: one byte per 100 us. At 2.55 ms 25 bytes
        // are gone; at 12.55 ms 125.
        {0x58, 0xC6, "count 4A 4A status 2 irqs 1", 130, -1},
        {0x48, 0xC0, "count 4A FFFF status 2 irqs 1", 100, -1},
        {0x48, 0xC6, "count 4A FFFF status 2 irqs 1", 100, 1},
    };
    for (const Case& c : cases) {
        static uint8_t mode, command;
        mode = c.dmaMode;
        command = c.dspCommand;
        harness::Outcome o = harness::RunOnMachine([] {
            ResetDsp();
            HookCard(5);
            irq.ring = 0x20000;
            irq.acknowledge = true;
            FillPattern(0x20000, 100);
            ProgramDmaAt(1, 0x20000, 100, mode);
            InPortB(0x08);  // clears the terminal-count bits
            Dsp({0x41, 0x27, 0x10, command, 0x00, 99, 0});
            vpc::Nanos t0 = vpc::Now();
            Wait(2550 * vpc::kMicro - (vpc::Now() - t0));
            Note("count " + Hex(DmaCount(1)));
            Wait(12550 * vpc::kMicro - (vpc::Now() - t0));
            Note(" " + Hex(DmaCount(1)) + " status " + Hex(InPortB(0x08) & 0x0F));
            Wait(13000 * vpc::kMicro - (vpc::Now() - t0));
            Note(" irqs " + std::to_string(irq.count));
            Dsp({0xD0});
        });
        EXPECT_EQ(o.notes, c.expected) << Hex(c.dmaMode) << " " << Hex(c.dspCommand) << o.errors;
        EXPECT_EQ(Report(o, "sb_bytes_played"), c.played);
        EXPECT_EQ(Report(o, "sb_dma_starved"), c.starved);
    }
}

// Channels 5-7 count words and take bit 0 of the page from the address; all
// channels wrap inside their page instead of carrying into it. A 16-bit
// channel's read of its 128 KB page's last word is counted (DOSBox 0.74
// cannot read it), a unit at a time and in the machine's stretches alike.
TEST(Virtual8237, WordAddressingAndPageWrap) {
    struct Case {
        int channel;
        uint8_t page;
        uint16_t address, count;
        std::vector<uint32_t> fetched;  // physical addresses, in order
        int topWords;                   // reads of a 128 KB page's last word
    };
    const Case cases[] = {
        {5, 0x02, 0x0000, 1, {0x20000, 0x20001, 0x20002, 0x20003}, 0},
        {5, 0x03, 0x8000, 1, {0x30000, 0x30001, 0x30002, 0x30003}, 0},
        {5, 0x03, 0x0000, 0, {0x20000, 0x20001}, 0},                    // page bit 0 is not an address bit
        {6, 0x02, 0xFFFF, 1, {0x3FFFE, 0x3FFFF, 0x20000, 0x20001}, 1},  // wraps in the 128 KB page
        {5, 0x02, 0xFFFD, 3, {0x3FFFA, 0x3FFFB, 0x3FFFC, 0x3FFFD, 0x3FFFE, 0x3FFFF, 0x20000, 0x20001}, 1},
        {5, 0x02, 0xFFFC, 2, {0x3FFF8, 0x3FFF9, 0x3FFFA, 0x3FFFB, 0x3FFFC, 0x3FFFD}, 0},  // stops a word short
        {1, 0x02, 0xFFFE, 3, {0x2FFFE, 0x2FFFF, 0x20000, 0x20001}, 0},  // wraps in the 64 KB page
    };
    for (const char* fast : {"1", "0"}) {
        for (const Case& c : cases) {
            static Case cur;
            cur = c;
            std::string wav = harness::TempDir() + "/out.wav";
            harness::Outcome o = harness::RunOnMachine(
                [] {
                    for (uint32_t a : {0x20000u, 0x2FFF0u, 0x30000u, 0x3FFF0u}) FillPattern(a, 16);
                    ResetDsp();
                    FullLevels();
                    ProgramDma(cur.channel, cur.page, cur.address, cur.count, 0x48);
                    uint16_t units = (uint16_t)(cur.count + 1);
                    if (cur.channel >= 4)
                        Dsp({0x41, 0x27, 0x10, 0xB0, 0x10, LowByte(units - 1), HighByte(units - 1)});
                    else
                        Dsp({0x41, 0x27, 0x10, 0xC0, 0x00, LowByte(units - 1), HighByte(units - 1)});
                    Wait(vpc::kMilli);
                    Note(Hex(DmaCount(cur.channel)));
                },
                {{"VPC_AUDIO", "wav:" + wav},
                 {"VPC_SB_DMAS", c.channel < 4 ? "1,5" : "1," + std::to_string(c.channel)},
                 {"VPC_FAST_PATHS", fast}});
            std::string expected;
            for (uint32_t a : c.fetched) expected += (char)Pattern(a);
            Wav w = ReadWav(wav);
            std::string what = std::to_string(c.channel) + " " + Hex(c.page) + ":" + Hex(c.address) + " fast " + fast;
            EXPECT_EQ(w.data, expected) << what << o.errors;
            EXPECT_EQ(o.notes, "FFFF") << what;
            EXPECT_EQ(Report(o, "dma_page_top_words"), c.topWords) << what;
        }
    }
}

// ---- transfers, interrupts, the audio sink ----

// An auto-initialised ring of two halves, refilled in the interrupt handler
// with a new block each time: the WAV holds every block in play order, in
// the programmed format, and every interrupt was raised and acknowledged.
TEST(VirtualSb16, PlaysWhatTheDmaFetchedToAWavBitExact) {
    struct Case {
        const char* name;
        int channel;
        std::vector<uint8_t> command;  // rate and command, the length follows
        const char* dmas;
        uint16_t channels, bits;
        uint32_t rate;
    };
    const Case cases[] = {
        {"8-bit stereo", 1, {0x41, 0x56, 0x22, 0xC6, 0x20}, "1,5", 2, 8, 22050},
        {"16-bit stereo", 5, {0x41, 0xAC, 0x44, 0xB6, 0x30}, "1,5", 2, 16, 44100},
        {"16-bit mono on 8-bit channel", 1, {0x41, 0x1F, 0x40, 0xB6, 0x10}, "1", 1, 16, 8000},
    };
    for (const Case& c : cases) {
        static Case cur;
        cur = c;
        std::string wav = harness::TempDir() + "/out.wav";
        harness::Outcome o = harness::RunOnMachine(
            [] {
                const uint32_t ring = 0x20000, half = 4096;
                FillBlock(ring, half, 0);
                FillBlock(ring + half, half, 1);
                ResetDsp();
                FullLevels();
                HookCard(5);
                irq.ring = ring;
                irq.half = half;
                irq.refill = 1;
                irq.stopAfter = 6;
                ProgramDmaAt(cur.channel, ring, 2 * half, 0x58);
                uint16_t units = (uint16_t)(cur.bits == 16 ? half / 2 : half);
                for (uint8_t b : cur.command) Dsp({b});
                Dsp({LowByte(units - 1), HighByte(units - 1)});
                for (int i = 0; i < 2000 && irq.count < 6; i++) Wait(vpc::kMilli);
                Wait(50 * vpc::kMilli);
            },
            {{"VPC_AUDIO", "wav:" + wav}, {"VPC_SB_DMAS", c.dmas}});
        Wav w = ReadWav(wav);
        EXPECT_EQ(w.channels, c.channels) << c.name;
        EXPECT_EQ(w.bits, c.bits) << c.name;
        EXPECT_EQ(w.rate, c.rate) << c.name;
        // Six blocks, and what little of the seventh played before the stop.
        ASSERT_GE(w.data.size(), 6 * 4096u) << c.name << o.errors;
        EXPECT_LT(w.data.size(), 6 * 4096u + 64) << c.name;
        std::string expected;
        for (int k = 0; k < 7; k++)
            for (uint32_t i = 0; i < 4096; i++) expected += (char)(uint8_t)(i * 13 + k * 71 + (i >> 8));
        EXPECT_TRUE(fixtures::SameAudio(w.data, expected.substr(0, w.data.size()))) << c.name;
        EXPECT_EQ(Report(o, "sb_bytes_played"), (long long)w.data.size()) << c.name;
        EXPECT_EQ(Report(o, "sb_irqs_raised"), 6) << c.name;
        EXPECT_EQ(Report(o, "sb_irqs_acknowledged"), 6) << c.name;
        EXPECT_EQ(Report(o, "sb_underruns"), 0) << c.name;
    }
}

// The card raises no new interrupt until the last one was acknowledged on
// the port of its width; mixer register 82h shows what is pending; a DSP
// reset clears it and ends the transfer.
TEST(VirtualSb16, UnacknowledgedInterruptBlocksTheNext) {
    struct Case {
        std::vector<uint8_t> start;  // 10000 Hz, 100 samples a block (10 ms)
        uint16_t wrongPort, rightPort;
        const char* expected;
    };
    const Case cases[] = {
        {{0xC6, 0x00, 99, 0}, 0x22F, 0x22E, "irqs 1 82h 1 wrong 1 right 0 irqs 2 reset 0 bytes 650"},
        {{0xB6, 0x10, 99, 0}, 0x22E, 0x22F, "irqs 1 82h 2 wrong 2 right 0 irqs 2 reset 0 bytes 1300"},
    };
    for (const Case& c : cases) {
        static Case cur;
        cur = c;
        harness::Outcome o = harness::RunOnMachine(
            [] {
                ResetDsp();
                HookCard(5);
                irq.acknowledge = false;
                bool wide = cur.start[0] == 0xB6;
                ProgramDmaAt(wide ? 5 : 1, 0x20000, wide ? 200 : 100, 0x58);
                Dsp({0x41, 0x27, 0x10});
                for (uint8_t b : cur.start) Dsp({b});
                vpc::Nanos t0 = vpc::Now();
                Wait(35 * vpc::kMilli);  // three block ends
                Note("irqs " + std::to_string(irq.count) + " 82h " + Hex(MixerGet(0x82)));
                InPortB(cur.wrongPort);
                Note(" wrong " + Hex(MixerGet(0x82)));
                InPortB(cur.rightPort);
                Note(" right " + Hex(MixerGet(0x82)));
                Wait(t0 + 45 * vpc::kMilli - vpc::Now());
                Note(" irqs " + std::to_string(irq.count));
                Wait(t0 + 65 * vpc::kMilli - vpc::Now());
                OutPortB(0x226, 1);
                for (int i = 0; i < 3; i++) IoDelay();
                OutPortB(0x226, 0);
                Note(" reset " + Hex(MixerGet(0x82)));
                Wait(100 * vpc::kMilli);
                Note(" bytes ");
            },
            {});
        EXPECT_EQ(o.notes + std::to_string(Report(o, "sb_bytes_played")), c.expected) << o.errors;
        EXPECT_EQ(Report(o, "sb_irqs_raised"), 2);
        EXPECT_EQ(Report(o, "sb_irqs_acknowledged"), 1);
        EXPECT_EQ(Report(o, "sb_irqs_blocked"), 4);  // at 20, 30, 50 and 60 ms
    }
}

// A half played again without being written since it last played is an
// underrun, counted once per half, also when the stop cuts it short.
TEST(VirtualSb16, UnderrunsCountHalvesReplayedWithoutRefill) {
    struct Case {
        int refill;  // 0 none, 1 every half, 2 only half 0
        long long underruns;
    };
    // Five blocks play, the stop comes 5 ms into the sixth.
    const Case cases[] = {{1, 0}, {0, 4}, {2, 2}};
    for (const Case& c : cases) {
        static int refill;
        refill = c.refill;
        harness::Outcome o = harness::RunOnMachine([] {
            const uint32_t ring = 0x20000, half = 100;
            FillBlock(ring, 2 * half, 0);
            ResetDsp();
            HookCard(5);
            irq.ring = ring;
            irq.half = half;
            irq.refill = refill;
            ProgramDmaAt(1, ring, 2 * half, 0x58);
            Dsp({0x41, 0x27, 0x10, 0xC6, 0x00, half - 1, 0});
            Wait(55 * vpc::kMilli);
            Dsp({0xD5, 0xD0});
        });
        EXPECT_EQ(Report(o, "sb_underruns"), c.underruns) << c.refill << o.errors;
        EXPECT_EQ(Report(o, "sb_bytes_played"), 550) << c.refill;
    }
}

// The bytes the card takes again without a write since it last took them,
// counted by the byte: a ring that starts inside a word of the controller's
// record and writes that begin and end inside words, one of them across
// where the card has got to. The second pass replays what no write reached
// after the first took it, the third replays all.
TEST(VirtualSb16, StaleBytesAreThoseNotWrittenSinceTheyWereTaken) {
    for (const char* fast : {"1", "0"}) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                const uint32_t ring = 0x20013, bytes = 300;
                FillPattern(ring, bytes);
                ResetDsp();
                HookCard(5);
                irq.ring = ring;
                irq.acknowledge = true;
                ProgramDmaAt(1, ring, bytes, 0x58);
                Dsp({0x41, 0x27, 0x10, 0xC6, 0x00, LowByte(bytes - 1), HighByte(bytes - 1)});  // 10000 bytes a second
                Wait(20 * vpc::kMilli);
                Note(Hex(DmaCount(1)));  // the card has taken 200 bytes
                for (auto [from, to] : {std::pair<uint32_t, uint32_t>{5, 137}, {150, 151}, {190, 263}})
                    FillPattern(ring + from, to - from);
                Wait(45 * vpc::kMilli);
                Dsp({0xD0});
            },
            {{"VPC_FAST_PATHS", fast}});
        EXPECT_EQ(o.notes, "63") << fast << o.errors;
        long long played = Report(o, "sb_bytes_played");
        ASSERT_GE(played, 600) << fast;
        // Rewritten after the first pass took them: 132 + 1 + 10 bytes.
        EXPECT_EQ(Report(o, "sb_stale_bytes"), played - 300 - 143) << fast;
        EXPECT_EQ(Report(o, "sb_underruns"), 2) << fast;
    }
}

// A single-cycle command given during an auto-initialised transfer waits for
// the end of the current block, plays its own length from where the DMA
// stands and stops the card.
TEST(VirtualSb16, SingleCycleTakesOverAtTheEndOfTheBlock) {
    harness::Outcome o = harness::RunOnMachine([] {
        ResetDsp();
        HookCard(5);
        ProgramDmaAt(1, 0x20000, 200, 0x58);
        Dsp({0x41, 0x27, 0x10, 0xC6, 0x00, 99, 0});  // 10 ms blocks
        irq.origin = vpc::Now();
        Wait(25 * vpc::kMilli);
        Dsp({0xC0, 0x00, 29, 0});  // 30 samples, single-cycle
        Wait(irq.origin + 60 * vpc::kMilli - vpc::Now());
        Note("count " + std::to_string(DmaCount(1)) + " irqs at " + irq.times);
        Dsp({0xD5, 0xD0});
        // The next run: the stop above ended the first, although the card
        // had already stopped by itself.
        Dsp({0xC0, 0x00, 49, 0});
        Wait(10 * vpc::kMilli);
        Dsp({0xD5, 0xD0});
    });
    // 330 bytes from a 200-byte ring: 130 into the second pass; the
    // interrupts in tenths of a millisecond.
    EXPECT_EQ(o.notes, "count 69 irqs at 100 200 300 330 ") << o.errors;
    EXPECT_EQ(Report(o, "sb_bytes_played"), 380);
    EXPECT_EQ(Report(o, "sb_irqs_raised"), 5);
    EXPECT_NE(o.report.find("\"bytes\": 330,"), std::string::npos) << o.report;
    EXPECT_NE(o.report.find("\"bytes\": 50,"), std::string::npos) << o.report;
}

// The commands of older DSPs: a time constant for the rate, the 48h block
// size with 1Ch, and 14h; a DSP 3 ignores the DSP 4 commands.
TEST(VirtualSb16, OlderDspCommandsAndTimeConstant) {
    struct Case {
        const char* dsp;
        std::vector<uint8_t> bytes;
        const char* expected;
        long long played, irqs;
    };
    const Case cases[] = {
        // TC 9Ch: 1000000 / (256 - 156) = 10000 Hz; 100-byte blocks, 35 ms
        {"3.02", {0x40, 0x9C, 0x48, 99, 0, 0x1C}, "irqs 3 wav 10000 1 8", 350, 3},
        {"3.02", {0x40, 0x9C, 0x14, 49, 0}, "irqs 1 wav 10000 1 8", 50, 1},
        {"4.05", {0x40, 0x9C, 0x48, 99, 0, 0x1C}, "irqs 3 wav 10000 1 8", 350, 3},
        // (a WAV of nothing keeps the sink's default header)
        {"3.02", {0x41, 0x27, 0x10, 0xC6, 0x00, 99, 0}, "irqs 0 wav 44100 2 16", 0, 0},
    };
    for (const Case& c : cases) {
        static std::vector<uint8_t> bytes;
        bytes = c.bytes;
        std::string wav = harness::TempDir() + "/out.wav";
        harness::Outcome o = harness::RunOnMachine(
            [] {
                ResetDsp();
                HookCard(5);
                ProgramDmaAt(1, 0x20000, 100, 0x58);
                for (uint8_t b : bytes) Dsp({b});
                Wait(35 * vpc::kMilli);
                Dsp({0xD0});
                Note("irqs " + std::to_string(irq.count));
            },
            {{"VPC_SB_DSP", c.dsp}, {"VPC_AUDIO", "wav:" + wav}});
        Wav w = ReadWav(wav);
        EXPECT_EQ(o.notes + " wav " + std::to_string(w.rate) + " " + std::to_string(w.channels) + " " +
                      std::to_string(w.bits),
                  c.expected)
            << c.dsp << o.errors;
        EXPECT_EQ(Report(o, "sb_bytes_played"), c.played) << c.dsp;
        EXPECT_EQ(Report(o, "sb_irqs_raised"), c.irqs) << c.dsp;
    }
}

// ---- mixer ----

// Registers 80h and 81h report the card's setup; the block interrupt arrives
// on the line 80h names (IRQ 2 through the AT's line 9); other registers
// keep what was written until a mixer reset.
TEST(VirtualSb16, MixerReportsTheCardSetupAndKeepsLevels) {
    struct Case {
        const char* irqs;
        const char* dmas;
        int channel;
        const char* expected;
    };
    const Case cases[] = {
        {"5", "1,5", 1, "80h 2 81h 22 vector D"},
        {"7", "0,6", 0, "80h 4 81h 41 vector F"},
        {"10", "3,7", 3, "80h 8 81h 88 vector 72"},
        {"2", "1", 1, "80h 1 81h 2 vector A"},
        {"2,5,7,10", "0,1,2,3,4,5,6,7", 0, "80h F 81h FF vector A"},
    };
    for (const Case& c : cases) {
        static int channel;
        static uint8_t vectorSeen;
        channel = c.channel;
        harness::Outcome o = harness::RunOnMachine(
            [] {
                vectorSeen = 0;
                struct V {
                    static void H0A() { Seen(0x0A, 2); }
                    static void H0D() { Seen(0x0D, 5); }
                    static void H0F() { Seen(0x0F, 7); }
                    static void H72() { Seen(0x72, 10); }
                    static void Seen(uint8_t v, int line) {
                        vectorSeen = v;
                        InPortB(0x22E);
                        Eoi(line);
                    }
                };
                SetVector(0x0A, HandlerAddress(V::H0A));
                SetVector(0x0D, HandlerAddress(V::H0D));
                SetVector(0x0F, HandlerAddress(V::H0F));
                SetVector(0x72, HandlerAddress(V::H72));
                for (int line : {5, 7, 10}) UnmaskLine(line);
                ResetDsp();
                Note("80h " + Hex(MixerGet(0x80)) + " 81h " + Hex(MixerGet(0x81)));
                ProgramDmaAt(channel, 0x20000, 10, 0x48);
                Dsp({0x41, 0x27, 0x10, 0xC0, 0x00, 9, 0});
                Wait(5 * vpc::kMilli);
                Note(" vector " + Hex(vectorSeen));
            },
            {{"VPC_SB_IRQS", c.irqs}, {"VPC_SB_DMAS", c.dmas}});
        EXPECT_EQ(o.notes, c.expected) << c.irqs << " " << c.dmas << o.errors;
    }

    harness::Outcome o = harness::RunOnMachine([] {
        const uint8_t regs[] = {0x04, 0x0A, 0x22, 0x26, 0x28, 0x2E, 0x3F, 0x40, 0x41, 0x42, 0x44, 0x45, 0x46, 0x47};
        for (uint8_t r : regs) MixerSet(r, (uint8_t)(r + 0x11));
        std::string back;
        for (uint8_t r : regs) back += MixerGet(r) == (uint8_t)(r + 0x11) ? "." : "x";
        MixerSet(0x82, 0xFF);  // read-only
        back += " 82h " + Hex(MixerGet(0x82));
        MixerSet(0x00, 0);  // reset
        back += " 22h " + Hex(MixerGet(0x22)) + " 0Ah " + Hex(MixerGet(0x0A)) + " 80h " + Hex(MixerGet(0x80));
        Note(back);
    });
    EXPECT_EQ(o.notes, ".............. 82h 0 22h CC 0Ah 0 80h 2");
}

// ---- settings and the report ----

TEST(VirtualSb16, BadSettingsAreMachineErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"VPC_SB_DSP", "2.00"}, {"VPC_SB_DSP", "4.5"},     {"VPC_SB_BUSY", "-1"},  {"VPC_SB_PORT", "22"},
        {"VPC_SB_IRQS", "3"},
        {"VPC_SB_DMAS", "1,x"}, {"VPC_SB_DMAS", "1,,5"}, {"VPC_AUDIO", "mp3:x"},
    };
    for (const auto& c : cases) {
        harness::Outcome o = harness::RunOnMachine([] {}, {{c.first, c.second}});
        EXPECT_EQ(o.exitCode, 2003) << c.first << "=" << c.second;
        EXPECT_NE(o.errors.find(c.first), std::string::npos) << o.errors;
    }
}

TEST(VirtualWindows, CriticalSectionDepthAtExitIsReported) {
    auto body = [] {
        for (uint16_t ax : {0x1681, 0x1681, 0x1681, 0x1682}) {
            Regs r = {};
            r.ax = ax;
            Interrupt(0x2F, r);
        }
    };
    harness::Outcome in = harness::RunOnMachine(body, {{"VPC_WINDOWS", "1"}});
    EXPECT_EQ(Report(in, "windows_critical_depth"), 2);
    EXPECT_EQ(Report(in, "windows_critical_entered"), 3);
    harness::Outcome plain = harness::RunOnMachine(body);
    EXPECT_EQ(Report(plain, "windows_critical_depth"), -1);
}

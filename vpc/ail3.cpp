// An AIL 3 digital sound driver: a .DIG image that the program loaded,
// recognised by its "AIL3DIG" signature (or the model text of a driver of
// another version) when the entry that its header names is called. It
// answers the functions the program calls with AX = function and BX = the
// header's handle: 300h (start: fixes up its far pointers), 301h (take the
// I/O configuration, return the state record), 303h (read the configuration
// text), 304h, 305h (does the configuration work?), 306h (shut down),
// 400h (volume), 401h and 402h (start and stop playing the two halves of the
// ring). It plays the ring on the Sound Blaster 16 of its I/O configuration
// as one auto-initialised transfer, programming the card's DSP and DMA
// channel as a driver does; its interrupt handler takes the card's interrupt
// at each half's end and marks the other half as playing. When its
// configuration first works it sets the card's levels to full.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "driver_images.h"
#include "drivermodel.h"
#include "machine.h"
#include "playrun.h"

namespace vpc {

namespace {

constexpr size_t kCallLogMax = 64;

struct AilState {
    uint32_t image = 0;  // physical address of the image in use
    uint16_t seg = 0;
    ModelParams params;
    bool started = false;    // 300h seen
    bool configured = false;  // 305h answered 1
    uint16_t volume = 100;
    bool playing = false;
    int half = 0;
    uint32_t ring = 0;  // physical address of the first half; the second follows it
    uint32_t halfLength = 0;
    StreamFormat format;
    CardPlayer card;
    DriverAudio audio;
    DriverIrq irq;
    std::string configText;
    uint64_t badHandles = 0, badStarts = 0, halvesPlayed = 0, unknownCalls = 0;
    std::string callLog;
    std::string io;  // the configuration the last 305h was asked about
};

AilState ail;

uint16_t HeaderWord(uint16_t off) { return Read16(ail.image + off); }

void Log(uint16_t function) {
    if (ail.callLog.size() < kCallLogMax * 5) {
        char buf[8];
        snprintf(buf, sizeof buf, "%s%04X", ail.callLog.empty() ? "" : " ", function);
        ail.callLog += buf;
    }
}

// A far pointer of the file holds an offset only; the driver's start-up
// gives it the segment it was loaded at.
void FixUp(uint16_t off) {
    if (Read32(ail.image + off) != 0 && Read16(ail.image + off + 2) == 0) Write16(ail.image + off + 2, ail.seg);
}

// The configuration text: BLASTER-style fields (A port, I line, D and H
// channels) laid over the I/O configuration in the header.
void ReadConfigText() {
    std::string text;
    for (uint32_t i = 0; i < 128; i++) {
        char c = (char)Read8(ail.image + 0x3A + i);
        if (!c) break;
        text.push_back(c);
    }
    ail.configText = text;
    CardResources card;
    card.io = HeaderWord(0x16);
    card.irq = HeaderWord(0x18);
    card.dma8 = HeaderWord(0x1A);
    card.dma16 = HeaderWord(0x1C);
    ReadBlasterFields(text, card);
    Write16(ail.image + 0x16, card.io);
    Write16(ail.image + 0x18, card.irq);
    Write16(ail.image + 0x1A, card.dma8);
    Write16(ail.image + 0x1C, card.dma16);
}

// The card as the I/O configuration in the header describes it.
CardResources Resources() {
    CardResources card;
    card.io = HeaderWord(0x16);
    card.irq = HeaderWord(0x18);
    card.dma8 = HeaderWord(0x1A);
    card.dma16 = HeaderWord(0x1C);
    return card;
}

void ShowHalf() { Write8(ail.image + kAilStateRecord + 8, (uint8_t)ail.half); }

// The driver's handler of the card's interrupt: a half has ended, and the
// card goes on with the other one.
void CardInterrupt() {
    ail.card.Interrupt();
    if (!ail.playing) return;
    ail.halvesPlayed++;
    ail.half ^= 1;
    ShowHalf();
}

void StopPlaying() {
    ail.card.Stop();
    ail.playing = false;
}

void Call(Regs& r) {
    uint16_t function = r.ax;
    Log(function);
    if (r.bx != HeaderWord(0x32)) {
        ail.badHandles++;
        r.ax = 0;
        return;
    }
    switch (function) {
        case 0x0300:
            ail.started = true;
            FixUp(0x0C);
            FixUp(0x12);
            break;
        case 0x0301: {
            uint32_t state = ail.image + kAilStateRecord;
            for (uint32_t i = 0; i < 16; i++) Write8(state + i, 0);
            r.cx = ail.seg;
            r.bx = kAilStateRecord;
            r.dx = ail.seg;
            r.ax = 0;
            break;
        }
        case 0x0303:
            ReadConfigText();
            break;
        case 0x0304:
            break;
        case 0x0305: {
            CardResources card = CardFromEnvironment();
            uint16_t io = HeaderWord(0x16), irq = HeaderWord(0x18), d8 = HeaderWord(0x1A), d16 = HeaderWord(0x1C);
            char buf[48];
            snprintf(buf, sizeof buf, "%X %u %u %u", io, irq, d8, d16);
            ail.io = buf;
            bool works = io == ail.params.Get("io", card.io) && irq == ail.params.Get("irq", card.irq) &&
                         d8 == ail.params.Get("dma8", card.dma8) && d16 == ail.params.Get("dma16", card.dma16);
            if (works && !ail.configured) {
                ail.irq.service = CardInterrupt;
                ail.irq.Hook(irq);
                ail.card.SetFullLevels(Resources());
            }
            ail.configured = ail.configured || works;
            r.ax = works ? 1 : 0;
            break;
        }
        case 0x0306:
            StopPlaying();
            PlayRunOutputStopped();
            ail.irq.Unhook();
            ail.configured = false;
            break;
        case 0x0400:
            if (r.dx == 0xFFFF) {
                r.ax = ail.volume;
            } else {
                ail.volume = r.dx > 127 ? 127 : r.dx;
            }
            break;
        case 0x0401: {
            uint32_t state = ail.image + kAilStateRecord;
            uint32_t a = ((uint32_t)Read16(state + 2) << 4) + Read16(state);
            uint32_t b = ((uint32_t)Read16(state + 6) << 4) + Read16(state + 4);
            if (!ail.configured || b <= a || b - a > 65536) {
                ail.badStarts++;
                break;
            }
            StopPlaying();
            ail.ring = a;
            ail.halfLength = b - a;
            ail.format.rate = r.cx;
            ail.format.bits = (r.dx & 1) ? 16 : 8;
            ail.format.channels = (r.dx & 2) ? 2 : 1;
            ail.half = 0;
            ail.playing = true;
            ShowHalf();
            ail.card.PlayRing(Resources(), ail.format, a, 2 * ail.halfLength);
            break;
        }
        case 0x0402:
            StopPlaying();
            PlayRunOutputStopped();
            break;
        default:
            ail.unknownCalls++;
            break;
    }
}

bool Recognise(FarPtr at, Regs& r) {
    uint32_t image = (uint32_t)at.seg << 4;
    bool signature = memcmp(Memory() + image, "AIL3DIG", 7) == 0;
    ModelParams params = ReadModelParams(image + kAilModelText);
    if (!signature && params.kind != "AIL3") return false;
    if (Read16(image + 0x34) != at.off) return false;
    Spend(costs.interrupt);
    if (image != ail.image) {
        StopPlaying();
        ail.irq.Unhook();
        ail.image = image;
        ail.seg = at.seg;
        ail.configured = false;
        ail.started = false;
        ail.volume = (uint16_t)params.Get("volume", 100);
    }
    ail.params = params;
    ail.card.SetStall(params.Get("stall", -1));
    Call(r);
    return true;
}

void Ail3Install() {
    ail = AilState();
    ail.card.audio = &ail.audio;
    AddCodeRecogniser(Recognise, Return::Iret);
}

void Ail3Report() {
    if (!ail.image) return;
    ReportValue("ail3_calls", JsonString(ail.callLog));
    ReportValue("ail3_io", JsonString(ail.io));
    ReportValue("ail3_config_text", JsonString(ail.configText));
    ReportCounter("ail3_volume", ail.volume);
    ReportCounter("ail3_configured", ail.configured ? 1 : 0);
    ReportCounter("ail3_playing", ail.playing ? 1 : 0);
    ReportCounter("ail3_bad_handles", ail.badHandles);
    ReportCounter("ail3_bad_starts", ail.badStarts);
    ReportCounter("ail3_halves_played", ail.halvesPlayed);
    ReportCounter("ail3_unknown_calls", ail.unknownCalls);
    ail.audio.Report("ail3");
}

const bool registered = (RegisterDevice({"AIL 3 driver", Ail3Install, Ail3Report}), true);

}  // namespace

}  // namespace vpc

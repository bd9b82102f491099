// Card settings: the BLASTER variable, the card table, the DSP reset and the
// check against the resources the card reports in its mixer.
#include "../config/settings.h"
#include "../platform/dosapi.h"
#include "sbhw.h"
#include "soundblaster.h"

SbCardRecord SbCard = {0, 0, 0, 0, 0};

namespace {

// Reads of the status port before a DSP that does not answer counts as
// absent. A port read takes about a microsecond on the ISA bus, so this is
// some 65 ms, against the 100 us a DSP takes to answer.
constexpr uint16_t DspPollLimit = 65535;

const uint8_t kIrqOfSetupBit[4] = {2, 5, 7, 10};
constexpr uint8_t kUsableDmaBits = 0xEB;  // channels 2 and 4 never count
constexpr uint8_t kSixteenBitDmaBits = 0xE0;  // channels 5, 6, 7

// The port of an A field: three hexadecimal digits at text[at]. A field that
// the text cuts short or that holds anything else is no port at all: the
// field then counts as missing and the port keeps its value.
bool ReadPortField(const Text& t, uint16_t at, uint16_t& port) {
    if (at + 3 > t.len) return false;
    uint16_t v = 0;
    for (uint16_t i = at; i < at + 3; i++) {
        int d = HexDigit(t.ch[i]);
        if (d < 0) return false;
        v = (uint16_t)((v << 4) | d);
    }
    port = v;
    return true;
}

// The value of a D, H or I field: count characters read as a decimal number
// after leading blanks; anything that is not a number gives 0. A number past
// 65535 stays there.
uint16_t ReadSmallNumber(const Text& t, uint16_t at, uint16_t count) {
    uint16_t end = (uint16_t)(at + count);
    while (at < end && t.ch[at] == ' ') at++;
    if (at == end) return 0;
    uint32_t v = 0;
    for (; at < end; at++) {
        if (!IsDigit(t.ch[at])) return 0;
        v = v * 10 + (uint32_t)(t.ch[at] - '0');
        if (v > 65535) v = 65535;
    }
    return (uint16_t)v;
}

// Waits, within the poll limit, until the DSP has a byte to read.
bool WaitDspData(uint16_t port) {
    for (uint16_t n = 0; n < DspPollLimit; n++)
        if (InPortB((uint16_t)(port + DspReadStatus)) & 0x80) return true;
    return false;
}

// Waits until the BIOS tick count has changed twice. Counting changes rather
// than comparing values keeps the wait right across the wrap at midnight.
void WaitTwoTicks() {
    uint32_t last = BiosTickCount();
    uint8_t changes = 0;
    while (changes < 2) {
        uint32_t now = BiosTickCount();
        if (now != last) {
            changes++;
            last = now;
        }
    }
}

void AppendHexWord(Text& line, uint16_t value) {
    Text hex;
    HexWord(value, hex);
    AppendText(line, hex);
}

}  // namespace

uint8_t ReadMixer(uint16_t port, uint8_t reg) {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    OutPortB((uint16_t)(port + SbMixerIndex), reg);
    uint8_t v = InPortB((uint16_t)(port + SbMixerData));
    RestoreFlags(flags);
    return v;
}

void WriteMixer(uint16_t port, uint8_t reg, uint8_t value) {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    OutPortB((uint16_t)(port + SbMixerIndex), reg);
    OutPortB((uint16_t)(port + SbMixerData), value);
    RestoreFlags(flags);
}

void HexWord(uint16_t value, Text& out) {
    static const char kHex[] = "0123456789ABCDEF";
    out.len = 0;
    for (int shift = 12; shift >= 0; shift -= 4) AppendChar(out, kHex[(value >> shift) & 15]);
}

uint16_t ParseBlaster(uint16_t& dma8, uint16_t& dma16, uint16_t& irq) {
    dma8 = dma16 = irq = 0;
    Text s;
    GetEnv("BLASTER", s);
    if (s.len == 0) return 0;
    bool havePort = false, haveIrq = false, haveDma = false;
    uint16_t i = 0;
    while (i < s.len) {
        char letter = s.ch[i++];
        switch (letter) {
            case 'A':
            case 'a': {
                uint16_t port;
                if (ReadPortField(s, i, port)) {
                    SbCard.Port = port;
                    havePort = true;
                }
                // The fourth character, normally the blank before the next
                // field, goes unread.
                i = (uint16_t)(i + 4 < s.len ? i + 4 : s.len);
                break;
            }
            case 'D':
            case 'd':
            case 'H':
            case 'h':
            case 'I':
            case 'i': {
                if (i >= s.len) break;  // a letter at the very end is no field
                // Any character, and the digits after it: a value of three
                // digits is taken whole, as it is shown in the card table
                // (DOSBox with its 16-bit channel off sets H255).
                uint16_t count = 1;
                while (i + count < s.len && IsDigit(s.ch[i + count])) count++;
                uint16_t v = ReadSmallNumber(s, i, count);
                i = (uint16_t)(i + count);
                if (letter == 'I' || letter == 'i') {
                    irq = v;
                    haveIrq = true;
                } else {
                    (letter == 'D' || letter == 'd' ? dma8 : dma16) = v;
                    haveDma = true;
                }
                break;
            }
            default: break;
        }
    }
    if (dma16 == 0) dma16 = dma8;
    SbCard.Irq = irq;
    SbCard.Dma8 = dma8;
    SbCard.Dma16 = dma16;
    return (havePort && haveIrq && haveDma) ? 1 : 0;
}

uint16_t ResetDsp(uint16_t port) {
    if (OutputPath() != DirectOutput && Settings.UseSbMixer == 0) return 1;
    OutPortB((uint16_t)(port + DspReset), 1);
    WaitTwoTicks();
    OutPortB((uint16_t)(port + DspReset), 0);
    if (!WaitDspData(port)) return 0;
    if (InPortB((uint16_t)(port + DspReadData)) != DspReady) return 0;
    OutPortB((uint16_t)(port + DspWriteCommand), DspGetVersion);
    if (!WaitDspData(port)) return 0;
    SbCard.DspMajor = InPortB((uint16_t)(port + DspReadData));
    // The minor version is not used; it is read all the same so that it
    // does not stay queued in the DSP.
    WaitDspData(port);
    InPortB((uint16_t)(port + DspReadData));
    return 1;
}

void ShowCardSetup(FarPtr ring, uint32_t physical, uint16_t dma8, uint16_t dma16, uint16_t irq) {
    WriteLn();
    WriteLine("--------------- Sound Card Setup ---------------");
    WriteLine("DMA-Buffer PhysAddress DMA-8 DMA-16 I/O-Port IRQ");
    Text line;
    SetText(line, " ");
    AppendHexWord(line, ring.seg);
    AppendChar(line, ':');
    AppendHexWord(line, ring.off);
    AppendUnsigned(line, physical, 12);
    AppendUnsigned(line, dma8, 6);
    AppendUnsigned(line, dma16, 7);
    AppendChars(line, "     ");
    AppendHexWord(line, SbCard.Port);
    AppendUnsigned(line, irq, 4);
    WriteText(line);
    WriteLn();
    if (!ResetDsp(SbCard.Port)) {
        WriteLn();
        WriteLine("Error - Invalid I/O Port setting for Sound Blaster. Check the BLASTER variable.");
        return;
    }
    if (SbCard.DspMajor >= 4) CheckCardResources(dma8, dma16, irq);
}

void CheckCardResources(uint16_t dma8, uint16_t dma16, uint16_t irq) {
    uint8_t irqSetup = ReadMixer(SbCard.Port, MixIrqSetup);
    bool irqValid = false;
    for (uint8_t i = 0; i < 4; i++)
        if ((irqSetup & (1 << i)) && kIrqOfSetupBit[i] == irq) irqValid = true;
    if (!irqValid) {
        WriteLn();
        WriteLine("Error - Invalid IRQ setting for Sound Blaster. Check the BLASTER variable.");
        Text line;
        SetText(line, "IRQs enabled on you sound card are -");
        if ((irqSetup & 0x0F) == 0) AppendChars(line, " none");
        for (uint8_t i = 0; i < 4; i++)
            if (irqSetup & (1 << i)) {
                AppendChar(line, ' ');
                AppendUnsigned(line, kIrqOfSetupBit[i], 0);
            }
        WriteText(line);
        WriteLn();
    }
    uint8_t dmaSetup = ReadMixer(SbCard.Port, MixDmaSetup) & kUsableDmaBits;
    // A channel number past 7 names no bit of the register and is invalid.
    bool dma8Valid = dma8 < 8 && (dmaSetup & (1 << dma8));
    // A card that lists a 16-bit channel does its 16-bit transfers there,
    // whatever 8-bit channel H names: the channel programmed for them would
    // never move.
    bool dma16Valid = dma16 < 8 && (dmaSetup & (1 << dma16)) && (dma16 >= 4 || (dmaSetup & kSixteenBitDmaBits) == 0);
    if (dma8Valid && dma16Valid) return;
    WriteLn();
    if (!dma8Valid) WriteLine("Error - Invalid DMA 8 bit set for Sound Blaster. Check the BLASTER variable.");
    if (!dma16Valid) WriteLine("Error - Invalid DMA 16 bit set for Sound Blaster. Check the BLASTER variable.");
    Text line;
    SetText(line, "DMAs enabled on you sound card are -");
    if (dmaSetup == 0) AppendChars(line, " none");
    for (uint8_t n = 0; n < 8; n++)
        if (dmaSetup & (1 << n)) {
            AppendChar(line, ' ');
            AppendUnsigned(line, n, 0);
        }
    WriteText(line);
    WriteLn();
}

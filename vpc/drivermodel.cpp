#include "drivermodel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crc32.h"
#include "devices.h"
#include "driver_images.h"
#include "playrun.h"
#include "sb16.h"

namespace vpc {

namespace {

// The card's ports, from its base.
constexpr uint16_t kMixerIndex = 0x04, kMixerData = 0x05, kDspWrite = 0x0C, kDspAck8 = 0x0E, kDspAck16 = 0x0F;
constexpr uint16_t kBusyPolls = 65535;  // a wedged DSP does not hang the driver

// The 8237's ports for a channel.
constexpr uint16_t kPagePort[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
uint16_t AddressPort(int c) { return c < 4 ? (uint16_t)(c * 2) : (uint16_t)(0xC0 + (c - 4) * 4); }
uint16_t CountPort(int c) { return (uint16_t)(AddressPort(c) + (c < 4 ? 1 : 2)); }
uint16_t MaskPort(int c) { return c < 4 ? 0x0A : 0xD4; }
uint16_t ModePort(int c) { return c < 4 ? 0x0B : 0xD6; }
uint16_t FlipFlopPort(int c) { return c < 4 ? 0x0C : 0xD8; }

constexpr uint8_t kModeSingleRead = 0x48;  // single transfer, read from memory
constexpr uint8_t kModeAutoInit = 0x10;

uint8_t In(uint16_t port) {
    Spend(costs.port);
    return PortIn(port);
}

void Out(uint16_t port, uint8_t v) {
    Spend(costs.port);
    PortOut(port, v);
}

void WriteDsp(uint16_t base, uint8_t v) {
    for (uint16_t n = 0; n < kBusyPolls; n++)
        if ((In((uint16_t)(base + kDspWrite)) & 0x80) == 0) break;
    Out((uint16_t)(base + kDspWrite), v);
}

// The driver touches the hardware with interrupts off, as a driver does
// around its port sequences: the card's interrupt must not run the
// driver's handler in the middle of one.
struct InterruptsOff {
    bool was = InterruptsEnabled();
    InterruptsOff() { SetInterruptsEnabled(false); }
    ~InterruptsOff() { SetInterruptsEnabled(was); }
};

}  // namespace

long ModelParams::Get(const char* key, long fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

ModelParams ParseModelParams(const std::string& text) {
    ModelParams p;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') pos++;
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(pos, end - pos);
        pos = end;
        if (word.empty()) continue;
        size_t eq = word.find('=');
        if (first && eq == std::string::npos) {
            p.kind = word;
        } else if (eq != std::string::npos) {
            std::string value = word.substr(eq + 1);
            char* stop = nullptr;
            // Base 0 takes the number's base from its prefix: 0x10 is 16, while a leading zero
            // means octal, so 010 is 8.
            long v = strtol(value.c_str(), &stop, 0);
            // strtol accepts an empty value as 0, hence the separate test; a leftover character,
            // as in 5x, is also an error.
            if (value.empty() || *stop) MachineError("bad driver model parameter: " + word);
            // A repeated key keeps its last value.
            p.values[word.substr(0, eq)] = v;
        } else {
            MachineError("bad driver model parameter: " + word);
        }
        first = false;
    }
    return p;
}

bool HasModelTag(uint32_t phys) {
    size_t n = strlen(kModelTag);
    for (size_t i = 0; i < n; i++)
        if (Read8(phys + (uint32_t)i) != (uint8_t)kModelTag[i]) return false;
    return true;
}

ModelParams ReadModelParams(uint32_t phys) {
    if (!HasModelTag(phys)) return ModelParams();
    std::string text;
    // The limit counts the 10-character tag too, so at most 118 characters follow it.
    for (uint32_t i = (uint32_t)strlen(kModelTag); i < kModelTextMax; i++) {
        char c = (char)Read8(phys + i);
        if (!c) break;
        text.push_back(c);
    }
    return ParseModelParams(text);
}

CardResources CardFromEnvironment() {
    CardResources card;
    std::string blaster;
    DosEnvironmentValue("BLASTER", blaster);
    ReadBlasterFields(blaster, card);
    return card;
}

void ReadBlasterFields(const std::string& text, CardResources& card) {
    for (size_t i = 0; i < text.size(); i++) {
        char c = (char)(text[i] & ~0x20);
        const char* rest = text.c_str() + i + 1;
        switch (c) {
            case 'A': card.io = (uint16_t)strtol(rest, nullptr, 16); break;
            case 'I': card.irq = (uint16_t)strtol(rest, nullptr, 10); break;
            case 'D': card.dma8 = (uint16_t)strtol(rest, nullptr, 10); break;
            case 'H': card.dma16 = (uint16_t)strtol(rest, nullptr, 10); break;
            default: continue;
        }
        while (i + 1 < text.size() && text[i + 1] != ' ') i++;
    }
}

std::string JsonString(const std::string& text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", (unsigned char)c);
            s += buf;
        } else {
            s += c;
        }
    }
    return s + "\"";
}

void DriverIrq::Hook(int irqLine) {
    if (line >= 0 || irqLine < 0 || irqLine > 15) return;
    line = irqLine;
    uint8_t vector = (uint8_t)(line < 8 ? 0x08 + line : 0x70 + line - 8);
    previous = MakeFar(Read16(vector * 4u + 2), Read16(vector * 4u));
    if (IsNull(handler)) {
        handler = AllocNativeAddress();
        MapNative(handler, [this](Regs&) {
            if (service) service();
            if (line >= 8) Out(0xA0, 0x20);
            Out(0x20, 0x20);
        }, "sound driver interrupt handler");
    }
    Write16(vector * 4u, handler.off);
    Write16(vector * 4u + 2, handler.seg);
    uint16_t maskPort = line < 8 ? 0x21 : 0xA1;
    uint8_t bit = (uint8_t)(1u << (line % 8));
    uint8_t mask = PortIn(maskPort);
    wasMasked = (mask & bit) != 0;
    PortOut(maskPort, (uint8_t)(mask & ~bit));
    if (line >= 8) PortOut(0x21, (uint8_t)(PortIn(0x21) & ~0x04));  // the cascade
}

void DriverIrq::Unhook() {
    if (line < 0) return;
    uint8_t vector = (uint8_t)(line < 8 ? 0x08 + line : 0x70 + line - 8);
    // Another program hooked the line after us and has not let go: leave its
    // vector (and the chain to us) in place.
    if (Read16(vector * 4u) == handler.off && Read16(vector * 4u + 2) == handler.seg) {
        Write16(vector * 4u, previous.off);
        Write16(vector * 4u + 2, previous.seg);
    }
    if (wasMasked) {
        uint16_t maskPort = line < 8 ? 0x21 : 0xA1;
        PortOut(maskPort, (uint8_t)(PortIn(maskPort) | (1u << (line % 8))));
    }
    line = -1;
}

void DriverAudio::Took(const uint8_t* data, size_t n) {
    bytes += n;
    crc = Crc32(crc, data, n);
    PlayRunDriverAudio(data, n);
}

void DriverAudio::Report(const std::string& prefix) const {
    ReportCounter(prefix + "_bytes_played", bytes);
    ReportCounter(prefix + "_audio_crc32", crc);
}

namespace {
// What the card takes by DMA while a driver plays through it.
DriverAudio* tapped = nullptr;
void Tap(const uint8_t* data, size_t n) {
    if (tapped) tapped->Took(data, n);
}
}  // namespace

void CardPlayer::SetFullLevels(const CardResources& resources) {
    InterruptsOff off;
    for (uint8_t reg : {0x22, 0x04}) {  // master, voice: both sides at the top
        Out((uint16_t)(resources.io + kMixerIndex), reg);
        Out((uint16_t)(resources.io + kMixerData), 0xFF);
    }
}

// The channel over [phys, phys + bytes). The registers are written one
// after the other with nothing between them, so that the card, which may
// be taking data from the channel, never finds it half set.
void CardPlayer::ProgramChannel(uint32_t phys, uint32_t bytes, bool autoInit) {
    int c = channel, n = c & 3;
    uint32_t units = bytes / Unit();
    uint16_t address = (uint16_t)(c >= 4 ? phys >> 1 : phys);
    uint16_t count = (uint16_t)(units - 1);
    PortOut(MaskPort(c), (uint8_t)(n | 4));
    PortOut(FlipFlopPort(c), 0);
    PortOut(ModePort(c), (uint8_t)(n | kModeSingleRead | (autoInit ? kModeAutoInit : 0)));
    PortOut(AddressPort(c), (uint8_t)address);
    PortOut(AddressPort(c), (uint8_t)(address >> 8));
    PortOut(CountPort(c), (uint8_t)count);
    PortOut(CountPort(c), (uint8_t)(count >> 8));
    PortOut(kPagePort[c], (uint8_t)(phys >> 16));
    if (units > 0) PortOut(MaskPort(c), (uint8_t)n);  // nothing to move: the channel stays masked
    Spend(10 * costs.port);
}

void CardPlayer::Start(const CardResources& resources, const StreamFormat& f, uint32_t phys, uint32_t length,
                       bool autoInit) {
    InterruptsOff off;
    card = resources;
    format = f;
    sixteenBit = f.bits == 16;
    // 16-bit samples over the 16-bit channel, else over the 8-bit one.
    bool wide = sixteenBit && card.dma16 >= 5 && card.dma16 <= 7;
    channel = wide ? card.dma16 : card.dma8;
    if (channel > 7 || channel == 4 || channel == 2) {  // no channel a card plays on
        channel = -1;
        return;
    }
    ring = autoInit;
    ringLength = length;
    halves = 0;
    stallSet = false;
    countShort = 0;
    uint64_t dmaBytes = length;
    if (stallAfter != UINT64_MAX && granted + length > stallAfter) {
        dmaBytes = stallAfter - granted;  // the channel stops short: the card's DMA runs dry there
        stallSet = true;
        countShort = (uint32_t)(length - dmaBytes);
    }
    granted += length;
    ProgramChannel(phys, (uint32_t)dmaBytes, autoInit && !stallSet);
    tapped = audio;
    SbSetStreamTap(Tap);
    uint16_t base = card.io;
    uint32_t samples = length / (sixteenBit ? 2 : 1);
    uint32_t block = autoInit ? samples / 2 : samples;  // the ring interrupts at each half
    if (block == 0) block = 1;
    WriteDsp(base, 0xD1);  // speaker on
    WriteDsp(base, 0x41);  // output rate
    WriteDsp(base, (uint8_t)(format.rate >> 8));
    WriteDsp(base, (uint8_t)format.rate);
    // Bxh 16-bit, Cxh 8-bit; 6 auto-initialised with the FIFO, 0 single-cycle.
    WriteDsp(base, (uint8_t)((sixteenBit ? 0xB0 : 0xC0) | (autoInit ? 0x06 : 0x00)));
    uint8_t mode = (uint8_t)((format.channels == 2 ? 0x20 : 0x00) | (sixteenBit ? 0x10 : 0x00));
    WriteDsp(base, mode);
    WriteDsp(base, (uint8_t)(block - 1));
    WriteDsp(base, (uint8_t)((block - 1) >> 8));
}

void CardPlayer::PlayBlock(const CardResources& resources, const StreamFormat& f, uint32_t phys, uint32_t length) {
    Start(resources, f, phys, length, false);
}

void CardPlayer::PlayRing(const CardResources& resources, const StreamFormat& f, uint32_t phys, uint32_t length) {
    granted = 0;  // the ring counts its own passes
    Start(resources, f, phys, length, true);
}

// Where the channel was set to stop short of the ring's pass, the driver
// counts the bytes it left out as still to come, and once the channel has run
// out (its count wraps to FFFFh) shows the count where it stopped.
uint32_t CardPlayer::DmaCount() {
    if (channel < 0) return 0;
    InterruptsOff off;
    Out(FlipFlopPort(channel), 0);
    uint16_t low = In(CountPort(channel));
    uint16_t count = (uint16_t)(low | In(CountPort(channel)) << 8);
    if (ring && stallSet && countShort > 0 && count == 0xFFFF) return countShort - 1;
    return ((uint32_t)count + 1) * Unit() - 1 + (ring && stallSet ? countShort : 0);
}

// The ring passes the stall point in the pass it is in: the channel is set
// to stop there instead of starting the ring again.
void CardPlayer::ApproachStall() {
    if (!ring || stallSet || stallAfter == UINT64_MAX) return;
    uint64_t left = (uint64_t)DmaCount() + 1;  // bytes to the end of this pass
    uint64_t done = (halves / 2) * ringLength + (ringLength - left);
    if (stallAfter >= done + left) return;
    stallSet = true;
    uint32_t units = (uint32_t)((stallAfter > done ? stallAfter - done : 0) / Unit());
    int c = channel, n = c & 3;
    countShort = units == 0 ? 0 : (uint32_t)left - units * Unit();
    if (units == 0) {
        PortOut(MaskPort(c), (uint8_t)(n | 4));
    } else {
        PortOut(ModePort(c), (uint8_t)(n | kModeSingleRead));
        PortOut(FlipFlopPort(c), 0);
        PortOut(CountPort(c), (uint8_t)(units - 1));
        PortOut(CountPort(c), (uint8_t)((units - 1) >> 8));
    }
    Spend(4 * costs.port);
}

void CardPlayer::Interrupt() {
    if (channel < 0) return;
    InterruptsOff off;
    In((uint16_t)(card.io + (sixteenBit ? kDspAck16 : kDspAck8)));
    if (ring) {
        halves++;
        ApproachStall();
    }
}

void CardPlayer::Stop() {
    if (channel >= 0) {
        InterruptsOff off;
        WriteDsp(card.io, sixteenBit ? 0xD5 : 0xD0);  // pause the DMA transfer
        Out(MaskPort(channel), (uint8_t)((channel & 3) | 4));
    }
    if (tapped == audio) {
        SbSetStreamTap(nullptr);
        tapped = nullptr;
    }
    channel = -1;
    ring = false;
    granted = 0;
    stallSet = false;
}

}  // namespace vpc

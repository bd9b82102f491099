// What the two sound driver models share: their parameters, the card's
// interrupt line they own while installed, and the Sound Blaster 16 as they
// program it to play memory by DMA.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <string>

#include "machine.h"

namespace vpc {

struct ModelParams {
    std::string kind;  // the first word after the tag ("DIGPAK", "AIL3")
    std::map<std::string, long> values;
    long Get(const char* key, long fallback) const;
};
// "KIND key=value ..." (without the tag).
ModelParams ParseModelParams(const std::string& text);
// Reads the model text at a physical address; empty parameters when the tag
// is not there.
ModelParams ReadModelParams(uint32_t phys);
bool HasModelTag(uint32_t phys);

// The card the machine's BLASTER variable describes (the program's
// environment block), with the defaults of the machine's own card.
struct CardResources {
    uint16_t io = 0x220;
    uint16_t irq = 5;
    uint16_t dma8 = 1;
    uint16_t dma16 = 5;
};
CardResources CardFromEnvironment();
// Lays BLASTER-style fields ("A220 I5 D1 H5": A the port in hexadecimal, I
// the line, D and H the channels) over the card; a field not given keeps
// its value.
void ReadBlasterFields(const std::string& text, CardResources& card);

// A JSON string literal of the text, for the report.
std::string JsonString(const std::string& text);

// The card's interrupt line as a driver owns it: its handler runs the
// driver's service (which acknowledges the card) and ends the interrupt; the
// line is unmasked while hooked.
struct DriverIrq {
    int line = -1;
    FarPtr previous = {0, 0};
    FarPtr handler = {0, 0};
    bool wasMasked = false;
    std::function<void()> service;
    void Hook(int irqLine);
    void Unhook();
};

struct StreamFormat {
    uint32_t rate = 44100;
    uint16_t channels = 2;
    uint16_t bits = 16;
};

// The audio a driver had the card play, in play order, as the card took it
// by DMA: counted for the report and handed to the play-run observer as a
// driver's stream (the audio sink gets what the card puts out).
struct DriverAudio {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    void Took(const uint8_t* data, size_t n);
    void Report(const std::string& prefix) const;
};

// The Sound Blaster 16 as a driver programs it, through the ports: the 8237
// channel over the memory to play (no further than the hardware allows: a
// block that crosses its channel's page wraps there), the DSP's transfer
// commands, each byte once the DSP's busy bit has cleared, and the card's
// interrupt, which the driver's own handler acknowledges. The driver's
// interrupt handler must call Interrupt. Whatever the card plays for it
// goes to audio.
struct CardPlayer {
    DriverAudio* audio = nullptr;
    CardResources card;
    StreamFormat format;

    // The card's master and voice levels to full, as the driver takes the
    // card up (the card's own levels after power-on are well below).
    void SetFullLevels(const CardResources& resources);
    // One block played once, with the card's interrupt at its end.
    void PlayBlock(const CardResources& resources, const StreamFormat& f, uint32_t phys, uint32_t length);
    // A ring played over and over, with the card's interrupt at the end of
    // each of its two halves.
    void PlayRing(const CardResources& resources, const StreamFormat& f, uint32_t phys, uint32_t length);
    // In the driver's interrupt handler: acknowledges the card's interrupt.
    void Interrupt();
    // The DSP paused and the channel masked; the next start moves again.
    void Stop();
    // The channel's count as the 8237 holds it, in bytes: the bytes left
    // in the pass, less one.
    uint32_t DmaCount();

    // A driver whose transfer stops moving (the model's "stall" bytes after
    // each start): it sets the channel to stop there, and the card, its
    // DMA run dry, plays no further.
    void SetStall(long bytes) { stallAfter = bytes < 0 ? UINT64_MAX : (uint64_t)bytes; }

  private:
    int channel = -1;
    bool sixteenBit = false;  // the transfer's samples (the channel may be an 8-bit one)
    bool ring = false;
    uint32_t ringLength = 0;
    uint64_t halves = 0;      // halves of the ring finished since it started
    uint64_t stallAfter = UINT64_MAX;
    uint64_t granted = 0;     // bytes the blocks since the start were given
    bool stallSet = false;    // the channel already stops at the stall point
    uint32_t countShort = 0;  // bytes its count then stops short of the ring's pass

    void Start(const CardResources& resources, const StreamFormat& f, uint32_t phys, uint32_t length, bool autoInit);
    void ProgramChannel(uint32_t phys, uint32_t bytes, bool autoInit);
    void ApproachStall();
    uint32_t Unit() const { return channel >= 4 ? 2u : 1u; }
};

}  // namespace vpc

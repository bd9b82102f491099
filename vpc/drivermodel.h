// What the two sound driver models share: their parameters, the card's
// interrupt line they own while installed, and the "DMA" that plays memory
// into the audio sink at the stream's byte rate.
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

// The card's interrupt line as a driver owns it: its handler ends the
// interrupt; the line is unmasked while hooked.
struct DriverIrq {
    int line = -1;
    FarPtr previous = {0, 0};
    FarPtr handler = {0, 0};
    bool wasMasked = false;
    void Hook(int irqLine);
    void Unhook();
    void Raise() const;
};

struct StreamFormat {
    uint32_t rate = 44100;
    uint16_t channels = 2;
    uint16_t bits = 16;
};

// Audio that a driver played, in play order: counted for the report and
// handed to the machine's audio sink.
struct DriverAudio {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    void Play(const StreamFormat& format, const uint8_t* data, size_t n);
    void Report(const std::string& prefix) const;
};

// Plays one block of memory as a DMA transfer would read it: in pieces at
// the stream's byte rate, each piece taken from memory when it is due.
struct BlockPlayer {
    bool active = false;
    uint32_t phys = 0;
    uint32_t length = 0;
    uint32_t emitted = 0;
    Nanos start = 0;
    StreamFormat format;
    EventId event = 0;
    DriverAudio* audio = nullptr;
    std::function<void()> onEnd;

    // A driver whose transfer stops moving (the model's "stall" bytes after
    // each start): the block in play then never ends and its position stays.
    uint64_t stallAfter = UINT64_MAX;
    uint64_t sinceStart = 0;
    bool frozen = false;

    void Play(uint32_t blockPhys, uint32_t blockLength, const StreamFormat& f, std::function<void()> ended);
    void Stop();
    // The driver was told to stop: the next start moves again.
    void Restart();
    void SetStall(long bytes) { stallAfter = bytes < 0 ? UINT64_MAX : (uint64_t)bytes; }
    uint32_t Position() const;  // bytes read so far
  private:
    void Next();
};

}  // namespace vpc

#include "drivermodel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio_sink.h"
#include "crc32.h"
#include "devices.h"
#include "driver_images.h"
#include "playrun.h"

namespace vpc {

namespace {

constexpr uint32_t kPiece = 2048;  // bytes the driver's DMA reads between two looks at memory

Nanos BytesTime(uint64_t bytes, const StreamFormat& f) {
    uint64_t perSecond = (uint64_t)f.rate * f.channels * (f.bits / 8);
    if (perSecond == 0) perSecond = 1;
    return bytes * kSecond / perSecond;
}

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
            long v = strtol(value.c_str(), &stop, 0);
            if (value.empty() || *stop) MachineError("bad driver model parameter: " + word);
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
    int l = line;
    handler = AllocNativeAddress();
    MapNative(handler, [l](Regs&) {
        if (l >= 8) PortOut(0xA0, 0x20);
        PortOut(0x20, 0x20);
    }, "sound driver interrupt handler");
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

void DriverIrq::Raise() const {
    if (line >= 0) PulseIrq(line);
}

void DriverAudio::Play(const StreamFormat& format, const uint8_t* data, size_t n) {
    bytes += n;
    crc = Crc32(crc, data, n);
    PlayRunDriverAudio(data, n);
    AudioFormat f;
    f.rate = format.rate;
    f.channels = format.channels;
    f.bits = format.bits;
    AudioSinkPlay(f, data, n);
}

void DriverAudio::Report(const std::string& prefix) const {
    ReportCounter(prefix + "_bytes_played", bytes);
    ReportCounter(prefix + "_audio_crc32", crc);
}

void BlockPlayer::Play(uint32_t blockPhys, uint32_t blockLength, const StreamFormat& f, std::function<void()> ended) {
    Stop();
    active = true;
    phys = blockPhys;
    length = blockLength;
    emitted = 0;
    start = Now();
    format = f;
    onEnd = std::move(ended);
    Next();
}

void BlockPlayer::Next() {
    if (emitted >= length) {
        active = false;
        event = 0;
        if (onEnd) {
            std::function<void()> ended = onEnd;  // may start the next block
            ended();
        }
        return;
    }
    uint32_t n = length - emitted < kPiece ? length - emitted : kPiece;
    if (sinceStart + n > stallAfter) n = (uint32_t)(stallAfter - sinceStart);
    if (n == 0) {
        frozen = true;  // stays active: the block never ends
        return;
    }
    event = Schedule(start + BytesTime(emitted + n, format), [this, n] {
        event = 0;
        uint8_t buf[kPiece];
        for (uint32_t i = 0; i < n; i++) buf[i] = Read8(phys + emitted + i);
        if (audio) audio->Play(format, buf, n);
        emitted += n;
        sinceStart += n;
        Next();
    });
}

void BlockPlayer::Stop() {
    if (event) Cancel(event);
    event = 0;
    active = false;
    frozen = false;
}

void BlockPlayer::Restart() {
    Stop();
    sinceStart = 0;
}

uint32_t BlockPlayer::Position() const {
    if (!active) return 0;
    if (frozen) return emitted;
    uint64_t perSecond = (uint64_t)format.rate * format.channels * (format.bits / 8);
    uint64_t done = (Now() - start) * perSecond / kSecond;
    return done > length ? length : (uint32_t)done;
}

}  // namespace vpc

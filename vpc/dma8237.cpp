// Two 8237 DMA controllers as wired in an AT: controller 1 (channels 0-3,
// bytes) at 00h-0Fh, controller 2 (channels 4-7, words; 4 is the cascade) at
// C0h-DEh on even ports, and the page registers at 80h-8Fh.
#include <string.h>

#include <algorithm>

#include <vector>

#include "dma.h"
#include "idle.h"
#include "machine.h"

namespace vpc {

namespace {

// Controller register numbers (port = number on controller 1, C0h + 2 *
// number on controller 2).
constexpr int kRegStatus = 8;        // read: TC bits 0-3, request bits 4-7; write: command
constexpr int kRegRequest = 9;
constexpr int kRegSingleMask = 10;   // bits 1-0 channel, bit 2 set the mask
constexpr int kRegMode = 11;         // bits 1-0 channel, 3-2 type, 4 auto-init, 5 decrement
constexpr int kRegClearFlipFlop = 12;
constexpr int kRegMasterClear = 13;
constexpr int kRegClearMask = 14;
constexpr int kRegAllMask = 15;

constexpr uint8_t kModeTypeMask = 0x0C;
constexpr uint8_t kModeWriteMemory = 0x04;
constexpr uint8_t kModeReadMemory = 0x08;
constexpr uint8_t kModeAutoInit = 0x10;
constexpr uint8_t kModeDecrement = 0x20;

// Page register port of each channel.
constexpr uint16_t kPagePort[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

struct Channel {
    uint16_t baseAddress = 0, baseCount = 0;
    uint16_t address = 0, count = 0;
    uint8_t mode = 0;
    bool masked = true;  // every channel is masked after reset
};

struct Controller {
    bool flipFlopHigh = false;
    uint8_t command = 0;
    uint8_t status = 0;
    uint8_t request = 0;
};

struct DmaState {
    Controller ctl[2];
    Channel ch[8];
    uint8_t page[16] = {};
    // One bit per byte of memory, byte p's bit p % 64 of word p / 64: read
    // by DMA, not written since.
    std::vector<uint64_t> readOnce;
    uint32_t readLow = UINT32_MAX, readHigh = 0;  // every set bit lies in [readLow, readHigh)
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    bool catchingUp = false;
    uint64_t verifyBytes = 0, wrongWayBytes = 0;
    uint64_t pageTopWords = 0;  // words a 16-bit channel read from the last word of its 128 KB page
};

DmaState dma;
// Kept apart from the controller state: a device may attach before the
// controller installs itself, and the attachment ends with the machine.
void (*catchUps[8])() = {};
const DmaProgress* progress[8] = {};

bool Wide(int channel) { return channel >= 4; }

// Brings the devices on the given channels (bit n = channel n) up to now.
void CatchUpDevices(uint8_t channels) {
    if (dma.catchingUp) return;
    dma.catchingUp = true;
    for (unsigned rest = channels; rest; rest &= rest - 1) {  // the lowest channel first
        int c = __builtin_ctz(rest);
        if (catchUps[c]) catchUps[c]();
    }
    dma.catchingUp = false;
}

// The channels a register access concerns: the channel of an address or
// count register, of a single mask or mode byte, or the whole controller.
uint8_t ChannelsOf(int idx, int reg, int value) {
    int base = idx * 4;
    if (reg < 8) return (uint8_t)(1 << (base + reg / 2));
    if ((reg == kRegSingleMask || reg == kRegMode || reg == kRegRequest) && value >= 0)
        return (uint8_t)(1 << (base + (value & 3)));
    return (uint8_t)(0x0F << base);
}

int ChannelOfPage(uint16_t port) {
    for (int c = 0; c < 8; c++)
        if (kPagePort[c] == port) return c;
    return -1;
}

// The bits [lo, hi) of a word (lo < hi <= 64).
uint64_t Bits(uint32_t lo, uint32_t hi) { return (hi == 64 ? ~0ull : (1ull << hi) - 1) & (~0ull << lo); }

// The read-once bits of [a, end) (a < end), a word at a time: part(word,
// mask) for the words at the ends that the range holds only in part (mask:
// its bits there), whole(words, n) for the n words between, all of whose
// bits it holds.
template <typename Part, typename Whole>
void ForReadOnceBits(uint32_t a, uint32_t end, Part part, Whole whole) {
    uint64_t* words = dma.readOnce.data();
    uint32_t first = a >> 6, last = (end - 1) >> 6, lo = a & 63, hi = ((end - 1) & 63) + 1;
    if (first == last) return part(words[first], Bits(lo, hi));
    uint32_t from = first, to = last + 1;  // the whole words [from, to)
    if (lo) part(words[from++], Bits(lo, 64));
    if (hi < 64) part(words[--to], Bits(0, hi));
    if (to > from) whole(words + from, (size_t)(to - from));
}

// The machine calls it only for writes that reach where DMA has read.
void MarkWritten(uint32_t phys, uint32_t count) {
    uint32_t end = phys + count < kMemorySize ? phys + count : kMemorySize;
    if (phys >= end) return;
    ForReadOnceBits(
        phys, end, [](uint64_t& bits, uint64_t mask) { bits &= ~mask; },
        [](uint64_t* words, size_t n) { memset(words, 0, n * sizeof *words); });
}

// Physical address of the channel's current unit.
uint32_t CurrentPhysical(int channel) {
    const Channel& c = dma.ch[channel];
    uint8_t page = dma.page[kPagePort[channel] - 0x80];
    if (Wide(channel)) return ((uint32_t)(page & 0xFE) << 16) | ((uint32_t)c.address << 1);
    return ((uint32_t)page << 16) | c.address;
}

// Advances the channel by one unit; false when it stopped at terminal count.
bool Step(int channel, bool& terminalCount) {
    Channel& c = dma.ch[channel];
    c.address = (uint16_t)(c.mode & kModeDecrement ? c.address - 1 : c.address + 1);
    uint16_t before = c.count;
    c.count = (uint16_t)(c.count - 1);
    if (before != 0) return true;
    terminalCount = true;
    dma.ctl[channel >> 2].status |= (uint8_t)(1 << (channel & 3));
    if (c.mode & kModeAutoInit) {
        c.address = c.baseAddress;
        c.count = c.baseCount;
        return true;
    }
    c.masked = true;  // the count now reads FFFFh
    return false;
}

// The transfer type the channel's mode register sets, against the direction
// the device asks for.
enum class Cycle { Move, Verify, WrongWay };
Cycle CycleOf(int channel, uint8_t wanted) {
    uint8_t type = dma.ch[channel].mode & kModeTypeMask;
    if (type == wanted) return Cycle::Move;
    if (type == kModeWriteMemory || type == kModeReadMemory) return Cycle::WrongWay;
    return Cycle::Verify;  // 00b verify, and the undefined 11b: addresses and counts, no memory cycle
}

template <typename Move>
DmaResult Transfer(int channel, size_t bytes, Move move) {
    DmaResult r;
    if (channel < 0 || channel > 7 || channel == 4) return r;
    Channel& c = dma.ch[channel];
    size_t unit = Wide(channel) ? 2 : 1;
    while (r.bytes + unit <= bytes && !c.masked) {
        uint32_t phys = CurrentPhysical(channel);
        for (size_t i = 0; i < unit; i++) move(phys + (uint32_t)i, r.bytes + i, r);
        r.bytes += unit;
        if (!Step(channel, r.terminalCount)) break;
    }
    return r;
}

// The same transfer a stretch at a time: where the channel counts upwards,
// the units up to its terminal count or the end of its page lie one after
// the other in memory and move at once (moveBlock(phys, at, n, r)). The
// last unit of a stretch steps as a single one does, with its reload or
// mask. Counting down, or where memory wraps, it goes a unit at a time.
template <typename MoveBlock, typename Move>
DmaResult TransferBlocks(int channel, size_t bytes, MoveBlock moveBlock, Move move) {
    DmaResult r;
    if (channel < 0 || channel > 7 || channel == 4) return r;
    Channel& c = dma.ch[channel];
    size_t unit = Wide(channel) ? 2 : 1;
    while (r.bytes + unit <= bytes && !c.masked) {
        size_t units = (bytes - r.bytes) / unit;
        units = std::min(units, (size_t)c.count + 1);
        units = std::min(units, (size_t)0x10000 - c.address);
        uint32_t phys = CurrentPhysical(channel);
        if ((c.mode & kModeDecrement) || units < 2 || phys + units * unit > kMemorySize) {
            for (size_t i = 0; i < unit; i++) move(phys + (uint32_t)i, r.bytes + i, r);
            r.bytes += unit;
            if (!Step(channel, r.terminalCount)) break;
            continue;
        }
        moveBlock(phys, r.bytes, units * unit, r);
        r.bytes += units * unit;
        c.address = (uint16_t)(c.address + units - 1);
        c.count = (uint16_t)(c.count - (units - 1));
        if (!Step(channel, r.terminalCount)) break;
    }
    return r;
}

// Set bits, without relying on the host CPU having an instruction for it.
size_t PopCount(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (size_t)((x * 0x0101010101010101ull) >> 56);
}

// DMA reads [phys, phys + n): the range the machine tells the controller of
// writes to (where DMA has read) takes it in.
void NoteRead(uint32_t phys, size_t n) {
    bool wider = false;
    if (phys < dma.readLow) dma.readLow = phys, wider = true;
    if (phys + n > dma.readHigh) dma.readHigh = phys + (uint32_t)n, wider = true;
    if (wider) SetWatchedRange(dma.readLow, dma.readHigh);
}

// Bytes of [phys, phys + n) already read by DMA and not written since; all
// of them are marked read.
size_t TakeReadOnce(uint32_t phys, size_t n) {
    if (n == 0) return 0;
    NoteRead(phys, n);
    size_t stale = 0;
    ForReadOnceBits(
        phys, phys + (uint32_t)n,
        [&stale](uint64_t& bits, uint64_t mask) {
            if (bits & mask) stale += PopCount(bits & mask);
            bits |= mask;
        },
        [&stale](uint64_t* words, size_t count) {
            // Mostly written since they were read: no bit set.
            uint64_t any = 0;
            for (size_t i = 0; i < count; i++) any |= words[i];
            if (any)
                for (size_t i = 0; i < count; i++) stale += PopCount(words[i]);
            memset(words, 0xFF, count * sizeof *words);
        });
    return stale;
}

// A 16-bit channel reading [phys, phys + n) (inside one page): the last word
// of a 128 KB page is read as any other here, as on a real controller, but
// DOSBox 0.74's controller cannot read it and ends DOSBox, so it is counted.
void NotePageTop(int channel, uint32_t phys, size_t n) {
    const uint32_t top = 0x1FFFE;  // the word's first byte within the page
    if (Wide(channel) && (phys & 0x1FFFF) <= top && ((phys + (uint32_t)n - 1) & 0x1FFFF) >= top &&
        ((phys + (uint32_t)n - 1) >> 17) == (phys >> 17))
        dma.pageTopWords++;
}

// One byte of a read transfer, with its read-once bookkeeping.
void ReadUnit(uint8_t* dest, uint32_t phys, size_t at, DmaResult& r) {
    phys %= kMemorySize;
    NoteRead(phys, 1);
    uint64_t bit = 1ull << (phys & 63);
    if (dma.readOnce[phys >> 6] & bit) r.staleBytes++;
    dma.readOnce[phys >> 6] |= bit;
    dest[at] = Read8(phys);
}

// Off (VPC_FAST_PATHS=0), every transfer goes a unit at a time: the same
// result, for checking that the stretches change nothing.
bool bulkMoves = true;

void WriteRegister(int idx, int reg, uint8_t v) {
    Controller& k = dma.ctl[idx];
    if (reg < 8) {
        Channel& c = dma.ch[idx * 4 + reg / 2];
        bool high = k.flipFlopHigh;
        k.flipFlopHigh = !k.flipFlopHigh;
        uint16_t& base = reg & 1 ? c.baseCount : c.baseAddress;
        base = high ? (uint16_t)((base & 0x00FF) | (v << 8)) : (uint16_t)((base & 0xFF00) | v);
        (reg & 1 ? c.count : c.address) = base;  // writing the base register also loads the current one
        return;
    }
    switch (reg) {
        case kRegStatus: k.command = v; break;
        case kRegRequest: k.request = (uint8_t)(v & 4 ? k.request | (1 << (v & 3)) : k.request & ~(1 << (v & 3))); break;
        case kRegSingleMask: dma.ch[idx * 4 + (v & 3)].masked = (v & 4) != 0; break;
        case kRegMode: dma.ch[idx * 4 + (v & 3)].mode = v; break;
        case kRegClearFlipFlop: k.flipFlopHigh = false; break;
        case kRegMasterClear:
            k.flipFlopHigh = false;
            k.status = 0;
            k.request = 0;
            for (int i = 0; i < 4; i++) dma.ch[idx * 4 + i].masked = true;
            break;
        case kRegClearMask:
            for (int i = 0; i < 4; i++) dma.ch[idx * 4 + i].masked = false;
            break;
        case kRegAllMask:
            for (int i = 0; i < 4; i++) dma.ch[idx * 4 + i].masked = (v >> i) & 1;
            break;
    }
}

uint8_t ReadRegister(int idx, int reg) {
    Controller& k = dma.ctl[idx];
    if (reg < 8) {
        const Channel& c = dma.ch[idx * 4 + reg / 2];
        uint16_t v = reg & 1 ? c.count : c.address;
        bool high = k.flipFlopHigh;
        k.flipFlopHigh = !k.flipFlopHigh;
        // A count read while the channel runs is a clock: to an idle pass,
        // readings are alike by the byte read and the half of the
        // programmed transfer they lie in.
        if (reg & 1) ClockAnswer((high ? 1u : 0u) | (c.count < ((uint32_t)c.baseCount + 1) / 2 ? 2u : 0u), high ? (uint8_t)(v >> 8) : (uint8_t)v, v);
        return high ? (uint8_t)(v >> 8) : (uint8_t)v;
    }
    if (reg == kRegStatus) {
        uint8_t s = (uint8_t)((k.status & 0x0F) | (k.request << 4));
        k.status &= 0xF0;  // reading clears the terminal-count bits
        return s;
    }
    return 0xFF;
}

void Install() {
    dma = DmaState();
    for (uint16_t port : {0x01, 0x03, 0x05, 0x07, 0xC2, 0xC6, 0xCA, 0xCE}) MarkIdlePort(port, IdlePort::Clock);
    dma.readOnce.assign(kMemorySize / 64, 0);
    bulkMoves = SettingInt("VPC_FAST_PATHS", 1, 0, 1) != 0;
    SetWriteWatcher(MarkWritten);
    MapPorts(
        0x00, 0x0F,
        [](uint16_t port) -> uint8_t {
            CatchUpDevices(ChannelsOf(0, port, -1));
            return ReadRegister(0, port);
        },
        [](uint16_t port, uint8_t v) {
            CatchUpDevices(ChannelsOf(0, port, v));
            dma.writes.push_back({port, v});
            WriteRegister(0, port, v);
        });
    MapPorts(
        0xC0, 0xDF,
        [](uint16_t port) -> uint8_t {
            if (port & 1) return 0xFF;
            CatchUpDevices(ChannelsOf(1, (port - 0xC0) / 2, -1));
            return ReadRegister(1, (port - 0xC0) / 2);
        },
        [](uint16_t port, uint8_t v) {
            if (port & 1) return;
            CatchUpDevices(ChannelsOf(1, (port - 0xC0) / 2, v));
            dma.writes.push_back({port, v});
            WriteRegister(1, (port - 0xC0) / 2, v);
        });
    MapPorts(
        0x80, 0x8F, [](uint16_t port) -> uint8_t { return dma.page[port - 0x80]; },
        [](uint16_t port, uint8_t v) {
            if (port == 0x80) return;  // the POST diagnostic port, also used for I/O delays
            int c = ChannelOfPage(port);
            if (c >= 0) CatchUpDevices((uint8_t)(1 << c));
            dma.writes.push_back({port, v});
            dma.page[port - 0x80] = v;
        });
}

void Shutdown() {
    if (dma.verifyBytes) ReportCounter("dma_verify_bytes", dma.verifyBytes);
    ReportCounter("dma_wrong_direction_bytes", dma.wrongWayBytes);
    ReportCounter("dma_page_top_words", dma.pageTopWords);
    for (auto& fn : catchUps) fn = nullptr;
    SetWriteWatcher(nullptr);
}

const bool registered = (RegisterDevice({"8237 DMA", Install, Shutdown}), true);

}  // namespace

bool DmaRunsOn(int channel) {
    if (channel < 0 || channel > 7 || channel == 4) return false;
    const Channel& c = dma.ch[channel];
    return !c.masked && (c.mode & kModeAutoInit);
}

// The mode is looked at once per transfer, not per byte. A verify channel
// reads nothing: the device takes what the floating bus holds (FFh). A
// channel programmed to write to memory while the device wants to read
// from it writes the floating bus into memory instead, and the reverse
// loses what the device recorded; both are faults of the program, counted.
DmaResult DmaReadMemory(int channel, uint8_t* dest, size_t bytes) {
    if (channel < 0 || channel > 7 || channel == 4) return DmaResult();
    switch (CycleOf(channel, kModeReadMemory)) {
        case Cycle::Move: break;
        case Cycle::Verify: {
            DmaResult r = Transfer(channel, bytes, [dest](uint32_t, size_t at, DmaResult&) { dest[at] = 0xFF; });
            dma.verifyBytes += r.bytes;
            return r;
        }
        case Cycle::WrongWay: {
            DmaResult r = Transfer(channel, bytes, [dest](uint32_t phys, size_t at, DmaResult&) {
                Write8(phys % kMemorySize, 0xFF);
                dest[at] = 0xFF;
            });
            dma.wrongWayBytes += r.bytes;
            return r;
        }
    }
    auto readUnit = [dest, channel](uint32_t phys, size_t at, DmaResult& r) {
        NotePageTop(channel, phys, 1);
        ReadUnit(dest, phys, at, r);
    };
    if (!bulkMoves) return Transfer(channel, bytes, readUnit);
    // The usual transfer: counting up, short of terminal count and of the
    // page's end, in one stretch of memory. The same as TransferBlocks makes
    // of it, straight.
    Channel& c = dma.ch[channel];
    size_t unit = Wide(channel) ? 2 : 1, units = bytes / unit;
    if (!c.masked && !(c.mode & kModeDecrement) && units >= 2 && units <= c.count &&
        units <= (size_t)0x10000 - c.address) {
        uint32_t phys = CurrentPhysical(channel);
        if (phys + units * unit <= kMemorySize) {
            DmaResult r;
            r.bytes = units * unit;
            NotePageTop(channel, phys, r.bytes);
            r.staleBytes = TakeReadOnce(phys, r.bytes);
            memcpy(dest, Memory() + phys, r.bytes);
            c.address = (uint16_t)(c.address + units);
            c.count = (uint16_t)(c.count - units);
            return r;
        }
    }
    return TransferBlocks(
        channel, bytes,
        [dest, channel](uint32_t phys, size_t at, size_t n, DmaResult& r) {
            NotePageTop(channel, phys, n);
            r.staleBytes += TakeReadOnce(phys, n);
            memcpy(dest + at, Memory() + phys, n);
        },
        readUnit);
}

DmaResult DmaWriteMemory(int channel, const uint8_t* src, size_t bytes) {
    if (channel < 0 || channel > 7 || channel == 4) return DmaResult();
    switch (CycleOf(channel, kModeWriteMemory)) {
        case Cycle::Move: break;
        case Cycle::Verify: {
            DmaResult r = Transfer(channel, bytes, [](uint32_t, size_t, DmaResult&) {});
            dma.verifyBytes += r.bytes;
            return r;
        }
        case Cycle::WrongWay: {
            DmaResult r = Transfer(channel, bytes, [](uint32_t, size_t, DmaResult&) {});
            dma.wrongWayBytes += r.bytes;
            return r;
        }
    }
    auto move = [src](uint32_t phys, size_t at, DmaResult&) { Write8(phys, src[at]); };
    if (!bulkMoves) return Transfer(channel, bytes, move);
    return TransferBlocks(
        channel, bytes,
        [src](uint32_t phys, size_t at, size_t n, DmaResult&) {
            memcpy(Memory() + phys, src + at, n);
            NoteMemoryWrite(phys, (uint32_t)n);
        },
        move);
}

void DmaAttach(int channel, void (*catchUp)()) { catchUps[channel & 7] = catchUp; }
void DmaAttachProgress(int channel, const DmaProgress* p) { progress[channel & 7] = p; }

namespace {
int ChannelOfCountPort(uint16_t port) { return port < 0x10 ? port / 2 : 4 + (port - 0xC0) / 4; }
}  // namespace

bool DmaCountAt(uint16_t port, uint64_t time, uint16_t& count, bool& secondHalf) {
    int channel = ChannelOfCountPort(port);
    const Channel& c = dma.ch[channel];
    uint64_t units = 0;
    if (!c.masked) {
        if (!progress[channel]) return false;
        uint64_t bytes = progress[channel]->bytesBy(channel, time);
        if (bytes == UINT64_MAX) return false;
        units = Wide(channel) ? bytes / 2 : bytes;
    }
    uint32_t period = (uint32_t)c.baseCount + 1;
    if (units > c.count && !(c.mode & kModeAutoInit)) return false;  // it would stop at terminal count
    // Down to 0, then reloaded with the base count.
    count = units <= c.count ? (uint16_t)(c.count - units) : (uint16_t)(c.baseCount - (units - c.count - 1) % period);
    secondHalf = count < period / 2;
    return true;
}

bool DmaTimeOfCount(uint16_t port, uint16_t count, uint64_t& time) {
    int channel = ChannelOfCountPort(port);
    const Channel& c = dma.ch[channel];
    if (c.masked || count > c.count || !progress[channel]) return false;
    uint64_t units = (uint64_t)(c.count - count);
    time = progress[channel]->timeOfBytes(channel, Wide(channel) ? units * 2 : units);
    return time != UINT64_MAX;
}

uint64_t DmaLongestStep(uint16_t port) {
    int channel = ChannelOfCountPort(port);
    if (dma.ch[channel].masked || !progress[channel]) return UINT64_MAX;
    return progress[channel]->longestFor(channel, Wide(channel) ? 2 : 1);
}

const std::vector<std::pair<uint16_t, uint8_t>>& DmaPortWrites() { return dma.writes; }
void DmaClearPortWrites() { dma.writes.clear(); }

}  // namespace vpc

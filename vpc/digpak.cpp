// A DigPak sound driver: the SOUNDRV.COM image the program loads (recognised
// by its "DIGPAK" signature when its initialisation or de-installation entry
// is called) or one already resident (VPC_DIGPAK=resident). Installed, it
// answers INT 66h: play mode, back-fill buffer and mode, record mode, the
// back-fill start and DMA count, the status words, block posting with one
// block pending, play status and stop. It plays what it is given on the
// Sound Blaster 16 that BLASTER describes, programming the card's DSP and
// DMA channel as a driver does: a posted block as one single-cycle transfer,
// the next one started from its interrupt handler at the block's end; the
// back-fill ring as one auto-initialised transfer with an interrupt at each
// half. At its initialisation it sets the card's levels to full.
#include <stdio.h>
#include <string.h>

#include <string>

#include "driver_images.h"
#include "drivermodel.h"
#include "machine.h"
#include "playrun.h"

namespace vpc {

namespace {

// Where a resident driver keeps its status words: below the CD drivers.
constexpr uint16_t kResidentSeg = 0x02C0;
constexpr uint8_t kVector = 0x66;
constexpr size_t kCallLogMax = 64;

// One block of sound as the program described it. The values are copied out of its record, so a
// later change to that record does not alter a block already taken.
struct Block {
    uint32_t phys = 0;
    uint16_t length = 0;
    uint16_t rate = 0;
    uint32_t status = 0;  // physical address of the record's status word
};

struct DigPakState {
    bool installed = false;
    bool resident = false;
    ModelParams params;
    FarPtr handler = {0, 0};
    FarPtr previous = {0, 0};
    uint16_t statusSeg = 0;  // both status words lie in this segment
    uint16_t playMode = 3;
    bool backFillMode = false;
    FarPtr fillBuffer = {0, 0};
    uint16_t fillLength = 0;
    bool backFillRunning = false;
    Block ring;
    bool pending = false;
    bool active = false;  // a block or the ring plays (as far as the driver knows)
    Block playing, waiting;
    long refusalsLeft = 0;
    CardPlayer card;
    DriverAudio audio;
    DriverIrq irq;
    // For the report.
    uint64_t initCalls = 0, deinstallCalls = 0, badEntries = 0;
    uint64_t posted = 0, refused = 0, blocksPlayed = 0, unknownCalls = 0;
    std::map<uint16_t, uint64_t> callCounts;
    std::string callLog;
};

DigPakState dp;

// The format is worked out when a block or ring half starts. A waiting block therefore plays in
// the mode set at its start, not the one set when it was posted.
StreamFormat Format(uint16_t rate) {
    StreamFormat f;
    f.rate = rate;
    f.channels = (dp.playMode & 1) ? 2 : 1;
    f.bits = (dp.playMode & 2) ? 16 : 8;
    return f;
}

// A resident driver has its words at offsets 0 and 2 of its segment, so 02C0h gives 2C00h and
// 2C02h. A loaded image keeps them at its own offsets.
uint32_t PendingWord() { return ((uint32_t)dp.statusSeg << 4) + (dp.resident ? 0 : kDigPakPendingWord); }
uint32_t SemaphoreWord() { return ((uint32_t)dp.statusSeg << 4) + (dp.resident ? 2 : kDigPakSemaphoreWord); }

// Keeps the flag and the word the program reads in step; change dp.pending through here.
void SetPending(bool on) {
    dp.pending = on;
    Write16(PendingWord(), on ? 1 : 0);
}

// The record at DS:SI holds offset then segment of the sound, the length, offset then segment of
// the status word, and the rate. Segment 2000h with offset 0010h becomes physical 20010h.
Block ReadRecord(const Regs& r) {
    uint32_t rec = ((uint32_t)r.ds << 4) + r.si;
    Block b;
    b.phys = ((uint32_t)Read16(rec + 2) << 4) + Read16(rec);
    b.length = Read16(rec + 4);
    b.status = ((uint32_t)Read16(rec + 8) << 4) + Read16(rec + 6);
    b.rate = Read16(rec + 10);
    return b;
}

void PlayBlock(const Block& b) {
    dp.playing = b;
    dp.active = true;
    Write16(b.status, 1);
    dp.card.PlayBlock(CardFromEnvironment(), Format(b.rate), b.phys, b.length);
}

// The driver's handler of the card's interrupt: a block has ended, and the
// pending one starts at once; the back-fill ring goes on by itself.
void CardInterrupt() {
    dp.card.Interrupt();
    if (!dp.active || dp.backFillRunning) return;
    dp.blocksPlayed++;
    Write16(dp.playing.status, 0);
    if (dp.pending) {
        Block next = dp.waiting;
        SetPending(false);
        PlayBlock(next);
    } else {
        dp.active = false;
    }
}

// Whether the driver's DMA channel for the play mode can take the buffer:
// it must not cross a page of the channel (64 KB, or 128 KB for a 16-bit
// channel).
bool WithinDmaPage(uint32_t phys, uint32_t length) {
    CardResources card = CardFromEnvironment();
    bool wide = (dp.playMode & 2) && card.dma16 >= 5 && card.dma16 <= 7;
    int shift = wide ? 17 : 16;
    return length > 0 && (phys >> shift) == ((phys + length - 1) >> shift);
}

void StopSound() {
    dp.card.Stop();
    dp.active = false;
    dp.backFillRunning = false;
    if (dp.statusSeg) {
        SetPending(false);
        if (dp.playing.status) Write16(dp.playing.status, 0);
    }
}

void Log(uint16_t function) {
    dp.callCounts[function]++;
    // The text stops growing once it reaches 320 characters, while the counts above go on.
    if (dp.callLog.size() < kCallLogMax * 5) {
        char buf[8];
        snprintf(buf, sizeof buf, "%s%04X", dp.callLog.empty() ? "" : " ", function);
        dp.callLog += buf;
    }
}

void Service(Regs& r) {
    Spend(costs.interrupt);
    if (!dp.installed) return;  // de-installed: the vector no longer leads here
    uint16_t function = r.ax;
    Log(function);
    switch (function) {
        case 0x0698: {
            bool ok = r.dx < 4 && ((dp.params.Get("modes", 15) >> r.dx) & 1);
            if (ok) dp.playMode = r.dx;
            r.ax = ok ? 1 : 0;
            break;
        }
        case 0x069E:
            dp.fillBuffer = MakeFar(r.es, r.bx);
            dp.fillLength = r.cx;
            r.ax = dp.params.Get("buffer", 1) && WithinDmaPage(Linear(dp.fillBuffer), r.cx) ? 1 : 0;
            break;
        case 0x069C:
            if (r.dx == 1) {
                dp.backFillMode = dp.params.Get("backfill", 1) != 0;
                r.ax = dp.backFillMode ? 1 : 0;
            } else {
                dp.backFillMode = false;
                r.ax = 1;
            }
            break;
        case 0x069A:
            r.ax = r.dx == 1 ? (dp.params.Get("record", 0) ? 1 : 0) : 1;
            break;
        case 0x068B: {
            Block b = ReadRecord(r);
            StopSound();
            if (dp.backFillMode) {
                dp.ring = b;
                dp.backFillRunning = true;
                dp.active = true;
                dp.card.PlayRing(CardFromEnvironment(), Format(b.rate), b.phys, b.length);
            } else {
                PlayBlock(b);
            }
            r.ax = 1;
            break;
        }
        case 0x0699:
            r.dx = dp.statusSeg;
            r.ax = (uint16_t)(PendingWord() - ((uint32_t)dp.statusSeg << 4));
            r.bx = (uint16_t)(SemaphoreWord() - ((uint32_t)dp.statusSeg << 4));
            break;
        case 0x069D:
            // The channel's count, in bytes: left in the ring's pass, less one.
            r.ax = dp.backFillRunning ? (uint16_t)dp.card.DmaCount() : 0;
            break;
        case 0x0689:
            r.ax = dp.active ? 1 : 0;
            break;
        case 0x0695: {
            Block b = ReadRecord(r);
            if (dp.refusalsLeft > 0) {
                dp.refusalsLeft--;
                dp.refused++;
                r.ax = 2;
            } else if (!dp.active) {
                dp.posted++;
                PlayBlock(b);
                r.ax = 0;
            } else if (!dp.pending) {
                dp.posted++;
                dp.waiting = b;
                Write16(b.status, 1);
                SetPending(true);
                r.ax = 1;
            } else {
                dp.refused++;
                r.ax = 2;
            }
            break;
        }
        case 0x068F:
            StopSound();
            PlayRunOutputStopped();
            break;
        default:
            dp.unknownCalls++;
            break;
    }
}

void Install(uint16_t statusSeg, const ModelParams& params) {
    dp.params = params;
    dp.statusSeg = statusSeg;
    dp.refusalsLeft = params.Get("refuse", 0);
    dp.card.SetStall(params.Get("stall", -1));
    dp.playMode = 3;
    dp.backFillMode = false;
    SetPending(false);
    Write16(SemaphoreWord(), 0);
    if (!IsNative(dp.handler) || IsNull(dp.handler)) {
        dp.handler = AllocNativeAddress();
        MapNative(dp.handler, Service, "DigPak INT 66h");
    }
    dp.previous = MakeFar(Read16(kVector * 4u + 2), Read16(kVector * 4u));
    Write16(kVector * 4u, dp.handler.off);
    Write16(kVector * 4u + 2, dp.handler.seg);
    dp.irq.service = CardInterrupt;
    dp.irq.Hook((int)params.Get("irq", CardFromEnvironment().irq));
    dp.installed = true;
}

void Deinstall() {
    StopSound();
    PlayRunOutputStopped();
    // The vector is restored just when it still points here; otherwise a program that hooked it
    // later would be cut off.
    if (Read16(kVector * 4u) == dp.handler.off && Read16(kVector * 4u + 2) == dp.handler.seg) {
        Write16(kVector * 4u, dp.previous.off);
        Write16(kVector * 4u + 2, dp.previous.seg);
    }
    dp.irq.Unhook();
    dp.installed = false;
}

// The loaded image's two entries, at program offsets 0200h and 0203h.
bool Recognise(FarPtr at, Regs& r) {
    if (at.off != 0x0200 && at.off != 0x0203) return false;
    uint16_t imageSeg = (uint16_t)(at.seg + 0x10);
    uint32_t image = (uint32_t)imageSeg << 4;
    for (int i = 0; i < 6; i++)
        if (Read8(image + kDigPakSignature + i) != (uint8_t)"DIGPAK"[i]) return false;
    Spend(costs.interrupt);
    if (at.off == 0x0200) {
        dp.initCalls++;
        ModelParams params = ReadModelParams(image + kDigPakModelText);
        if (r.ax != at.seg || r.es != imageSeg) {
            dp.badEntries++;  // the driver finds its own segments through AX and ES
            r.ax = 0xFFFF;
            return true;
        }
        long answer = params.Get("init", 0);
        if (answer == 0 && !dp.installed) {
            Install(imageSeg, params);
            dp.card.SetFullLevels(CardFromEnvironment());
        }
        r.ax = (uint16_t)answer;
    } else {
        dp.deinstallCalls++;
        if (dp.installed && !dp.resident && dp.statusSeg == imageSeg) Deinstall();
    }
    return true;
}

void DigPakInstall() {
    dp = DigPakState();
    dp.card.audio = &dp.audio;
    AddCodeRecogniser(Recognise, Return::Retf);
    std::string mode = Setting("VPC_DIGPAK", "none");
    if (mode == "resident") {
        dp.resident = true;
        std::string params = Setting("VPC_DIGPAK_PARAMS", "");
        Install(kResidentSeg, ParseModelParams("DIGPAK " + params));
    } else if (mode != "none") {
        MachineError("VPC_DIGPAK must be none or resident: " + mode);
    }
}

void DigPakReport() {
    if (!dp.initCalls && !dp.resident) return;
    ReportCounter("digpak_init_calls", dp.initCalls);
    ReportCounter("digpak_deinstall_calls", dp.deinstallCalls);
    ReportCounter("digpak_bad_entries", dp.badEntries);
    ReportCounter("digpak_installed", dp.installed ? 1 : 0);
    ReportCounter("digpak_blocks_posted", dp.posted);
    ReportCounter("digpak_blocks_refused", dp.refused);
    ReportCounter("digpak_blocks_played", dp.blocksPlayed);
    ReportCounter("digpak_unknown_calls", dp.unknownCalls);
    ReportValue("digpak_calls", JsonString(dp.callLog));
    dp.audio.Report("digpak");
}

// A driver resident before the program took the card up when it was loaded.
void DigPakStart() {
    if (dp.resident) dp.card.SetFullLevels(CardFromEnvironment());
}

const bool registered = (RegisterDevice({"DigPak driver", DigPakInstall, DigPakReport, DigPakStart}), true);

}  // namespace

}  // namespace vpc
